// Reading a whole Internet message as MIME (RFC 2045, RFC 2046): the header fields that shape
// its body (Content-Type, Content-Disposition, Content-Transfer-Encoding) and the tree of its
// parts. Each part points into the text it was read from, which must outlive the result. What
// cannot be read is read the way RFC 2045 says a reader should, never as a failure: a missing or
// unreadable Content-Type is text/plain, a header line without a colon is passed over.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mime_parts.h"

namespace mail {

struct MimeEntity {
  std::string type;  // lower case; empty when the part has no Content-Type that reads
  std::string subtype;
  std::vector<MimeParam> params;
  std::optional<MimeDisposition> disposition;
  std::string encoding;   // Content-Transfer-Encoding, lower case; empty when not given
  std::string_view body;  // the body's bytes in the text read; a multipart's: all of its parts
  bool cut = false;       // the body runs to the end of a text that was cut short
  std::vector<MimeEntity> children;  // a multipart's parts, preamble and epilogue left out

  bool isMultipart() const { return type == "multipart"; }
  const std::string* param(std::string_view name) const;  // name in lower case
};

struct MimeLimits {
  int maxDepth = 32;            // multiparts nested deeper are read as single parts
  std::size_t maxParts = 1000;  // parts in the whole message; the ones past them are not read
};

// The message's tree. `cut` says the text is only the start of a longer message: a multipart
// whose closing delimiter is missing then ends in a part that was cut.
MimeEntity readMimeMessage(std::string_view text, bool cut = false, MimeLimits limits = {});

// The body texts a reader is shown, as UTF-8 with LF line ends: the first plain text part that is
// not an attachment, and the first such HTML part only when the plain one is missing or white
// space alone (so a plain text is never hidden, and never shown twice).
struct MimeTexts {
  std::string text;
  std::string html;
  bool cut = false;  // a part shown was cut short: by the text's end or at partLimit bytes
};
MimeTexts mimeTexts(const MimeEntity& message, std::size_t partLimit);

// The tree in one line per part, indented two blanks a level, for tests: the media type ("(none)"
// when unread), the parameters but the boundary, the encoding, the disposition with its
// parameters, a single part's body size, and "cut": "text/plain charset=utf-8 enc=base64
// disp=attachment;filename=a.txt body=12 cut".
std::string mimeDump(const MimeEntity& message);

}  // namespace mail
