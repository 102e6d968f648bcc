#include <algorithm>

#include "imap_parse.h"
#include "text.h"

namespace mail {
namespace imap_parse {

ImapSection ImapParse::section(std::string prefix) {
  expect('[', "a body section");
  std::string text;
  while (peek() != ']') {
    const int c = peek();
    if (c == '\r' || c == '\n' || c == 0) fail("unterminated body section");
    text += take();
  }
  take();
  ImapSection s;
  s.name = imapSectionName(prefix + text);
  if (tryTake('<')) {
    s.origin = number64("a partial origin");
    expect('>', "after a partial origin");
  }
  return s;
}

void ImapParse::fetchData(ImapFetched& out) {
  expect('(', "FETCH data");
  enter("FETCH data");
  if (tryTake(')')) {
    leave();
    return;
  }
  for (;;) {
    std::string name;
    while (isAtomChar(peek()) && peek() != '[') name += upper(take());
    if (name.empty()) fail("expected a FETCH item, got " + describe(peek()));
    fetchItem(name, out);
    if (tryTake(')')) break;
    sp("between FETCH items");
  }
  leave();
}

// One msg-att after its name (RFC 3501 §7.4.2); items this client never asks for are read past.
void ImapParse::fetchItem(const std::string& name, ImapFetched& out) {
  if (name == "UID") {
    sp("after UID");
    out.uid = nzNumber("UID");
  } else if (name == "FLAGS") {
    sp("after FLAGS");
    out.flags = flagList("FLAGS");
  } else if (name == "INTERNALDATE") {
    sp("after INTERNALDATE");
    const std::string d = quoted("INTERNALDATE");
    const auto t = parseInternalDate(d);
    if (!t) fail("a malformed INTERNALDATE: " + quote(d));
    out.internalDate = *t;
  } else if (name == "RFC822.SIZE") {
    sp("after RFC822.SIZE");
    out.size = number64("RFC822.SIZE");
  } else if (name == "ENVELOPE") {
    sp("after ENVELOPE");
    out.envelope = envelope();
  } else if (name == "BODYSTRUCTURE" || (name == "BODY" && peek() != '[')) {
    sp("after BODYSTRUCTURE");
    bodyStructure(out);
  } else if (!fetchSection(name, out)) {
    if (peek() == '[') section("");
    sp("after a FETCH item");
    skipValue("FETCH data");
  }
}

// The items that carry message bytes: BODY[...], BINARY[...] (RFC 3516) and the RFC822 forms.
// False, with nothing read, when the item is none of them.
bool ImapParse::fetchSection(const std::string& name, ImapFetched& out) {
  ImapSection s;
  if (name == "BODY" || name == "BINARY") {
    s = section(name == "BINARY" ? "BINARY:" : "");
    sp("after a body section");
    s.data = nstring("a body section", partialLength(s.name));
  } else if (name == "RFC822" || name == "RFC822.HEADER" || name == "RFC822.TEXT") {
    s.name = name == "RFC822" ? "" : name.substr(7);
    sp("after RFC822");
    s.data = nstring("RFC822 data");
  } else {
    return false;
  }
  out.sections.push_back(std::move(s));
  return true;
}

std::vector<ImapAddress> ImapParse::addressList(const char* what) {
  std::vector<ImapAddress> out;
  if (nil()) return out;
  expect('(', what);
  enter(what);
  do {
    expect('(', "an address");
    ImapAddress a;
    a.name = nstringOrEmpty("an address name");
    sp("in an address");
    a.adl = nstringOrEmpty("an address route");
    sp("in an address");
    a.mailbox = nstringOrEmpty("an address mailbox");
    sp("in an address");
    a.host = nstringOrEmpty("an address host");
    expect(')', "at the end of an address");
    out.push_back(std::move(a));
    tryTake(' ');  // RFC 3501 writes addresses without blanks between; some servers add one
  } while (peek() == '(');
  expect(')', what);
  leave();
  return out;
}

ImapEnvelope ImapParse::envelope() {
  ImapEnvelope e;
  expect('(', "ENVELOPE");
  enter("ENVELOPE");
  e.date = nstringOrEmpty("the envelope date");
  sp("in ENVELOPE");
  e.subject = nstringOrEmpty("the envelope subject");
  sp("in ENVELOPE");
  e.from = addressList("the envelope From");
  sp("in ENVELOPE");
  e.sender = addressList("the envelope Sender");
  sp("in ENVELOPE");
  e.replyTo = addressList("the envelope Reply-To");
  sp("in ENVELOPE");
  e.to = addressList("the envelope To");
  sp("in ENVELOPE");
  e.cc = addressList("the envelope Cc");
  sp("in ENVELOPE");
  e.bcc = addressList("the envelope Bcc");
  sp("in ENVELOPE");
  e.inReplyTo = nstringOrEmpty("the envelope In-Reply-To");
  sp("in ENVELOPE");
  e.messageId = nstringOrEmpty("the envelope Message-ID");
  expect(')', "at the end of ENVELOPE");
  leave();
  return e;
}

std::vector<ImapParam> ImapParse::params(const char* what) {
  std::vector<ImapParam> out;
  if (nil()) return out;
  expect('(', what);
  if (tryTake(')')) return out;  // "()" is not RFC 3501 but harmless
  for (;;) {
    ImapParam p;
    p.name = asciiLower(string("a parameter name"));
    sp("in parameters");
    p.value = nstringOrEmpty("a parameter value");
    out.push_back(std::move(p));
    if (tryTake(')')) break;
    sp("in parameters");
  }
  return out;
}

// body-ext-1part / body-ext-mpart after the MD5 or the parameters (RFC 3501 §9): disposition,
// language, location and further extensions, each optional from the end (§7.4.2).
void ImapParse::bodyExtension(ImapBodyPart& part) {
  if (!tryTake(' ')) return;
  if (!nil()) {
    expect('(', "a body disposition");
    ImapDisposition d;
    d.type = asciiLower(string("a disposition type"));
    sp("in a body disposition");
    d.params = params("disposition parameters");
    expect(')', "at the end of a body disposition");
    part.disposition = std::move(d);
  }
  if (!tryTake(' ')) return;
  if (tryTake('(')) {
    for (;;) {
      part.language.push_back(string("a body language"));
      if (tryTake(')')) break;
      sp("in body languages");
    }
  } else if (auto lang = nstring("a body language")) {
    part.language.push_back(std::move(*lang));
  }
  if (!tryTake(' ')) return;
  part.location = nstringOrEmpty("a body location");
  while (tryTake(' ')) skipValue("a body extension");
}

// How much of a section's answer is kept: the length asked for when it was fetched in part.
std::uint64_t ImapParse::partialLength(const std::string& section) const {
  std::uint64_t keep = kKeepAll;
  bool asked = false;
  for (const auto& p : r_.limits_.partials) {
    if (p.section != section) continue;
    keep = asked ? std::max(keep, p.length) : p.length;
    asked = true;
  }
  return keep;
}

// One message that nests too deeply or that a server describes wrongly must not cost the
// rest of its answer, nor the connection and with it every later command: such a body
// structure is read past to its end and the answer says it could not be read.
void ImapParse::bodyStructure(ImapFetched& out) {
  const int parens = parens_;
  const int depth = depth_;
  inBody_ = true;
  try {
    out.body = body("", true);
    out.bodyUnreadable = false;
  } catch (SkipBody&) {
    depth_ = depth;
    skipOpenLists(parens, "a body structure");
    out.body.reset();
    out.bodyUnreadable = true;
  }
  inBody_ = false;
}

ImapBodyPart ImapParse::body(const std::string& section, bool topLevel) {
  ImapBodyPart part;
  expect('(', "a body structure");
  enter("a body structure");
  if (peek() == '(') {
    part.type = "multipart";
    part.section = topLevel ? "" : section;
    int n = 0;
    do {
      ++n;
      const std::string child = topLevel ? std::to_string(n)
                                         : (section.size() > 5 && section.ends_with(".TEXT")
                                                ? section.substr(0, section.size() - 5)
                                                : section) +
                                               "." + std::to_string(n);
      part.children.push_back(body(child, false));
      if (peek() == ' ' && peek(1) == '(') take();
    } while (peek() == '(');
    sp("before a multipart subtype");
    part.subtype = asciiLower(string("a multipart subtype"));
    if (tryTake(' ')) {
      part.params = params("multipart parameters");
      bodyExtension(part);
    }
  } else {
    part.section = topLevel ? "1" : section;
    part.type = asciiLower(string("a body type"));
    sp("after a body type");
    part.subtype = asciiLower(string("a body subtype"));
    sp("after a body subtype");
    part.params = params("body parameters");
    sp("after body parameters");
    part.id = nstringOrEmpty("a body id");
    sp("after a body id");
    part.description = nstringOrEmpty("a body description");
    sp("after a body description");
    part.encoding = asciiLower(nstringOrEmpty("a body encoding"));
    sp("after a body encoding");
    part.size = number64("a body size");
    if (part.type == "text") {
      // RFC 3501 §7.4.2 requires the line count of a text part, but some servers leave it out;
      // what follows could then be taken for the wrong fields.
      if (peek() != ' ' || !isDigit(peek(1))) throw SkipBody{};
      sp("before a text part's lines");
      part.lines = number64("a body's lines");
    } else if (part.type == "message" && (part.subtype == "rfc822" || part.subtype == "global") &&
               peek() == ' ' && peek(1) == '(') {
      take();
      part.envelope = envelope();
      sp("after an embedded envelope");
      // RFC 3501 §6.4.5: the parts of an embedded message are numbered below the message
      // part; a single-part body is its part 1.
      const bool innerMultipart = peek() == '(' && peek(1) == '(';
      part.children.push_back(
          body(innerMultipart ? part.section + ".TEXT" : part.section + ".1", false));
      sp("after an embedded body");
      part.lines = number64("a body's lines");
    }
    if (tryTake(' ')) {
      part.md5 = nstringOrEmpty("a body MD5");
      bodyExtension(part);
    }
  }
  expect(')', "at the end of a body structure");
  leave();
  return part;
}

}  // namespace imap_parse
}  // namespace mail
