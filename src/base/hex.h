// Hex digits and percent escapes: the one place that reads and writes them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mail {

// The value of one hex digit (either case), or -1 when c is not one.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte written as two hex digits at s[at] and s[at + 1], or -1 when there are none.
constexpr int hexByte(std::string_view s, std::size_t at) {
  if (at + 1 >= s.size()) return -1;
  const int hi = hexValue(s[at]), lo = hexValue(s[at + 1]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// The byte as two hex digits appended to out, upper or lower case.
inline void appendHex(std::string& out, unsigned char byte, bool upper = false) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  out += digits[byte >> 4];
  out += digits[byte & 15];
}

// Every byte but the unreserved ones of RFC 3986 (letters, digits, - . _ ~) written as "%XX";
// with plusForSpace a blank is "+", as a form writes it.
std::string percentEncode(std::string_view s, bool upper = true, bool plusForSpace = false);

// Every "%XX" decoded. Strict: nothing when a "%" is not followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view s);
// Every "%XX" decoded; a "%" not followed by two hex digits stays as written.
std::string percentDecodeLenient(std::string_view s);

}  // namespace mail
