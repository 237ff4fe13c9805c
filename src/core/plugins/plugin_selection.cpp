/*
 * Ranks plugin paths by the time they would need for a file, extrapolated from a small probe.
 * SelectTransportPlugin works from its arguments alone: usable drops stale or failed samples, the
 * rest get an estimate, and the path in use wins near ties.
 */
#include "core/plugins/plugin_selection.h"

#include <algorithm>
#include <optional>

namespace pelorvane::core {

namespace {

constexpr Duration kSampleMaxAge = std::chrono::seconds(60);
constexpr Duration kFailureHold = std::chrono::seconds(30);
constexpr double kHysteresis = 1.15;

double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

bool usable(const TransportPluginSample& s, WallTime now) {
  if (!s.ProtocolReady || s.ConnectTime < Duration::zero() || s.ProbeTime <= Duration::zero() ||
      s.ProbeBytes != kTransportProbeBytes)
    return false;
  if (s.MeasuredAt == WallTime{} || s.MeasuredAt > now || now - s.MeasuredAt > kSampleMaxAge) return false;
  // A failure time in the future also rules the sample out.
  return s.FailedAt == WallTime{} || (s.FailedAt <= now && now - s.FailedAt >= kFailureHold);
}

}  // namespace

double GoodputMbps(const TransportPluginSample& s) {
  if (s.ProbeBytes <= 0 || s.ProbeTime <= Duration::zero()) return 0;
  return double(s.ProbeBytes) * 8 / seconds(s.ProbeTime) / 1e6;
}

std::string SelectTransportPlugin(const std::vector<TransportPluginSample>& samples, int64_t fileSize,
                                  const std::string& current, WallTime now) {
  const double size = double(std::max<int64_t>(fileSize, 0));
  const TransportPluginSample* best = nullptr;
  double bestEstimate = 0;
  std::optional<double> currentEstimate;
  for (const auto& s : samples) {
    if (!usable(s, now)) continue;
    // 1 MiB is 64 probes, so 0.1 s to connect and 0.05 s per probe give 3.3 s. usable has ensured
    // that ProbeBytes is not zero.
    const double estimate = seconds(s.ConnectTime) + size * seconds(s.ProbeTime) / double(s.ProbeBytes);
    if (!best || estimate < bestEstimate || (estimate == bestEstimate && s.ID < best->ID)) {
      best = &s;
      bestEstimate = estimate;
    }
    if (s.ID == current) currentEstimate = estimate;
  }
  if (!best) return {};
  // With a best of 2 s, the current path stays up to 2.3 s.
  if (!current.empty() && currentEstimate && *currentEstimate <= kHysteresis * bestEstimate) return current;
  return best->ID;
}

}  // namespace pelorvane::core
