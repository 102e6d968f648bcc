/*
 * Lookups, merging and name normalisation for parsed responses. Flags, capabilities and section
 * names are brought to one spelling by the functions here, which lets other code compare them with
 * plain equality. merge() relies on this when it matches sections by name.
 */
#include "imap_response.h"

#include <algorithm>

#include "text.h"

namespace mail {
namespace {

constexpr const char* kStandardFlags[] = {
    // RFC 3501 §2.3.2 system flags and §7.2.2 mailbox attributes.
    "\\Seen", "\\Answered", "\\Flagged", "\\Deleted", "\\Draft", "\\Recent", "\\*", "\\Noinferiors",
    "\\Noselect", "\\Marked", "\\Unmarked",
    // RFC 5258 (LIST-EXTENDED) and RFC 3348 (CHILDREN).
    "\\NonExistent", "\\Subscribed", "\\Remote", "\\HasChildren", "\\HasNoChildren",
    // RFC 6154 (SPECIAL-USE) and RFC 8457 (\Important).
    "\\All", "\\Archive", "\\Drafts", "\\Junk", "\\Sent", "\\Trash", "\\Important"};

}  // namespace

bool ImapResponse::isStatus() const {
  return name == "OK" || name == "NO" || name == "BAD" || name == "PREAUTH" || name == "BYE";
}

// Compares the name exactly, and the first match wins. The pointer refers into params, so it lasts
// only as long as that vector is unchanged.
const std::string* ImapBodyPart::param(std::string_view n) const {
  for (const auto& p : params)
    if (p.name == n) return &p.value;
  return nullptr;
}

const ImapSection* ImapFetched::section(std::string_view name) const {
  // Only the requested name is normalised; stored names must already be in imapSectionName's form
  // to be found.
  const std::string key = imapSectionName(name);
  for (const auto& s : sections)
    if (s.name == key) return &s;
  return nullptr;
}

// Folds a later answer for the same message into this one. What the later answer does not carry
// keeps its earlier value.
void ImapFetched::merge(ImapFetched&& later) {
  if (later.uid) uid = later.uid;
  if (later.flags) flags = std::move(later.flags);
  if (later.internalDate.set) internalDate = later.internalDate;
  if (later.size) size = later.size;
  if (later.envelope) envelope = std::move(later.envelope);
  // A readable structure outranks an unreadable one in either order of arrival.
  if (later.body) {
    body = std::move(later.body);
    bodyUnreadable = false;
  } else if (later.bodyUnreadable && !body) {
    bodyUnreadable = true;
  }
  for (auto& s : later.sections) {
    auto same = std::find_if(sections.begin(), sections.end(),
                             [&](const ImapSection& k) { return k.name == s.name; });
    // An answer without data does not overwrite a section that already has some.
    if (same == sections.end()) {
      sections.push_back(std::move(s));
    } else if (s.data || !same->data) {
      *same = std::move(s);
    }
  }
}

// Keywords without a backslash come back unchanged, as do unknown backslash flags; "\seen" becomes
// "\Seen".
std::string imapCanonicalFlag(std::string_view flag) {
  if (flag.empty() || flag[0] != '\\') return std::string(flag);
  for (const char* known : kStandardFlags)
    if (equalAsciiFold(flag, known)) return known;
  return std::string(flag);
}

std::string imapCanonicalCapability(std::string_view capability) {
  std::string c = asciiUpper(capability);
  if (c == "IMAP4REV1") return "IMAP4rev1";
  if (c == "IMAP4REV2") return "IMAP4rev2";
  return c;
}

std::string imapSectionName(std::string_view section) {
  std::string out;
  bool blank = false;
  for (char c : section) {
    if (c == '"') continue;
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    // Blanks are written late, once the next character is known, which drops them at both ends and
    // inside parentheses: header.fields ( "From"  to ) becomes HEADER.FIELDS (FROM TO).
    if (blank && !out.empty() && out.back() != '(' && c != ')') out += ' ';
    blank = false;
    out += c;
  }
  return asciiUpper(out);
}

std::string ImapError::dump() const {
  switch (kind) {
    case Kind::kStatus:
      // The bracketed part appears only with a code, as in NO [UIDNEXT 5] before the quoted text.
      return status + " " +
             (code.empty() ? "" : "[" + code + (codeData.empty() ? "" : " " + codeData) + "] ") +
             quote(text);
    case Kind::kBroken:
      return "broken " + quote(text);
    case Kind::kProtocol:
      return "protocol " + quote(text);
    case Kind::kCertificate:
      return "certificate " + quote(text);
    case Kind::kConnect:
      return "connect " + quote(text);
    case Kind::kInvalid:
      return "invalid " + quote(text);
  }
  return "?";
}

}  // namespace mail
