#include "charset.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <memory>

#include "text.h"

namespace mail {
namespace {

// RFC 2978 §2.3 limits names to 40 letters, digits and a few marks; registered aliases add "."
// and ":" ("ISO_8859-1:1987"). Checking this before ICU sees the name matters: ICU reads ","
// options ("ibm-1047,swaplfnl"), and a name it does not know is looked up as a data file, so
// "/" and the like must never reach it from a mail header.
bool plausibleName(std::string_view name) {
  if (name.empty() || name.size() > 40) return false;
  for (const unsigned char c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum &&
        std::string_view("!#$%&'+-^_`{}~.:").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

Converter openConverter(std::string_view charset) {
  if (!plausibleName(charset)) return nullptr;
  std::string name = asciiLower(charset);
  if (name == "gb2312" || name == "csgb2312" || name == "euc-cn") name = "gbk";
  UErrorCode err = U_ZERO_ERROR;
  Converter c(ucnv_open(name.c_str(), &err));
  if (U_FAILURE(err)) return nullptr;
  return c;
}

Failure unknownCharset(std::string_view charset) {
  return Failure{"The character set " + quote(charset) + " is not known."};
}

Failure notValidIn(std::string_view charset) {
  return Failure{"The text is not valid in the character set " + quote(charset) + "."};
}

}  // namespace

bool isUtf8OrAscii(std::string_view charset) {
  const Converter c = openConverter(charset);
  if (!c) return false;
  UErrorCode err = U_ZERO_ERROR;
  const std::string_view canonical = ucnv_getName(c.get(), &err);
  return U_SUCCESS(err) && (canonical == "UTF-8" || canonical == "US-ASCII");
}

Result<std::string> toUtf8(std::string_view charset, std::string_view bytes,
                           CharsetOptions options) {
  const Converter c = openConverter(charset);
  if (!c) return unknownCharset(charset);
  // ICU counts UTF-16 units in int32_t; mail parts are far below this.
  if (bytes.size() > (1u << 28)) return Failure{"The text is too large to convert."};
  UErrorCode err = U_ZERO_ERROR;
  // ICU substitutes by default; a caller that falls back to the raw bytes has to learn that
  // the conversion failed, so stop at the first byte sequence the character set does not have.
  ucnv_setToUCallBack(c.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
  if (U_FAILURE(err)) return unknownCharset(charset);

  std::u16string units;
  units.resize(bytes.size() + 16);
  const char* source = bytes.data();
  const char* const sourceLimit = bytes.data() + bytes.size();
  std::size_t written = 0;
  // With a truncated input the converter is not flushed, so a character cut at the end stays
  // buffered inside it instead of failing the conversion.
  const UBool flush = options.truncated ? false : true;
  for (;;) {
    UChar* target = reinterpret_cast<UChar*>(units.data()) + written;
    UChar* const targetLimit = reinterpret_cast<UChar*>(units.data()) + units.size();
    err = U_ZERO_ERROR;
    ucnv_toUnicode(c.get(), &target, targetLimit, &source, sourceLimit, nullptr, flush, &err);
    written = static_cast<std::size_t>(target - reinterpret_cast<UChar*>(units.data()));
    if (err != U_BUFFER_OVERFLOW_ERROR) break;
    units.resize(units.size() * 2);
  }
  if (U_FAILURE(err)) return notValidIn(charset);
  units.resize(written);

  std::string out;
  if (units.empty()) return out;
  int32_t length = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &length, reinterpret_cast<const UChar*>(units.data()),
              static_cast<int32_t>(units.size()), &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return notValidIn(charset);
  out.resize(static_cast<std::size_t>(length));
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), length, &length, reinterpret_cast<const UChar*>(units.data()),
              static_cast<int32_t>(units.size()), &err);
  if (U_FAILURE(err)) return notValidIn(charset);
  return out;
}

}  // namespace mail
