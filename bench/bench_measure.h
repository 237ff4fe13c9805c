// Timing and resource readings the benches share.
#pragma once

#include <sys/resource.h>

#include <chrono>

namespace pelorvane::bench {

using Steady = std::chrono::steady_clock;

inline double since(Steady::time_point t0) { return std::chrono::duration<double>(Steady::now() - t0).count(); }

inline double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

inline long peakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace pelorvane::bench
