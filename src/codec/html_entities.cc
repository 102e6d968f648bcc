#include "html_entities.h"

#include <algorithm>
#include <cstdint>

#include "hex.h"
#include "html_entity_table.h"
#include "text.h"

namespace mail {
namespace {

bool isAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

const NamedEntity* findEntity(std::string_view name) {
  const auto table = namedEntities();
  const auto it =
      std::lower_bound(table.begin(), table.end(), name,
                       [](const NamedEntity& e, std::string_view n) { return e.name() < n; });
  return it != table.end() && it->name() == name ? &*it : nullptr;
}

// The numeric character reference end state: the replacements that keep a reference from
// producing a NUL, a lone surrogate or a value outside Unicode, and the windows-1252 reading
// of 0x80-0x9F that legacy pages rely on. Other controls and noncharacters are parse errors
// in the standard but are still emitted as they are.
char32_t numericReferenceValue(std::uint32_t n) {
  static constexpr char32_t kWindows1252[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 0x80
      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 0x88
      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 0x90
      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 0x98
  };
  if (n == 0 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return kReplacementChar;
  if (n >= 0x80 && n <= 0x9F) return kWindows1252[n - 0x80];
  return n;
}

// Tries a numeric reference at s[i] == '&', s[i + 1] == '#'. On success appends the character,
// advances i past the reference (and its optional ";") and returns true.
bool numericReference(std::string_view s, std::size_t& i, std::string& out) {
  std::size_t j = i + 2;
  const bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
  if (hex) ++j;
  const std::uint32_t base = hex ? 16 : 10;
  const std::size_t digitsStart = j;
  std::uint32_t n = 0;
  for (; j < s.size(); ++j) {
    const int d = hex ? hexValue(s[j]) : (s[j] >= '0' && s[j] <= '9' ? s[j] - '0' : -1);
    if (d < 0) break;
    // Saturate above U+10FFFF: any longer run of digits gives U+FFFD all the same.
    n = n > 0x10FFFF ? n : n * base + static_cast<std::uint32_t>(d);
  }
  if (j == digitsStart) return false;  // "&#" or "&#x" without digits stays as written
  if (j < s.size() && s[j] == ';') ++j;
  appendUtf8(out, numericReferenceValue(n));
  i = j;
  return true;
}

// Tries a named reference at s[i] == '&': the longest name of the table that the text continues
// with. Every name is ASCII letters and digits, optionally ending in ";", so the candidates
// are the prefixes of the alphanumeric run after "&" and that whole run followed by ";".
bool namedReference(std::string_view s, std::size_t& i, std::string& out, bool inAttribute) {
  const std::size_t start = i + 1;
  std::size_t end = start;
  while (end < s.size() && end - start < kLongestEntityName + 1 && isAsciiAlnum(s[end])) ++end;
  if (end == start) return false;
  if (end < s.size() && s[end] == ';') {
    if (const NamedEntity* e = findEntity(s.substr(start, end + 1 - start))) {
      out.append(e->value());
      i = end + 1;
      return true;
    }
  }
  for (std::size_t len = end - start; len > 0; --len) {
    const NamedEntity* e = findEntity(s.substr(start, len));
    if (e == nullptr) continue;
    const std::size_t after = start + len;
    // HTML standard, named character reference state: inside an attribute value a legacy
    // name followed by "=" or an alphanumeric is not a reference (query strings in links).
    if (inAttribute && after < s.size() && (s[after] == '=' || isAsciiAlnum(s[after]))) {
      return false;
    }
    out.append(e->value());
    i = after;
    return true;
  }
  return false;
}

std::string decode(std::string_view s, bool inAttribute) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t amp = s.find('&', i);
    if (amp == std::string_view::npos) break;
    out.append(s.substr(i, amp - i));
    i = amp;
    const bool decoded = amp + 1 < s.size() && s[amp + 1] == '#'
                             ? numericReference(s, i, out)
                             : namedReference(s, i, out, inAttribute);
    if (!decoded) {
      out += '&';
      ++i;
    }
  }
  out.append(s.substr(i));
  return out;
}

}  // namespace

std::string decodeHtmlEntities(std::string_view text) { return decode(text, false); }

std::string decodeHtmlAttribute(std::string_view value) { return decode(value, true); }

}  // namespace mail
