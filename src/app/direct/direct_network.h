// The client's direct-connectivity services that need no room: the start-up
// network probe, NAT type detection with its health table and breaker, the
// public and local IP, the bandwidth history of the runtime folder, the
// network profile with its peer host, and router port mapping. One instance
// serves the process; the App's punch session is reached through its hooks.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/services.h"
#include "base/clock.h"
#include "core/netinfo/nat_detection.h"
#include "core/netinfo/network_profile_rebuild.h"
#include "core/netinfo/peer_host.h"
#include "core/netinfo/port_mapping_keeper.h"
#include "core/netinfo/public_ip.h"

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
  // The network profile file (the runtime folder's "config.json" when empty).
  std::filesystem::path networkProfilePath;
  // Services the profile's assessment measures with ("" skips a step).
  std::string geolocationHost;
  std::string speedTestHost;
  std::string publicTURNEndpoint;
  // STUN URLs of the room's peer session ("stun:host:port"; empty: none).
  std::vector<std::string> peerStunURLs;
  // Router port mapping (config::GetPortMappingGateway): off when absent,
  // the default route's gateway when "", else that gateway alone.
  std::optional<std::string> portMappingGateway;
  // The route lookup and local address of port mapping (tests); the
  // system's when null.
  std::function<std::string()> portMappingLocalIP;
};

// What the network profile needs of the App, set once the App exists.
struct ProfileHooks {
  std::function<std::string()> clientID;
  std::function<std::string()> cachedNATType;
  std::function<void(std::string_view)> setNATType;
  std::function<std::vector<std::string>()> stunServers;  // configured ones
  std::function<void(std::string_view)> windowLog;
  std::function<void(std::string_view)> writeLog;
  std::function<void()> sendNetworkModel;
  std::function<void()> sendP2PAdvertise;
  // The relay offer of the user's settings (no relay offered when null).
  std::function<core::NetworkProfile(const core::NetworkProfile&)> applyRelayPolicy;
  std::function<bool()> relayOptIn;
  // The relay listener in step with a policy-applied profile about to be
  // sent; writes its address and slots into it (nothing when null).
  std::function<void(core::NetworkProfile&)> applyRelayRuntime;
  // The TURN servers the start-up probe checks (currentTURNConfig).
  std::function<common::TURNServerConfig()> turnConfig;
  // Each snapshot of the start-up probe, as the page's event.
  std::function<void(const StartupNetworkProbeStatus&)> emitProbeStatus;
  // The live punch session's fields on a copy of a profile sent to the room.
  std::function<core::NetworkProfile(const core::NetworkProfile&, WallTime)> applyPunchMetrics;
  // Ends and clears the App's punch session.
  std::function<void()> resetPunchSession;
};

class App;
// The hooks of a running App (which outlives the services it holds).
ProfileHooks ProfileHooksFor(App* app);

// The options for a configuration: the public STUN list of its environment
// and the development server's test CA outside "prod".
DirectNetworkOptions DirectNetworkOptionsFor(const config::AppConfig* cfg);
// The peer session's STUN URLs for the public STUN servers of the
// configuration: the default four for the deployed list, else those servers.
std::vector<std::string> PeerSTUNURLs(const std::vector<std::string>& publicServers);

class DirectNetwork : public DirectConnectivity {
 public:
  explicit DirectNetwork(DirectNetworkOptions options);
  ~DirectNetwork() override;

  bool Built() const override { return true; }
  void StartStartupNetworkProbe() override;
  StartupNetworkProbeStatus GetStartupNetworkProbeStatus() override;
  std::shared_ptr<core::StartupNetworkProbe> StartupProbe() override;
  void InitNetworkProfile(const Context& ctx) override;
  std::string QueryPublicIP(const Context& ctx, std::string_view serverHost) override;
  void ResetPunchSession() override;
  Result<BandwidthHistory> LoadRuntimeBandwidthHistory() override;
  Result<core::NetworkProfile> LoadNetworkProfile() override { return loadProfile(); }
  core::StartupNetworkProbeResult ProbeStartupNetwork(const Context& ctx, const std::vector<std::string>& stunServers,
                                                      const std::vector<std::string>& turnURLs,
                                                      std::string_view turnUsername,
                                                      std::string_view turnCredential) override;
  std::optional<core::NATDetectionResult> DetectNATType(const Context& ctx,
                                                        const std::vector<std::string>& configured) override;
  core::NATProfileDetection DetectNATTypeForProfile(const Context& ctx, std::string_view cached, Duration base,
                                                    const std::vector<std::string>& configured) override;
  std::string PreferPublicIP() override;
  void EnsureLocalPortMapping(const Context& ctx) override;
  void ClosePortMappings() override;
  core::PortMappingOutcome MapRelayListenerPort(const Context& ctx, std::string_view listenAddr) override;
  void ReleaseRelayListenerPort() override;
  // The router mappings held now.
  std::vector<core::PortMappingLease> PortMappings() const;
  std::shared_ptr<P2PManager> NewP2PManager(const PeerSessionSettings& settings) override;
  void RefreshPeerHost() override;
  void PersistNetworkProfile(const core::NATDetectionResult& r) override;
  Result<std::string> P2PAdvertiseMessage(std::string_view room, std::string_view clientID, bool force) override;
  Result<std::string> NetworkModelMessage(std::string_view room, std::string_view clientID) override;

  void SetProfileHooks(ProfileHooks hooks);
  // The peer host, created on the first rebuild (nullptr before).
  core::LibP2PManager* peerHost();

  core::NatDetector& natDetector() { return *nat_; }

 private:
  void notBuilt(std::string_view op) const;
  void logStd(std::string_view line) const;
  core::ProfileRebuildSteps rebuildSteps(const Context& ctx);
  bool profileWired();
  Result<core::NetworkProfile> loadProfile() const;
  // The profile as the room sees it: with the relay offer applied.
  core::NetworkProfile withRelayPolicy(const core::NetworkProfile& p);
  bool relayOptIn();
  void withRelayRuntime(core::NetworkProfile& p);
  DirectNetworkOptions opts_;
  std::unique_ptr<core::PublicIPCache> publicIP_;
  std::unique_ptr<core::NatDetector> nat_;
  void mapLocalPorts(const Context& ctx);
  std::unique_ptr<core::PortMappingKeeper> keeper_;  // none when port mapping is off
  std::once_flag mappingOffLogged_;
  mutable std::mutex mu_;  // guards the four below
  ProfileHooks hooks_;
  std::unique_ptr<core::LibP2PManager> host_;
  bool mapping_ = false;   // a port mapping runs
  bool mapAgain_ = false;  // it maps once more when it ends
  std::shared_ptr<core::StartupNetworkProbe> probe_;  // under mu_
};

}  // namespace pelorvane::app
