/*
 * Pins the text helpers to exact results: collapsing spaces, dropping invisible padding,
 * normalising line breaks, quoting, UTF-8 repair, case folding and cutting by code point. Each
 * test feeds literals to one or a few related functions and compares the whole output, so a single
 * changed byte fails. Broken UTF-8 appears among the inputs because some helpers must pass such
 * bytes on while others replace them.
 */
#include "text.h"

#include <gtest/gtest.h>

namespace mail {
namespace {

TEST(OneLine, CollapsesEveryUnicodeSpace) {
  EXPECT_EQ(oneLine(" a\t\r\n b\u00a0\u2003c\u0085\v\f d "), "a b c d");
  EXPECT_EQ(oneLine(" \n "), "");
  EXPECT_EQ(trimSpace("\u3000 x y\u00a0"), "x y");
}

TEST(WithoutInvisiblePadding, DropsPaddingButKeepsJoinedEmoji) {
  struct Case {
    std::string in, out;
  };
  // The first case keeps U+00A0, which is a space, and drops only U+200C and U+034F around it. Of
  // two joiners in a row between emoji, one survives in the expected text.
  const Case cases[] = {
      {"Sale \u200c\u00a0\u034f \u200c\u00a0\u034f ends", "Sale \u00a0 \u00a0 ends"},
      {"a\u200bb\u200cc\u200dd\u2060e\ufefff\u034fg\u00adh", "abcdefgh"},
      // Joined emoji stay one picture: a family, a skin tone, the presentation selector.
      {"\U0001F468\u200d\U0001F469\u200d\U0001F467", "\U0001F468\u200d\U0001F469\u200d\U0001F467"},
      {"\U0001F469\U0001F3FD\u200d\U0001F4BB", "\U0001F469\U0001F3FD\u200d\U0001F4BB"},
      {"\u2764\ufe0f\u200d\U0001F525", "\u2764\ufe0f\u200d\U0001F525"},
      // A joiner with an emoji on one side only, or doubled, joins nothing.
      {"x\u200d\U0001F525 \U0001F525\u200dx \U0001F525\u200d\u200d\U0001F525 \U0001F525\u200d",
       "x\U0001F525 \U0001F525x \U0001F525\u200d\U0001F525 \U0001F525"},
      {"bad \xff\u200b bytes", "bad \xff bytes"},
      {"", ""},
  };
  // Printing through quote shows the invisible characters as escapes; raw, input and output would
  // look the same.
  for (const Case& c : cases) EXPECT_EQ(withoutInvisiblePadding(c.in), c.out) << quote(c.in);
}

TEST(LfLineEnds, EveryBreakBecomesOneLf) {
  struct Case {
    std::string in, out;
  };
  // In "a\r\r\nb" the first CR is a break of its own and CR LF is one more, hence two LFs. U+2027
  // differs from U+2028 only in its last byte, and the lone C2 is the first byte of U+0085 with
  // nothing after it, so neither may be taken for a break.
  const Case cases[] = {
      {"a\r\nb", "a\nb"},
      {"Hello,\rP.S.", "Hello,\nP.S."},
      {"a\r\r\nb", "a\n\nb"},
      {"a\u0085b\u2028c\u2029d", "a\nb\nc\nd"},
      {"\r", "\n"},
      {"keeps \u00c2 \u2027 and\tthe rest\n", "keeps \u00c2 \u2027 and\tthe rest\n"},
      {"bad\xC2", "bad\xC2"},
  };
  for (const auto& c : cases) EXPECT_EQ(lfLineEnds(c.in), c.out) << c.in;
}

TEST(Quote, EscapesLikeTheNameQuoting) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"archive", R"("archive")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\n\r\a\b\f\v", R"("\t\n\r\a\b\f\v")"},
      {"\x01\x7f", R"("\x01\x7f")"},
      {"Ünïcödé 日本", "\"Ünïcödé 日本\""},
      {"\u00a0\u200b", R"("\u00a0\u200b")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"bad\xff", R"("bad\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

TEST(Utf8, RepairsPerByteOrPerRun) {
  // The literal is split before b because a hex escape would otherwise take the b as another
  // digit.
  EXPECT_EQ(validUtf8PerByte("a\xff\xfe" "b"), "a\uFFFD\uFFFD" "b");
  EXPECT_EQ(validUtf8PerRun("a\xff\xfe" "b\xc0"), "a\uFFFD" "b\uFFFD");
  // Overlong forms and encoded surrogates are not characters.
  EXPECT_EQ(validUtf8PerByte("\xc0\xaf\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD");
  EXPECT_TRUE(isValidUtf8("é€😀"));
}

TEST(Case, LowersAndFoldsUnicode) {
  EXPECT_EQ(toLower("ÀÉÎ Straße İ"), "àéî straße i");
  EXPECT_TRUE(equalFold("MEMBER@Exämple.com", "member@exÄmple.COM"));
  EXPECT_FALSE(equalFold("abc", "abcd"));
  // Full folding: one character may fold to several.
  EXPECT_TRUE(equalFullFold("Straße", "STRASSE"));
  // Folding character by character cannot equate one ß with two S; only the full folding does.
  EXPECT_FALSE(equalFold("Straße", "STRASSE"));
  EXPECT_TRUE(equalFullFold("ΣΊΣΥΦΟΣ", "σίσυφος"));
  EXPECT_FALSE(equalFullFold("Projects", "Project"));
  EXPECT_FALSE(equalFullFold("caf\xc3\xa9", "cafe\xcc\x81"));  // other normalisation: not equal
}

TEST(Length, CountsCodePointsAndCutsThere) {
  EXPECT_EQ(charCount("aé😀"), 3u);
  EXPECT_EQ(firstChars("aé😀b", 3), "aé😀");
  // The limit counts the characters kept, with the ellipsis on top: 3 gives three characters plus
  // "…". A text of exactly 3 is left alone.
  EXPECT_EQ(cutWithEllipsis("héllo", 3), "hél…");
  EXPECT_EQ(cutWithEllipsis("hél", 3), "hél");
}

}  // namespace
}  // namespace mail
