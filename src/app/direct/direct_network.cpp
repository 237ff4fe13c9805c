#include "app/direct/direct_network.h"

#include <fmt/format.h>

#include "app/signalling/room_signalling.h"
#include "config/app_config.h"
#include "core/bandwidth_history.h"

namespace pelorvane::app {

DirectNetworkOptions DirectNetworkOptionsFor(const config::AppConfig* cfg) {
  DirectNetworkOptions o;
  o.publicStunServers = config::GetPublicSTUNServers(cfg);
  o.extraCAFile = SignalingExtraCAFile(cfg, "");
  return o;
}

DirectNetwork::DirectNetwork(DirectNetworkOptions options) : opts_(std::move(options)) {
  if (!opts_.clock) opts_.clock = Clock::Real();
  publicIP_ = std::make_unique<core::PublicIPCache>(core::PublicIPOptions{opts_.clock, opts_.extraCAFile});
  core::NatDetectorOptions n;
  n.clock = opts_.clock;
  n.publicServers = opts_.publicStunServers;
  n.check = opts_.natCheck;
  n.log = opts_.stdLog;
  nat_ = std::make_unique<core::NatDetector>(std::move(n));
}

DirectNetwork::~DirectNetwork() = default;

void DirectNetwork::notBuilt(std::string_view op) const {
  if (opts_.log) opts_.log(fmt::format("[network] {}: not built yet", op));
}

void DirectNetwork::StartStartupNetworkProbe() { notBuilt("startStartupNetworkProbe"); }
void DirectNetwork::InitNetworkProfile(const Context&) { notBuilt("initNetworkProfileAsync"); }
void DirectNetwork::ResetPunchSession() { notBuilt("resetPunchSession"); }

std::string DirectNetwork::QueryPublicIP(const Context& ctx, std::string_view serverHost) {
  return publicIP_->Query(ctx, serverHost);
}

std::string DirectNetwork::PreferPublicIP() { return publicIP_->Prefer(); }

Result<BandwidthHistory> DirectNetwork::LoadRuntimeBandwidthHistory() {
  auto h = opts_.bandwidthHistoryPath.empty() ? core::LoadRuntimeBandwidthHistory()
                                              : core::LoadBandwidthHistory(opts_.bandwidthHistoryPath);
  if (!h) return Fail(h.error());
  BandwidthHistory out;
  for (const auto& s : h->Samples) {
    out.samples.push_back(BandwidthSample{
        s.Direction, s.Mbps, s.Source,
        std::chrono::duration_cast<std::chrono::seconds>(s.At.time_since_epoch()).count()});
  }
  return out;
}

core::StartupNetworkProbeResult DirectNetwork::ProbeStartupNetwork(const Context& ctx,
                                                                   const std::vector<std::string>& stunServers,
                                                                   const std::vector<std::string>& turnURLs,
                                                                   std::string_view turnUsername,
                                                                   std::string_view turnCredential) {
  core::StartupProbeOptions o;
  o.defaultStunServers = opts_.publicStunServers;
  o.extraCAFile = opts_.extraCAFile;
  return core::ProbeStartupNetwork(ctx, stunServers, turnURLs, turnUsername, turnCredential, o);
}

std::optional<core::NATDetectionResult> DirectNetwork::DetectNATType(const Context& ctx,
                                                                     const std::vector<std::string>& configured) {
  return nat_->Detect(ctx, configured);
}

core::NATProfileDetection DirectNetwork::DetectNATTypeForProfile(const Context& ctx, std::string_view cached,
                                                                 Duration base,
                                                                 const std::vector<std::string>& configured) {
  return nat_->DetectForProfile(ctx, cached, base, configured);
}

}  // namespace pelorvane::app
