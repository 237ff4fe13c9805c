// The choice of a plugin path for one file from application probe samples,
// with hysteresis in favour of the path in use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"

namespace pelorvane::core {

inline constexpr int64_t kTransportProbeBytes = 16384;

// One application probe of one candidate path.
struct TransportPluginSample {
  std::string ID;  // plugin ID, or plugin ID and node ID (the caller's key)
  bool ProtocolReady = false;
  Duration ConnectTime{};
  Duration ProbeTime{};
  int64_t ProbeBytes = 0;
  WallTime MeasuredAt{};  // WallTime{}: not set
  WallTime FailedAt{};    // WallTime{}: no failure
};

// Mbit/s of the probe; 0 when size or time is not above zero.
double GoodputMbps(const TransportPluginSample& s);

// The ID with the lowest estimated time for the file; the current choice
// stays unless the best is more than 15 % faster. Empty when no sample is
// usable (ready, exactly 16 KiB, at most 60 s old, no failure in 30 s).
std::string SelectTransportPlugin(const std::vector<TransportPluginSample>& samples, int64_t fileSize,
                                  const std::string& current, WallTime now);

}  // namespace pelorvane::core
