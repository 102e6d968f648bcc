/*
 * Checks hex digit and byte parsing, where -1 reports failure, and two percent decoders that
 * differ on malformed escapes: the strict one returns no value, the lenient one keeps them as
 * text.
 */
#include "hex.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace mail {
namespace {

TEST(Hex, DigitsAndBytes) {
  EXPECT_EQ(hexValue('0'), 0);
  EXPECT_EQ(hexValue('9'), 9);
  EXPECT_EQ(hexValue('a'), 10);
  EXPECT_EQ(hexValue('F'), 15);
  EXPECT_EQ(hexValue('g'), -1);
  EXPECT_EQ(hexValue('\0'), -1);
  EXPECT_EQ(hexByte("x7f", 1), 0x7f);
  EXPECT_EQ(hexByte("xA0", 1), 0xa0);
  EXPECT_EQ(hexByte("x7", 1), -1);
  EXPECT_EQ(hexByte("x7g", 1), -1);
  EXPECT_EQ(hexByte("", 0), -1);
}

TEST(PercentDecode, StrictAndLenient) {
  // In "%%41" the first percent sign has no two hex digits after it, so the lenient decoder keeps
  // it and goes on with "%41", giving "%A".
  const struct {
    const char* in;
    std::optional<std::string> strict;
    std::string lenient;
  } cases[] = {
      {"", "", ""},
      {"plain", "plain", "plain"},
      {"Tom%20%26%20Jerry", "Tom & Jerry", "Tom & Jerry"},
      {"%e2%82%AC", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"a%00b", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"100%", std::nullopt, "100%"},
      {"%4", std::nullopt, "%4"},
      {"%zz%41", std::nullopt, "%zzA"},
      {"%%41", std::nullopt, "%A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percentDecode(c.in), c.strict) << c.in;
    EXPECT_EQ(percentDecodeLenient(c.in), c.lenient) << c.in;
  }
}

}  // namespace
}  // namespace mail
