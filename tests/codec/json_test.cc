/*
 * Fixes the exact form in which JSON is written, what the parser takes and refuses, and how fields
 * are read into typed variables. Output has sorted keys and no spaces, so equal values give equal
 * text. The parser repairs bad characters inside strings and caps huge numbers, but refuses broken
 * syntax and deep nesting. The field reader takes a parsed value and records a wrong type in a
 * flag that the caller asks for after reading.
 */
#include "json.h"

#include <gtest/gtest.h>

#include <string>

namespace mail {
namespace {

TEST(MustJSON, WritesTheExactOutputForm) {
  struct Case {
    Json value;
    std::string expected;
  };
  // Numbers are written from a double: plain digits up to below 1e21 and down to 0.000001, an
  // exponent beyond. That is why 123456789012345678 loses its last digits. The characters <, > and
  // & and the separators U+2028 and U+2029 are escaped, while 0x7f and other valid UTF-8 stay as
  // they are. A bad byte becomes an escaped U+FFFD.
  const Case cases[] = {
      {Json{{"t", "result"}, {"quiet", true}, {"output", "x"}, {"ok", true}},
       R"({"ok":true,"output":"x","quiet":true,"t":"result"})"},
      {Json{{"b", Json{{"z", 1}, {"a", 2}}}, {"a", Json::array({3, "<"})}},
       R"({"a":[3,"\u003c"],"b":{"a":2,"z":1}})"},
      // Keys sort by their bytes: upper case before lower case, ASCII before UTF-8 lead bytes.
      {Json{{"é", 1}, {"z", 2}, {"Z", 3}}, "{\"Z\":3,\"z\":2,\"\xc3\xa9\":1}"},
      {Json("<<<a&b>"), R"("\u003c\u003c\u003ca\u0026b\u003e")"},
      {Json("line\u2028para\u2029"), R"("line\u2028para\u2029")"},
      {Json("q\"b\\n\n\r\t\x01\x1f\x7f"), "\"q\\\"b\\\\n\\n\\r\\t\\u0001\\u001f\x7f\""},
      {Json("bad\xff\xc3(end"), R"("bad\ufffd\ufffd(end")"},
      {Json("é€😀"), "\"é€😀\""},
      {Json(nullptr), "null"},
      {Json(false), "false"},
      {Json(0), "0"},
      {Json(-7), "-7"},
      {Json(7.9), "7.9"},
      {Json(1e20), "100000000000000000000"},
      {Json(1e21), "1e+21"},
      {Json(123456789012345678LL), "123456789012345680"},  // through a double
      {Json(0.000001), "0.000001"},
      {Json(1e-7), "1e-7"},
      {Json(-2.5e-10), "-2.5e-10"},
      {Json::array(), "[]"},
      {Json::object(), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(mustJSON(c.value), c.expected) << c.value.dump();
}

TEST(MustJSON, NotANumberYieldsNothing) {
  // One value without a JSON form empties the whole output, not just its field. An empty text is
  // never valid JSON, so it cannot be mistaken for a result.
  EXPECT_EQ(mustJSON(Json{{"a", std::nan("")}}), "");
}

TEST(ParseJson, AcceptsInvalidUtf8AndLoneSurrogatesAsReplacement) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Half of a surrogate pair alone becomes U+FFFD, in either half; a proper pair joins to one
  // character. The scan for such escapes has to step over an escaped backslash, or the last case
  // would be changed.
  const Case cases[] = {
      {"\"a\xffz\"", "a\xef\xbf\xbdz"},
      {R"("\ud800x")", "\xef\xbf\xbdx"},
      {R"("\udc00")", "\xef\xbf\xbd"},
      {R"("\ud83d\ude00")", "😀"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, not an escape
  };
  for (const auto& c : cases) {
    auto v = parseJson(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->get<std::string>(), c.expected) << c.text;
  }
}

TEST(ParseJson, RefusesWhatIsNotOneValue) {
  // A bad byte is repaired only inside a string, so the lone \xff is refused here.
  for (const char* text : {"", "{", "{} {}", "[1,]", "{\"a\":1,}", "nul", "\xff"})
    EXPECT_FALSE(parseJson(text)) << text;
}

TEST(ParseJson, RefusesNestingDeeperThanTheLimitAndWritesBackWhatItTakes) {
  const auto nested = [](std::size_t n, char open, char close) {
    return std::string(n, open) + std::string(n, close);
  };
  // Deep enough to exhaust the stack of any recursive walk, in every form it can take.
  EXPECT_FALSE(parseJson(nested(200000, '[', ']')));
  // One level over the limit is the smallest depth refused; exactly the limit is accepted further
  // down.
  EXPECT_FALSE(parseJson(nested(kMaxJsonDepth + 1, '[', ']')));
  std::string objects;
  // The loop runs through kMaxJsonDepth inclusive, so it opens one object more than allowed,
  // matching the closing braces added after it.
  for (std::size_t i = 0; i <= kMaxJsonDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kMaxJsonDepth + 1, '}');
  EXPECT_FALSE(parseJson(objects));
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(parseJson("[\"" + std::string(100000, '[') + "\"]"));
  // The escaped quote does not end the string. A depth count that thought so would take the braces
  // behind it for nesting.
  EXPECT_TRUE(parseJson("[\"\\\"" + std::string(100000, '{') + "\"]"));

  auto deepest = parseJson(nested(kMaxJsonDepth, '[', ']'));
  ASSERT_TRUE(deepest);
  // The writer must manage the deepest value the parser lets through, so both share the same
  // limit.
  EXPECT_EQ(mustJSON(Json(*deepest)), nested(kMaxJsonDepth, '[', ']'));
}

TEST(ParseJson, NumbersBeyondADoubleReadAsTheLargestDouble) {
  const struct {
    const char* text;
    double value;
  } cases[] = {
      {"1e999", 1.7976931348623157e308},
      {"-1e999", -1.7976931348623157e308},
      {"1E+400", 1.7976931348623157e308},
      {"1e-999", 0},
      {"20", 20},
  };
  for (const auto& c : cases) {
    // The string field repeats the form of an oversized number, to show that capping leaves quoted
    // text alone.
    auto v = parseJson(std::string("{\"n\":") + c.text + ",\"s\":\"1e999\"}");
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ((*v)["n"].get<double>(), c.value) << c.text;
    EXPECT_EQ((*v)["s"], "1e999") << c.text;  // strings are never touched
  }
  // An integer needs no exponent to overflow: the largest double has 309 digits, this one 400.
  auto digits = parseJson("[" + std::string(400, '9') + "]");
  ASSERT_TRUE(digits);
  EXPECT_EQ((*digits)[0].get<double>(), 1.7976931348623157e308);
}

TEST(JsonFields, IntegersAreWholeNumbersInAnyForm) {
  // The form does not matter, only whether the value is whole. 18446744073709551615 is above the
  // signed 64-bit range and is held at INT64_MAX; 1e999 is first capped to the largest double and
  // then held the same way.
  const struct {
    const char* text;
    std::int64_t value;
  } whole[] = {
      {"993", 993},
      {"993.0", 993},
      {"9.93e2", 993},
      {"-5", -5},
      {"18446744073709551615", INT64_MAX},
      {"1e999", INT64_MAX},
      {"-1e999", INT64_MIN},
  };
  for (const auto& c : whole) {
    auto v = parseJson(std::string("{\"port\":") + c.text + "}");
    ASSERT_TRUE(v) << c.text;
    JsonFields f(*v);
    std::int64_t port = 0;
    f.integer("port", port);
    EXPECT_TRUE(f.ok()) << c.text;
    EXPECT_EQ(port, c.value) << c.text;
  }
  // Nothing is converted from another type: digits in a string, a boolean or a one-element list
  // make the reader bad just as a fraction does.
  for (const char* text : {"993.5", "0.1", "\"993\"", "true", "[993]"}) {
    auto v = parseJson(std::string("{\"port\":") + text + "}");
    ASSERT_TRUE(v) << text;
    JsonFields f(*v);
    std::int64_t port = 0;
    f.integer("port", port);
    EXPECT_FALSE(f.ok()) << text;
  }
}

TEST(JsonFields, MatchesKeysWithoutRegardToCaseLastOneWinning) {
  auto v = parseJson(R"({"MODE":"a","other":1,"Mode":"b"})");
  JsonFields f(*v);
  std::string mode;
  f.str("mode", mode);
  // Both spellings match, and the later one in the document sets the value.
  EXPECT_EQ(mode, "b");
  EXPECT_TRUE(f.ok());
}

TEST(JsonFields, WrongTypesMarkTheReaderBad) {
  auto v = parseJson(R"({"s":1,"b":"x","n":"2","i":1.5,"l":["a",2]})");
  std::string s;
  bool b = false;
  std::optional<double> n;
  std::int64_t i = 0;
  std::vector<std::string> l;
  // Each check builds a fresh reader, so the flag tells about that one read alone.
  auto check = [&](auto&& read) {
    JsonFields f(*v);
    read(f);
    return f.ok();
  };
  EXPECT_FALSE(check([&](JsonFields& f) { f.str("s", s); }));
  EXPECT_FALSE(check([&](JsonFields& f) { f.boolean("b", b); }));
  EXPECT_FALSE(check([&](JsonFields& f) { f.number("n", n); }));
  EXPECT_FALSE(check([&](JsonFields& f) { f.integer("i", i); }));
  // A single element of the wrong type, here the 2, spoils the whole list.
  EXPECT_FALSE(check([&](JsonFields& f) { f.strings("l", l); }));
  // A missing key is no error; only a present value of the wrong type is.
  EXPECT_TRUE(check([&](JsonFields& f) { f.str("absent", s); }));
}

}  // namespace
}  // namespace mail
