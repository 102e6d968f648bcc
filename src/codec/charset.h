// Conversion of text in a named character set (an IANA name or alias, as mail labels it) to
// UTF-8, through ICU. Functions keep no state and may be called from any thread; the returned
// strings belong to the caller.
#pragma once

#include <string>
#include <string_view>

#include "result.h"

namespace mail {

struct CharsetOptions {
  // The bytes were cut off (a partial fetch): a character left incomplete at the very end is
  // dropped instead of failing the conversion. Default: false.
  bool truncated = false;
};

// The bytes converted from `charset` to UTF-8. The name is matched as ICU matches aliases:
// without regard to case and to "-", "_" and blanks ("ISO_8859-1", "latin1", "Shift_JIS",
// "cp1252"). A name that is empty, longer than 40 characters, holds a character outside the
// RFC 2978 name alphabet, or that ICU does not know gives a failure, and so does any byte
// sequence that is not valid in the character set: the conversion never substitutes, so a
// caller that gets a value knows every byte was understood. "gb2312" is read as GBK, its
// superset, since mail labelled gb2312 routinely carries GBK characters (the WHATWG Encoding
// Standard does the same).
Result<std::string> toUtf8(std::string_view charset, std::string_view bytes,
                           CharsetOptions options = {});

// Whether `charset` names UTF-8 or US-ASCII, the sets whose bytes need no conversion.
bool isUtf8OrAscii(std::string_view charset);

}  // namespace mail
