// The start-up probe of a transport plugin: a listening and a dialling
// session of the plugin to this computer, the wire's hello and probe across
// them, both closed again. Nothing is written to the plugin's record.
#pragma once

#include <cstdint>
#include <string>

#include "base/clock.h"

namespace pelorvane::core {

inline constexpr Duration kStartupProbeDeadline = std::chrono::seconds(35);
inline constexpr size_t kStartupProbeConcurrency = 2;
inline constexpr int64_t kStartupProbeBytes = 16384;
inline constexpr std::string_view kStartupProbeStage = "startup_health";
inline constexpr std::string_view kStartupProbeTaskID = "startup-health";

struct TransportPluginStartupProbeResult {
  std::string ID;
  bool Enabled = false;
  std::string State;  // "ready", "failed", "timeout", "cancelled", "unavailable", "disabled"
  std::string Stage = std::string(kStartupProbeStage);
  int64_t ElapsedMs = 0;
  int64_t ProbeBytes = 0;
  std::string Error;   // left out when empty
  std::string NodeID;  // left out when empty

  bool operator==(const TransportPluginStartupProbeResult&) const = default;
  // One JSON object, keys in the order above.
  std::string ToJSON() const;
};

}  // namespace pelorvane::core
