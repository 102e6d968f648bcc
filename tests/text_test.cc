/*
 * Checks that oneLine flattens text to single-spaced words.
 */
#include "text.h"

#include <gtest/gtest.h>

namespace mail {
namespace {

TEST(OneLine, CollapsesEveryUnicodeSpace) {
  // Mixed runs give one space; those at the ends vanish.
  EXPECT_EQ(oneLine(" a\t\r\n b\u00a0\u2003c\u0085 "), "a b c");
}

}  // namespace
}  // namespace mail
