// libFuzzer target for the IMAP response parser: arbitrary server bytes, delivered in pieces
// of a size the input chooses, must give responses or an error value, never a crash, a hang
// or a response larger than the limits allow. Also checks the modified UTF-7 codec.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "imap_parser.h"

namespace {

class PieceSource : public mail::ImapByteSource {
 public:
  PieceSource(const std::uint8_t* data, std::size_t size, std::size_t piece)
      : data_(data), size_(size), piece_(piece) {}
  mail::ImapResult<std::size_t> read(char* buf, std::size_t n) override {
    if (pos_ >= size_) {
      return mail::ImapError{mail::ImapError::Kind::kBroken, "", "", "", "end of input"};
    }
    const std::size_t k = std::min({n, piece_, size_ - pos_});
    std::memcpy(buf, data_ + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

std::optional<std::string> words(std::string_view s) {
  if (s.size() % 3 == 0) return std::nullopt;  // sometimes a decoding failure
  return "decoded:" + std::string(s.substr(0, 8));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 17;
  mail::ImapLimits limits;
  limits.maxLiteral = 2048;
  limits.maxLine = 4096;
  limits.maxDepth = 24;
  limits.maxSearchResults = 512;
  PieceSource source(data + 1, size - 1, piece);
  mail::ImapResponseReader reader(source, limits, words);
  for (int i = 0; i < 4096; ++i) {
    auto r = reader.next();
    if (!r) break;
    if (reader.lastSize() > limits.maxLine + limits.maxLiteral) __builtin_trap();
    if (r->search.size() > limits.maxSearchResults) __builtin_trap();
    (void)mail::imapDump(*r);
  }

  // Whatever decodes must encode to a form that decodes to the same name.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto name = mail::imapDecodeMailboxName(text)) {
    const std::string again = mail::imapEncodeMailboxName(*name);
    if (mail::imapDecodeMailboxName(again) != name) __builtin_trap();
  }
  return 0;
}
