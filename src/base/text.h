// Text helpers shared by every unit: UTF-8 walking and repair, Unicode case and white space,
// code-point lengths and cuts, and the quoting used when a name is shown inside a sentence.
// All functions take and return UTF-8; none of them keeps state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mail {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes the character at s[i] and advances i. A byte that does not start a valid UTF-8
// sequence (overlong forms, surrogates and values above U+10FFFF included) yields U+FFFD and
// advances by one byte; *valid tells the two apart when given.
char32_t nextChar(std::string_view s, std::size_t& i, bool* valid = nullptr);
void appendUtf8(std::string& out, char32_t c);

// Every invalid byte becomes one U+FFFD (the JSON and word-splitting rule).
std::string validUtf8PerByte(std::string_view s);
// Every run of invalid bytes becomes one U+FFFD (the rule for decoded mail bodies).
std::string validUtf8PerRun(std::string_view s);
bool isValidUtf8(std::string_view s);
// The text without the UTF-8 character that a cut left incomplete at its very end, if any; the
// text unchanged otherwise.
std::string_view withoutCutChar(std::string_view s);

// Unicode white space as the White_Space property defines it (space, tab, LF, VT, FF, CR,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool isSpace(char32_t c);
// Leading and trailing Unicode white space removed.
std::string trimSpace(std::string_view s);
// Every run of white space becomes one blank; the ends are trimmed.
std::string oneLine(std::string_view s);
// The sentence without its final full stop, when it ends in one.
std::string withoutFinalStop(std::string sentence);
// The text without the invisible characters newsletters pad their previews with: zero-width
// space, non-joiner and joiner (U+200B..U+200D), word joiner (U+2060), zero-width no-break
// space (U+FEFF), combining grapheme joiner (U+034F) and soft hyphen (U+00AD). A zero-width
// joiner between two emoji stays: it makes them one picture.
std::string withoutInvisiblePadding(std::string_view s);
// Every line break written as LF: CR LF, a CR alone, NEL (U+0085) and the line and paragraph
// separators (U+2028, U+2029) each become one LF. Mail text is handed on with LF alone, so a
// line that one reader splits at a CR cannot hide from another that splits at LF only.
std::string lfLineEnds(std::string_view s);

// Simple (one-to-one) Unicode lower-case mapping of each character.
std::string toLower(std::string_view s);
// ASCII-only lower- and upper-casing, for protocol words.
std::string asciiLower(std::string_view s);
std::string asciiUpper(std::string_view s);
// Equality under simple Unicode case folding.
bool equalFold(std::string_view a, std::string_view b);
// Equality without regard to ASCII letter case, for protocol words, header names and labels.
bool equalAsciiFold(std::string_view a, std::string_view b);
// Equality under full Unicode case folding, where one character may fold to several
// ("Straße" equals "STRASSE"). Invalid bytes compare as U+FFFD.
bool equalFullFold(std::string_view a, std::string_view b);
bool hasPrefixFold(std::string_view s, std::string_view asciiPrefix);

// Number of Unicode code points (an invalid byte counts as one).
std::size_t charCount(std::string_view s);
// The first n code points of s.
std::string firstChars(std::string_view s, std::size_t n);
// s unchanged when it has at most n code points, else its first n followed by "…".
std::string cutWithEllipsis(std::string_view s, std::size_t n);

// The name in double quotes with backslash escapes: \" and \\, \a \b \f \n \r \t \v, \xNN for
// other control bytes and invalid bytes, \uNNNN or \UNNNNNNNN for other non-printable
// characters; printable characters, non-ASCII ones included, stay as they are.
std::string quote(std::string_view s);

// The texts with `sep` between each two.
std::string joined(const std::vector<std::string>& list, std::string_view sep);
// Every occurrence of `from` replaced by `to`, scanning left to right once.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

}  // namespace mail
