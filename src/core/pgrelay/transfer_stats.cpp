#include "core/pgrelay/transfer_stats.h"

#include <algorithm>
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

namespace {
constexpr double kMiB = 1048576.0;
double secondsOf(Duration d) { return std::chrono::duration<double>(d).count(); }
}  // namespace

RunSpeedMeter::RunSpeedMeter(TimePoint start) : start_(start), markAt_(start) {}

void RunSpeedMeter::TakeOver(int64_t bytes) {
  std::lock_guard lk(mu_);
  count_ = std::max<int64_t>(bytes, 0);
}

void RunSpeedMeter::Moved(int64_t bytes, TimePoint now) {
  std::lock_guard lk(mu_);
  if (bytes > count_) moved_ += bytes - count_;
  count_ = std::max<int64_t>(bytes, 0);
  if (now - markAt_ >= std::chrono::seconds(1)) {
    samples_.push_back(double(moved_ - markMoved_) / kMiB / secondsOf(now - markAt_));
    markAt_ = now;
    markMoved_ = moved_;
  }
}

SpeedStats RunSpeedMeter::Finish(int64_t bytes, TimePoint now) {
  std::lock_guard lk(mu_);
  if (bytes > count_) moved_ += bytes - count_;
  count_ = std::max<int64_t>(bytes, 0);
  const double seconds = std::max(0.0, secondsOf(now - start_));
  std::vector<double> samples = samples_;
  // A part of a second at the end is a sample only of a run that has no other.
  if (samples.empty() && now > markAt_ && moved_ > markMoved_)
    samples.push_back(double(moved_ - markMoved_) / kMiB / secondsOf(now - markAt_));
  return ComputeSpeedStats(samples, double(moved_) / kMiB, seconds);
}

Result<std::string> ComputeFileMD5(const std::filesystem::path& path) { return Md5File(path); }

}  // namespace pelorvane::core
