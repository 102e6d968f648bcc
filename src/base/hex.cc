/*
 * Both decoders share one loop that flags malformed escapes and goes on: the strict one then drops
 * the result, the lenient one keeps it.
 */
#include "hex.h"

namespace mail {
namespace {

// Decodes every escape; *bad tells whether a "%" without two hex digits was met (it is kept).
std::string decode(std::string_view s, bool* bad) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const int byte = s[i] == '%' ? hexByte(s, i + 1) : -1;
    if (byte < 0) {
      if (s[i] == '%') *bad = true;
      out += s[i];
      continue;
    }
    out += static_cast<char>(byte);
    // Together with the loop's ++i this passes the whole escape, so "%2541" gives "%41", which is
    // not decoded again.
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view s) {
  bool bad = false;
  std::string out = decode(s, &bad);
  if (bad) return std::nullopt;
  return out;
}

// A "+" stays a plus here, so text encoded with plusForSpace does not come back as it was.
std::string percentDecodeLenient(std::string_view s) {
  bool bad = false;
  return decode(s, &bad);
}

std::string percentEncode(std::string_view s, bool upper, bool plusForSpace) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += ch;
    } else if (c == ' ' && plusForSpace) {
      out += '+';
    } else {
      out += '%';
      appendHex(out, c, upper);
    }
  }
  return out;
}

}  // namespace mail
