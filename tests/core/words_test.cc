/*
 * Pins the help text and the splitting of a command into words. splitWords cuts at blanks and tabs
 * outside double quotes and returns a Words list, which can then shrink at either end, be filtered
 * and grow. Words with spaces in them and empty words must survive all of these steps.
 */
#include "words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mail {
namespace {

TEST(HelpText, IsTheUsageLineWordForWord) {
  EXPECT_EQ(kHelpText,
            "Commands: `list [folder:<folder>] [unread] [from:<text>] [subject:<text>] "
            "[since:<YYYY-MM-DD>] [before:<YYYY-MM-DD>] [max:<n>]`, `search <those terms, or the "
            "mailbox's own query> "
            "[max:<n>]`, `read <id> [attachment:<n>] [from:<n>]`, `thread <id>`, "
            "`mark-read <ids>`, `mark-unread <ids>`, `move <folder> "
            "<ids>`, `label <label> <ids>`, `draft` or `send` followed by lines To:, optional "
            "Cc:, optional Bcc:, Subject:, one blank line, then the body, `reply <id> [all] "
            "[quote] [draft]` followed by the body on the next lines, `ack <ids>`, `replied "
            "<id>`, `follow <id> [every:<hours>h]`, `unfollow <id>`, `folders`, and `watch`. "
            "There is no delete command.");
  // The length and the search for a line break back up the comparison above: the text is one
  // single line.
  EXPECT_EQ(kHelpText.size(), 648u);
  EXPECT_EQ(kHelpText.find('\n'), std::string::npos);
}

TEST(SplitWords, QuotesGroupAndVanish) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  // A quoted part joins whatever touches it, so x""y is the one word xy, but "" alone is still a
  // word, an empty one. An unclosed quote runs to the end of the text. A byte that is not valid
  // UTF-8 becomes U+FFFD.
  const Case cases[] = {
      {"", {}},
      {" \t ", {}},
      {"read 42", {"read", "42"}},
      {"  a\t\tb  ", {"a", "b"}},
      {"read \"a b\"", {"read", "a b"}},
      {"\"\"", {""}},
      {"x\"\"y", {"xy"}},
      {"subject:\"two words\" unread", {"subject:two words", "unread"}},
      {"\"unclosed quote runs on", {"unclosed quote runs on"}},
      {"a\nb\rc\u00a0d", {"a\nb\rc\u00a0d"}},  // only blanks and tabs separate
      {"bad\xff" "byte", {"bad\uFFFD" "byte"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitWords(c.text).strings(), c.words) << c.text;
}

// The list kept in one buffer reads and shrinks like the vector it stands for.
TEST(Words, ReadAndShrinkAtBothEnds) {
  Words w = splitWords("search \"two words\" \"\" a  max:5");
  EXPECT_EQ(w.strings(), (std::vector<std::string>{"search", "two words", "", "a", "max:5"}));
  w.pop_front();
  EXPECT_EQ(w.front(), "two words");
  EXPECT_EQ(w.back(), "max:5");
  w.pop_back();
  EXPECT_EQ(w.size(), 3u);
  // Filtering removes the empty word from the middle, so "a" moves from index 2 to 1.
  w.keepIf([](std::string_view x) { return !x.empty(); });
  EXPECT_EQ(w.strings(), (std::vector<std::string>{"two words", "a"}));
  EXPECT_EQ(w.view(1), "a");
  // Adding after a filter must place b right behind the words kept, with nothing of the dropped
  // ones showing.
  w.push_back("b");
  std::vector<std::string> seen;
  for (const auto& x : w) seen.push_back(x);
  EXPECT_EQ(seen, (std::vector<std::string>{"two words", "a", "b"}));
  w.keepIf([](std::string_view) { return false; });
  EXPECT_TRUE(w.empty());
}

}  // namespace
}  // namespace mail
