// The relay contribution service of the App: the relay role's ownership and
// the background relay service's actions. Bind the contributor once it is built.
#pragma once

#include <atomic>

#include "app/services.h"
#include "config/headless_config.h"
#include "config/relay_settings.h"

namespace pelorvane::app {

class RelayContributor;

// The relay section the background service gets: the room trimmed, relaying
// only when the settings contribute and there is a room, the window in the
// service's "HH:mm" form.
config::HeadlessRelayConfig relayServiceConfigFromSettings(std::string_view room,
                                                           const config::RelayContributionSettings& s);

class AppRelayContribution final : public RelayContribution {
 public:
  void Bind(RelayContributor* contributor) { contributor_.store(contributor); }
  bool Built() const override { return true; }
  Status ReconcileRelayServiceOwnership(std::string_view reason, bool actionSucceeded) override;
  Result<ServiceStatus> GetServiceStatus() override;
  Result<std::string> ServiceInstall(bool manual) override;
  Result<std::string> ServiceUninstall() override;
  Result<HeadlessRuntimeStatus> ReadHeadlessRuntimeStatus(Duration timeout) override;
  Status SyncRelayServiceConfig(std::string_view room) override;
  void StopRelayListener() override;

 private:
  std::atomic<RelayContributor*> contributor_{nullptr};
};

}  // namespace pelorvane::app
