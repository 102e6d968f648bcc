// Reading Internet message headers (RFC 5322): the header block and its fields, address lists
// and dates. Everything here works on text the caller owns and returns values the caller owns;
// nothing keeps state. Malformed input gives a failure, never a crash or an exception.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "timeutil.h"

namespace mail {

struct HeaderField {
  std::string name;   // as written, without the white space an obsolete form allows before ":"
  std::string value;  // unfolded (RFC 5322 §2.2.3), blanks and tabs at both ends removed,
                      // encoded words left as they are
};

struct HeaderBlock {
  std::vector<HeaderField> fields;  // in message order
  std::size_t bodyOffset = 0;       // where the body starts: just past the empty line, or the end

  // The value of the first field with that name, compared without regard to ASCII case;
  // nullptr when there is none. The pointer lives as long as the block is not changed.
  const std::string* find(std::string_view name) const;
  // The same value, or an empty text when there is no such field.
  std::string value(std::string_view name) const;
};

// Parses a header block (RFC 5322 §2.2): lines end in CR LF or LF; a line that begins with a
// blank or tab continues the field before it; the block ends at the first empty line or at the
// end of the text. A first line that is a continuation, or a line that is neither a field nor a
// continuation (no ":", or a name with characters outside printable ASCII) fails.
Result<HeaderBlock> parseHeaderBlock(std::string_view text);

struct MailAddress {
  std::string name;     // display name, encoded words decoded; empty when there is none
  std::string address;  // addr-spec: local part "@" domain, comments and folding removed
};

// Parses an RFC 5322 §3.4 address list, with the obsolete forms of §4.4 (empty list elements,
// routes, white space and comments around dots) and UTF-8 in names and addresses (RFC 6532).
// Group members are listed in place of their group ("undisclosed-recipients:;" adds nothing).
// Display names: quoted strings unquoted, words joined by single blanks, encoded words decoded
// (also inside quoted strings, as many mailers write them) and a word whose character set is
// unknown kept as written. An address written alone with a comment after it ("a@b (Ann)") takes
// the comment as its name. A local part is kept in quotes only when it needs them. An empty
// list, an entry without "@" or a stray character fails.
Result<std::vector<MailAddress>> parseAddressList(std::string_view value);

// One mailbox as shown and handed on: the address alone, or the display name (put on one line)
// and the address in angle brackets. A name holding anything but atoms, blanks and dots is
// written as a quoted string, so that parseAddressList() reads back exactly this one address:
// an address, a comma or angle brackets inside a name stay part of the name.
std::string mailboxText(const MailAddress& a);
// The list as mailboxText() writes each entry, joined with ", ".
std::string addressListText(const std::vector<MailAddress>& list);
// A header value in that form when it parses as an address list; else nothing.
std::optional<std::string> normalAddressList(std::string_view value);

// Parses an RFC 5322 §3.3 date with the obsolete forms of §4.3: the weekday is optional (and
// not checked against the date); seconds are optional; two-digit years are 2000-2049 for
// 00-49 and 1950-1999 for 50-99, three-digit years are added to 1900; the zones UT, GMT, the
// North American ones (EST, EDT, CST, CDT, MST, MDT, PST, PDT) and the single military letters
// (taken as +0000, as §4.3 says) are read; comments and folding are allowed between the parts.
// The Time keeps the date's own offset. Years before 1900 or after 9999, impossible days and
// times, and anything left over fail.
Result<Time> parseMailDate(std::string_view value);

}  // namespace mail
