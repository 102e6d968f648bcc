#include "markdown.h"

#include <gtest/gtest.h>

#include "text.h"

namespace mail {
namespace {

using namespace std::string_literals;

std::string page(std::string_view body) {
  return "<!DOCTYPE html>\n"
         "<html><head><meta charset=\"utf-8\"></head>\n"
         "<body style=\"font-family:-apple-system,'Segoe UI',Helvetica,Arial,sans-serif;"
         "font-size:15px;line-height:1.5;color:#1f1f1f\">\n" +
         std::string(body) + "</body></html>\n";
}

TEST(Markdown, SetUpOnceAtStart) {
  EXPECT_TRUE(setupMarkdown());
  EXPECT_TRUE(setupMarkdown());
}

TEST(Markdown, RendersTheBodyInsideTheFixedPage) {
  static const struct {
    std::string markdown, body;
  } kCases[] = {
      {"", ""},
      {"Hello", "<p>Hello</p>\n"},
      // Every line break inside a paragraph is kept as one.
      {"Hello\nworld\nagain", "<p>Hello<br />\nworld<br />\nagain</p>\n"},
      {"one\n\ntwo", "<p>one</p>\n<p>two</p>\n"},
      {"*em* **strong** `code`", "<p><em>em</em> <strong>strong</strong> <code>code</code></p>\n"},
      {"~~struck~~ text", "<p><del>struck</del> text</p>\n"},
      {"see https://example.com/a?b=c now",
       "<p>see <a href=\"https://example.com/a?b=c\">https://example.com/a?b=c</a> now</p>\n"},
      {"www.example.com", "<p><a href=\"http://www.example.com\">www.example.com</a></p>\n"},
      {"write to ann@example.com",
       "<p>write to <a href=\"mailto:ann@example.com\">ann@example.com</a></p>\n"},
      {"| a | b |\n|---|--:|\n| 1 | 2 |",
       "<table>\n<thead>\n<tr>\n<th>a</th>\n<th align=\"right\">b</th>\n</tr>\n</thead>\n"
       "<tbody>\n<tr>\n<td>1</td>\n<td align=\"right\">2</td>\n</tr>\n</tbody>\n</table>\n"},
      {"a & b < c > d \"e\"", "<p>a &amp; b &lt; c &gt; d &quot;e&quot;</p>\n"},
      // CommonMark turns NUL into U+FFFD.
      {"a"s + '\0' + "b",
       "<p>a\xEF\xBF\xBD"
       "b</p>\n"},
  };
  for (const auto& c : kCases) EXPECT_EQ(renderHTML(c.markdown), page(c.body)) << quote(c.markdown);
}

// What the member writes, or quotes from a stranger's mail, cannot put markup or script into the
// page: raw HTML is replaced by a comment, and links to script or local files lose their target.
TEST(Markdown, LeavesOutRawHtmlAndDangerousLinks) {
  static const struct {
    std::string markdown, body;
  } kCases[] = {
      {"a <script>alert(1)</script> b",
       "<p>a <!-- raw HTML omitted -->alert(1)<!-- raw HTML omitted --> b</p>\n"},
      {"<div onclick=\"steal()\">\nhi\n</div>", "<!-- raw HTML omitted -->\n"},
      {"<img src=x onerror=alert(1)>", "<!-- raw HTML omitted -->\n"},
      {"[click](javascript:alert(1))", "<p><a href=\"\">click</a></p>\n"},
      {"[click](vbscript:msgbox)", "<p><a href=\"\">click</a></p>\n"},
      {"[file](file:///etc/passwd)", "<p><a href=\"\">file</a></p>\n"},
      {"![x](data:text/html;base64,PHNjcmlwdD4=)", "<p><img src=\"\" alt=\"x\" /></p>\n"},
      // A quote cannot end the attribute it stands in, in an address or around one.
      {"<https://example.com/\"onmouseover=\"x>",
       "<p><a href=\"https://example.com/%22onmouseover=%22x\">"
       "https://example.com/&quot;onmouseover=&quot;x</a></p>\n"},
      {"<https://example.com/\" onmouseover=\"x>",
       "<p>&lt;<a href=\"https://example.com/\">https://example.com/</a>&quot; "
       "onmouseover=&quot;x&gt;</p>\n"},
  };
  for (const auto& c : kCases) EXPECT_EQ(renderHTML(c.markdown), page(c.body)) << quote(c.markdown);
}

TEST(Markdown, TableStruckTextBareAddressAndLineBreaksTogether) {
  const std::string html = renderHTML(
      "Plan for Friday\n"
      "see https://example.com/plan\n"
      "~~Thursday~~ Friday\n"
      "\n"
      "| who | what |\n"
      "|-----|------|\n"
      "| Ann | soup |\n");
  EXPECT_EQ(html, page("<p>Plan for Friday<br />\n"
                       "see <a href=\"https://example.com/plan\">https://example.com/plan</a>"
                       "<br />\n"
                       "<del>Thursday</del> Friday</p>\n"
                       "<table>\n<thead>\n<tr>\n<th>who</th>\n<th>what</th>\n</tr>\n</thead>\n"
                       "<tbody>\n<tr>\n<td>Ann</td>\n<td>soup</td>\n</tr>\n</tbody>\n</table>\n"));
}

// A body of megabytes, tables included, renders in one piece.
TEST(Markdown, LargeBody) {
  std::string markdown;
  while (markdown.size() < 4 * 1024 * 1024)
    markdown += "| a | b |\n|---|---|\n| 1 | 2 |\n\nsome ~~text~~ and https://example.com\n\n";
  const std::string html = renderHTML(markdown);
  EXPECT_GT(html.size(), markdown.size());
  EXPECT_TRUE(
      html.ends_with("</table>\n<p>some <del>text</del> and "
                     "<a href=\"https://example.com\">https://example.com</a></p>\n"
                     "</body></html>\n"));
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A wide header over many short lines asks for columns times lines cells; past what the text
// could fill itself the page is not rendered at all, however the lines end.
TEST(Markdown, TablesThatWouldPadMillionsOfCellsAreNotRendered) {
  static const struct {
    std::string name, markdown;
    bool renders;
  } kCases[] = {
      {"5000 columns over 5000 lines",
       repeat("a|", 5000) + "\n" + repeat("-|", 5000) + "\n" + repeat("x\n", 5000), false},
      {"the same with CR line ends",
       repeat("a|", 5000) + "\r" + repeat("-|", 5000) + "\r" + repeat("x\r", 5000), false},
      {"the same with CR LF line ends",
       repeat("a|", 5000) + "\r\n" + repeat("-|", 5000) + "\r\n" + repeat("x\r\n", 5000), false},
      {"inside a blockquote",
       "> " + repeat("a|", 5000) + "\n> " + repeat("-|", 5000) + "\n" + repeat("> x\n", 5000),
       false},
      {"300 columns over 300 lines, under the floor",
       repeat("a|", 300) + "\n" + repeat("-|", 300) + "\n" + repeat("x\n", 300), true},
      // Blank lines end tables: many small ones are only as many cells as they hold.
      {"many small tables", repeat("a|b|c\n-|-|-\n1|2|3\n\n", 40'000), true},
      // A real table spends its own bytes on its cells, so any size of it renders.
      {"a filled table of 150,000 cells",
       repeat("a|", 30) + "\n" + repeat("-|", 30) + "\n" + repeat(repeat("x|", 30) + "\n", 5'000),
       true},
  };
  for (const auto& c : kCases) {
    const std::string html = renderHTML(c.markdown);
    EXPECT_EQ(!html.empty(), c.renders) << c.name;
    if (c.renders) {
      EXPECT_NE(html.find("<table>"), std::string::npos) << c.name;
    }
  }
}

}  // namespace
}  // namespace mail
