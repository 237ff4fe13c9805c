// The bandwidth history: the average speed of each finished transfer, kept
// in "bandwidth_history.json" of the runtime folder (the newest 50, oldest
// first), and the recent average the network profile smooths its speed test
// with.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace pelorvane::core {

inline constexpr size_t kMaxBandwidthSamples = 50;
inline constexpr size_t kMaxBandwidthHistoryBytes = 256 * 1024;
inline constexpr const char* kBandwidthHistoryFile = "bandwidth_history.json";

struct BandwidthSample {
  std::string Direction;  // "upload" or "download"
  double Mbps = 0;        // > 0, units of 2^20 bits per second
  std::string Source;     // "transfer_history" from every caller
  WallTime At{};
};

struct BandwidthHistory {
  std::vector<BandwidthSample> Samples;  // oldest first
};

// The file as written: {"samples":[{"direction","mbps","source","at"}]},
// indented by two spaces, times RFC 3339 with fractional seconds.
std::string EncodeBandwidthHistory(const BandwidthHistory& h);
Result<BandwidthHistory> DecodeBandwidthHistory(std::string_view json);

// The read error (a missing file is ErrNotExist) or the decode error as is.
Result<BandwidthHistory> LoadBandwidthHistory(const std::filesystem::path& path);
// "bandwidth history is nil" without h; creates the folder (0755) and
// replaces the file whole (0644).
Status SaveBandwidthHistory(const std::filesystem::path& path, const BandwidthHistory* h);
// Appends one sample under the process-wide history lock, keeping the newest
// 50. A sample of 0 Mbps or less, or with another direction than upload or
// download (after trimming and lower-casing), is ignored. A zero time stands
// for now. A missing file counts as empty; any other load error is returned
// and nothing is written.
Status AppendBandwidthSample(const std::filesystem::path& path, std::string_view direction, std::string_view source,
                             WallTime at, double mbps);
// The mean of the newest n (5 when n < 1) samples of the direction with
// positive speed, no older than maxAge when maxAge is positive; 0 when none.
double RecentAverageBandwidth(const std::filesystem::path& path, std::string_view direction, int n,
                              Duration maxAge, WallTime now);

// The same on the runtime folder's file.
std::filesystem::path GetRuntimeBandwidthHistoryPath();
Result<BandwidthHistory> LoadRuntimeBandwidthHistory();
Status SaveRuntimeBandwidthHistory(const BandwidthHistory* h);
Status AppendRuntimeBandwidthSample(std::string_view direction, std::string_view source, WallTime at, double mbps);
double RecentRuntimeAverageBandwidth(std::string_view direction, int n, Duration maxAge);

}  // namespace pelorvane::core
