// What the network profile rebuild takes from the App.
#include "app/app.h"
#include "app/direct/direct_network.h"

namespace pelorvane::app {

// Builds the set of callbacks through which the network profile rebuild reads and changes the App,
// so the rebuild needs no App type of its own. Each hook holds the plain pointer, so the App must
// outlive the hooks. Nothing is read while they are built: configuration, NAT type and TURN
// settings are fetched at each call.
ProfileHooks ProfileHooksFor(App* a) {
  ProfileHooks h;
  h.clientID = [a] { return a->GetClientID(); };
  h.cachedNATType = [a] { return a->roomDirect().natType(); };
  h.setNATType = [a](std::string_view t) { a->roomDirect().setNATType(t); };
  // Without a configuration the list is empty instead of the call failing.
  h.stunServers = [a] {
    auto cfg = a->appConfig();
    return cfg ? cfg->StunServers : std::vector<std::string>{};
  };
  h.windowLog = [a](std::string_view l) { a->printWindowLog(l); };
  h.writeLog = [a](std::string_view l) { a->writeLog(l); };
  h.sendNetworkModel = [a] { a->sendNetworkModelIfReady(); };
  h.sendP2PAdvertise = [a] { a->sendP2PAdvertise(false); };
  h.applyRelayPolicy = [a](const core::NetworkProfile& p) {
    return a->relayContribution().applyRelayContributionPolicy(p);
  };
  h.relayOptIn = [a] { return a->relayContribution().relayExplicitOptIn(); };
  // Takes the profile by mutable reference, unlike the policy hook above.
  h.applyRelayRuntime = [a](core::NetworkProfile& p) { a->relayContribution().applyRelayRuntime(p); };
  h.turnConfig = [a] { return a->roomDirect().currentTURNConfig(); };
  h.emitProbeStatus = [a](const StartupNetworkProbeStatus& s) { a->emitStartupProbeStatus(s); };
  h.applyPunchMetrics = [a](const core::NetworkProfile& p, WallTime now) {
    return a->roomDirect().withPunchNetworkMetrics(p, now);
  };
  h.resetPunchSession = [a] { a->roomDirect().resetPunchSession(); };
  return h;
}

}  // namespace pelorvane::app
