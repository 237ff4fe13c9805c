// The client's direct-connectivity services that need no room: the start-up
// network probe, NAT type detection with its health table and breaker, the
// public and local IP, and the bandwidth history of the runtime folder. One
// instance serves the process. The peer session, hole punching and the
// network profile are not built yet; their operations say so in the log.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/services.h"
#include "base/clock.h"
#include "core/nat_detection.h"
#include "core/public_ip.h"

namespace pelorvane::config {
struct AppConfig;
}

namespace pelorvane::app {

struct DirectNetworkOptions {
  // Public STUN servers (config::GetPublicSTUNServers).
  std::vector<std::string> publicStunServers;
  // PEM file of further CAs trusted for "stuns:"/"turns:" and the product
  // server's https "/api/myip" (tests, "dev").
  std::string extraCAFile;
  std::shared_ptr<Clock> clock;  // Clock::Real() when null
  // The bandwidth history file (the runtime folder's when empty).
  std::filesystem::path bandwidthHistoryPath;
  // Where the operations that are not built yet say so.
  ServiceLog log;
  // The diagnostic lines of NAT detection (standard error when null).
  std::function<void(std::string_view)> stdLog;
  // The binding test (tests); the real one when null.
  decltype(core::NatDetectorOptions::check) natCheck;
};

// The options for a configuration: the public STUN list of its environment
// and the development server's test CA outside "prod".
DirectNetworkOptions DirectNetworkOptionsFor(const config::AppConfig* cfg);

class DirectNetwork : public DirectConnectivity {
 public:
  explicit DirectNetwork(DirectNetworkOptions options);
  ~DirectNetwork() override;

  bool Built() const override { return false; }  // the peer session is not built yet
  void StartStartupNetworkProbe() override;
  StartupNetworkProbeStatus GetStartupNetworkProbeStatus() override { return {}; }
  void InitNetworkProfile(const Context& ctx) override;
  std::string QueryPublicIP(const Context& ctx, std::string_view serverHost) override;
  void ResetPunchSession() override;
  Result<BandwidthHistory> LoadRuntimeBandwidthHistory() override;
  core::StartupNetworkProbeResult ProbeStartupNetwork(const Context& ctx, const std::vector<std::string>& stunServers,
                                                      const std::vector<std::string>& turnURLs,
                                                      std::string_view turnUsername,
                                                      std::string_view turnCredential) override;
  std::optional<core::NATDetectionResult> DetectNATType(const Context& ctx,
                                                        const std::vector<std::string>& configured) override;
  core::NATProfileDetection DetectNATTypeForProfile(const Context& ctx, std::string_view cached, Duration base,
                                                    const std::vector<std::string>& configured) override;
  std::string PreferPublicIP() override;

  core::NatDetector& natDetector() { return *nat_; }

 private:
  void notBuilt(std::string_view op) const;
  DirectNetworkOptions opts_;
  std::unique_ptr<core::PublicIPCache> publicIP_;
  std::unique_ptr<core::NatDetector> nat_;
};

}  // namespace pelorvane::app
