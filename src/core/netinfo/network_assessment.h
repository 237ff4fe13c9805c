// A one-off measurement of this machine's network before the network
// profile is marked ready: STUN over UDP, a TCP connection to a public TURN
// endpoint, the public IP and rough location from a geolocation service, and
// download and upload speeds from a speed-test service.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"

namespace pelorvane::core {

struct NetworkAssessment {
  std::string PublicIP;  // "query" of the geolocation answer
  std::string Country;
  std::string Region;    // "regionName"
  std::string City;
  std::string District;
  std::string STUNServer;
  bool STUNReachable = false;
  std::string TURNServer;
  bool TURNReachable = false;
  double UploadMbps = 0;
  double DownloadMbps = 0;
};

inline constexpr auto kAssessmentDefaultBudget = std::chrono::seconds(8);
inline constexpr auto kAssessmentMinStep = std::chrono::seconds(2);
inline constexpr size_t kMaxGeolocationBody = 8192;
inline constexpr size_t kSpeedTestDownloadBytes = 4000000;
inline constexpr size_t kSpeedTestUploadBytes = 1 << 20;

struct AssessmentOptions {
  std::string geolocationHost;  // plain HTTP; "" skips the step
  std::string speedTestHost;    // HTTPS; "" skips both speed steps
  std::string extraCAFile;      // further CAs for the speed test (tests)
  std::shared_ptr<Clock> clock;  // times the speed steps; Clock::Real() when null
};

// Each step's time-out: budget ÷ 3 (8 s when the budget is not positive), at
// least 2 s.
Duration AssessmentStepTimeout(Duration budget);

// Never fails: a step that fails leaves its fields empty, false or 0. The
// steps run one after another, each within the step time-out; stunServer
// and tcpEndpoint are "host:port" ("" skips the step).
NetworkAssessment ProbeNetworkAssessment(const Context& ctx, Duration budget, std::string_view stunServer,
                                         std::string_view tcpEndpoint, const AssessmentOptions& options);

// Fills the public IP and location from a geolocation answer whose "status"
// is "success"; false, and out untouched, for any other body.
bool DecodeGeolocationAnswer(std::string_view body, NetworkAssessment& out);

// Mbps in units of 2^20 bits per second.
double MbpsOf(uint64_t bytes, Duration elapsed);

}  // namespace pelorvane::core
