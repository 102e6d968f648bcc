#include "zone.h"

#include <gtest/gtest.h>


namespace mail {
namespace {

// Run also with no zone data on the system at all (see without_system_zones.sh): the offsets
// must come from the program's own data.
TEST(ZoneOffset, NamedZonesResolveWithDaylightSaving) {
  const struct {
    const char* zone;
    const char* at;
    int offset;
  } cases[] = {
      {"Europe/Berlin", "2026-01-15T12:00:00Z", 3600},
      {"Europe/Berlin", "2026-07-15T12:00:00Z", 7200},
      {"Europe/Berlin", "2026-03-29T00:59:59Z", 3600},  // the hour before the change
      {"Europe/Berlin", "2026-03-29T01:00:00Z", 7200},
      {"America/New_York", "2026-01-15T12:00:00Z", -5 * 3600},
      {"America/New_York", "2026-07-15T12:00:00Z", -4 * 3600},
      {"Asia/Kolkata", "2026-07-15T12:00:00Z", 19800},
      {"UTC", "2026-07-15T12:00:00Z", 0},
      {"Etc/GMT+5", "2026-07-15T12:00:00Z", -5 * 3600},  // the database's sign, west of UTC
      {"US/Pacific", "2026-07-15T12:00:00Z", -7 * 3600},
  };
  for (const auto& c : cases) {
    auto got = zoneOffset(c.zone, *parseRfc3339(c.at));
    ASSERT_TRUE(got) << c.zone;
    EXPECT_EQ(*got, c.offset) << c.zone << " at " << c.at;
  }
}

TEST(ZoneOffset, UnknownNamesAreNotZones) {
  const Time t = *parseRfc3339("2026-07-15T12:00:00Z");
  // Custom offsets read the other way round from the database's Etc/GMT+5, and abbreviations
  // that name different zones to different readers, are not zone names either.
  for (const char* name : {"Mars/Olympus", "", "Etc/Unknown", "Europe/Berlin\n", "../../etc/passwd",
                           "GMT+5", "GMT+05:00", "UTC+3", "PST", "IST", "CET", "EST", "utc"})
    EXPECT_FALSE(zoneOffset(name, t)) << name;
}

}  // namespace
}  // namespace mail
