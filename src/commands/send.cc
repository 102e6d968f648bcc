#include "send.h"

#include <algorithm>

#include "markdown.h"
#include "events.h"
#include "patterns.h"
#include "text.h"
#include "untrusted.h"

namespace mail {
namespace {

constexpr char kHeaderRule[] =
    "send takes header lines To:, Cc:, Bcc: and Subject:, then one blank line, then the body; ";

std::string trimEnd(std::string_view line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
    line.remove_suffix(1);
  return std::string(line);
}

// RE2's \s leaves out the other ASCII controls (vertical tab, NUL, escape): none of them
// belongs in an address either, and on an SMTP command line they could only do harm.
bool hasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// A local part that relays may read as another address: the percent hack ("a%evil.com@b")
// and bang paths ("evil.com!a@b") route onward, and an encoded word ("=?utf-8?q?a=40evil?=")
// is decoded into one by common parsers.
bool reroutable(std::string_view address) {
  const std::string_view local = address.substr(0, address.rfind('@'));
  return local.find_first_of("%!") != std::string_view::npos ||
         local.find("=?") != std::string_view::npos;
}

}  // namespace

std::vector<std::string> splitAddresses(std::string_view value) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = value.find(',', start);
    std::string piece = trimSpace(value.substr(start, comma - start));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

bool allowed(const Mailer& m, std::string_view address) {
  // ASCII letters only, as the entries are: under Unicode rules "x@İbm.com" would become
  // "x@ibm.com", while the mail goes to another domain ("xn--ibm-8dc.com"). An address
  // outside ASCII therefore matches only an entry written with the same characters.
  const std::string lower = asciiLower(address);
  const std::size_t at = lower.rfind('@');
  const std::string domain = at == std::string::npos ? "" : lower.substr(at);
  for (const auto& entry : m.cfg.sendAllowlist) {
    if (entry == lower) return true;
    if (!entry.empty() && entry[0] == '@' && entry == domain) return true;
  }
  return false;
}

Status checkRecipients(const Mailer& m, const std::vector<std::string>& addresses) {
  for (const auto& a : addresses) {
    // The address may come from a message's headers: it is named as untrusted text is
    // outside a fence.
    if (hasControl(a) || !RE2::FullMatch(a, sharedPatterns().plainAddress) || reroutable(a))
      return Failure{"Refused: " + outsideFence(a) +
                     " is not a plain email address; nothing was sent."};
    if (!allowed(m, a))
      return Failure{"Refused: " + outsideFence(a) + " is not on sendAllowlist; nothing was sent."};
  }
  return {};
}

Result<std::string> sendMail(Mailer& m, const Context& ctx, std::string_view rest, bool asDraft) {
  Outgoing msg;
  bool sawTo = false, sawSubject = false;
  std::size_t pos = 0;
  while (pos <= rest.size()) {
    const std::size_t lf = rest.find('\n', pos);
    const std::string_view raw =
        rest.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    const std::size_t next = lf == std::string_view::npos ? rest.size() + 1 : lf + 1;
    const std::string line = trimEnd(raw);
    if (line.empty()) {
      if (next <= rest.size()) msg.Body = std::string(rest.substr(next));
      break;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos)
      return Failure{std::string(kHeaderRule) + quote(line) + " is not one of them."};
    const std::string written = trimSpace(std::string_view(line).substr(0, colon));
    const std::string name = toLower(written);
    const std::string value = trimSpace(std::string_view(line).substr(colon + 1));
    if (name == "to") {
      for (auto& a : splitAddresses(value)) msg.To.push_back(std::move(a));
      sawTo = true;
    } else if (name == "cc") {
      for (auto& a : splitAddresses(value)) msg.Cc.push_back(std::move(a));
    } else if (name == "bcc") {
      for (auto& a : splitAddresses(value)) msg.Bcc.push_back(std::move(a));
    } else if (name == "subject") {
      msg.Subject = value;
      sawSubject = true;
    } else {
      return Failure{
          "send takes header lines To:, Cc:, Bcc: and Subject: only; " + quote(written + ":") +
          " is not one of them."};
    }
    pos = next;
  }
  if (!sawTo || msg.To.empty()) return Failure{"send needs a To: line with at least one address."};
  if (!sawSubject) return Failure{"send needs a Subject: line."};
  std::vector<std::string> all = msg.To;
  all.insert(all.end(), msg.Cc.begin(), msg.Cc.end());
  all.insert(all.end(), msg.Bcc.begin(), msg.Bcc.end());
  MAIL_RETURN_IF_ERROR(checkRecipients(m, all));
  if (m.cfg.format == "html") msg.HTML = renderHTML(msg.Body);

  if (m.cfg.mode != "send" || asDraft) {
    m.progress("creating one draft");
    auto made = m.box->draft(ctx, msg);
    if (!made) return made.error();
    publishDrafted(m, made->made.ID, made->made.Thread, msg);
    return made->report + (asDraft ? " The person sends the draft from their mailbox."
                                   : " Mail is in draft mode: the person sends the draft from "
                                     "their mailbox.");
  }
  m.progress("sending one email");
  auto sent = m.box->send(ctx, msg);
  if (!sent) return sent.error();
  publishSent(m, sent->made.ID, sent->made.Thread, msg);
  return sent->report;
}

}  // namespace mail
