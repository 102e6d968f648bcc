// Mail text as this program shows it: an HTML body turned into plain text with numbered links,
// the link list of a plain-text body, and HTML escaping. Pure functions; their regular expressions are
// compiled once per process and only read afterwards, so every function is thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mail {

// A link list holds at most this many distinct links; a link's number is its position from 1.
inline constexpr std::size_t kMaxLinks = 50;

struct TextLinks {
  std::string text;
  std::vector<std::string> links;
};

// Plain text of an HTML body. Scripts, styles, the head and comments are dropped; each anchor
// with a usable target becomes its text followed by " [n]", n being the target's number in
// `links`; line-ending tags become line breaks, list items start with "- ", every other tag
// goes, character references are decoded, blanks are collapsed within each line and runs of
// empty lines shortened to one. Bytes that are not UTF-8 become U+FFFD (one per byte) first.
TextLinks htmlToTextLinks(std::string_view html);

// The distinct http and https links of a plain text, in order of first appearance, without
// trailing sentence punctuation. The text itself gets no numbers. Bytes that are not UTF-8
// become U+FFFD (one per byte) in the links.
std::vector<std::string> textLinks(std::string_view text);

// & ' < > and " written as "&amp;", "&#39;", "&lt;", "&gt;" and "&#34;".
std::string htmlEscape(std::string_view text);

// Compiles the conversion's patterns now rather than on first use.
void compileHtmlPatterns();

}  // namespace mail
