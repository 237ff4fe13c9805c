// Speed statistics and whole-file digests reported by the transfer code.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace pelorvane::core {

struct SpeedStats {
  double average = 0;  // megabytes / seconds (0 without time)
  double peak = 0;     // largest sample (0 without samples)
  double lowest = 0;   // smallest sample (0 without samples)
  double seconds = 0;  // as given
};

// Samples that are not numbers are passed over.
SpeedStats ComputeSpeedStats(const std::vector<double>& samples, double megabytes, double seconds);

// The MD5 of the whole file as 32 lower-case hexadecimal digits.
Result<std::string> ComputeFileMD5(const std::filesystem::path& path);

}  // namespace pelorvane::core
