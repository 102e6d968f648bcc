#include "html_text.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>

#include "html_entities.h"
#include "text.h"

namespace mail {
namespace {

// The expressions run in RE2's UTF-8 mode on text that has been made valid UTF-8 first.
// Latin-1 mode would let "\x{00a0}" match the byte 0xA0, which is also the second byte of
// UTF-8 characters such as "à" (C3 A0), and would cut those characters in half. UTF-8 mode on
// raw input never crashes either, but invalid bytes match neither "." nor a negated class, so
// a script or a tag holding one would survive the conversion; repairing first keeps every
// expression's reach as written. The repair is per byte, the form the JSON writer would give
// those bytes anyway.
struct Patterns {
  Patterns() {
    for (const RE2* re : {&script, &style, &head, &comment, &anchor, &lineEnd, &listItem, &tag,
                          &blanks, &emptyLines, &link}) {
      // The expressions are fixed text; a failure here is a programming error seen by the tests.
      if (!re->ok()) std::abort();
    }
  }
  const RE2 script{R"re((?is)<script\b.*?</script\s*>)re"};
  const RE2 style{R"re((?is)<style\b.*?</style\s*>)re"};
  const RE2 head{R"re((?is)<head\b.*?</head\s*>)re"};
  const RE2 comment{R"re((?s)<!--.*?-->)re"};
  const RE2 anchor{
      R"re((?is)<a\b[^>]*?\bhref\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+))[^>]*>(.*?)</a\s*>)re"};
  const RE2 lineEnd{R"re((?i)<br\s*/?>|</(p|div|li|tr|h[1-6]|table|blockquote|ul|ol)\s*>)re"};
  const RE2 listItem{R"re((?i)<li\b[^>]*>)re"};
  const RE2 tag{R"re((?s)<[^>]*>)re"};
  const RE2 blanks{R"re([ \t\x{00a0}]+)re"};
  const RE2 emptyLines{R"re(\n{3,})re"};
  const RE2 link{R"re(https?://[^\s<>"')\]]+)re"};
};

const Patterns& patterns() {
  static const Patterns* const p = new Patterns;  // never destroyed: no exit-time ordering
  return *p;
}

std::string_view view(re2::StringPiece p) { return std::string_view(p.data(), p.size()); }

// An anchor's target as a browser would follow it: references decoded with the attribute
// rule, ASCII tab and line breaks removed (the URL Standard's parser drops them, and a line
// break would split the one-link-per-line list shown to the reader), white space trimmed.
std::string anchorTarget(const re2::StringPiece (&m)[5]) {
  std::string raw;
  for (int g = 1; g <= 3; ++g) raw.append(view(m[g]));
  std::string decoded = decodeHtmlAttribute(raw);
  std::erase_if(decoded, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  return trimSpace(decoded);
}

bool numbered(const std::string& target) {
  return !target.empty() && target[0] != '#' && !toLower(target).starts_with("javascript:");
}

// Each anchor becomes its text, followed by " [n]" when its target has (or gets) a number.
// One left-to-right pass over the matches keeps this linear in the size of the body.
std::string replaceAnchors(const std::string& s, std::vector<std::string>& links) {
  const RE2& re = patterns().anchor;
  const re2::StringPiece input(s);
  re2::StringPiece m[5];
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size() && re.Match(input, pos, s.size(), RE2::UNANCHORED, m, 5)) {
    const std::size_t start = static_cast<std::size_t>(m[0].data() - s.data());
    out.append(s, pos, start - pos);
    out.append(view(m[4]));
    const std::string target = anchorTarget(m);
    if (numbered(target)) {
      auto it = std::find(links.begin(), links.end(), target);
      if (it == links.end() && links.size() < kMaxLinks) {
        links.push_back(target);
        it = links.end() - 1;
      }
      if (it != links.end()) {
        out += " [";
        out += std::to_string(it - links.begin() + 1);
        out += ']';
      }
    }
    pos = start + m[0].size();
  }
  if (pos < s.size()) out.append(s, pos, std::string::npos);
  return out;
}

// Trims every line on its own. The blank runs were already collapsed over the whole text: the
// blank class holds no line break, so doing that once equals doing it line by line.
std::string trimLines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t begin = 0;
  while (true) {
    const std::size_t nl = s.find('\n', begin);
    out += trimSpace(s.substr(begin, nl == std::string_view::npos ? nl : nl - begin));
    if (nl == std::string_view::npos) break;
    out += '\n';
    begin = nl + 1;
  }
  return out;
}

}  // namespace

TextLinks htmlToTextLinks(std::string_view html) {
  const Patterns& p = patterns();
  TextLinks result;
  std::string s = validUtf8PerByte(html);
  for (const RE2* re : {&p.script, &p.style, &p.head, &p.comment}) RE2::GlobalReplace(&s, *re, "");
  s = replaceAnchors(s, result.links);
  RE2::GlobalReplace(&s, p.lineEnd, "\n");
  RE2::GlobalReplace(&s, p.listItem, "- ");
  RE2::GlobalReplace(&s, p.tag, "");
  s = withoutInvisiblePadding(decodeHtmlEntities(s));
  RE2::GlobalReplace(&s, p.blanks, " ");
  s = trimLines(s);
  RE2::GlobalReplace(&s, p.emptyLines, "\n\n");
  result.text = trimSpace(s);
  return result;
}

std::vector<std::string> textLinks(std::string_view text) {
  const RE2& re = patterns().link;
  const std::string s = validUtf8PerByte(text);
  const re2::StringPiece input(s);
  re2::StringPiece m;
  std::vector<std::string> links;
  std::size_t pos = 0;
  while (links.size() < kMaxLinks && pos < s.size() &&
         re.Match(input, pos, s.size(), RE2::UNANCHORED, &m, 1)) {
    pos = static_cast<std::size_t>(m.data() - s.data()) + m.size();
    std::string_view found = view(m);
    while (!found.empty() &&
           std::string_view(".,;:!?").find(found.back()) != std::string_view::npos) {
      found.remove_suffix(1);
    }
    if (std::find(links.begin(), links.end(), found) == links.end()) links.emplace_back(found);
  }
  return links;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void compileHtmlPatterns() { (void)patterns(); }

}  // namespace mail
