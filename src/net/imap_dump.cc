/*
 * Renders parsed IMAP values as text in a fixed field order, so that equal values give equal
 * strings. Each overload builds its string from the smaller ones: a response ends in its status
 * text, listing, namespaces or fetched items, and a fetched message in turn holds an envelope and
 * a body tree printed by recursion. Fields that are empty or unset are mostly left out, while NIL
 * marks a few whose absence matters. The functions only read their arguments and share no state,
 * so they may be called in any order.
 */
#include "imap_dump.h"

#include "text.h"

namespace mail {
namespace {

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

// No parameters give an empty string rather than "()", so callers can append the result straight
// after a type.
std::string dumpParams(const std::vector<ImapParam>& params) {
  if (params.empty()) return "";
  std::string out = "(";
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i) out += ' ';
    out += params[i].name + "=" + quote(params[i].value);
  }
  return out + ")";
}

// Each address reads as name, then <@route:mailbox@host>; name and route vanish when empty, but
// the angle brackets and the inner @ stay, so an address with neither mailbox nor host shows as
// <@>.
std::string dumpAddresses(const std::vector<ImapAddress>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    const ImapAddress& a = list[i];
    if (i) out += ", ";
    if (!a.name.empty()) out += quote(a.name) + " ";
    out += "<";
    if (!a.adl.empty()) out += "@" + a.adl + ":";
    out += a.mailbox + "@" + a.host + ">";
  }
  return out + "]";
}

// A code that is present ends in a blank and an absent one gives nothing, so the caller can append
// the text directly. The two list-valued codes are printed from their parsed lists, the others
// from data.
std::string dumpCode(const ImapCode& c) {
  if (c.name.empty()) return "";
  if (c.name == "CAPABILITY") return "[CAPABILITY " + joined(c.capabilities) + "] ";
  if (c.name == "PERMANENTFLAGS") return "[PERMANENTFLAGS (" + joined(c.flags) + ")] ";
  return "[" + c.name + (c.data.empty() ? "" : " " + c.data) + "] ";
}

std::string dumpNamespaceList(const std::vector<ImapNamespace>& list) {
  if (list.empty()) return "NIL";
  std::string out = "(";
  for (const auto& ns : list) {
    out +=
        "(" + quote(ns.prefix) + " " + (ns.delimiter.empty() ? "NIL" : quote(ns.delimiter)) + ")";
  }
  return out + ")";
}
}  // namespace

std::string imapDump(const ImapEnvelope& e) {
  std::string out = "(";
  auto field = [&](const char* name, const std::string& v) {
    if (v.empty()) return;
    // The size is 1 while only the opening parenthesis is there, so the first field present gets
    // no blank before it, whichever field that is.
    if (out.size() > 1) out += ' ';
    out += std::string(name) + "=" + quote(v);
  };
  auto addrs = [&](const char* name, const std::vector<ImapAddress>& v) {
    if (v.empty()) return;
    if (out.size() > 1) out += ' ';
    out += std::string(name) + "=" + dumpAddresses(v);
  };
  field("date", e.date);
  field("subject", e.subject);
  addrs("from", e.from);
  addrs("sender", e.sender);
  addrs("reply-to", e.replyTo);
  addrs("to", e.to);
  addrs("cc", e.cc);
  addrs("bcc", e.bcc);
  field("in-reply-to", e.inReplyTo);
  field("message-id", e.messageId);
  return out + ")";
}

std::string imapDump(const ImapBodyPart& b) {
  std::string out;
  // The parser leaves the section of a top-level multipart empty, so its line starts with the
  // type.
  if (!b.section.empty()) out += b.section + " ";
  out += b.type + "/" + b.subtype + dumpParams(b.params);
  if (b.isMultipart()) {
    out += " {";
    for (std::size_t i = 0; i < b.children.size(); ++i) {
      if (i) out += "; ";
      out += imapDump(b.children[i]);
    }
    out += "}";
  } else {
    if (!b.id.empty()) out += " id=" + quote(b.id);
    if (!b.description.empty()) out += " desc=" + quote(b.description);
    out += " enc=" + b.encoding + " size=" + std::to_string(b.size);
    if (b.lines) out += " lines=" + std::to_string(*b.lines);
    if (!b.md5.empty()) out += " md5=" + quote(b.md5);
    if (b.envelope) out += " env=" + imapDump(*b.envelope);
    // A part that is not a multipart has a child only when it embeds a message, and the parser
    // gives it exactly one: that message's body.
    if (!b.children.empty()) out += " {" + imapDump(b.children[0]) + "}";
  }
  if (b.disposition) out += " dsp=" + b.disposition->type + dumpParams(b.disposition->params);
  if (!b.language.empty()) out += " lang=" + joined(b.language);
  if (!b.location.empty()) out += " loc=" + quote(b.location);
  return out;
}

std::string imapDump(const ImapFetched& f) {
  std::vector<std::string> items;
  if (f.uid) items.push_back("UID " + std::to_string(*f.uid));
  // Tests presence, not content: an answer with an empty flag list prints FLAGS (), one without
  // flags prints nothing.
  if (f.flags) items.push_back("FLAGS (" + joined(*f.flags) + ")");
  if (f.internalDate.set) items.push_back("INTERNALDATE " + quote(rfc5322(f.internalDate)));
  if (f.size) items.push_back("RFC822.SIZE " + std::to_string(*f.size));
  if (f.envelope) items.push_back("ENVELOPE " + imapDump(*f.envelope));
  if (f.body) items.push_back("BODYSTRUCTURE (" + imapDump(*f.body) + ")");
  if (f.bodyUnreadable) items.push_back("BODYSTRUCTURE unreadable");
  for (const auto& s : f.sections) {
    // A partial section shows its origin, as in BODY[1]<0>. NIL means the section has no data,
    // which differs from data of zero length, printed as a quoted string.
    items.push_back("BODY[" + s.name + "]" +
                    (s.origin ? "<" + std::to_string(*s.origin) + ">" : "") + " " +
                    (s.data ? quote(*s.data) : "NIL"));
  }
  return "(" + joined(items) + ")";
}

std::string imapDump(const ImapListed& l) {
  return "(" + joined(l.attributes) + ") " + (l.delimiter.empty() ? "NIL" : quote(l.delimiter)) +
         " " + quote(l.name);
}

std::string imapDump(const ImapNamespaces& n) {
  return dumpNamespaceList(n.personal) + " " + dumpNamespaceList(n.otherUsers) + " " +
         dumpNamespaceList(n.shared);
}

std::string imapDump(const ImapResponse& r) {
  if (r.type == ImapResponse::Type::kContinuation) return "+ " + quote(r.text);
  std::string out = r.type == ImapResponse::Type::kTagged ? r.tag : "*";
  // A number of zero is still printed for these four names, giving "* 0 EXISTS"; for other names
  // zero counts as no number, so SEARCH prints as "* SEARCH".
  if (r.type == ImapResponse::Type::kUntagged &&
      (r.number || r.name == "FETCH" || r.name == "EXISTS" || r.name == "RECENT" ||
       r.name == "EXPUNGE")) {
    out += " " + std::to_string(r.number);
  }
  out += " " + r.name;
  // Status responses must return before the name checks below, since their content is the code and
  // text.
  if (r.isStatus()) return out + " " + dumpCode(r.code) + quote(r.text);
  if (r.name == "CAPABILITY")
    return out + (r.capabilities.empty() ? "" : " " + joined(r.capabilities));
  if (r.name == "LIST" || r.name == "LSUB") return out + " " + imapDump(r.listed);
  if (r.name == "FLAGS") return out + " (" + joined(r.flags) + ")";
  if (r.name == "SEARCH") {
    for (auto n : r.search) out += " " + std::to_string(n);
    return out;
  }
  if (r.name == "NAMESPACE") return out + " " + imapDump(r.namespaces);
  if (r.name == "FETCH") return out + " " + imapDump(r.fetched);
  return out;
}

}  // namespace mail
