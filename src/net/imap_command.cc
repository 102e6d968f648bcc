/*
 * Builds the text of IMAP commands, giving mailbox names, credentials and search texts the form of
 * quoted strings or literals. The builder methods append to one list of pieces, plain text and
 * literals, in the order they are called; bad input is marked on the command through invalid()
 * while the chain goes on. imapSearchCommand walks its keys twice, first to settle the charset and
 * then to write them, since the charset stands before the keys. imapFetchItemList yields item text
 * that uidFetch adds to its command as a word.
 */
#include "imap_command.h"

#include <algorithm>
#include <cstring>

#include "imap_mailbox_name.h"
#include "text.h"

namespace mail {
namespace {

using Kind = ImapError::Kind;

// Credentials and search texts longer than this go as literals: some servers cap the length
// of a quoted string well below their line limit.
constexpr std::size_t kMaxQuoted = 1024;

// RFC 3501 §9: a quoted string holds TEXT-CHARs, any 7-bit byte but NUL, CR and LF.
bool quotable(std::string_view s) {
  // The length is taken before escaping: 1024 quote characters pass and become 2050 bytes once
  // each has its backslash and the outer quotes are added.
  if (s.size() > kMaxQuoted) return false;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0 || c == '\r' || c == '\n' || c >= 0x80) return false;
  }
  return true;
}

// Escapes the quote and the backslash and nothing else, so the caller must already have ruled out
// NUL, CR and LF, which no quoted string can hold.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// What passes can stand on the wire unquoted. An empty text fails, since an atom has at least one
// character. A colon passes, so header names are checked for it separately.
bool isAtomText(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f || std::strchr("(){%*\"\\]", c)) return false;
  }
  return true;
}

// A system flag as this client writes one (RFC 3501 §2.3.2): a backslash and letters.
bool isSystemFlag(std::string_view f) {
  // The size test comes first: it keeps f[0] and begin() + 1 within the text and turns away a lone
  // backslash.
  return f.size() > 1 && f[0] == '\\' && std::all_of(f.begin() + 1, f.end(), [](char ch) {
           return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
         });
}

}  // namespace

// True only for printable ASCII that fails to decode as modified UTF-7. The range test also stops
// 8-bit bytes, whether char is signed (they are negative) or not (they exceed 0x7e).
bool imapMayBeListedAsIs(std::string_view name) {
  for (char ch : name) {
    if (ch < 0x20 || ch > 0x7e) return false;
  }
  return !imapDecodeMailboxName(name);
}

// Adds the text as it stands, with neither check nor quoting, so callers must pass finished syntax
// or text they have already validated.
ImapCommand& ImapCommand::word(std::string_view w) {
  text() += ' ';
  text().append(w);
  return *this;
}

// Quoting is still needed after encoding, because a quote or a backslash is printable ASCII too.
// An empty name goes as a pair of quotes, which is how list() sends its default reference.
ImapCommand& ImapCommand::mailbox(std::string_view utf8) {
  if (utf8.find('\0') != std::string_view::npos) invalid("a mailbox name holds a NUL byte");
  if (!isValidUtf8(utf8)) invalid("a mailbox name is not valid UTF-8");
  // Modified UTF-7 is printable ASCII, so a quoted string always holds it.
  return word(quoted(imapEncodeMailboxName(utf8)));
}

// Checks nothing itself: the name must have passed imapMayBeListedAsIs, which keeps out line
// breaks and 8-bit bytes.
ImapCommand& ImapCommand::mailboxAsListed(std::string_view name) { return word(quoted(name)); }

// Returns true only when the text went as a literal; false means either that it was quoted or that
// a NUL byte made the command invalid.
bool ImapCommand::string(std::string_view s, const char* what) {
  if (s.find('\0') != std::string_view::npos) {
    invalid(std::string(what) + " holds a NUL byte, which IMAP cannot carry");
    return false;
  }
  if (quotable(s)) {
    word(quoted(s));
    return false;
  }
  text() += ' ';
  pieces_.push_back({std::string(s), true});
  // The empty piece opens plain text again, so that words added later follow the literal instead
  // of joining its bytes.
  pieces_.push_back({""});
  return true;
}

// Unlike string(), never chooses the quoted form, however short the bytes are.
ImapCommand& ImapCommand::literal(std::string_view bytes, const char* what) {
  if (bytes.find('\0') != std::string_view::npos)
    invalid(std::string(what) + " holds a NUL byte, which IMAP cannot carry");
  text() += ' ';
  pieces_.push_back({std::string(bytes), true});
  pieces_.push_back({""});
  return *this;
}

ImapCommand& ImapCommand::dateTime(const Time& t) { return word(quoted(internalDate(t))); }

ImapCommand& ImapCommand::systemFlags(const std::vector<std::string>& flags) {
  std::string list = "(";
  for (const auto& f : flags) {
    if (!isSystemFlag(f)) invalid("a flag is not a system flag");
    // The list starts as an opening parenthesis, so a size above 1 means a flag is already there
    // and needs a blank after it. No flags at all gives "()".
    if (list.size() > 1) list += ' ';
    list += f;
  }
  return word(list + ")");
}

// An empty list is invalid here, unlike in systemFlags(). A name such as "\Seen2" fails both
// tests: the digit rules out a system flag and the backslash an atom.
ImapCommand& ImapCommand::storedFlags(const std::vector<std::string>& flags) {
  if (flags.empty()) invalid("no flags to store");
  std::string list = "(";
  for (const auto& f : flags) {
    if (!isSystemFlag(f) && !isAtomText(f))
      invalid("a flag is neither a system flag nor a keyword: " + quote(f));
    if (list.size() > 1) list += ' ';
    list += f;
  }
  return word(list + ")");
}

// Part "1" with fields From and To gives "1.HEADER.FIELDS (From To)", the same form
// imapFetchItemList puts between its brackets, before imapSectionName is applied. The partial
// range is not included.
std::string ImapBodySection::name() const {
  std::string n = part;
  if (!headerFields.empty()) {
    n += n.empty() ? "HEADER.FIELDS (" : ".HEADER.FIELDS (";
    for (std::size_t i = 0; i < headerFields.size(); ++i) {
      if (i) n += ' ';
      n += headerFields[i];
    }
    n += ')';
  }
  return imapSectionName(n);
}

namespace {

// Whether a key or any key inside it carries text outside US-ASCII; a failure for text that is
// not UTF-8.
ImapResult<bool> needsUtf8(const ImapSearchKey& k) {
  if (k.kind == ImapSearchKey::Kind::kOr) {
    bool any = false;
    for (const auto& alternative : k.either) {
      // Each alternative is examined even after one has answered true, so that invalid UTF-8 in a
      // later one is still reported.
      auto inner = needsUtf8(alternative);
      if (!inner) return inner.error();
      any = any || *inner;
    }
    return any;
  }
  const bool isText =
      k.kind == ImapSearchKey::Kind::kFrom || k.kind == ImapSearchKey::Kind::kSubject ||
      k.kind == ImapSearchKey::Kind::kText || k.kind == ImapSearchKey::Kind::kHeader;
  if (isText && !isValidUtf8(k.value))
    return ImapError::of(Kind::kInvalid, "a search text is not valid UTF-8");
  // The same test by which string() picks a literal, so an ASCII text of 1025 bytes or one with a
  // line break also brings in the UTF-8 charset.
  return isText && !quotable(k.value);
}

// On failure the command may be left half written and must be dropped, as imapSearchCommand does.
// A NUL byte in a text is not reported here but marked on the command by string().
ImapResult<bool> writeKey(ImapCommand& c, const ImapSearchKey& k) {
  switch (k.kind) {
    case ImapSearchKey::Kind::kAll:
      c.word("ALL");
      break;
    case ImapSearchKey::Kind::kUnseen:
      c.word("UNSEEN");
      break;
    case ImapSearchKey::Kind::kFrom:
      c.word("FROM");
      c.string(k.value, "a search text");
      break;
    case ImapSearchKey::Kind::kSubject:
      c.word("SUBJECT");
      c.string(k.value, "a search text");
      break;
    case ImapSearchKey::Kind::kText:
      c.word("TEXT");
      c.string(k.value, "a search text");
      break;
    case ImapSearchKey::Kind::kHeader:
      // A field name is an astring on the wire, but only a real header name makes sense.
      if (!isAtomText(k.field) || k.field.find(':') != std::string::npos) {
        return ImapError::of(Kind::kInvalid,
                             "a header name to search for is not a header name: " + quote(k.field));
      }
      c.word("HEADER");
      c.word(k.field);
      c.string(k.value, "a search text");
      break;
    case ImapSearchKey::Kind::kSince:
    case ImapSearchKey::Kind::kBefore: {
      const ImapDate& d = k.date;
      // The month must be in range before monthAbbrev gets it. Day 5, month 3, year 2024 is then
      // written as 5-Mar-2024, with no leading zero.
      if (d.year < 1 || d.year > 9999 || d.month < 1 || d.month > 12 || d.day < 1 || d.day > 31) {
        return ImapError::of(Kind::kInvalid, "a search date is out of range");
      }
      c.word(k.kind == ImapSearchKey::Kind::kSince ? "SINCE" : "BEFORE");
      c.word(std::to_string(d.day) + "-" + monthAbbrev(d.month) + "-" + std::to_string(d.year));
      break;
    }
    case ImapSearchKey::Kind::kUid:
      if (k.uids.empty()) return ImapError::of(Kind::kInvalid, "an empty UID set to search");
      c.word("UID");
      c.word(k.uids.text());
      break;
    case ImapSearchKey::Kind::kOr:
      // OR takes two keys: a OR b OR c is written OR a OR b c, each OR before its first key.
      if (k.either.empty()) return ImapError::of(Kind::kInvalid, "an empty choice of keys");
      // Each OR expression counts as one key, so choices can nest. A single alternative is written
      // without any OR.
      for (std::size_t i = 0; i < k.either.size(); ++i) {
        if (i + 1 < k.either.size()) c.word("OR");
        auto written = writeKey(c, k.either[i]);
        if (!written) return written.error();
      }
      break;
  }
  return true;
}

}  // namespace

ImapResult<ImapCommand> imapSearchCommand(const std::vector<ImapSearchKey>& keys,
                                          ImapSearchOrder order) {
  const bool sort = order == ImapSearchOrder::kArrival;
  ImapCommand c(sort ? "UID SORT" : "UID SEARCH");
  bool utf8 = false;
  for (const auto& k : keys) {
    auto needs = needsUtf8(k);
    if (!needs) return needs.error();
    utf8 = utf8 || *needs;
  }
  // RFC 3501 §6.4.4: the charset applies to every string of the search; US-ASCII texts read
  // the same in UTF-8.
  if (sort) {
    // SORT requires a charset argument, so UTF-8 is named even when every text is ASCII.
    c.word("(ARRIVAL) UTF-8");
  } else if (utf8) {
    c.word("CHARSET UTF-8");
  }
  if (keys.empty()) c.word("ALL");
  for (const auto& k : keys) {
    auto written = writeKey(c, k);
    if (!written) return written.error();
  }
  return c;
}

// Every section is checked before its text is used, and the first bad one fails the whole list.
// With nothing asked for, the result is "(UID)".
ImapResult<std::string> imapFetchItemList(const ImapUidSet& uids, const ImapFetchItems& items) {
  if (uids.empty()) return ImapError::of(Kind::kInvalid, "an empty UID set to fetch");
  std::string what = "UID";
  if (items.flags) what += " FLAGS";
  if (items.internalDate) what += " INTERNALDATE";
  if (items.size) what += " RFC822.SIZE";
  if (items.envelope) what += " ENVELOPE";
  if (items.bodyStructure) what += " BODYSTRUCTURE";
  for (const auto& s : items.sections) {
    // section-part *("." nz-number) ["." section-msgtext / "MIME"], or a section-msgtext.
    std::string_view p = s.part;
    std::string_view rest;
    bool pathOk = true;
    // Strips the numbers from the front: "1.2.HEADER" leaves "HEADER" and "1.2" leaves nothing.
    // "1." and "1x" clear pathOk, while "1.0" leaves "0", which the test below refuses.
    while (!p.empty() && p[0] >= '1' && p[0] <= '9') {
      std::size_t k = 0;
      while (k < p.size() && p[k] >= '0' && p[k] <= '9') ++k;
      p.remove_prefix(k);
      if (p.empty()) break;
      if (p[0] != '.') {
        pathOk = false;
        break;
      }
      p.remove_prefix(1);
      if (p.empty()) pathOk = false;
    }
    rest = p;
    // Something was stripped if the rest is shorter than the part. MIME needs this, as it exists
    // only for a numbered part.
    const bool numbered = rest.size() < s.part.size();
    if (!pathOk ||
        !(rest.empty() || rest == "HEADER" || rest == "TEXT" || (numbered && rest == "MIME"))) {
      return ImapError::of(Kind::kInvalid, "not a body section: " + quote(s.part));
    }
    // Header fields may follow only an empty part or a bare number path, because HEADER.FIELDS is
    // itself the section's closing word.
    if (!s.headerFields.empty() && !rest.empty()) {
      return ImapError::of(Kind::kInvalid,
                   "header fields of a section that is not a message: " + quote(s.part));
    }
    // PEEK keeps the fetch from setting \Seen on the message.
    std::string item = " BODY.PEEK[";
    if (!s.headerFields.empty()) {
      item += s.part.empty() ? "HEADER.FIELDS (" : s.part + ".HEADER.FIELDS (";
      for (std::size_t i = 0; i < s.headerFields.size(); ++i) {
        if (!isAtomText(s.headerFields[i]) || s.headerFields[i].find(':') != std::string::npos) {
          return ImapError::of(Kind::kInvalid, "not a header name: " + quote(s.headerFields[i]));
        }
        if (i) item += ' ';
        item += s.headerFields[i];
      }
      item += ")";
    } else {
      item += s.part;
    }
    item += "]";
    // Offset 0 with length 2048 becomes "<0.2048>"; without an offset the length is ignored and
    // the whole section is asked for.
    if (s.offset) item += "<" + std::to_string(*s.offset) + "." + std::to_string(s.length) + ">";
    what += item;
  }
  return "(" + what + ")";
}

}  // namespace mail
