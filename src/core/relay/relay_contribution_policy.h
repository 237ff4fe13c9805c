// The relay offer of this client: the user's relay contribution settings,
// the daily window, the pause and the ownership of the relay role turned
// into the relay section of a network profile.
#pragma once

#include <optional>
#include <string_view>

#include "base/clock.h"
#include "config/relay_settings.h"
#include "core/netinfo/network_profile.h"

namespace pelorvane::core {

struct RelayPolicyState {
  config::RelayContributionSettings settings;
  bool transferring = false;        // this client runs a transfer of its own
  bool paused = false;              // the user paused relaying
  bool delegatedToService = false;  // the background relay service holds the role
  WallTime now{};
};

// Minutes of the day of "H:M" (hours 0..23, minutes 0..59, an optional sign).
std::optional<int> ParseHHMM(std::string_view text);
// Whether t (local time) lies in the daily window; bounds included, a window
// over midnight when start is after end, and one that cannot be read (or
// whose bounds are equal) holds every minute.
bool RelayWindowContains(WallTime t, std::string_view start, std::string_view end);

// A copy of p with the relay section set from the settings: relay-capable
// only when p is ready and eligible (autoEligible or canRelay), the settings
// contribute and share bandwidth, the window is open (or always-relay), not
// paused and not delegated to the background service. A Pending or Failed
// profile keeps its priority (the database relay alone).
NetworkProfile ApplyRelayContributionPolicy(const NetworkProfile& p, const RelayPolicyState& s);

}  // namespace pelorvane::core
