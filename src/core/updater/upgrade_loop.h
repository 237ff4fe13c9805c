// When the upgrade cycle runs: the loop with its back-off, which versions
// count as newer, and which builds never update themselves.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/context.h"

namespace pelorvane::core::updater {

inline constexpr Duration kUpgradeBackoffBase = std::chrono::seconds(60);
inline constexpr Duration kUpgradeCycleLimit = std::chrono::minutes(10);
inline constexpr Duration kUpgradeDownloadLimit = std::chrono::minutes(15);

// The check interval of the settings: seconds, 3600 when 0 or below.
Duration UpgradeCheckInterval(int checkIntervalSec);

// A development build: the executable's base name, without a final ".exe",
// is at least four characters long and ends with "-dev" (exact case).
bool IsDevBuildName(const std::filesystem::path& exePath);

// Whether candidate is newer than running by semantic-version precedence
// (both trimmed, one leading "v" allowed; a pre-release is below its
// release; build parts do not count). Anything not a version: false.
bool isNewerAutomaticUpgradeVersion(std::string_view running, std::string_view candidate);

// Runs cycle (under a 10-minute limit) at once and then after every wait on
// the context's clock: the interval after a cycle that succeeded; after a
// failed one (cycle returns true) base, then twice the last back-off, at
// most min(15 x base, interval). Returns when ctx ends or once ready()
// says an update waits for the next start.
void RunUpgradeLoop(const Context& ctx, Duration interval, Duration base,
                    const std::function<bool(const Context&)>& cycle, const std::function<bool()>& ready);

}  // namespace pelorvane::core::updater
