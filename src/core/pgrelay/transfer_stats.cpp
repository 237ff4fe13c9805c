#include "core/pgrelay/transfer_stats.h"

#include <cmath>
#include <limits>

#include "base/crypto.h"

namespace pelorvane::core {

SpeedStats ComputeSpeedStats(const std::vector<double>& samples, double megabytes, double seconds) {
  SpeedStats s;
  s.seconds = seconds;
  s.average = seconds > 0 ? megabytes / seconds : 0;
  if (samples.empty()) return s;
  double peak = -std::numeric_limits<double>::infinity();
  double lowest = std::numeric_limits<double>::infinity();
  for (double v : samples) {
    if (std::isnan(v)) continue;
    peak = std::max(peak, v);
    lowest = std::min(lowest, v);
  }
  s.peak = std::isinf(peak) && peak < 0 ? 0 : peak;
  s.lowest = std::isinf(lowest) && lowest > 0 ? 0 : lowest;
  return s;
}

Result<std::string> ComputeFileMD5(const std::filesystem::path& path) { return Md5File(path); }

}  // namespace pelorvane::core
