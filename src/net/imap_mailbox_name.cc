/*
 * Converts mailbox names between UTF-8 and modified UTF-7, both ways over the alphabet in kMB64.
 * The decoder checks byte range, base64 padding and surrogate pairs as it goes, then encodes its
 * result again and accepts it only if that gives back the input. Any change to the encoder's
 * output therefore changes which names decode.
 */
#include "imap_mailbox_name.h"

#include <cstring>

#include "text.h"

namespace mail {
namespace {

constexpr char kMB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

int mb64Value(char c) {
  const char* p = std::strchr(kMB64, c);
  // strchr also matches the terminating NUL, so without the test for 0 a NUL byte would get the
  // value 64.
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
        // "AOk" carries 0, 14, 36: 18 bits with value 932. The upper 16 give 0xE9 and the 2 left
        // over are zero.
        units.push_back(static_cast<std::uint16_t>(bits >> nbits));
        bits &= (1u << nbits) - 1;
      }
    }
    // What remains must be padding: fewer than 6 bits, all zero.
    if (nbits >= 6 || bits != 0 || units.empty()) return std::nullopt;
    for (std::size_t k = 0; k < units.size(); ++k) {
      char32_t ch = units[k];
      if (ch >= 0xD800 && ch <= 0xDBFF) {
        if (k + 1 == units.size() || units[k + 1] < 0xDC00 || units[k + 1] > 0xDFFF) {
          return std::nullopt;
        }
        // A pair takes two units, hence the ++k: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
        // 0x1F600.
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
    // Pads the last digit with zero bits on the right: 0xE9 leaves 1001, written as 100100, which
    // is "k".
    if (nbits > 0) out += kMB64[(bits << (6 - nbits)) & 0x3f];
    out += '-';
    run.clear();
  };
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = nextChar(s, i);
    if (c >= 0x20 && c <= 0x7e) {
      // The pending run must be closed first, or this character would come out ahead of it.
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

}  // namespace mail
