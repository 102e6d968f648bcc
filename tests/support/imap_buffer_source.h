// IMAP responses from a buffer, for reading and matching answers without a connection.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>

#include "imap_parser.h"

namespace mail::testing {

// Hands out the buffer as the server would, then says the connection ended.
class BufferSource : public ImapByteSource {
 public:
  explicit BufferSource(std::string data) : data_(std::move(data)) {}
  ImapResult<std::size_t> read(char* buf, std::size_t n) override {
    if (pos_ == data_.size()) return ImapError::of(ImapError::Kind::kBroken, "end");
    const std::size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

}  // namespace mail::testing
