// HTML character-reference decoding, following the HTML standard's tokenizer rules for
// character references (named, decimal and hexadecimal). Pure functions over UTF-8 text;
// the reference table is static data owned by the unit.
#pragma once

#include <string>
#include <string_view>

namespace mail {

// Decodes the character references of HTML text (the content of an element). Named references
// match the longest name in the standard's table, so the legacy names that need no ";" ("&amp",
// "&lt", "&copy") are decoded where the ";" is missing too ("&notit;" is "¬it;"). Numeric
// references give U+FFFD for 0, surrogates and values above U+10FFFF, map 0x80-0x9F through
// windows-1252, and keep every other value (noncharacters and controls included). Anything that
// is not a reference is left as written.
std::string decodeHtmlEntities(std::string_view text);

// The same for an attribute value: a legacy name without ";" that is followed by "=" or an
// ASCII letter or digit is left as written, so "?a=1&copy=2" and "&region=eu" in a link stay
// intact, as a browser reads them.
std::string decodeHtmlAttribute(std::string_view value);

}  // namespace mail
