#include "html_entities.h"

#include <gtest/gtest.h>

#include <string>

#include "html_entity_table.h"

namespace mail {
namespace {

struct Case {
  const char* in;
  const char* want;
};

TEST(DecodeHtmlEntities, NamedReferences) {
  const Case cases[] = {
      {"&amp;", "&"},
      {"&lt;b&gt;", "<b>"},
      {"&AMP;&AMP", "&&"},
      {"&amp", "&"},  // legacy name without ";" at the end of the text
      {"&copy 2024", "\u00a9 2024"},
      {"&ampx;", "&x;"},  // longest legacy prefix, rest left as written
      {"&notit;", "\u00acit;"},
      {"&notin;", "\u2209"},  // longer name wins over the legacy "not"
      {"&nbsp;", "\u00a0"},
      {"&hellip;", "\u2026"},
      {"&hellip", "&hellip"},  // not a legacy name: needs its ";"
      {"&Amp;", "&Amp;"},      // names are case-sensitive
      {"&foo;", "&foo;"},
      {"&;", "&;"},
      {"& amp;", "& amp;"},
      {"&", "&"},
      {"a&&amp;b", "a&&b"},
      {"&amp;lt;", "&lt;"},  // decoded once, not twice
      {"&NotEqualTilde;", "\u2242\u0338"},
      {"&fjlig;", "fj"},
      {"&bne;", "=\u20e5"},
      {"&CounterClockwiseContourIntegral;", "\u2233"},
      {"&CounterClockwiseContourIntegralX;", "&CounterClockwiseContourIntegralX;"},
      {"caf&eacute; &Eacute;t&eacute;", "caf\u00e9 \u00c9t\u00e9"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeHtmlEntities(c.in), c.want) << "input: " << c.in;
}

TEST(DecodeHtmlEntities, NumericReferences) {
  const Case cases[] = {
      {"&#65;", "A"},
      {"&#65", "A"},
      {"&#0065;x", "Ax"},
      {"&#x41;", "A"},
      {"&#X41;", "A"},
      {"&#x41g", "Ag"},
      {"&#xe9;&#XE9;", "\u00e9\u00e9"},
      {"&#128512;", "\U0001F600"},
      {"&#x10FFFF;", "\U0010FFFF"},
      {"&#0;", "\uFFFD"},
      {"&#x0;", "\uFFFD"},
      {"&#xD800;", "\uFFFD"},
      {"&#57343;", "\uFFFD"},  // U+DFFF
      {"&#x110000;", "\uFFFD"},
      {"&#99999999999999999999999;", "\uFFFD"},
      {"&#xFFFFFFFFFFFFFFFF41;", "\uFFFD"},
      {"&#128;", "\u20ac"},  // 0x80-0x9F read as windows-1252
      {"&#x92;", "\u2019"},
      {"&#x9F;", "\u0178"},
      {"&#x81;", "\u0081"},  // holes in windows-1252 stay as they are
      {"&#x9D;", "\u009d"},
      {"&#xFFFE;", "\uFFFE"},  // noncharacters and controls are kept
      {"&#1;", "\x01"},
      {"&#13;", "\r"},
      {"&#;", "&#;"},
      {"&#x;", "&#x;"},
      {"&#xg;", "&#xg;"},
      {"&#", "&#"},
      {"&#-1;", "&#-1;"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeHtmlEntities(c.in), c.want) << "input: " << c.in;
}

TEST(DecodeHtmlAttribute, LegacyNamesBeforeEqualsOrAlnumStay) {
  const Case cases[] = {
      {"https://x/?a=1&copy=2", "https://x/?a=1&copy=2"},
      {"https://x/?lang=en&region=eu", "https://x/?lang=en&region=eu"},
      {"https://x/?a=1&amp;region=eu", "https://x/?a=1&region=eu"},
      {"a&copy;b", "a\u00a9b"},
      {"a&copy b", "a\u00a9 b"},
      {"a&amp", "a&"},
      {"&notin;", "\u2209"},
      {"&#65;&#x42", "AB"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeHtmlAttribute(c.in), c.want) << "input: " << c.in;
}

// Every name of the table is found through the longest-match search, including names that
// have a shorter legacy name as their prefix ("&notin;" and "&not").
TEST(DecodeHtmlEntities, EveryTableEntryDecodes) {
  const auto table = namedEntities();
  ASSERT_EQ(table.size(), 2231u);
  for (std::size_t k = 1; k < table.size(); ++k) {
    ASSERT_LT(table[k - 1].name(), table[k].name()) << "table out of order at " << table[k].name();
  }
  for (const auto& e : table) {
    const std::string in = "<&" + std::string(e.name()) + ">";
    EXPECT_EQ(decodeHtmlEntities(in), "<" + std::string(e.value()) + ">") << "input: " << in;
  }
}

TEST(DecodeHtmlEntities, InvalidUtf8PassesThrough) {
  EXPECT_EQ(decodeHtmlEntities("\xff&amp;\xc3"), "\xff&\xc3");
  EXPECT_EQ(decodeHtmlEntities("&\xe9;"), "&\xe9;");
}

}  // namespace
}  // namespace mail
