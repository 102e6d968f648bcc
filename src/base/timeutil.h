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

  bool isZero() const { return !set; }
  static Time fromUnix(std::int64_t seconds, int offset = 0) { return Time{seconds, offset, true}; }
};

Time now();

// Civil date and time in the instant's own zone.
struct Civil {
  int year, month, day, hour, minute, second, weekday;  // weekday 0 = Sunday
};
Civil civil(const Time& t);
std::int64_t daysFromCivil(int year, int month, int day);

// "2026-12-15T11:07:28Z" (always UTC, whole seconds).
std::string rfc3339(const Time& t);
std::optional<Time> parseRfc3339(std::string_view s);
// "Tue, 1 Dec 2026 09:05:03 +0100" in the instant's own zone.
std::string rfc5322(const Time& t);

}  // namespace mail
