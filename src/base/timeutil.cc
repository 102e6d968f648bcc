/*
 * Converts between seconds since 1970, calendar fields and the date texts used in mail and stored
 * records. Two functions carry the calendar arithmetic: daysFromCivil turns a date into a day
 * count, and civil turns an instant back into a date and clock time in its own offset. The writers
 * format what civil returns. The parsers walk one index through the text, check the date and
 * clock, and only then call daysFromCivil, which checks nothing itself.
 */
#include "timeutil.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace mail {

Stamp localNow() {
  const std::int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
  std::time_t secs = static_cast<std::time_t>(nanos / 1'000'000'000);
  // Division truncates toward zero, so a time before 1970 needs one second less: -1 ns gives 0,
  // yet it lies in second -1.
  if (nanos % 1'000'000'000 < 0) --secs;
  // localtime_r need not read TZ itself (POSIX); tzset does, once.
  static const bool zoneRead = (tzset(), true);
  (void)zoneRead;
  std::tm local{};
  Stamp s{nanos, 0};
  // If the conversion fails the offset stays 0, so the stamp reads as UTC.
  if (localtime_r(&secs, &local) != nullptr) s.offsetSeconds = static_cast<int>(local.tm_gmtoff);
  return s;
}

Time timeOf(const Stamp& s) {
  std::int64_t seconds = s.unixNanos / 1'000'000'000;
  if (s.unixNanos % 1'000'000'000 < 0) --seconds;
  return Time::fromUnix(seconds, s.offsetSeconds);
}

// Howard Hinnant's days_from_civil / civil_from_days: exact for the proleptic Gregorian calendar.
std::int64_t daysFromCivil(int y, int m, int d) {
  // Years are counted from March, which puts the leap day last; January and February therefore
  // belong to the year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0: 1 March gives 0 and 29 February gives 337 + 29 - 1 = 365.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era is 400 years, or 146097 days. 719468 is the day number of 1970-01-01 counted from
  // 0000-03-01, so that date yields 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

Civil civil(const Time& t) {
  // Adding the offset first lets the rest work as if in UTC.
  const std::int64_t local = t.unix + t.offsetSeconds;
  std::int64_t days = local / 86400;
  std::int64_t secs = local % 86400;
  // Keeps the second of the day in 0..86399 before 1970: local -1 becomes day -1, second 86399,
  // which is 1969-12-31 23:59:59.
  if (secs < 0) secs += 86400, --days;
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. For the last day of an era, 146096, plain
  // division would give year 400; the corrections leave 145999, hence 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March as 0: day 306 gives 10, which becomes January, day 1.
  const unsigned mp = (5 * doy + 2) / 153;
  Civil c{};
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = static_cast<int>(yoe + era * 400 + (c.month <= 2));
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  std::int64_t wd = (days + 4) % 7;  // 1970-01-01 was a Thursday
  if (wd < 0) wd += 7;
  c.weekday = static_cast<int>(wd);
  return c;
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Guards the table index. The parsers also rely on the 0: no day is within it, so a month such
  // as 13 is rejected without a check of its own.
  if (month < 1 || month > 12) return 0;
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads exactly n ASCII digits at s[i] and advances i; -1 when they are not there.
int digits(std::string_view s, std::size_t& i, std::size_t n) {
  if (i + n > s.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return -1;
    v = v * 10 + (s[k] - '0');
  }
  i += n;
  return v;
}

bool expect(std::string_view s, std::size_t& i, char c) {
  if (i >= s.size() || s[i] != c) return false;
  ++i;
  return true;
}

// A leap second (60) is allowed, as RFC 3339 and RFC 3501 allow it.
bool validClock(int h, int mi, int sec) {
  return h >= 0 && h <= 23 && mi >= 0 && mi <= 59 && sec >= 0 && sec <= 60;
}

}  // namespace

const char* monthAbbrev(int month) { return month >= 1 && month <= 12 ? kMonths[month - 1] : ""; }

int monthFromAbbrev(std::string_view name) {
  if (name.size() != 3) return 0;
  for (int m = 0; m < 12; ++m) {
    bool same = true;
    // Setting bit 0x20 folds ASCII letter case, so "DEC" and "dec" both match "Dec".
    for (int k = 0; k < 3; ++k)
      same = same && (name[k] | 0x20) == (kMonths[m][k] | 0x20);
    if (same) return m + 1;
  }
  return 0;
}

std::string rfc3339(const Time& t) {
  // Rebuilding the time without its offset makes civil return UTC fields, as the final Z promises.
  const Civil c = civil(Time::fromUnix(t.unix));
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  return buf;
}

std::optional<Time> parseRfc3339(std::string_view s) {
  std::size_t i = 0;
  const int y = digits(s, i, 4);
  if (y < 0 || !expect(s, i, '-')) return std::nullopt;
  const int mo = digits(s, i, 2);
  if (mo < 0 || !expect(s, i, '-')) return std::nullopt;
  const int d = digits(s, i, 2);
  if (d < 0 || i >= s.size() || (s[i] != 'T' && s[i] != 't')) return std::nullopt;
  ++i;
  const int h = digits(s, i, 2);
  if (h < 0 || !expect(s, i, ':')) return std::nullopt;
  const int mi = digits(s, i, 2);
  if (mi < 0 || !expect(s, i, ':')) return std::nullopt;
  const int sec = digits(s, i, 2);
  if (sec < 0) return std::nullopt;
  if (i < s.size() && s[i] == '.') {  // fractional seconds are dropped
    ++i;
    const std::size_t first = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // A point must be followed by at least one digit.
    if (i == first) return std::nullopt;
  }
  const std::string_view r = s.substr(i);
  int offset = 0;
  if (r == "Z" || r == "z") {
    offset = 0;
  } else if (r.size() == 6 && (r[0] == '+' || r[0] == '-') && r[3] == ':') {
    std::size_t k = 1;
    const int oh = digits(r, k, 2);
    // Steps over the colon already checked at r[3].
    ++k;
    const int om = digits(r, k, 2);
    if (oh < 0 || om < 0 || oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 3600 + om * 60) * (r[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (d < 1 || d > daysInMonth(y, mo) || !validClock(h, mi, sec)) return std::nullopt;
  // The fields are local time, so the offset is subtracted: 12:00:00+01:00 is 11:00:00 UTC. A
  // second of 60 carries into the next minute.
  const std::int64_t unix = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
  return Time::fromUnix(unix, offset);
}

std::string rfc5322(const Time& t) {
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  const Civil c = civil(t);
  const int off = t.offsetSeconds;
  // The sign is printed separately, so the divisions must see a positive number: -19800 gives 5
  // and 30, written "-0530".
  const int absOff = off < 0 ? -off : off;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %d %s %04d %02d:%02d:%02d %c%02d%02d", kDays[c.weekday],
                c.day, monthAbbrev(c.month), c.year, c.hour, c.minute, c.second,
                off < 0 ? '-' : '+', absOff / 3600, absOff / 60 % 60);
  return buf;
}

std::string internalDate(const Time& t) {
  const Civil c = civil(t);
  const int off = t.offsetSeconds;
  const int absOff = off < 0 ? -off : off;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d-%s-%04d %02d:%02d:%02d %c%02d%02d", c.day,
                monthAbbrev(c.month), c.year, c.hour, c.minute, c.second, off < 0 ? '-' : '+',
                absOff / 3600, absOff / 60 % 60);
  return buf;
}

std::optional<Time> parseInternalDate(std::string_view s) {
  std::size_t i = 0;
  if (!s.empty() && s[0] == ' ') ++i;
  int day = digits(s, i, 2);
  // The failed two-digit read left i in place, so "5-Dec" is read again as one digit.
  if (day < 0) day = digits(s, i, 1);
  if (day < 0 || !expect(s, i, '-')) return std::nullopt;
  if (i + 3 > s.size()) return std::nullopt;
  const int month = monthFromAbbrev(s.substr(i, 3));
  i += 3;
  if (month == 0 || !expect(s, i, '-')) return std::nullopt;
  const int year = digits(s, i, 4);
  if (year < 0 || !expect(s, i, ' ')) return std::nullopt;
  const int h = digits(s, i, 2);
  if (h < 0 || !expect(s, i, ':')) return std::nullopt;
  const int mi = digits(s, i, 2);
  if (mi < 0 || !expect(s, i, ':')) return std::nullopt;
  const int sec = digits(s, i, 2);
  // The length check makes reading the sign at s[i] valid.
  if (sec < 0 || !expect(s, i, ' ') || i >= s.size()) return std::nullopt;
  const char sign = s[i++];
  const int zone = digits(s, i, 4);
  if ((sign != '+' && sign != '-') || zone < 0 || i != s.size()) return std::nullopt;
  // The zone is read as one decimal number, hours times 100 plus minutes: "0530" is 530, split
  // into 5 and 30.
  if (zone % 100 > 59 || zone / 100 > 23) return std::nullopt;
  if (day < 1 || day > daysInMonth(year, month) || !validClock(h, mi, sec)) return std::nullopt;
  const int offset = (sign == '-' ? -1 : 1) * ((zone / 100) * 3600 + (zone % 100) * 60);
  const std::int64_t local = daysFromCivil(year, month, day) * 86400 + h * 3600 + mi * 60 + sec;
  return Time::fromUnix(local - offset, offset);
}

}  // namespace mail
