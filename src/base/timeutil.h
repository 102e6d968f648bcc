// Instants with their zone offset, the system clock, and the text forms the program writes:
// RFC 3339 in UTC for stored times and RFC 5322 for dates shown with messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mail {

// An instant (seconds since the Unix epoch) with the zone offset it was written in.
// The default value is the zero time: "not known".
struct Time {
  std::int64_t unix = 0;
  int offsetSeconds = 0;  // east of UTC
  bool set = false;
  int millis = 0;  // 0 to 999 past `unix`, where the source tells them (Gmail's internalDate)

  bool isZero() const { return !set; }
  static Time fromUnix(std::int64_t seconds, int offset = 0) { return Time{seconds, offset, true}; }
  static Time fromUnixMillis(std::int64_t ms) {
    std::int64_t seconds = ms / 1000, rest = ms % 1000;
    if (rest < 0) {
      --seconds;
      rest += 1000;
    }
    return Time{seconds, 0, true, static_cast<int>(rest)};
  }
};

// Whether a lies strictly before b, milliseconds counted; both must be set.
inline bool earlier(const Time& a, const Time& b) {
  return a.unix != b.unix ? a.unix < b.unix : a.millis < b.millis;
}

// The moment a message is dated: nanoseconds since 1970-01-01 00:00 UTC and the offset of the
// local zone at that moment, in seconds east of UTC.
struct Stamp {
  std::int64_t unixNanos = 0;
  int offsetSeconds = 0;
};

// The system clock and the local zone (TZ, else /etc/localtime). The run reads it through its
// context (provider.h), where tests put a fixed clock instead.
Stamp localNow();
// The stamp's instant to the whole second (rounded down), in the stamp's own offset.
Time timeOf(const Stamp& s);

// Civil date and time in the instant's own zone.
struct Civil {
  int year, month, day, hour, minute, second, weekday;  // weekday 0 = Sunday
};
Civil civil(const Time& t);
std::int64_t daysFromCivil(int year, int month, int day);

// The Gregorian calendar's rules: the one home of month names and month lengths.
bool isLeapYear(int year);
// 28 to 31; 0 for a month outside 1..12.
int daysInMonth(int year, int month);
// "Jan" .. "Dec" for 1..12.
const char* monthAbbrev(int month);
// 1..12 for a three-letter English month name in any case, 0 for anything else.
int monthFromAbbrev(std::string_view name);

// "2026-12-15T11:07:28Z" (always UTC, whole seconds).
std::string rfc3339(const Time& t);
// Nothing for a text that is not RFC 3339 or names a date that does not exist (2024-02-31).
std::optional<Time> parseRfc3339(std::string_view s);
// "Tue, 1 Dec 2026 09:05:03 +0100" in the instant's own zone.
std::string rfc5322(const Time& t);
// An IMAP INTERNALDATE, "dd-Mon-yyyy hh:mm:ss +zzzz", the day padded by a blank or not
// (RFC 3501 §9); nothing when malformed or when the date does not exist.
std::optional<Time> parseInternalDate(std::string_view s);
// The same form as written: "05-Dec-2026 09:05:03 +0100", the day always two digits, in the
// instant's own zone. Read back by parseInternalDate to the same instant.
std::string internalDate(const Time& t);

}  // namespace mail
