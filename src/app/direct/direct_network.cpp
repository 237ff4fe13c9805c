#include "app/direct/direct_network.h"

#include <fmt/format.h>

#include "config/app_config.h"

namespace pelorvane::app {

DirectNetworkOptions DirectNetworkOptionsFor(const config::AppConfig* cfg) {
  DirectNetworkOptions o;
  o.publicStunServers = config::GetPublicSTUNServers(cfg);
  return o;
}

DirectNetwork::DirectNetwork(DirectNetworkOptions options) : opts_(std::move(options)) {}

DirectNetwork::~DirectNetwork() = default;

void DirectNetwork::notBuilt(std::string_view op) const {
  if (opts_.log) opts_.log(fmt::format("[network] {}: not built yet", op));
}

void DirectNetwork::StartStartupNetworkProbe() { notBuilt("startStartupNetworkProbe"); }
void DirectNetwork::InitNetworkProfile(const Context&) { notBuilt("initNetworkProfileAsync"); }
void DirectNetwork::ResetPunchSession() { notBuilt("resetPunchSession"); }

std::string DirectNetwork::QueryPublicIP(const Context&, std::string_view) {
  notBuilt("QueryPublicIPContext");
  return "";
}

Result<BandwidthHistory> DirectNetwork::LoadRuntimeBandwidthHistory() {
  return Fail("bandwidth history not built yet");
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

}  // namespace pelorvane::app
