// The recursive descent over one IMAP response, shared by the reader's two files: the status
// and data responses (imap_parser.cc) and FETCH answers with their envelopes and body
// structures (imap_fetch_parser.cc). Nothing outside the reader includes this header.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "imap_parser.h"
#include "text.h"

namespace mail {
namespace imap_parse {

using Kind = ImapError::Kind;

// The one exception of the reader: thrown deep inside the recursive descent, caught in
// ImapResponseReader::next() and turned into an error value there.
struct Stop {
  ImapError error;
};
// Thrown inside a body structure that cannot be read but can be read past: caught where the
// body structure starts (ImapParse::bodyStructure), never beyond it.
struct SkipBody {};

// How much the reader asks its source for at a time.
constexpr std::size_t kChunk = 16384;

constexpr std::uint64_t kKeepAll = UINT64_MAX;

inline bool isDigit(int c) { return c >= '0' && c <= '9'; }

inline char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// RFC 3501 §9: atom-specials are ( ) { SP CTL % * " \ ] and 8-bit bytes are not CHARs.
inline bool isAtomChar(int c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return !std::strchr("(){%*\"\\]", c);
}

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

}  // namespace imap_parse
}  // namespace mail
