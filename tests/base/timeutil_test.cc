/*
 * Checks reading and writing of RFC 3339 and IMAP dates, the calendar helpers behind such dates,
 * and the clock stamp. A time is handled as a UTC instant plus an offset in seconds, so the tests
 * compare both parts: two texts can name the same instant and still differ in zone. Tables of
 * accepted and refused texts mark the edges of each format, and the IMAP form is also written and
 * read back.
 */
#include "timeutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>

namespace mail {
namespace {

TEST(Rfc3339, ReadsTimesWithTheirOffset) {
  // The utc column stays in UTC whatever the input's zone: 12:07:28+01:00 prints as 11:07:28Z and
  // the 3600 is checked apart. West is negative, with the minutes included: -04:30 is -(4 * 3600 +
  // 30 * 60) = -16200. Fractions of a second are dropped.
  const struct {
    const char* in;
    const char* utc;  // rfc3339 of the result
    int offset;
  } cases[] = {
      {"2026-12-15T11:07:28Z", "2026-12-15T11:07:28Z", 0},
      {"2026-12-15t11:07:28z", "2026-12-15T11:07:28Z", 0},
      {"2026-12-15T11:07:28.123456Z", "2026-12-15T11:07:28Z", 0},
      {"2026-12-15T12:07:28+01:00", "2026-12-15T11:07:28Z", 3600},
      {"2026-12-15T06:37:28-04:30", "2026-12-15T11:07:28Z", -16200},
      {"2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z", 0},
      {"2000-02-29T23:59:59Z", "2000-02-29T23:59:59Z", 0},
      {"2026-12-31T23:59:60Z", "2027-01-01T00:00:00Z", 0},  // a leap second
  };
  for (const auto& c : cases) {
    const auto t = parseRfc3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(rfc3339(*t), c.utc) << c.in;
    EXPECT_EQ(t->offsetSeconds, c.offset) << c.in;
  }
}

TEST(Rfc3339, RefusesMalformedTextsAndDatesThatDoNotExist) {
  // Second 60 is accepted as a leap second, so 61 is the first one refused. "+026" has the right
  // width but a sign where a digit belongs, which a lenient number reader would take. 1900 divides
  // by 100 but not by 400, so it has no 29 February.
  const char* refused[] = {
      "",
      "2026-12-15",
      "2026-12-15T11:07:28",
      "2026-12-15 11:07:28Z",
      "2026-12-15T11:07:28+0100",
      "2026-12-15T11:07:28Z trailing",
      "2026-12-15T11:07:28.Z",
      "2026-1-15T11:07:28Z",
      "+026-12-15T11:07:28Z",
      "2026-12-15T11:07:28+01:60",
      "2024-02-30T00:00:00Z",
      "2023-02-29T00:00:00Z",
      "1900-02-29T00:00:00Z",
      "2024-02-31T00:00:00Z",
      "2026-04-31T00:00:00Z",
      "2026-13-01T00:00:00Z",
      "2026-00-10T00:00:00Z",
      "2026-12-00T00:00:00Z",
      "2026-12-15T24:00:00Z",
      "2026-12-15T11:60:00Z",
      "2026-12-15T11:07:61Z",
  };
  for (const char* in : refused) EXPECT_FALSE(parseRfc3339(in)) << in;
}

TEST(Calendar, LeapYearsAndMonthLengths) {
  EXPECT_TRUE(isLeapYear(2024));
  EXPECT_TRUE(isLeapYear(2000));
  EXPECT_FALSE(isLeapYear(1900));
  EXPECT_FALSE(isLeapYear(2026));
  // Months outside 1 to 12 have 0 days, so a day check against this length refuses every day from
  // 1 up.
  const struct {
    int year, month, days;
  } cases[] = {{2026, 1, 31}, {2026, 2, 28}, {2024, 2, 29}, {2100, 2, 28},
               {2026, 4, 30}, {2026, 12, 31}, {2026, 0, 0},  {2026, 13, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(daysInMonth(c.year, c.month), c.days) << c.year << "-" << c.month;
}

TEST(Calendar, MonthNames) {
  EXPECT_STREQ(monthAbbrev(1), "Jan");
  EXPECT_STREQ(monthAbbrev(12), "Dec");
  EXPECT_STREQ(monthAbbrev(13), "");
  EXPECT_EQ(monthFromAbbrev("jan"), 1);
  EXPECT_EQ(monthFromAbbrev("SEP"), 9);
  EXPECT_EQ(monthFromAbbrev("Dec"), 12);
  // A name must be exactly three letters long; 0 means no month, for a longer, shorter or
  // non-ASCII text alike.
  EXPECT_EQ(monthFromAbbrev("Sept"), 0);
  EXPECT_EQ(monthFromAbbrev("Ja"), 0);
  EXPECT_EQ(monthFromAbbrev("J\xc3\xa1n"), 0);
}

TEST(InternalDate, ReadsTheImapForm) {
  // The day may have one digit, with or without a space before it. The shown text also checks the
  // weekday, which the input does not carry.
  const struct {
    const char* in;
    const char* shown;  // rfc5322 of the result, in its own zone
  } cases[] = {
      {"17-Jul-1996 02:44:25 -0700", "Wed, 17 Jul 1996 02:44:25 -0700"},
      {" 7-Jul-1996 02:44:25 +0000", "Sun, 7 Jul 1996 02:44:25 +0000"},
      {"7-JUL-1996 02:44:25 +0000", "Sun, 7 Jul 1996 02:44:25 +0000"},
      {"29-Feb-2024 23:59:59 +0130", "Thu, 29 Feb 2024 23:59:59 +0130"},
  };
  for (const auto& c : cases) {
    const auto t = parseInternalDate(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(rfc5322(*t), c.shown) << c.in;
  }
  EXPECT_EQ(parseInternalDate("17-Jul-1996 02:44:25 -0700")->unix,
            parseRfc3339("1996-07-17T09:44:25Z")->unix);
}

TEST(InternalDate, WritesTheFormItReads) {
  // The second argument does not shift the instant, only how it is shown. 1709251199 is 23:59:59
  // UTC on 29 February 2024, so subtracting 5400 makes the local clock at +01:30 read that time.
  // The day is written with a leading zero, though the reader also takes a space there.
  const struct {
    Time t;
    const char* written;
  } cases[] = {
      {Time::fromUnix(837596665, -7 * 3600), "17-Jul-1996 02:44:25 -0700"},
      {Time::fromUnix(836707465, 0), "07-Jul-1996 02:44:25 +0000"},
      {Time::fromUnix(1709251199 - 5400, 5400), "29-Feb-2024 23:59:59 +0130"},
      {Time::fromUnix(1765883103, -(9 * 3600 + 30 * 60)), "16-Dec-2025 01:35:03 -0930"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internalDate(c.t), c.written);
    const auto back = parseInternalDate(internalDate(c.t));
    ASSERT_TRUE(back) << c.written;
    EXPECT_EQ(back->unix, c.t.unix) << c.written;
    EXPECT_EQ(back->offsetSeconds, c.t.offsetSeconds) << c.written;
  }
}

TEST(InternalDate, RefusesMalformedDates) {
  // A space is allowed before a one-digit day but not after the zone. The zone needs its sign,
  // minutes below 60 and hours below 24.
  const char* refused[] = {
      "",
      "17-Jul-1996 02:44:25",
      "17-Jul-1996 02:44:25 0700",
      "17-Jul-96 02:44:25 -0700",
      "17-Jly-1996 02:44:25 -0700",
      "17 Jul 1996 02:44:25 -0700",
      "17-Jul-1996 02:44:25 -0700 ",
      "30-Feb-2024 00:00:00 +0000",
      "29-Feb-2023 00:00:00 +0000",
      "00-Jan-2024 00:00:00 +0000",
      "17-Jul-1996 24:00:00 +0000",
      "17-Jul-1996 02:44:25 +0060",
      "17-Jul-1996 02:44:25 +2400",
      "117-Jul-1996 02:44:25 +0000",
  };
  for (const char* in : refused) EXPECT_FALSE(parseInternalDate(in)) << in;
}

TEST(LocalNow, FollowsTheSystemClockAndTheLocalZone) {
  // Two clock readings bracket the call, so the stamp can be tested without knowing the exact
  // time.
  const auto before = std::chrono::system_clock::now();
  const Stamp s = localNow();
  const auto after = std::chrono::system_clock::now();
  const auto nanos = [](auto t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  EXPECT_GE(s.unixNanos, nanos(before));
  EXPECT_LE(s.unixNanos, nanos(after));
  std::time_t secs = static_cast<std::time_t>(s.unixNanos / 1'000'000'000);
  std::tm local{};
  ASSERT_NE(localtime_r(&secs, &local), nullptr);
  EXPECT_EQ(s.offsetSeconds, local.tm_gmtoff);
}

TEST(TimeOf, WholeSecondsRoundedDownInTheStampsOffset) {
  // The nanoseconds are one short of the next second, so rounding to nearest would show 00:30:01.
  // The instant is 23:30 UTC on the 16th, which the hour of offset moves to the 17th.
  EXPECT_EQ(rfc5322(timeOf(Stamp{1'797'463'800'999'999'999, 3600})),
            "Thu, 17 Dec 2026 00:30:00 +0100");
  // Division that truncates toward zero would give 0 here; rounding down gives -1.
  EXPECT_EQ(timeOf(Stamp{-1, 0}).unix, -1);  // before 1970 too
}

}  // namespace
}  // namespace mail
