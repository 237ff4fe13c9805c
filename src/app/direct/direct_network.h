// The client's direct-connectivity services that need no room: the start-up
// network probe over the configured servers and the public STUN list. The
// peer session, hole punching and the network profile are not built yet;
// their operations say so in the log.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/services.h"

namespace pelorvane::config {
struct AppConfig;
}

namespace pelorvane::app {

struct DirectNetworkOptions {
  // Public STUN servers (config::GetPublicSTUNServers).
  std::vector<std::string> publicStunServers;
  // PEM file of further CAs trusted for "stuns:"/"turns:" (tests, "dev").
  std::string extraCAFile;
  // Where the operations that are not built yet say so.
  ServiceLog log;
};

// The options for a configuration: the public STUN list of its environment.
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

 private:
  void notBuilt(std::string_view op) const;
  DirectNetworkOptions opts_;
};

}  // namespace pelorvane::app
