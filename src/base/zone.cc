#include "zone.h"

#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>

namespace mail {

std::optional<int> zoneOffset(const std::string& name, const Time& t) {
  if (name.empty()) return std::nullopt;
  const icu::UnicodeString id = icu::UnicodeString::fromUTF8(name);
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
