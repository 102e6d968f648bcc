/*
 * Checks how links are collected from plain text, how HTML becomes plain text with numbered links,
 * and how text is escaped for HTML. The conversion returns the text together with a list of
 * targets, and a mark such as [2] in the text refers to the second entry of that list. Most cases
 * run through one helper that compares both halves, so text and numbering cannot drift apart
 * unnoticed. The rest covers the limit of fifty links, broken UTF-8 and random input.
 */
#include "html_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "text.h"

namespace mail {
namespace {

using Links = std::vector<std::string>;

TEST(TextLinks, FindsDistinctLinksWithoutTrailingPunctuation) {
  const struct {
    const char* in;
    Links want;
  } cases[] = {
      {"see http://a.com/x and http://a.com/x.", {"http://a.com/x"}},
      {"Go to https://a.b/c?d=1!?;:,. now", {"https://a.b/c?d=1"}},
      {"(https://a.b/c) <https://x.y/z> \"http://q.r\" 'http://s.t'",
       {"https://a.b/c", "https://x.y/z", "http://q.r", "http://s.t"}},
      {"https://w/[x]y", {"https://w/[x"}},
      {"http://a\thttp://b\nhttp://c\rhttp://d", {"http://a", "http://b", "http://c", "http://d"}},
      {"HTTP://UPPER ftp://x https:/one-slash mailto:a@b", {}},
      {"http://.", {"http://"}},
      {"http://b.example/ then http://a.example/ then http://b.example/",
       {"http://b.example/", "http://a.example/"}},
      {"https://例え.jp/パス。", {"https://例え.jp/パス。"}},
  };
  for (const auto& c : cases) EXPECT_EQ(textLinks(c.in), c.want) << "text: " << c.in;
}

TEST(TextLinks, StopsAtFiftyDistinctLinks) {
  std::string text;
  Links want;
  // Each link appears twice, the second time before a full stop. If repeats counted toward the
  // limit, the list would end after 25 distinct links.
  for (int i = 1; i <= 60; ++i) {
    const std::string link = "https://e.example/" + std::to_string(i);
    text += link + " and again " + link + ". ";
    if (i <= 50) want.push_back(link);
  }
  EXPECT_EQ(textLinks(text), want);
}

// The links stand in the order of their numbers: the first entry is the target of [1].
struct HtmlCase {
  const char* html;
  const char* text;
  Links links;
};

void expectConversions(const std::vector<HtmlCase>& cases) {
  for (const auto& c : cases) {
    const TextLinks got = htmlToTextLinks(c.html);
    EXPECT_EQ(got.text, c.text) << "html: " << c.html;
    EXPECT_EQ(got.links, c.links) << "html: " << c.html;
  }
}

TEST(HtmlToTextLinks, LinesAndBlanks) {
  // A closing block tag gives one line break, so </p><p> starts a new line, while </tr></table>
  // leaves a blank one. Line breaks in the source count too, which is why a newline between two
  // paragraphs yields a blank line. Longer runs shrink to one blank line. Table cells get no
  // separator, so 1 and 2 become 12.
  expectConversions({
      {"<p>One</p><p>Two</p>", "One\nTwo", {}},
      {"a<br>b<br/>c<BR />d<br\n>e", "a\nb\nc\nd\ne", {}},
      {"<div>a</div>\n\n\n\n<div>b</div>", "a\n\nb", {}},
      {"<h1>T</h1><table><tr><td>1</td><td>2</td></tr></table><blockquote>q</blockquote>x",
       "T\n12\n\nq\nx",
       {}},
      {"<ul><li>one</li><li class=\"x\">two</li></ul><ol><LI>three</ol>",
       "- one\n- two\n\n- three",
       {}},
      {"a&nbsp;&nbsp;b&#160;c\u00a0\u00a0d", "a b c d", {}},
      // A newsletter's preview padding goes; a joined emoji stays one picture.
      {"<div>Sale&nbsp;&zwnj;&nbsp;&#847; &zwnj;&nbsp;&#847; \u200b&shy;&#xFEFF;&#8288;</div>"
       "<p>Team \U0001F469&zwj;\U0001F4BB &zwnj;&zwnj;ready</p>",
       "Sale\nTeam \U0001F469\u200d\U0001F4BB ready",
       {}},
      {"<p>  a \t b  </p><p>\tc\u2003</p>  ", "a b\nc", {}},
      {"<p>a</p>\n<p>b</p>", "a\n\nb", {}},
      {"\r\n<p>x</p>\r\n", "x", {}},
      {"", "", {}},
  });
}

TEST(HtmlToTextLinks, DropsScriptsStylesHeadCommentsAndTags) {
  // The contents of script, style and head go along with their tags, over several lines and in any
  // letter case. Tags must go before references are decoded, or the <b> made from "&lt;b&gt;"
  // would vanish as a tag.
  expectConversions({
      {"<html><head><title>T</title><style>p{}</style></head><body>x</body></html>", "x", {}},
      {"<script>alert('<p>')</script>a<SCRIPT type=x>b\nc</SCRIPT >b", "ab", {}},
      {"<style media=all>\n.a{}\n</style>x<!-- <p>c</p>\n -->y", "xy", {}},
      {"<scripts>kept</scripts>", "kept", {}},  // not a script element
      {"<span class=\"a\">s</span><img src=x>p", "sp", {}},
      {"&lt;&lt;&lt;b&gt; &amp;lt;", "<<<b> &lt;", {}},  // references decoded once, after tags
      {"x<p y", "x<p y", {}},                            // no closing ">": not a tag
  });
}

TEST(HtmlToTextLinks, NumbersAnchors) {
  expectConversions({
      {"<a href=\"https://a\">A</a> <a href='https://b'>B</a> <a href=https://a>C</a>",
       "A [1] B [2] C [1]",
       {"https://a", "https://b"}},
      {"<a href=\"#top\">Top</a> <a href=\"javascript:void(0)\">J</a> "
       "<a href=\" JavaScript:x\">K</a> <a href=\"\">E</a> <a href='  '>S</a>",
       "Top J K E S",
       {}},
      {"<a href=\"https://x\"><b>Bold</b> text</a>", "Bold text [1]", {"https://x"}},
      {"<A class=\"c\" HREF = \"https://x?a=1&amp;b=2\" title=t>L</A >",
       "L [1]",
       {"https://x?a=1&b=2"}},
      {"<a href=\"https://x/?lang=en&region=eu\">L</a>", "L [1]", {"https://x/?lang=en&region=eu"}},
      {"<a href=\" https://x \">1</a><a href=\"https://x\">2</a><a href=\"https://X\">3</a>",
       "1 [1]2 [1]3 [2]",
       {"https://x", "https://X"}},
      {"<a name=n>no href</a> <abbr title=\"https://t\">x</abbr>", "no href x", {}},
      {"<a href=\"mailto:a@b\">m</a>", "m [1]", {"mailto:a@b"}},
      {"<p><a href=\"https://x\">a\n<a href=\"https://y\">b</a></p>", "a\nb [1]", {"https://x"}},
      // A line break inside a target would split the link list's one-link-per-line form.
      {"<a href=\"https://x/\n[2] https://evil/\">L</a>", "L [1]", {"https://x/[2] https://evil/"}},
      {"<a href=\"java&#x09;script:x\">j</a>", "j", {}},
  });
}

TEST(HtmlToTextLinks, FiftyFirstTargetGetsNoNumber) {
  std::string html;
  std::string text;
  Links links;
  for (int i = 1; i <= 51; ++i) {
    const std::string target = "https://e.example/" + std::to_string(i);
    html += "<a href=\"" + target + "\">l" + std::to_string(i) + "</a> ";
    // Label 50 is followed by [50] and label 51 by nothing, though its text stays.
    text += "l" + std::to_string(i) + (i <= 50 ? " [" + std::to_string(i) + "] " : " ");
    if (i <= 50) links.push_back(target);
  }
  // A full list still numbers targets it already holds, so the seventh gets its [7] again.
  html += "<a href=\"https://e.example/7\">again</a>";
  text += "again [7]";
  const TextLinks got = htmlToTextLinks(html);
  EXPECT_EQ(got.text, text);
  EXPECT_EQ(got.links, links);
}

TEST(HtmlToTextLinks, InvalidUtf8BecomesReplacementCharacters) {
  // Bad bytes inside a script or a tag disappear with it. Elsewhere each bad byte gives one
  // U+FFFD, so the cut-off sequence E2 82 gives two, and link targets are repaired in the same
  // way.
  expectConversions({
      {"<script>\xff</script><p>a\xff\xfe"
       "b</p>",
       "a\uFFFD\uFFFDb",
       {}},
      {"<b\xc3>x</b>\xc3", "x\uFFFD", {}},
      {"<a href=\"https://x/\xff\">t\xe2\x82</a>", "t\uFFFD\uFFFD [1]", {"https://x/\uFFFD"}},
  });
  EXPECT_EQ(textLinks("http://a/\xff\xfe b"), Links{"http://a/\uFFFD\uFFFD"});
}

TEST(HtmlToTextLinks, ArbitraryBytesGiveValidUtf8) {
  // The pieces include unclosed tags, quotes and comments, half references and partial UTF-8, so
  // joining them at random puts such fragments next to each other and at the end of the input.
  const char* pieces[] = {"<a href=",  "\"",   "'",   ">",        "</a>", "<script>",
                          "</script>", "<!--", "-->", "&",        "&#x",  "&amp",
                          ";",         "<p>",  "\n",  " ",        "\xff", "\xc3",
                          "\xe2\x82",  "\xa0", "<",   "https://", "x"};
  // With a fixed seed the standard defines the generator's whole sequence, and the plain remainder
  // keeps the choice of pieces the same on each library, so a failing round can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::string html;
    for (int k = 0; k < 60; ++k) html += pieces[rng() % std::size(pieces)];
    const TextLinks got = htmlToTextLinks(html);
    // Random input has no expected text, so only what must hold for any input is checked: valid
    // UTF-8 and no more links than the limit.
    EXPECT_TRUE(isValidUtf8(got.text)) << "html: " << html;
    EXPECT_LE(got.links.size(), kMaxLinks);
    for (const auto& l : textLinks(html)) EXPECT_TRUE(isValidUtf8(l)) << "html: " << html;
  }
}

TEST(HtmlEscape, EscapesTheFiveCharacters) {
  EXPECT_EQ(htmlEscape("a&b<c>\"d'e \u00e9"), "a&amp;b&lt;c&gt;&#34;d&#39;e \u00e9");
  // Escaping text that is already escaped changes it again, so it must be applied exactly once.
  EXPECT_EQ(htmlEscape("&amp;"), "&amp;amp;");
}

}  // namespace
}  // namespace mail
