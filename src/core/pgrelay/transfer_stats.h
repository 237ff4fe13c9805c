// Speed statistics and whole-file digests reported by the transfer code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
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

// The speed figures of one run of a route that counts its own bytes. Bytes
// taken over at the start (or again after a reset) moved nothing in this
// run; what moved is sampled once a second, and a run shorter than a second
// is one sample over its whole time, so that a fast run reads its real rate.
// Calls may come from several threads.
class RunSpeedMeter {
 public:
  explicit RunSpeedMeter(TimePoint start);
  // The count now stands at bytes without data having moved.
  void TakeOver(int64_t bytes);
  // The count now stands at bytes after data moved.
  void Moved(int64_t bytes, TimePoint now);
  // The figures of the run ended at now with the count at bytes: average and
  // seconds over the whole run, peak and lowest of the samples.
  SpeedStats Finish(int64_t bytes, TimePoint now);

 private:
  std::mutex mu_;
  TimePoint start_, markAt_;
  int64_t count_ = 0;   // the count last reported
  int64_t moved_ = 0;   // bytes moved in this run
  int64_t markMoved_ = 0;
  std::vector<double> samples_;
};

// The MD5 of the whole file as 32 lower-case hexadecimal digits.
Result<std::string> ComputeFileMD5(const std::filesystem::path& path);

}  // namespace pelorvane::core
