#include "redactor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text.h"

namespace mail {
namespace {

// A stand-in for a rewriting the output goes through, such as the fence's.
std::string breakTriples(std::string_view s) { return replaceAll(s, "<<<", "< < <"); }

TEST(Redactor, EveryFormASecretTakesOnItsWayOut) {
  const struct {
    std::vector<std::string> secrets;
    std::string text;
    std::string want;
  } cases[] = {
      {{"abcd efgh ijkl"}, "as written: abcd efgh ijkl", "as written: [redacted]"},
      {{"abcd efgh ijkl"}, "blanks gone: abcdefghijkl", "blanks gone: [redacted]"},
      {{"abcd  efgh\tijkl"}, "on one line: abcd efgh ijkl", "on one line: [redacted]"},
      {{"pass<<<word-1"}, "fenced: pass< < <word-1", "fenced: [redacted]"},
      {{"pa\"ss\\word-1"}, "echoed: \"pa\\\"ss\\\\word-1\"", "echoed: \"[redacted]\""},
      {{"tab\tpassword"}, "quoted name: \"tab\\tpassword\"", "quoted name: \"[redacted]\""},
      // A token that begins the password must not leave the password's rest behind.
      {{"abcdefgh12", "abcdefgh12-SECRETPART"}, "x abcdefgh12-SECRETPART y", "x [redacted] y"},
      {{"abcdefgh12-SECRETPART", "abcdefgh12"}, "x abcdefgh12-SECRETPART y", "x [redacted] y"},
      {{"abcdefgh12"}, "abcdefgh12abcdefgh12", "[redacted][redacted]"},
      // Seven bytes or fewer are never redacted, in any form.
      {{"seven77"}, "seven77 seven 77", "seven77 seven 77"},
      {{"   ab   "}, "ab", "ab"},
  };
  for (const auto& c : cases) {
    Redactor r({breakTriples});
    for (const auto& s : c.secrets) r.add(s);
    EXPECT_EQ(r.str(c.text), c.want) << c.text;
  }
}

TEST(Redactor, ATextCutShortLeavesNoBeginningOfASecret) {
  Redactor r;
  r.add("box-password-1");
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"snippet box-passwo", "snippet [redacted]"},
      {"snippet box-password-1 and box-p", "snippet [redacted] and [redacted]"},
      {"snippet box", "snippet box"},  // three bytes tell nothing
      {"snippet box-password-1", "snippet [redacted]"},
      {"nothing here", "nothing here"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(r.cutShort(c.text), c.want) << c.text;
  // str() alone does not guess at cuts.
  EXPECT_EQ(r.str("snippet box-passwo"), "snippet box-passwo");
}

}  // namespace
}  // namespace mail
