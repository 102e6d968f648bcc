/*
 * Converts between raw bytes and the text encodings of mail: Base64, quoted-printable and the
 * encoded words of header values. Base64 decoding goes through one group decoder that reports
 * failure but leaves what it decoded so far; base64Decode() discards that partial result, while
 * base64DecodeBody() keeps it. Header decoding reads one encoded word at a time, gathers the bytes
 * of neighbouring words in the same character set and converts them together to UTF-8. Header
 * encoding goes the other way and cuts the text into words between characters. The only shared
 * data are constant tables, so calls need no particular order.
 */
#include "mime_codecs.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "charset.h"
#include "hex.h"
#include "text.h"

namespace mail {
namespace {

constexpr std::string_view kStandardChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using DecodeTable = std::array<signed char, 256>;

// Inverts an alphabet: the entry for a character is its 6-bit value, and -1 marks everything else.
// "=" is in neither alphabet, so it also gives -1 and misplaced padding fails like a stray
// character.
constexpr DecodeTable makeTable(std::string_view chars) {
  DecodeTable t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < chars.size(); ++i) t[static_cast<unsigned char>(chars[i])] = i;
  return t;
}

constexpr DecodeTable kStandardTable = makeTable(kStandardChars);
constexpr DecodeTable kUrlTable = makeTable(kUrlChars);

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Appends the bytes of every whole group of 4 characters up to the first error and tells
// whether the text decoded completely. A group that fails adds nothing.
bool decodeGroups(std::string_view text, const DecodeTable& table, Base64Padding padding,
                  std::string& out) {
  // Three bytes per whole group, plus at most 2 from a short last one: 7 unpadded characters give
  // 3 + 2 = 5 bytes.
  out.reserve(out.size() + text.size() / 4 * 3 + 2);
  const bool padded = padding == Base64Padding::kPadded;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = std::min<std::size_t>(4, text.size() - i);
    const bool last = i + n == text.size();
    // The group's characters without its padding.
    std::size_t chars = n;
    if (padded) {
      if (n < 4) return false;
      // Only the last two positions are checked for padding. "=" anywhere else stays among the
      // characters to decode and fails in the table lookup.
      if (text[i + 3] == '=') chars = text[i + 2] == '=' ? 2 : 3;
    } else if (n == 1) {
      // A lone character carries 6 bits, too few for a byte.
      return false;
    }
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < chars; ++k) {
      const int d = table[static_cast<unsigned char>(text[i + k])];
      if (d < 0) return false;
      v = v << 6 | static_cast<std::uint32_t>(d);
    }
    // Moves a short group to the top of the 24 bits so that the same shifts fit every length.
    // "QQ==" gives 16 << 6 | 16 = 1040, shifted by 12 more bits, and its top byte is 65, "A". Bits
    // left over below the last byte are dropped unchecked, so "QR==" decodes to "A" too.
    v <<= 6 * (4 - chars);
    out.push_back(static_cast<char>(v >> 16));
    if (chars > 2) out.push_back(static_cast<char>(v >> 8 & 0xFF));
    if (chars > 3) out.push_back(static_cast<char>(v & 0xFF));
    // Padding ends the data: a padded group before the end decodes, then stops the text.
    if (chars < n && !last) return false;
    i += n;
  }
  return true;
}

const DecodeTable& tableFor(Base64Alphabet a) {
  return a == Base64Alphabet::kUrl ? kUrlTable : kStandardTable;
}

// RFC 2047 §2: token characters of a charset name, with "*" for the RFC 2231 language suffix.
bool isCharsetChar(char c) {
  if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 127) return false;
  return std::string_view("()<>@,;:\"/[]?=").find(c) == std::string_view::npos;
}

struct EncodedWord {
  std::size_t end = 0;  // index just past "?="
  std::string charset;  // lower-cased, language removed
  std::string bytes;    // decoded, still in the charset
};

// Decodes the "Q" form, in which "_" stands for a blank whatever the character set. One bad escape
// rejects the whole text, so the caller leaves the word as it was written.
std::optional<std::string> decodeQ(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      out.push_back(' ');
    } else if (c == '=') {
      const int byte = hexByte(text, i + 1);
      if (byte < 0) return std::nullopt;
      out.push_back(static_cast<char>(byte));
      // With the loop's own step this passes the "=" and both digits.
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Reads an encoded word starting at s[start] ("=?"), or nullopt when none starts there.
std::optional<EncodedWord> readEncodedWord(std::string_view s, std::size_t start) {
  // start must not lie past the end of s, or substr() throws; both calls in decodeHeaderWords()
  // keep it inside.
  if (s.substr(start, 2) != "=?") return std::nullopt;
  std::size_t i = start + 2;
  const std::size_t csStart = i;
  while (i < s.size() && isCharsetChar(s[i])) ++i;
  // The bound on i + 2 covers the encoding letter and the "?" after it, which are read next
  // without another check.
  if (i == csStart || i + 2 >= s.size() || s[i] != '?') return std::nullopt;
  std::string charset = asciiLower(s.substr(csStart, i - csStart));
  const char enc = s[i + 1];
  if (s[i + 2] != '?') return std::nullopt;
  i += 3;
  const std::size_t textStart = i;
  while (i < s.size() && s[i] != '?') {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // A blank, control character or byte outside ASCII means this is no encoded word; the caller
    // then copies the characters through as plain text.
    if (c <= ' ' || c >= 127) return std::nullopt;
    ++i;
  }
  // The text stops at the first "?", which must begin the closing "?=". For "=?utf-8?Q?a?=" i is
  // 11 here and the word ends at 13. The bound also catches input that ran out before any "?".
  if (i + 1 >= s.size() || s[i + 1] != '=') return std::nullopt;
  const std::string_view text = s.substr(textStart, i - textStart);
  EncodedWord w;
  w.end = i + 2;
  if (const std::size_t star = charset.find('*'); star != std::string::npos) charset.resize(star);
  // Rejects a name that was only a language suffix, such as "*en". decodeHeaderWords() relies on
  // this, because it takes an empty character set to mean that no bytes are pending.
  if (charset.empty()) return std::nullopt;
  w.charset = std::move(charset);
  std::optional<std::string> bytes;
  if (enc == 'B' || enc == 'b') {
    // Encoders disagree on padding here; accept both forms.
    bytes = base64Decode(text);
    if (!bytes) {
      std::string_view t = text;
      while (!t.empty() && t.back() == '=') t.remove_suffix(1);
      bytes = base64Decode(t, Base64Alphabet::kStandard, Base64Padding::kUnpadded);
    }
  } else if (enc == 'Q' || enc == 'q') {
    bytes = decodeQ(text);
  }
  // Still empty when the encoding letter is neither B nor Q, as well as when decoding failed.
  if (!bytes) return std::nullopt;
  w.bytes = std::move(*bytes);
  return w;
}

// Expects the lower-cased name that readEncodedWord() produces, since the comparisons are exact.
// An error from the conversion is passed on and makes decodeHeaderWords() fail as a whole.
Result<std::string> wordsToUtf8(const std::string& charset, const std::string& bytes) {
  if (charset == "utf-8" || charset == "us-ascii" || isUtf8OrAscii(charset))
    return validUtf8PerRun(bytes);
  return toUtf8(charset, bytes);
}

// Characters an encoded word may carry unescaped. "_" is left out because it means a blank there,
// and "=" and "?" because they are part of the syntax.
bool isQLiteral(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' ||
         c == '*' || c == '+' || c == '-' || c == '/';
}

// Control characters other than tab, DEL and bytes outside ASCII need encoding. So does plain text
// containing "=?", which a reader could otherwise take for an encoded word.
bool needsWords(std::string_view text) {
  for (const unsigned char c : text)
    if ((c < ' ' || c > '~') && c != '\t') return true;
  return text.find("=?") != std::string_view::npos;
}

}  // namespace

std::string base64Encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
  const std::string_view chars = alphabet == Base64Alphabet::kUrl ? kUrlChars : kStandardChars;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 |
                            static_cast<unsigned char>(bytes[i + 1]) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(chars[v >> 18]);
    out.push_back(chars[v >> 12 & 63]);
    out.push_back(chars[v >> 6 & 63]);
    out.push_back(chars[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero. One byte left fills two characters and two bytes fill
    // three; the cast to unsigned char keeps bytes from 128 up from spreading sign bits into the
    // others.
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(chars[v >> 18]);
    out.push_back(chars[v >> 12 & 63]);
    if (rest == 2) out.push_back(chars[v >> 6 & 63]);
    if (padding == Base64Padding::kPadded) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

// Gives the part of the Base64 text that stays the same whatever bytes surround the secret, when
// it starts shift bytes into a group of 3. shift must be 0, 1 or 2. The zero bytes put in front
// only set the alignment, and every character they touch is cut off.
std::string base64Inner(std::string_view bytes, int shift) {
  std::string shifted(static_cast<std::size_t>(shift), '\0');
  shifted.append(bytes);
  std::string out = base64Encode(shifted, Base64Alphabet::kStandard, Base64Padding::kUnpadded);
  // Of the group the secret starts in, the first character (shift 1) or the first two (shift
  // 2) hold bits of bytes before it; the last character of a part group holds bits of the byte
  // after it.
  const std::size_t lead = shift == 0 ? 0 : static_cast<std::size_t>(shift) + 1;
  const std::size_t trail = shifted.size() % 3 == 0 ? 0 : 1;
  // A one-byte secret at shift 1 encodes to 3 characters, all of them dropped, so the result is
  // empty.
  if (out.size() <= lead + trail) return "";
  return out.substr(lead, out.size() - lead - trail);
}

// The three base64Inner() entries cover each position in a 3-byte group where the secret can start
// inside longer encoded data. The functions capture nothing and may be kept, but a result can be
// empty for a very short secret.
std::vector<std::function<std::string(std::string_view)>> encodedSecretForms() {
  return {[](std::string_view s) { return base64Encode(s); },
          [](std::string_view s) { return base64Inner(s, 0); },
          [](std::string_view s) { return base64Inner(s, 1); },
          [](std::string_view s) { return base64Inner(s, 2); },
          [](std::string_view s) { return percentEncode(s); },
          [](std::string_view s) { return percentEncode(s, false); },
          [](std::string_view s) { return percentEncode(s, true, true); }};
}

// Every line ends in CR LF, the last one included, and empty input gives no line at all. For
// example, 58 bytes become 80 characters, written as lines of 76 and 4.
std::string base64EncodeLines(std::string_view bytes) {
  const std::string flat = base64Encode(bytes);
  std::string out;
  out.reserve(flat.size() + flat.size() / 76 * 2 + 2);
  for (std::size_t i = 0; i < flat.size(); i += 76) {
    out.append(flat, i, 76);
    out.append("\r\n");
  }
  return out;
}

// All or nothing: any error gives nullopt, while empty text decodes successfully to an empty
// string.
std::optional<std::string> base64Decode(std::string_view text, Base64Alphabet alphabet,
                                        Base64Padding padding) {
  std::string out;
  if (!decodeGroups(text, tableFor(alphabet), padding, out)) return std::nullopt;
  return out;
}

// Never fails; it returns as many bytes as it could decode. White space goes first because line
// breaks may fall inside a group.
std::string base64DecodeBody(std::string_view text, bool truncated) {
  std::string compact;
  compact.reserve(text.size());
  for (const char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact.push_back(c);
  // A cut can leave part of a group at the end; dropping it lets the strict pass below still
  // succeed.
  if (truncated) compact.resize(compact.size() / 4 * 4);

  std::string padded;
  if (decodeGroups(compact, kStandardTable, Base64Padding::kPadded, padded)) return padded;
  std::string_view bare = compact;
  while (!bare.empty() && bare.back() == '=') bare.remove_suffix(1);
  // Second try for data without its final padding: "QUJDRA" stops the padded pass after "ABC",
  // while this one also reads "RA" and gives "ABCD".
  std::string unpadded;
  decodeGroups(bare, kStandardTable, Base64Padding::kUnpadded, unpadded);
  // A padded group in the middle (parts joined from separately encoded pieces) stops the
  // unpadded pass earlier than the padded one; keep whichever got further.
  return padded.size() > unpadded.size() ? padded : unpadded;
}

// Works line by line and keeps each line break as found, LF or CR LF. Trailing blanks are removed
// while escapes are still undecoded, so a blank written as "=20" survives, and a soft break
// followed by stray blanks is still recognised.
std::string quotedPrintableDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line, lineBreak;
    if (nl == std::string_view::npos) {
      line = text.substr(pos);
      pos = text.size();
    } else {
      line = text.substr(pos, nl - pos);
      lineBreak = "\n";
      if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
        lineBreak = "\r\n";
      }
      pos = nl + 1;
    }
    while (!line.empty() && isBlank(line.back())) line.remove_suffix(1);
    if (!line.empty() && line.back() == '=') {
      line.remove_suffix(1);
      // A soft break: with no line break to append, the next line joins this one directly.
      lineBreak = {};
    } else if (lineBreak.empty()) {
      // The last line without a break: drop an escape cut off by a partial fetch.
      if (line.size() >= 2 && line[line.size() - 2] == '=' && hexValue(line.back()) >= 0)
        line.remove_suffix(2);
    }
    for (std::size_t i = 0; i < line.size(); ++i) {
      // A "=" without two hex digits after it is no escape and is copied as it stands.
      if (const int byte = line[i] == '=' ? hexByte(line, i + 1) : -1; byte >= 0) {
        out.push_back(static_cast<char>(byte));
        i += 2;
        continue;
      }
      out.push_back(line[i]);
    }
    out.append(lineBreak);
  }
  return out;
}

std::string quotedPrintableEncode(std::string_view text) {
  constexpr std::size_t kMaxLine = 76;
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t pos = 0;
  // Runs once more when pos equals the size, so text ending in CR LF gets a last, empty line; the
  // loop ends at the break below.
  while (pos <= text.size()) {
    const std::size_t crlf = text.find("\r\n", pos);
    const std::size_t end = crlf == std::string_view::npos ? text.size() : crlf;
    const std::string_view line = text.substr(pos, end - pos);
    std::size_t width = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(line[i]);
      const bool lastOfLine = i + 1 == line.size();
      std::string token;
      // A blank at the end of a line is escaped, since quotedPrintableDecode() removes bare ones.
      // Only CR LF counts as a line break, so a lone CR or LF comes here and is escaped as well.
      if ((c >= '!' && c <= '~' && c != '=') || (isBlank(static_cast<char>(c)) && !lastOfLine)) {
        token = static_cast<char>(c);
      } else {
        token = '=';
        appendHex(token, c, /*upper=*/true);
      }
      const std::size_t n = token.size();
      // A line that goes on needs room for the "=" of its soft break.
      const std::size_t room = lastOfLine ? kMaxLine : kMaxLine - 1;
      // A token is placed whole, so an escape is never split. 76 letters fit on one line, but of
      // 80 the first 75 are followed by "=" and the other 5 go on the next line.
      if (width + n > room) {
        out.append("=\r\n");
        width = 0;
      }
      out += token;
      width += n;
    }
    if (crlf == std::string_view::npos) break;
    out.append("\r\n");
    pos = crlf + 2;
  }
  return out;
}

// Anything that is not a well-formed encoded word is copied unchanged. Decoded bytes wait in the
// run until plain text, another character set or the end of the value forces their conversion.
Result<std::string> decodeHeaderWords(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  // Pending bytes of adjacent encoded words in one character set, converted together.
  std::string runCharset, runBytes;
  auto flushRun = [&]() -> Status {
    if (runCharset.empty()) return {};
    Result<std::string> text = wordsToUtf8(runCharset, runBytes);
    if (!text) return text.error();
    out += *text;
    runCharset.clear();
    runBytes.clear();
    return {};
  };
  bool afterWord = false;  // the last thing read was an encoded word
  std::size_t i = 0;
  while (i < value.size()) {
    if (afterWord) {
      // RFC 2047 §6.2: white space between two encoded words is not displayed.
      std::size_t j = i;
      while (j < value.size() && (isBlank(value[j]) || value[j] == '\r' || value[j] == '\n')) ++j;
      if (j > i && j < value.size()) {
        if (std::optional<EncodedWord> w = readEncodedWord(value, j)) {
          if (w->charset != runCharset) MAIL_RETURN_IF_ERROR(flushRun());
          runCharset = w->charset;
          // Joining before converting matters when a character is split between words: C3 in one
          // and A9 in the next form a single UTF-8 character only together.
          runBytes += w->bytes;
          i = w->end;
          continue;
        }
      }
    }
    // Also reached when two words touch with nothing between them. If white space after a word
    // leads to something else, it is copied from here on, one character at a time.
    if (std::optional<EncodedWord> w = readEncodedWord(value, i)) {
      if (!afterWord || w->charset != runCharset) MAIL_RETURN_IF_ERROR(flushRun());
      runCharset = w->charset;
      runBytes += w->bytes;
      i = w->end;
      afterWord = true;
      continue;
    }
    // Pending bytes must be written before this character to keep the text in order.
    MAIL_RETURN_IF_ERROR(flushRun());
    afterWord = false;
    out.push_back(value[i]);
    ++i;
  }
  MAIL_RETURN_IF_ERROR(flushRun());
  return out;
}

// Each word holds whole characters, so it can be decoded by itself. Empty text gives an empty
// result in either mode.
std::string encodeHeaderWords(std::string_view text, std::string_view separator, HeaderWords when) {
  if (when == HeaderWords::kWhenNeeded && !needsWords(text)) return std::string(text);
  constexpr std::string_view kOpen = "=?UTF-8?q?", kClose = "?=";
  // 75 less the 10 characters of the opening and the 2 of the closing leaves 63 for the text.
  constexpr std::size_t kMaxText = 75 - kOpen.size() - kClose.size();
  std::vector<std::string> words;
  std::string current;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    nextChar(text, i);
    std::string piece;
    for (std::size_t k = start; k < i; ++k) {
      const unsigned char c = static_cast<unsigned char>(text[k]);
      if (c == ' ') {
        piece.push_back('_');
      } else if (isQLiteral(c)) {
        piece.push_back(static_cast<char>(c));
      } else {
        piece.push_back('=');
        appendHex(piece, c, /*upper=*/true);
      }
    }
    // A piece is one character in encoded form. A two-byte character takes 6 places, so ten of
    // them fill 60 and the eleventh starts a new word.
    if (!current.empty() && current.size() + piece.size() > kMaxText) {
      words.push_back(std::move(current));
      // A moved-from string has no specified content, so it is emptied before reuse.
      current.clear();
    }
    current += piece;
  }
  if (!current.empty()) words.push_back(std::move(current));
  std::string out;
  for (std::size_t w = 0; w < words.size(); ++w) {
    if (w > 0) out.append(separator);
    out.append(kOpen);
    out.append(words[w]);
    out.append(kClose);
  }
  return out;
}

}  // namespace mail
