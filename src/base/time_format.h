// RFC 3339 times as the peers' encoder writes them: local time with its
// offset ("Z" at offset 0), fractional seconds with trailing zeros trimmed
// (left out when zero), and a reader for the same forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"

namespace pelorvane {

// "2024-05-01T12:00:00.5+08:00"; with fraction = false the seconds are whole
// ("2024-05-01T12:00:00+08:00").
std::string FormatRFC3339(WallTime t, bool fraction = true);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)" (the "T" and "Z"
// in either case); nullopt for anything else.
std::optional<WallTime> ParseRFC3339(std::string_view text);

}  // namespace pelorvane
