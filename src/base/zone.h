// Named time zones from the zone data that ICU carries inside the program's own libraries, so a
// name such as "Europe/Berlin" resolves with its daylight-saving rules on a machine without a
// system zone folder (and whatever TZDIR says).
#pragma once

#include <optional>
#include <string>

#include "timeutil.h"

namespace mail {

// The offset east of UTC, in seconds, that the zone named `name` has at instant t; nothing when
// the name is not a time-zone database identifier the data knows: "Area/Location" as in
// "Europe/Berlin" or "Etc/GMT+5", or "UTC". Custom offsets ("GMT+5") and abbreviations ("PST",
// "CET") are not names.
std::optional<int> zoneOffset(const std::string& name, const Time& t);

}  // namespace mail
