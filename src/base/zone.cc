#include "zone.h"

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>

namespace mail {

namespace {

// Whether the name is a time-zone database identifier: one the data knows as it is written
// (not a custom "GMT+5", which ICU reads as UTC+05:00 while the database's Etc/GMT+5 is
// UTC-05:00), shaped Area/Location, or "UTC". ICU also knows three-letter names from older
// libraries ("PST", "IST") that mean different zones to different people; they are not taken.
bool isZoneIdentifier(const std::string& name, const icu::UnicodeString& id) {
  if (name == "UTC") return true;
  if (name.find('/') == std::string::npos) return false;
  icu::UnicodeString canonical;
  UBool system = false;
  UErrorCode status = U_ZERO_ERROR;
  icu::TimeZone::getCanonicalID(id, canonical, system, status);
  return U_SUCCESS(status) && system;
}

}  // namespace

std::optional<int> zoneOffset(const std::string& name, const Time& t) {
  if (name.empty()) return std::nullopt;
  const icu::UnicodeString id = icu::UnicodeString::fromUTF8(name);
  if (!isZoneIdentifier(name, id)) return std::nullopt;
  std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(id));
  // An unknown name comes back as the zone "Etc/Unknown", which ICU itself never names.
  icu::UnicodeString got, unknown;
  if (!zone) return std::nullopt;
  zone->getID(got);
  icu::TimeZone::getUnknown().getID(unknown);
  if (got == unknown) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  int32_t raw = 0, dst = 0;
  zone->getOffset(static_cast<UDate>(t.unix) * 1000.0, false, raw, dst, status);
  if (U_FAILURE(status)) return std::nullopt;
  return (raw + dst) / 1000;
}

}  // namespace mail
