/*
 * Checks, cleans, compares, cuts and quotes UTF-8 text held in byte strings. The functions that
 * work by character walk the string with nextChar, which moves the index past one character, or
 * past a single byte where the UTF-8 is malformed, so their loops always advance. Those that keep
 * characters unchanged copy the bytes between the index before the call and the index after it.
 * Others compare plain bytes, since an ASCII byte never occurs inside a longer character. ICU
 * supplies the Unicode properties and case mappings, and nothing is remembered between calls.
 */
#include "text.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdio>

namespace mail {

// Needs i < s.size(), as the first byte is read unchecked. A malformed sequence costs one byte and
// gives kReplacementChar, so decoding resumes at the very next byte; only *valid tells this from a
// U+FFFD that was really in the text.
char32_t nextChar(std::string_view s, std::size_t& i, bool* valid) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto bad = [&]() -> char32_t {
    ++i;
    if (valid) *valid = false;
    return kReplacementChar;
  };
  if (b0 < 0x80) {
    ++i;
    if (valid) *valid = true;
    return b0;
  }
  int len;
  char32_t c;
  char32_t min;
  // C0 and C1 could only begin overlong forms, and F5 upwards would pass U+10FFFF, so neither
  // counts as a lead byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return bad();
  }
  // A character cut off by the end of the text is reported byte by byte: E2 82 at the end gives
  // two bad results.
  if (i + len > s.size()) return bad();
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return bad();
    c = (c << 6) | (b & 0x3F);
  }
  // The minimum catches overlong forms the lead byte lets through: E0 80 80 decodes to 0, below
  // 0x800. Surrogates are not characters in UTF-8 either.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return bad();
  i += len;
  if (valid) *valid = true;
  return c;
}

// The lead byte takes the top bits and each later byte six more: U+20AC becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool isValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    bool ok;
    nextChar(s, i, &ok);
    if (!ok) return false;
  }
  return true;
}

namespace {
// With perRun, neighbouring bad bytes share one replacement character: "a", FF, FE, "b" gets one
// mark instead of two. A valid character ends the run.
std::string repair(std::string_view s, bool perRun) {
  if (isValidUtf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  bool lastBad = false;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    bool ok;
    nextChar(s, i, &ok);
    if (ok) {
      out.append(s.substr(start, i - start));
      lastBad = false;
    } else {
      if (!(perRun && lastBad)) appendUtf8(out, kReplacementChar);
      lastBad = true;
    }
  }
  return out;
}
}  // namespace

std::string validUtf8PerByte(std::string_view s) { return repair(s, false); }
std::string validUtf8PerRun(std::string_view s) { return repair(s, true); }

// Returns a view into s, so the caller must keep the underlying bytes alive. Three bytes back is
// far enough, because a cut character has at most three of its four bytes left.
std::string_view withoutCutChar(std::string_view s) {
  // The last lead byte among the last three bytes, and how long its character should be.
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const unsigned char c = s[s.size() - back];
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    // For a text ending in E2 82, the lead is found at back = 2 but wants 3 bytes, so both are
    // dropped. A complete character has want equal to back and stays.
    const std::size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return want > back ? s.substr(0, s.size() - back) : s;
  }
  return s;
}

bool isSpace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

// Here begin == s.size() means nothing but white space so far, and end follows the last other
// character. "  a b " gives begin 2 and end 5; a blank text leaves begin at or above end and comes
// out empty.
std::string trimSpace(std::string_view s) {
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    if (isSpace(nextChar(s, i))) continue;
    if (begin == s.size()) begin = start;
    end = i;
  }
  return begin < end ? std::string(s.substr(begin, end - begin)) : std::string();
}

std::string withoutFinalStop(std::string sentence) {
  if (!sentence.empty() && sentence.back() == '.') sentence.pop_back();
  return sentence;
}

bool equalAsciiFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A blank is written only once another visible character follows, which drops white space at both
// ends and shrinks inner runs to one: " a \n b " becomes "a b".
std::string oneLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pendingSpace = false;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    if (isSpace(nextChar(s, i))) {
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    out.append(s.substr(start, i - start));
  }
  return out;
}

namespace {

bool isPadding(char32_t c) {
  return (c >= 0x200B && c <= 0x200D) || c == 0x2060 || c == 0xFEFF || c == 0x034F ||
         c == 0x00AD;
}

bool isPictograph(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EXTENDED_PICTOGRAPHIC);
}

// What may stand between an emoji and the joiner after it: the emoji presentation selector,
// a skin tone, a tag of a flag.
bool extendsEmoji(char32_t c) {
  return c == 0xFE0F || (c >= 0x1F3FB && c <= 0x1F3FF) || (c >= 0xE0020 && c <= 0xE007F);
}

}  // namespace

// Removes zero-width characters and soft hyphens, except a joiner (U+200D) that stands between two
// emoji, where removing it would split a combined emoji into separate ones.
std::string withoutInvisiblePadding(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool afterEmoji = false;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const char32_t c = nextChar(s, i);
    if (isPadding(c)) {
      if (c != 0x200D || !afterEmoji || i >= s.size()) continue;
      // Looks ahead on a copy of the index, so the next round still handles the pictograph itself.
      std::size_t peek = i;
      if (!isPictograph(nextChar(s, peek))) continue;
      // Extenders skip this branch and leave afterEmoji as it was, so a joiner after an emoji with
      // a skin tone still counts.
      afterEmoji = false;
    } else if (!extendsEmoji(c)) {
      afterEmoji = isPictograph(c);
    }
    out.append(s.substr(start, i - start));
  }
  return out;
}

// CR LF counts as one line end, a lone CR as one too. Bytes can be compared directly because C2
// and E2 are lead bytes and never continue another character.
std::string lfLineEnds(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const char b = s[i];
    if (b == '\r') {
      out += '\n';
      i += (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    // NEL is C2 85; the separators are E2 80 A8 and E2 80 A9.
    if (b == '\xC2' && i + 1 < s.size() && s[i + 1] == '\x85') {
      out += '\n';
      i += 2;
      continue;
    }
    if (b == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
        (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += '\n';
      i += 3;
      continue;
    }
    out += b;
    ++i;
  }
  return out;
}

// Maps one character to one character, yet the byte length may change: the Kelvin sign U+212A
// takes three bytes and becomes "k".
std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    bool ok;
    const char32_t c = nextChar(s, i, &ok);
    if (!ok) {
      out += s[start];  // keep bytes that are not characters as they are
    } else if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    } else {
      appendUtf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
    }
  }
  return out;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  return out;
}

std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
  return out;
}

// Sizes are not compared first, since characters of different byte length can fold alike. Folding
// is one to one, so "ß" does not equal "ss" here.
bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const char32_t ca = nextChar(a, i);
    const char32_t cb = nextChar(b, j);
    if (ca == cb) continue;
    if (u_foldCase(static_cast<UChar32>(ca), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(cb), U_FOLD_CASE_DEFAULT))
      return false;
  }
  // Both must be used up, or a mere prefix would count as equal.
  return i == a.size() && j == b.size();
}

// Full folding may turn one character into several, so "ß" equals "ss". That is why whole strings
// are folded before they are compared.
bool equalFullFold(std::string_view a, std::string_view b) {
  auto folded = [](std::string_view s) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(validUtf8PerByte(s));
    u.foldCase(U_FOLD_CASE_DEFAULT);
    return u;
  };
  return folded(a) == folded(b);
}

bool hasPrefixFold(std::string_view s, std::string_view asciiPrefix) {
  if (s.size() < asciiPrefix.size()) return false;
  return asciiLower(s.substr(0, asciiPrefix.size())) == asciiLower(asciiPrefix);
}

// A malformed byte counts as one character, as in firstChars, so the two agree on where a text is
// cut.
std::size_t charCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) nextChar(s, i);
  return n;
}

std::string firstChars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) nextChar(s, i);
  return std::string(s.substr(0, i));
}

// The ellipsis comes on top of n: a shortened text has n + 1 characters.
std::string cutWithEllipsis(std::string_view s, std::size_t n) {
  if (charCount(s) <= n) return std::string(s);
  return firstChars(s, n) + "…";
}

namespace {
// The plain blank is the only separator accepted; a no-break space, a format character or an
// unassigned code point is refused and so gets escaped by quote.
bool isPrintable(char32_t c) {
  if (c == ' ') return true;
  if (c < 0x20 || c == 0x7F) return false;
  if (c < 0x7F) return true;
  const int8_t type = u_charType(static_cast<UChar32>(c));
  switch (type) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER: case U_OTHER_LETTER: case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK: case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER: case U_OTHER_NUMBER: case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION: case U_END_PUNCTUATION: case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION: case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL: case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
      return true;
    default:
      return false;
  }
}
}  // namespace

// The result always begins and ends with a double quote; quotedInner in the redactor relies on
// this when it strips one byte from each end.
std::string quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    bool ok;
    const char32_t c = nextChar(s, i, &ok);
    if (!ok) {
      // The raw byte is shown, not the replacement character, so FF appears as \xff.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[start]));
      out += buf;
      continue;
    }
    // Each continue here goes to the next character of the loop; only the default case reaches the
    // tests below.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (isPrintable(c)) {
      out.append(s.substr(start, i - start));
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(c));
      out += buf;
    } else if (c < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(c));
      out += buf;
    }
  }
  out += '"';
  return out;
}

// Inserted text is not searched again, so doubling backslashes ends. Matches do not overlap: "aaa"
// with "aa" replaced by "b" gives "ba".
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = s.find(from, pos);
    // An empty from is found at every position without moving pos, so the loop must stop; the text
    // then comes back unchanged.
    if (hit == std::string_view::npos || from.empty()) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

// Empty items keep their separators, and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += sep;
    out += list[i];
  }
  return out;
}

}  // namespace mail
