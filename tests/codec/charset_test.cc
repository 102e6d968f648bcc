/*
 * Checks conversion of bytes in a named character set to UTF-8, and the test for names that need
 * no conversion. Failures come back as a Result whose text is compared word for word, with one
 * message for an unknown name and another for bytes the set cannot hold. Nothing is replaced
 * silently: bad input fails, except for a character cut off at the end when the caller sets the
 * truncated option.
 */
#include "charset.h"

#include <gtest/gtest.h>

#include "text.h"

namespace mail {
namespace {

using namespace std::string_view_literals;

struct Conversion {
  std::string_view charset;
  std::string_view bytes;
  std::string_view utf8;
};

TEST(ToUtf8, ConvertsNamedCharacterSets) {
  // Inputs holding zero bytes need the sv suffix, since a view made from a plain pointer ends at
  // the first zero. For "utf-16" the leading FF FE selects little-endian order and does not appear
  // in the output. In iso-2022-jp, ESC $ B starts two-byte characters and ESC ( B returns to
  // ASCII.
  static const Conversion kCases[] = {
      {"iso-8859-1", "caf\xE9", "café"},
      {"ISO_8859-1", "caf\xE9", "café"},
      {"Latin1", "caf\xE9", "café"},
      {"windows-1252", "\x80\x93q\x94", "€“q”"},
      {"cp1252", "\x80", "€"},
      {"koi8-r", "\xF0\xD2\xC9\xD7\xC5\xD4", "Привет"},
      {"Shift_JIS", "\x82\xB1\x82\xF1\x82\xC9\x82\xBF\x82\xCD", "こんにちは"},
      {"iso-2022-jp", "\x1B$B$3$s$K$A$O\x1B(B", "こんにちは"},
      {"ISO-2022-JP", "a\x1B$B$3\x1B(Bb", "aこb"},
      {"gbk", "\xD6\xD0\xCE\xC4", "中文"},
      {"gb2312", "\xD6\xD0\xCE\xC4", "中文"},
      // A GBK character outside GB2312, under the gb2312 label mailers use for it.
      {"GB2312", "\x81@", "丂"},
      {"big5", "\xA4\xA4\xA4\xE5", "中文"},
      {"euc-kr", "\xBE\xC8\xB3\xE7", "안녕"},
      {"utf-16", "\xFF\xFEh\x00i\x00\xAC\x20"sv, "hi€"},
      {"UTF-16BE", "\x00h\x00i"sv, "hi"},
      {"utf-8", "caf\xC3\xA9", "café"},
      {"us-ascii", "plain", "plain"},
      {"iso-8859-1", "", ""},
  };
  for (const Conversion& c : kCases) {
    Result<std::string> r = toUtf8(c.charset, c.bytes);
    ASSERT_TRUE(r.ok()) << c.charset << " " << quote(c.bytes) << ": " << r.text();
    EXPECT_EQ(*r, c.utf8) << c.charset << " " << quote(c.bytes);
  }
}

TEST(ToUtf8, RefusesUnknownAndUnsafeNames) {
  // A known name with options after a comma, or with a line break behind it, is refused whole
  // instead of being cut down to the part that is known.
  static const std::string_view kNames[] = {
      "x-unknown",        "",
      "utf-8,version=1",  "ibm-1047,swaplfnl",
      "../../etc/passwd", "utf 8",
      "iso-8859-1\n",     "a-name-that-is-longer-than-forty-characters-x",
  };
  for (const std::string_view name : kNames) {
    Result<std::string> r = toUtf8(name, "abc");
    ASSERT_FALSE(r.ok()) << quote(name);
    EXPECT_EQ(r.text(), "The character set " + quote(name) + " is not known.");
  }
}

TEST(ToUtf8, NeverSubstitutesForBytesTheSetDoesNotHave) {
  // The third field is unused here, as no conversion may succeed.
  static const Conversion kCases[] = {
      {"us-ascii", "caf\xE9", ""},
      {"utf-8", "caf\xE9", ""},
      {"shift_jis", "\x82\xB1\x82", ""},  // cut inside a two-byte character
      {"shift_jis", "\x82\x20", ""},      // a lead byte without its trail byte
      {"utf-16le",
       "\x00\xD8"
       "a\x00"sv,
       ""},  // a lone high surrogate
      {"big5", "\xA4", ""},
  };
  for (const Conversion& c : kCases) {
    Result<std::string> r = toUtf8(c.charset, c.bytes);
    ASSERT_FALSE(r.ok()) << c.charset << " " << quote(c.bytes) << " gave " << quote(*r);
    EXPECT_EQ(r.text(), "The text is not valid in the character set " + quote(c.charset) + ".");
  }
}

TEST(ToUtf8, TruncatedInputDropsOnlyTheCutCharacter) {
  CharsetOptions cut;
  cut.truncated = true;
  // The last 82 is only the first half of a pair, so the two whole characters before it remain.
  // Without the option the same ending is an error, as the test above shows.
  Result<std::string> r = toUtf8("shift_jis", "\x82\xB1\x82\xF1\x82", cut);
  ASSERT_TRUE(r.ok()) << r.text();
  EXPECT_EQ(*r, "こん");
  r = toUtf8("utf-16le", "h\x00i"sv, cut);
  ASSERT_TRUE(r.ok()) << r.text();
  EXPECT_EQ(*r, "h");
  // A bad byte before the cut is still an error.
  EXPECT_FALSE(toUtf8("shift_jis", "\x82\x20\x82", cut).ok());
}

TEST(IsUtf8OrAscii, KnowsTheAliases) {
  for (const std::string_view name : {"utf-8", "UTF8", "us-ascii", "ASCII", "ANSI_X3.4-1968"})
    EXPECT_TRUE(isUtf8OrAscii(name)) << name;
  // An empty or unknown name simply gives false.
  for (const std::string_view name : {"iso-8859-1", "utf-16", "", "nonsense"})
    EXPECT_FALSE(isUtf8OrAscii(name)) << name;
}

}  // namespace
}  // namespace mail
