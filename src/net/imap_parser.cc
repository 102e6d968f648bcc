#include "imap_parser.h"

#include <algorithm>
#include <cstring>

#include "hex.h"
#include "text.h"

namespace mail {
namespace {

using Kind = ImapError::Kind;

constexpr std::size_t kChunk = 16384;

// The one exception of this unit: thrown deep inside the recursive descent, caught in
// ImapResponseReader::next() and turned into an error value there.
struct Stop {
  ImapError error;
};
// Thrown inside a body structure that cannot be read but can be read past: caught where the
// body structure starts (ImapParse::bodyStructure), never beyond it.
struct SkipBody {};

constexpr std::uint64_t kKeepAll = UINT64_MAX;

bool isDigit(int c) { return c >= '0' && c <= '9'; }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upper(c);
  return out;
}

// RFC 3501 §9: atom-specials are ( ) { SP CTL % * " \ ] and 8-bit bytes are not CHARs.
bool isAtomChar(int c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return !std::strchr("(){%*\"\\]", c);
}

constexpr const char* kStandardFlags[] = {
    // RFC 3501 §2.3.2 system flags and §7.2.2 mailbox attributes.
    "\\Seen", "\\Answered", "\\Flagged", "\\Deleted", "\\Draft", "\\Recent", "\\*", "\\Noinferiors",
    "\\Noselect", "\\Marked", "\\Unmarked",
    // RFC 5258 (LIST-EXTENDED) and RFC 3348 (CHILDREN).
    "\\NonExistent", "\\Subscribed", "\\Remote", "\\HasChildren", "\\HasNoChildren",
    // RFC 6154 (SPECIAL-USE) and RFC 8457 (\Important).
    "\\All", "\\Archive", "\\Drafts", "\\Junk", "\\Sent", "\\Trash", "\\Important"};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The recursive descent over one response. Every byte is pulled through peek()/take(), which
// refill from the source, so a response may arrive split anywhere.

class ImapParse {
 public:
  explicit ImapParse(ImapResponseReader& r) : r_(r) {}

  ImapResponse response();
  std::size_t size() const { return text_ + literal_; }

 private:
  [[noreturn]] void fail(std::string text) {
    throw Stop{ImapError{Kind::kProtocol, "", "", "", std::move(text)}};
  }

  // Makes at least k+1 unread bytes available; false only at... never: the source errors.
  void need(std::size_t k) {
    std::string& buf = r_.buf_;
    while (r_.pos_ + k >= buf.size()) {
      if (r_.pos_ > 0) {
        buf.erase(0, r_.pos_);
        r_.pos_ = 0;
      }
      const std::size_t old = buf.size();
      buf.resize(old + kChunk);
      auto got = r_.source_.read(buf.data() + old, kChunk);
      if (!got) {
        buf.resize(old);
        throw Stop{got.error()};
      }
      buf.resize(old + *got);
    }
  }
  int peek(std::size_t k = 0) {
    need(k);
    return static_cast<unsigned char>(r_.buf_[r_.pos_ + k]);
  }
  char take() {
    const int c = peek();
    ++r_.pos_;
    if (++text_ > r_.limits_.maxLine) {
      fail("a response is longer than " + std::to_string(r_.limits_.maxLine) + " bytes");
    }
    return static_cast<char>(c);
  }
  // Parentheses that open and close lists pass through here (never those inside strings), so
  // parens_ tells how many lists are open.
  bool tryTake(char c) {
    if (peek() != static_cast<unsigned char>(c)) return false;
    take();
    counted(c);
    return true;
  }
  void expect(char c, const char* where) {
    const int got = peek();
    if (got != static_cast<unsigned char>(c)) {
      fail(std::string("expected '") + c + "' " + where + ", got " + describe(got));
    }
    take();
    counted(c);
  }
  void counted(char c) {
    if (c == '(') ++parens_;
    if (c == ')') --parens_;
  }
  void sp(const char* where) { expect(' ', where); }
  void crlf(const char* where) {
    expect('\r', where);
    expect('\n', where);
  }
  static std::string describe(int c) {
    if (c == '\r') return "CR";
    if (c == '\n') return "LF";
    if (c >= 0x21 && c < 0x7f) return std::string("'") + static_cast<char>(c) + "'";
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", c);
    return buf;
  }
  bool atEol() { return peek() == '\r'; }

  void enter(const char* what) {
    if (++depth_ > r_.limits_.maxDepth) {
      if (inBody_) throw SkipBody{};
      fail(std::string(what) + " nests deeper than " + std::to_string(r_.limits_.maxDepth) +
           " levels");
    }
  }
  void leave() { --depth_; }

  // --- tokens ---
  std::string atom(const char* what, bool allowBracket = false) {
    std::string out;
    while (isAtomChar(peek()) || (allowBracket && peek() == ']')) out += take();
    if (out.empty()) fail(std::string("expected ") + what + ", got " + describe(peek()));
    return out;
  }
  std::uint64_t number64(const char* what) {
    if (!isDigit(peek()))
      fail(std::string("expected a number for ") + what + ", got " + describe(peek()));
    std::uint64_t v = 0;
    while (isDigit(peek())) {
      const int d = take() - '0';
      if (v > (UINT64_MAX - d) / 10) fail(std::string("number too large for ") + what);
      v = v * 10 + d;
    }
    return v;
  }
  std::uint32_t number32(const char* what) {
    const std::uint64_t v = number64(what);
    if (v > UINT32_MAX) fail(std::string("number too large for ") + what);
    return static_cast<std::uint32_t>(v);
  }
  std::uint32_t nzNumber(const char* what) {
    const std::uint32_t v = number32(what);
    if (v == 0) fail(std::string("zero is not a valid ") + what);
    return v;
  }
  bool isStringStart() {
    const int c = peek();
    return c == '"' || c == '{' || c == '~';
  }
  std::string quoted(const char* what) {
    expect('"', what);
    std::string out;
    for (;;) {
      const int c = peek();
      if (c == '"') break;
      if (c == '\r' || c == '\n' || c == 0) fail(std::string("unterminated string in ") + what);
      take();
      if (c == '\\') {
        const int e = peek();
        // RFC 3501 §9: only DQUOTE and backslash are quoted-specials.
        if (e != '"' && e != '\\') fail(std::string("bad escape in a string in ") + what);
        out += take();
      } else {
        out += static_cast<char>(c);
      }
    }
    take();
    return out;
  }
  // A literal of which the first `keep` bytes are kept and the rest read past as they come.
  std::string literal(const char* what, std::uint64_t keep = kKeepAll) {
    const bool binary = tryTake('~');  // RFC 3516 literal8
    expect('{', what);
    const std::uint64_t n = number64("a literal's size");
    expect('}', what);
    crlf(what);
    checkLiteral(n, what);
    const std::size_t kept = static_cast<std::size_t>(std::min(n, keep));
    std::string out;
    out.reserve(kept);
    std::size_t left = static_cast<std::size_t>(n);
    while (left > 0) {
      if (r_.pos_ == r_.buf_.size()) need(0);
      const std::size_t k = std::min(left, r_.buf_.size() - r_.pos_);
      if (out.size() < kept) out.append(r_.buf_, r_.pos_, std::min(k, kept - out.size()));
      r_.pos_ += k;
      left -= k;
    }
    literal_ += static_cast<std::size_t>(n);
    if (!binary && out.find('\0') != std::string::npos) {
      fail(std::string("a NUL byte in a literal in ") + what);
    }
    return out;
  }
  std::string string(const char* what, std::uint64_t keep = kKeepAll) {
    if (peek() == '"') {
      std::string out = quoted(what);
      if (out.size() > keep) out.resize(static_cast<std::size_t>(keep));
      return out;
    }
    if (peek() == '{' || peek() == '~') return literal(what, keep);
    fail(std::string("expected a string for ") + what + ", got " + describe(peek()));
  }
  bool nil() {
    if ((peek() == 'N' || peek() == 'n') && (peek(1) == 'I' || peek(1) == 'i') &&
        (peek(2) == 'L' || peek(2) == 'l') && !isAtomChar(peek(3))) {
      take(), take(), take();
      return true;
    }
    return false;
  }
  std::optional<std::string> nstring(const char* what, std::uint64_t keep = kKeepAll) {
    if (nil()) return std::nullopt;
    return string(what, keep);
  }
  std::string nstringOrEmpty(const char* what) { return nstring(what).value_or(std::string()); }
  std::string astring(const char* what) {
    if (isStringStart()) return string(what);
    return atom(what, /*allowBracket=*/true);
  }
  std::string flag() {
    std::string f;
    if (peek() == '\\') {
      f += take();
      if (peek() == '*') {
        f += take();
        return f;
      }
    }
    f += atom("a flag");
    return imapCanonicalFlag(f);
  }
  std::vector<std::string> flagList(const char* what) {
    expect('(', what);
    std::vector<std::string> out;
    if (!tryTake(')')) {
      for (;;) {
        out.push_back(flag());
        if (tryTake(')')) break;
        sp(what);
      }
    }
    return out;
  }
  // Text to the end of the line (resp-text's text): any byte but CR, LF and NUL.
  std::string restOfLine() {
    std::string out;
    for (;;) {
      const int c = peek();
      if (c == '\r') break;
      if (c == '\n' || c == 0) fail("a bare LF or NUL in a response text");
      out += take();
    }
    crlf("at the end of a response");
    return validUtf8PerRun(out);
  }
  // Reads past any value: used for data this client does not ask for.
  void skipValue(const char* what) {
    if (nil()) return;
    if (isStringStart()) {
      string(what);
      return;
    }
    if (tryTake('(')) {
      enter(what);
      if (!tryTake(')')) {
        for (;;) {
          skipValue(what);
          if (tryTake(')')) break;
          sp(what);
        }
      }
      leave();
      return;
    }
    bool any = false;
    while (peek() > 0x20 && peek() < 0x7f && peek() != '(' && peek() != ')' && peek() != '"') {
      take();
      any = true;
    }
    if (!any) fail(std::string("unexpected ") + describe(peek()) + " in " + what);
  }
  // Reads past the rest of a response of a kind this client does not know: a line, and when it
  // ends in a literal's announcement, that literal and the line after it (RFC 3501 §2.2).
  void skipResponse() {
    std::string tail;
    for (;;) {
      const int c = peek();
      if (c == '\r' && peek(1) == '\n') {
        const std::size_t open = tail.rfind('{');
        if (open != std::string::npos && tail.size() > open + 2 && tail.back() == '}' &&
            std::all_of(tail.begin() + open + 1, tail.end() - 1, isDigit)) {
          const std::string digits = tail.substr(open + 1, tail.size() - open - 2);
          if (digits.size() > 19) fail("a literal's size is too large");
          const std::uint64_t n = std::stoull(digits);
          crlf("after a literal's size");
          skipBytes(n, "an unknown response");
          tail.clear();
          continue;
        }
        crlf("at the end of a response");
        return;
      }
      if (c == '\n' || c == 0) fail("a bare LF or NUL in a response");
      take();
      tail += static_cast<char>(c);
      if (tail.size() > 32) tail.erase(0, tail.size() - 32);
    }
  }
  void checkLiteral(std::uint64_t n, const char* what) {
    if (n > r_.limits_.maxLiteral) {
      fail("a literal of " + std::to_string(n) + " bytes in " + what + " is larger than the " +
           std::to_string(r_.limits_.maxLiteral) + " bytes accepted");
    }
    if (literal_ + n > r_.limits_.maxLiteral) {
      fail("the literals of one response add up to more than the " +
           std::to_string(r_.limits_.maxLiteral) + " bytes accepted");
    }
  }
  void skipBytes(std::uint64_t n, const char* what) {
    checkLiteral(n, what);
    literal_ += static_cast<std::size_t>(n);
    while (n > 0) {
      if (r_.pos_ == r_.buf_.size()) need(0);
      const std::size_t k =
          static_cast<std::size_t>(std::min<std::uint64_t>(n, r_.buf_.size() - r_.pos_));
      r_.pos_ += k;
      n -= k;
    }
  }

  // Reads past the rest of lists opened down to `base` open ones, strings and literals
  // included, without looking into them and without recursion, however deep they nest.
  void skipOpenLists(int base, const char* what) {
    while (parens_ > base) {
      const int c = peek();
      if (c == '(' || c == ')') {
        tryTake(static_cast<char>(c));
      } else if (c == '"') {
        quoted(what);
      } else if (c == '{' || (c == '~' && peek(1) == '{')) {
        tryTake('~');
        expect('{', what);
        const std::uint64_t n = number64("a literal's size");
        expect('}', what);
        crlf(what);
        skipBytes(n, what);
      } else if (c == '\r' || c == '\n' || c == 0) {
        fail(std::string("unterminated ") + what);
      } else {
        take();
      }
    }
  }

  // --- response parts ---
  void statusText(ImapResponse& out);
  void capabilityData(std::vector<std::string>& out);
  void listData(ImapListed& out);
  void namespaceData(ImapNamespaces& out);
  std::vector<ImapNamespace> namespaceList();
  void searchData(std::vector<std::uint32_t>& out);
  void fetchData(ImapFetched& out);
  void fetchItem(const std::string& name, ImapFetched& out);
  bool fetchSection(const std::string& name, ImapFetched& out);
  ImapSection section(std::string prefix);
  ImapEnvelope envelope();
  std::vector<ImapAddress> addressList(const char* what);
  std::vector<ImapParam> params(const char* what);
  void bodyStructure(ImapFetched& out);
  ImapBodyPart body(const std::string& section, bool topLevel);
  void bodyExtension(ImapBodyPart& part);
  std::string mailboxName(const char* what);
  std::uint64_t partialLength(const std::string& section) const;

  ImapResponseReader& r_;
  std::size_t text_ = 0;
  std::size_t literal_ = 0;
  int depth_ = 0;
  int parens_ = 0;
  bool inBody_ = false;
};

ImapResponse ImapParse::response() {
  ImapResponse out;
  if (tryTake('+')) {
    out.type = ImapResponse::Type::kContinuation;
    // Some servers send a bare "+" without the blank RFC 3501 asks for.
    if (!atEol()) sp("after +");
    out.text = restOfLine();
    return out;
  }
  if (tryTake('*')) {
    out.type = ImapResponse::Type::kUntagged;
    sp("after *");
    if (isDigit(peek())) {
      out.number = number32("a message number");
      sp("after a message number");
      out.name = asciiUpper(atom("a response name"));
      if (out.name == "FETCH") {
        sp("after FETCH");
        out.fetched.seq = out.number;
        fetchData(out.fetched);
        crlf("after FETCH data");
      } else if (out.name == "EXISTS" || out.name == "RECENT" || out.name == "EXPUNGE") {
        crlf("after a message count");
      } else {
        skipResponse();
      }
      return out;
    }
    out.name = asciiUpper(atom("a response name"));
    if (out.isStatus()) {
      statusText(out);
    } else if (out.name == "CAPABILITY") {
      capabilityData(out.capabilities);
    } else if (out.name == "LIST" || out.name == "LSUB") {
      sp("after LIST");
      listData(out.listed);
    } else if (out.name == "FLAGS") {
      sp("after FLAGS");
      out.flags = flagList("FLAGS");
      while (tryTake(' ')) {
      }  // some servers leave a blank at the end
      crlf("after FLAGS");
    } else if (out.name == "SEARCH") {
      searchData(out.search);
    } else if (out.name == "NAMESPACE") {
      sp("after NAMESPACE");
      namespaceData(out.namespaces);
    } else {
      skipResponse();
    }
    return out;
  }
  out.type = ImapResponse::Type::kTagged;
  while (peek() != ' ') {
    const int c = peek();
    if (!(isAtomChar(c) || c == ']') || c == '+') fail("bad character in a tag: " + describe(c));
    out.tag += take();
  }
  if (out.tag.empty()) fail("a response without a tag");
  sp("after the tag");
  out.name = asciiUpper(atom("a status"));
  if (out.name != "OK" && out.name != "NO" && out.name != "BAD") {
    fail("a tagged response with status " + quote(out.name));
  }
  statusText(out);
  return out;
}

void ImapParse::statusText(ImapResponse& out) {
  // resp-text = ["[" resp-text-code "]" SP] text; servers omit the blank or the text at times.
  if (atEol()) {
    crlf("after a status");
    return;
  }
  sp("after a status");
  if (tryTake('[')) {
    ImapCode& code = out.code;
    while (peek() != ' ' && peek() != ']') {
      if (!isAtomChar(peek())) fail("bad character in a response code: " + describe(peek()));
      code.name += upper(take());
    }
    if (code.name.empty()) fail("an empty response code");
    if (tryTake(' ')) {
      while (peek() != ']') {
        if (peek() == '\r' || peek() == '\n' || peek() == 0) fail("unterminated response code");
        code.data += take();
      }
    }
    expect(']', "at the end of a response code");
    auto words = [&] {
      std::vector<std::string> w;
      std::string d = code.data;
      if (!d.empty() && d.front() == '(' && d.back() == ')') d = d.substr(1, d.size() - 2);
      std::size_t i = 0;
      while (i < d.size()) {
        const std::size_t j = std::min(d.find(' ', i), d.size());
        if (j > i) w.push_back(d.substr(i, j - i));
        i = j + 1;
      }
      return w;
    };
    if (code.name == "CAPABILITY") {
      for (auto& w : words()) code.capabilities.push_back(imapCanonicalCapability(w));
    } else if (code.name == "PERMANENTFLAGS") {
      for (auto& w : words()) code.flags.push_back(imapCanonicalFlag(w));
    } else if (code.name == "UIDVALIDITY" || code.name == "UIDNEXT" || code.name == "UNSEEN") {
      const std::string& d = code.data;
      if (d.empty() || d.size() > 10 || !std::all_of(d.begin(), d.end(), isDigit) ||
          std::stoull(d) > UINT32_MAX) {
        fail("bad number in response code " + code.name + ": " + quote(d));
      }
      code.number = static_cast<std::uint32_t>(std::stoull(d));
    }
    if (atEol()) {
      crlf("after a response code");
      return;
    }
    sp("after a response code");
  }
  out.text = restOfLine();
}

void ImapParse::capabilityData(std::vector<std::string>& out) {
  while (tryTake(' ')) {
    if (atEol()) break;  // a blank before CRLF
    out.push_back(imapCanonicalCapability(atom("a capability")));
  }
  crlf("after CAPABILITY");
}

std::string ImapParse::mailboxName(const char* what) {
  const std::string raw = astring(what);
  // RFC 3501 §5.1: INBOX is INBOX in any letter case.
  if (equalAsciiFold(raw, "INBOX")) return "INBOX";
  if (auto name = imapDecodeMailboxName(raw)) return std::move(*name);
  return raw;
}

void ImapParse::listData(ImapListed& out) {
  out.attributes = flagList("mailbox attributes");
  sp("after mailbox attributes");
  if (!nil()) {
    out.delimiter = quoted("a hierarchy delimiter");
    if (out.delimiter.size() != 1) fail("a hierarchy delimiter that is not one character");
  }
  sp("after a hierarchy delimiter");
  out.name = mailboxName("a mailbox name");
  // RFC 5258 §9: extended data may follow the name.
  if (tryTake(' ')) skipValue("LIST extended data");
  crlf("after LIST");
}

std::vector<ImapNamespace> ImapParse::namespaceList() {
  std::vector<ImapNamespace> out;
  if (nil()) return out;
  expect('(', "a namespace list");
  do {
    expect('(', "a namespace");
    ImapNamespace ns;
    const std::string prefix = string("a namespace prefix");
    ns.prefix = imapDecodeMailboxName(prefix).value_or(prefix);
    sp("after a namespace prefix");
    if (!nil()) {
      ns.delimiter = quoted("a namespace delimiter");
      if (ns.delimiter.size() != 1) fail("a namespace delimiter that is not one character");
    }
    // RFC 2342 §5: Namespace_Response_Extensions.
    while (tryTake(' ')) {
      string("a namespace extension");
      sp("in a namespace extension");
      skipValue("a namespace extension");
    }
    expect(')', "at the end of a namespace");
    out.push_back(std::move(ns));
    tryTake(' ');
  } while (peek() == '(');
  expect(')', "at the end of a namespace list");
  return out;
}

void ImapParse::namespaceData(ImapNamespaces& out) {
  out.personal = namespaceList();
  sp("between namespaces");
  out.otherUsers = namespaceList();
  sp("between namespaces");
  out.shared = namespaceList();
  crlf("after NAMESPACE");
}

void ImapParse::searchData(std::vector<std::uint32_t>& out) {
  for (;;) {
    const std::size_t before = text_;
    if (!tryTake(' ') || atEol()) break;
    if (peek() == '(') {  // RFC 7162 §3.1.5: (MODSEQ n)
      skipValue("SEARCH data");
      continue;
    }
    out.push_back(nzNumber("SEARCH result"));
    // Numbers are kept as numbers and bounded by count, so a large mailbox's answer is not
    // held to the line limit.
    text_ = before;
    if (out.size() > r_.limits_.maxSearchResults) {
      fail("a SEARCH answer with more than " + std::to_string(r_.limits_.maxSearchResults) +
           " results");
    }
  }
  crlf("after SEARCH");
}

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
    a.name = wordsDecoded(r_.words_, nstringOrEmpty("an address name"));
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
  e.subject = wordsDecoded(r_.words_, nstringOrEmpty("the envelope subject"));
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
  return joinedParams(std::move(out), r_.words_);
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

// ---------------------------------------------------------------------------------------------

ImapResponseReader::ImapResponseReader(ImapByteSource& source, ImapLimits limits,
                                       ImapWordDecoder words)
    : source_(source), limits_(limits), words_(std::move(words)) {}

ImapResult<ImapResponse> ImapResponseReader::next() {
  if (spent_) return *spent_;
  ImapParse parse(*this);
  try {
    ImapResponse r = parse.response();
    lastSize_ = parse.size();
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    if (buf_.capacity() > 4 * kChunk && buf_.size() < kChunk) buf_.shrink_to_fit();
    return r;
  } catch (Stop& stop) {
    spent_ = std::move(stop.error);
    buf_.clear();
    buf_.shrink_to_fit();
    pos_ = 0;
    return *spent_;
  }
}

bool ImapResponse::isStatus() const {
  return name == "OK" || name == "NO" || name == "BAD" || name == "PREAUTH" || name == "BYE";
}

const std::string* ImapBodyPart::param(std::string_view n) const {
  for (const auto& p : params)
    if (p.name == n) return &p.value;
  return nullptr;
}

const ImapSection* ImapFetched::section(std::string_view name) const {
  const std::string key = imapSectionName(name);
  for (const auto& s : sections)
    if (s.name == key) return &s;
  return nullptr;
}

void ImapFetched::merge(ImapFetched&& later) {
  if (later.uid) uid = later.uid;
  if (later.flags) flags = std::move(later.flags);
  if (later.internalDate.set) internalDate = later.internalDate;
  if (later.size) size = later.size;
  if (later.envelope) envelope = std::move(later.envelope);
  if (later.body) {
    body = std::move(later.body);
    bodyUnreadable = false;
  } else if (later.bodyUnreadable && !body) {
    bodyUnreadable = true;
  }
  for (auto& s : later.sections) {
    auto same = std::find_if(sections.begin(), sections.end(),
                             [&](const ImapSection& k) { return k.name == s.name; });
    if (same == sections.end()) {
      sections.push_back(std::move(s));
    } else if (s.data || !same->data) {
      *same = std::move(s);
    }
  }
}

// ---------------------------------------------------------------------------------------------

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
    if (blank && !out.empty() && out.back() != '(' && c != ')') out += ' ';
    blank = false;
    out += upper(c);
  }
  return out;
}

namespace {
constexpr char kMB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int mb64Value(char c) {
  const char* p = std::strchr(kMB64, c);
  return c != 0 && p ? static_cast<int>(p - kMB64) : -1;
}
}  // namespace

std::optional<std::string> imapDecodeMailboxName(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c > 0x7e) return std::nullopt;
    if (c != '&') {
      out += static_cast<char>(c);
      continue;
    }
    const std::size_t end = s.find('-', i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    if (end == i + 1) {
      out += '&';
      i = end;
      continue;
    }
    std::uint32_t bits = 0;
    int nbits = 0;
    std::vector<std::uint16_t> units;
    for (std::size_t k = i + 1; k < end; ++k) {
      const int v = mb64Value(s[k]);
      if (v < 0) return std::nullopt;
      bits = (bits << 6) | static_cast<std::uint32_t>(v);
      nbits += 6;
      if (nbits >= 16) {
        nbits -= 16;
        units.push_back(static_cast<std::uint16_t>(bits >> nbits));
        bits &= (1u << nbits) - 1;
      }
    }
    if (nbits >= 6 || bits != 0 || units.empty()) return std::nullopt;
    for (std::size_t k = 0; k < units.size(); ++k) {
      char32_t ch = units[k];
      if (ch >= 0xD800 && ch <= 0xDBFF) {
        if (k + 1 == units.size() || units[k + 1] < 0xDC00 || units[k + 1] > 0xDFFF) {
          return std::nullopt;
        }
        ch = 0x10000 + ((ch - 0xD800) << 10) + (units[++k] - 0xDC00);
      } else if (ch >= 0xDC00 && ch <= 0xDFFF) {
        return std::nullopt;
      }
      // RFC 3501 §5.1.3: printable US-ASCII characters are never encoded; NUL is no character
      // of a name.
      if ((ch >= 0x20 && ch <= 0x7e) || ch == 0) return std::nullopt;
      appendUtf8(out, ch);
    }
    i = end;
  }
  // A name we would write differently would not reach the same mailbox when we send it back.
  if (imapEncodeMailboxName(out) != s) return std::nullopt;
  return out;
}

std::string imapEncodeMailboxName(std::string_view s) {
  std::string out;
  std::vector<std::uint16_t> run;
  auto flush = [&] {
    if (run.empty()) return;
    out += '&';
    std::uint32_t bits = 0;
    int nbits = 0;
    for (std::uint16_t u : run) {
      bits = (bits << 16) | u;
      nbits += 16;
      while (nbits >= 6) {
        nbits -= 6;
        out += kMB64[(bits >> nbits) & 0x3f];
      }
      bits &= (1u << nbits) - 1;
    }
    if (nbits > 0) out += kMB64[(bits << (6 - nbits)) & 0x3f];
    out += '-';
    run.clear();
  };
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = nextChar(s, i);
    if (c >= 0x20 && c <= 0x7e) {
      flush();
      out += c == '&' ? std::string("&-") : std::string(1, static_cast<char>(c));
    } else if (c >= 0x10000) {
      run.push_back(static_cast<std::uint16_t>(0xD800 + ((c - 0x10000) >> 10)));
      run.push_back(static_cast<std::uint16_t>(0xDC00 + ((c - 0x10000) & 0x3ff)));
    } else {
      run.push_back(static_cast<std::uint16_t>(c));
    }
  }
  flush();
  return out;
}

// ---------------------------------------------------------------------------------------------
// Dumps

namespace {
std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

std::string dumpParams(const std::vector<ImapParam>& params) {
  if (params.empty()) return "";
  std::string out = "(";
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (i) out += ' ';
    out += params[i].name + "=" + quote(params[i].value);
  }
  return out + ")";
}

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

std::string ImapError::dump() const {
  switch (kind) {
    case Kind::kStatus:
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

std::string imapDump(const ImapEnvelope& e) {
  std::string out = "(";
  auto field = [&](const char* name, const std::string& v) {
    if (v.empty()) return;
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
  if (f.flags) items.push_back("FLAGS (" + joined(*f.flags) + ")");
  if (f.internalDate.set) items.push_back("INTERNALDATE " + quote(rfc5322(f.internalDate)));
  if (f.size) items.push_back("RFC822.SIZE " + std::to_string(*f.size));
  if (f.envelope) items.push_back("ENVELOPE " + imapDump(*f.envelope));
  if (f.body) items.push_back("BODYSTRUCTURE (" + imapDump(*f.body) + ")");
  if (f.bodyUnreadable) items.push_back("BODYSTRUCTURE unreadable");
  for (const auto& s : f.sections) {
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
  if (r.type == ImapResponse::Type::kUntagged &&
      (r.number || r.name == "FETCH" || r.name == "EXISTS" || r.name == "RECENT" ||
       r.name == "EXPUNGE")) {
    out += " " + std::to_string(r.number);
  }
  out += " " + r.name;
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
