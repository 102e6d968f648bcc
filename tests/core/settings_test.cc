/*
 * Feeds small JSON texts through parseJson and then readSettings, and checks the fields of the
 * Settings that come out. Most tests go through read(), which reports a text that fails and
 * carries on with defaults. The refusal test calls readSettings itself, since there a failed
 * result is the right answer. No state is shared, so the tests can run in any order.
 */
#include "settings.h"

#include <gtest/gtest.h>

namespace mail {
namespace {

// A failed reading is noted with its JSON text and then replaced by default Settings, so the
// caller's own checks still run and report.
Settings read(const std::string& config) {
  auto v = parseJson(config);
  EXPECT_TRUE(v) << config;
  auto s = readSettings(&*v);
  EXPECT_TRUE(s) << config;
  return s.value_or(Settings{});
}

TEST(Settings, EmptyConfigGivesEveryDefault) {
  // A config of null counts as an empty object, unlike the array [] that a later test expects to
  // be refused.
  for (const char* config : {"{}", "null"}) {
    const Settings s = read(config);
    EXPECT_EQ(s.mode, "draft");
    EXPECT_EQ(s.format, "html");
    EXPECT_EQ(s.maxResults, 20);
    EXPECT_EQ(s.maxBodyChars, 20000);
    EXPECT_EQ(s.watchFolder, "INBOX");
    EXPECT_TRUE(s.watchUnreadOnly);
    EXPECT_EQ(s.watchLookbackDays, 0);
    EXPECT_EQ(s.followTimeZone, "UTC");
    EXPECT_FALSE(s.markRead);
    EXPECT_TRUE(s.sendAllowlist.empty() && s.moveTo.empty() && s.watchSenders.empty());
    EXPECT_FALSE(s.watchQuery);
  }
}

TEST(Settings, TrimsLowersAndClamps) {
  struct Case {
    std::string config;
    std::function<bool(const Settings&)> holds;
  };
  // Out-of-range numbers move to the nearest bound instead of being refused: maxResults to 1..100,
  // maxBodyChars to 1000..200000, watchLookbackDays to 0..30. Fractions are cut, so 7.9 gives 7.
  // 1e999 is beyond a double, yet it must still parse and end at the upper bound. Text that is
  // blank after trimming, or an unknown format, gives the default.
  const Case cases[] = {
      {R"({"mode":"  SEND "})", [](auto& s) { return s.mode == "send"; }},
      {R"({"mode":"Auto"})", [](auto& s) { return s.mode == "auto"; }},
      {R"({"mode":"   "})", [](auto& s) { return s.mode == "draft"; }},
      {R"({"format":" TEXT "})", [](auto& s) { return s.format == "text"; }},
      {R"({"format":"markdown"})", [](auto& s) { return s.format == "html"; }},
      {R"({"maxResults":0})", [](auto& s) { return s.maxResults == 1; }},
      {R"({"maxResults":-3})", [](auto& s) { return s.maxResults == 1; }},
      {R"({"maxResults":7.9})", [](auto& s) { return s.maxResults == 7; }},
      {R"({"maxResults":250})", [](auto& s) { return s.maxResults == 100; }},
      {R"({"maxResults":1e300})", [](auto& s) { return s.maxResults == 100; }},
      {R"({"maxResults":1e999})", [](auto& s) { return s.maxResults == 100; }},
      {R"({"maxResults":-1e999})", [](auto& s) { return s.maxResults == 1; }},
      {R"({"maxBodyChars":1e999})", [](auto& s) { return s.maxBodyChars == 200000; }},
      {R"({"maxResults":null})", [](auto& s) { return s.maxResults == 20; }},
      {R"({"maxBodyChars":500})", [](auto& s) { return s.maxBodyChars == 1000; }},
      {R"({"maxBodyChars":300000})", [](auto& s) { return s.maxBodyChars == 200000; }},
      {R"({"watchLookbackDays":-1})", [](auto& s) { return s.watchLookbackDays == 0; }},
      {R"({"watchLookbackDays":45})", [](auto& s) { return s.watchLookbackDays == 30; }},
      {R"({"watchUnreadOnly":false})", [](auto& s) { return !s.watchUnreadOnly; }},
      {R"({"WATCHFOLDER":" Projects "})", [](auto& s) { return s.watchFolder == "Projects"; }},
      {R"({"followTimeZone":" "})", [](auto& s) { return s.followTimeZone == "UTC"; }},
      {R"({"followQuietStart":" 22:00 "})", [](auto& s) { return s.followQuietStart == "22:00"; }},
      {R"({"sendAllowlist":[" Boss@Example.COM ", "", "@Partner.ORG", null]})",
       [](auto& s) {
         // Four entries become two: the empty one and the null are dropped, and the others keep
         // their order.
         return s.sendAllowlist == std::vector<std::string>{"boss@example.com", "@partner.org"};
       }},
      // Lower-cased in ASCII only: "İ" stays, so the entry names the domain it was written as.
      {R"({"sendAllowlist":["x@\u0130BM.com"]})",
       [](auto& s) { return s.sendAllowlist == std::vector<std::string>{"x@\u0130bm.com"}; }},
      {R"({"moveTo":[" Archive/2024 ", " "]})",
       [](auto& s) { return s.moveTo == std::vector<std::string>{"Archive/2024"}; }},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.holds(read(c.config))) << c.config;
}

TEST(Settings, WrongTypesMakeTheConfigUnreadable) {
  // Each text is valid JSON, so the refusal comes from readSettings. A quoted "20" is not
  // converted, and a number inside a list is an error although a null there is skipped.
  for (const char* config :
       {R"({"maxResults":"20"})", R"({"mode":1})", R"({"markRead":"yes"})",
        R"({"sendAllowlist":"a@b.c"})", R"({"moveTo":[1]})", R"([])"}) {
    auto v = parseJson(config);
    EXPECT_FALSE(readSettings(&*v)) << config;
  }
}

TEST(Settings, WatchQuerySplitsFromSubjectAndWords) {
  const Settings s =
      read(R"({"watchQuery":" from:Alice@Example.com subject:\"Quarterly Report\" Urgent budget "})");
  ASSERT_TRUE(s.watchQuery);
  // The values of from: and subject: are lower-cased, while free words keep their case, as
  // "Urgent" shows below.
  EXPECT_EQ(s.watchQuery->From, "alice@example.com");
  EXPECT_EQ(s.watchQuery->Subject, "quarterly report");
  EXPECT_EQ(s.watchQuery->words, (std::vector<std::string>{"Urgent", "budget"}));

  const Settings quotes = read(R"({"watchQuery":"\"\""})");
  ASSERT_TRUE(quotes.watchQuery);  // exists though every field is empty
  EXPECT_EQ(quotes.watchQuery->words, std::vector<std::string>{""});

  // Prefixes match in any case, and a repeated one replaces the earlier value, so b wins over a. A
  // prefix with nothing after it gives an empty string.
  const Settings later = read(R"({"watchQuery":"FROM:a from:b SUBJECT:"})");
  EXPECT_EQ(later.watchQuery->From, "b");
  EXPECT_EQ(later.watchQuery->Subject, "");
}

}  // namespace
}  // namespace mail
