// The IMAP response reader: reads server responses from a byte source into typed values
// (imap_response.h), in memory bounded by ImapLimits whatever the server sends. The reader
// borrows its byte source, which must outlive it; parsed values belong to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imap_response.h"

namespace mail {
namespace imap_parse {
class ImapParse;
}  // namespace imap_parse

// Where responses come from: a connection, or a buffer in tests.
class ImapByteSource {
 public:
  virtual ~ImapByteSource() = default;
  // At least one byte and at most n; an error when none can be had.
  virtual ImapResult<std::size_t> read(char* buf, std::size_t n) = 0;
};

// A body section fetched in part (RFC 3501 §6.4.5: BODY[1]<0.2048>) and the most it may hold.
struct ImapPartialLimit {
  std::string section;  // as imapSectionName writes it
  std::uint64_t length = 0;
};

struct ImapLimits {
  // The largest literal accepted: a 4 MiB body part and some room for its framing.
  std::size_t maxLiteral = (4u << 20) + (64u << 10);
  // The text of one response outside its literals. The literals of one response together are
  // held to maxLiteral as well, so one response never takes more than maxLine + maxLiteral.
  std::size_t maxLine = 1u << 20;
  // All the untagged answers to one command together (the client holds them to it). Room for
  // a hundred answers of 320 KiB each, a listing of messages sent to thousands of people, while
  // a server that answers without end still cannot make one command hold more.
  std::size_t maxCommand = 32u << 20;
  // Numbers in SEARCH answers are kept as numbers, not text; this many per answer at most.
  std::size_t maxSearchResults = 1u << 20;
  // Nesting of parenthesised lists (body structures of forwarded messages nest deeply). A body
  // structure that nests deeper is read past instead (ImapFetched::bodyUnreadable).
  int maxDepth = 48;
  // The sections the running command fetches in part: an answer to one of them is cut to the
  // length asked for while it streams in, so a server cannot make us hold more than we asked.
  std::vector<ImapPartialLimit> partials;
};

// Reads responses one after the other. After an error it is spent: every later call gives
// the same error.
class ImapResponseReader {
 public:
  explicit ImapResponseReader(ImapByteSource& source, ImapLimits limits = {});

  ImapResult<ImapResponse> next();

  void setLimits(const ImapLimits& limits) { limits_ = limits; }
  const ImapLimits& limits() const { return limits_; }
  // Bytes (text and literals) of the response last returned by next().
  std::size_t lastSize() const { return lastSize_; }
  // Whether bytes after the last response have been read and not parsed yet.
  bool hasBuffered() const { return pos_ < buf_.size(); }

 private:
  friend class imap_parse::ImapParse;
  ImapByteSource& source_;
  ImapLimits limits_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::size_t lastSize_ = 0;
  std::optional<ImapError> spent_;
};

}  // namespace mail
