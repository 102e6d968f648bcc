// libFuzzer entry for the MIME codecs, the header parsers and the message reader: every input
// must come back as a value or a failure, never a crash, and the codecs must round-trip what they
// encode.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "charset.h"
#include "mail_header.h"
#include "mime_codecs.h"
#include "mime_message.h"
#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  (void)mail::parseHeaderBlock(in);
  (void)mail::parseAddressList(in);
  (void)mail::parseMailDate(in);
  (void)mail::decodeHeaderWords(in);
  (void)mail::base64DecodeBody(in, size % 2 == 0);
  (void)mail::quotedPrintableDecode(in);
  (void)mail::toUtf8("iso-2022-jp", in, {.truncated = size % 2 == 0});
  const mail::MimeEntity tree = mail::readMimeMessage(in, size % 3 == 0);
  const mail::MimeTexts texts = mail::mimeTexts(tree, size / 2 + 1);
  if (!mail::isValidUtf8(texts.text) || !mail::isValidUtf8(texts.html)) std::abort();

  if (mail::base64Decode(mail::base64Encode(in)) != std::string(in)) std::abort();
  if (mail::quotedPrintableDecode(mail::quotedPrintableEncode(in)) != in) std::abort();
  if (mail::isValidUtf8(in)) {
    const mail::Result<std::string> words = mail::decodeHeaderWords(mail::encodeHeaderWords(in));
    if (!words.ok() || *words != in) std::abort();
  }
  return 0;
}
