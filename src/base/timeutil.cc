#include "timeutil.h"

#include <chrono>
#include <cstdio>

namespace mail {

Time now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return Time::fromUnix(s.count());
}

// Howard Hinnant's days_from_civil / civil_from_days: exact for the proleptic Gregorian calendar.
std::int64_t daysFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

Civil civil(const Time& t) {
  const std::int64_t local = t.unix + t.offsetSeconds;
  std::int64_t days = local / 86400;
  std::int64_t secs = local % 86400;
  if (secs < 0) secs += 86400, --days;
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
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

std::string rfc3339(const Time& t) {
  const Civil c = civil(Time::fromUnix(t.unix));
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  return buf;
}

std::optional<Time> parseRfc3339(std::string_view s) {
  int y, mo, d, h, mi, sec;
  char rest[40] = {0};
  const std::string text(s.substr(0, 60));
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%39s", &y, &mo, &d, &h, &mi, &sec, rest) <
      6)
    return std::nullopt;
  std::string_view r(rest);
  if (!r.empty() && r[0] == '.') {  // fractional seconds are dropped
    std::size_t k = 1;
    while (k < r.size() && r[k] >= '0' && r[k] <= '9') ++k;
    r.remove_prefix(k);
  }
  int offset = 0;
  if (r == "Z" || r == "z") {
    offset = 0;
  } else if (r.size() == 6 && (r[0] == '+' || r[0] == '-') && r[3] == ':') {
    const int oh = (r[1] - '0') * 10 + (r[2] - '0');
    const int om = (r[4] - '0') * 10 + (r[5] - '0');
    offset = (oh * 3600 + om * 60) * (r[0] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return std::nullopt;
  const std::int64_t unix = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offset;
  return Time::fromUnix(unix, offset);
}

std::string rfc5322(const Time& t) {
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const Civil c = civil(t);
  const int off = t.offsetSeconds;
  const int absOff = off < 0 ? -off : off;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %d %s %04d %02d:%02d:%02d %c%02d%02d", kDays[c.weekday],
                c.day, kMonths[c.month - 1], c.year, c.hour, c.minute, c.second,
                off < 0 ? '-' : '+', absOff / 3600, absOff / 60 % 60);
  return buf;
}

}  // namespace mail
