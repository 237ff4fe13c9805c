// The user's relay contribution choice as stored in conf.ini, with its
// defaults and clamps, and the value readers of the conf.ini loader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelorvane::config {

struct RelayContributionSettings {
  bool CanRelay = false;             // "canRelay"
  bool ShareBandwidth = false;       // "shareBandwidth"
  int64_t MaxSlots = 2;              // "maxSlots", 1..16
  bool AlwaysRelay = false;          // "alwaysRelay"
  std::string WindowStart = "00:00"; // "windowStart"
  std::string WindowEnd = "23:59";   // "windowEnd"
  int64_t IdleBandwidthMbps = 20;    // "idleBandwidthMbps"
  int64_t ActiveBandwidthMbps = 10;  // "activeBandwidthMbps"

  bool operator==(const RelayContributionSettings&) const = default;
};

// Blank window bounds become "00:00"/"23:59"; slots below 1 become 2 and are
// capped at 16; idle below 1 becomes 20, active below 1 becomes 10; idle is
// raised to at least active.
RelayContributionSettings NormalizeRelayContributionSettings(RelayContributionSettings s);

// Trimmed and lower-cased: "1","y","on","yes","true" → true;
// "0","n","no","off","false" → false; anything else → def.
bool ParseConfigBool(std::string_view text, bool def);
// The trimmed text as a decimal integer (optional sign), else def.
int64_t ParseConfigInt(std::string_view text, int64_t def);
// The trimmed text as a signed 64-bit decimal integer (optional sign); none
// when it is not one or does not fit.
std::optional<int64_t> ParseDecimalInt64(std::string_view text);

// Whether text is a time of day "HH:MM" (00:00 to 23:59), the form the
// background service's relay window must take.
bool IsRelayWindowTime(std::string_view text);

}  // namespace pelorvane::config
