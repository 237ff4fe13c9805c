// The App as the relay data paths see it (app_relay_paths_host.cpp).
#pragma once

#include <memory>

#include "app/relay/relay_paths.h"

namespace pelorvane::app {

// Adapts the App to the RelayPathsHost interface, through which the relay tables and handlers
// reach its clock, ids, socket, tasks and logs. New pairs such a host with the RelayPaths that
// will use it. The host keeps only a reference, so it owns nothing of the App and must not be used
// after the App is gone.
class App;

class AppRelayPathsHost final : public RelayPathsHost {
 public:
  // The relay data paths of app, which outlives them.
  static std::unique_ptr<RelayPaths> New(App& app);

  explicit AppRelayPathsHost(App& app) : app_(app) {}
  const Context& lifeContext() const override;
  std::shared_ptr<Clock> clock() const override;
  std::shared_ptr<const config::AppConfig> appConfig() const override;
  std::string clientID() const override;
  std::string currentGroup() const override;
  void writeLog(std::string_view line) override;
  void stdErr(std::string_view line) override;
  void emitEvent(std::string_view name, std::string_view payloadJson) override;
  std::shared_ptr<SignalConn> currentSocket() override;
  Status writeWS(std::string_view messageJson) override;
  Status sendRoomMessage(std::string_view type, const nlohmann::json& payload) override;
  bool spawnBackground(std::string name, std::function<void()> fn) override;
  bool spawnRoomTask(std::string name, std::function<void()> fn) override;
  bool isTaskTerminated() override;
  // RelayPaths calls this one inside its own locked blocks, so an implementation must not take mu_
  // again: a shared_mutex is not recursive.
  bool configuredPeerTunnelAllowedLocked(std::string_view id) const override;
  bool configuredPeerTunnelAllowed(std::string_view id) const override;
  std::pair<bool, std::string> relayListenerLocked() const override;
  void runTunnelRelayDownload(const std::string& taskID) override;

 private:
  App& app_;
};

}  // namespace pelorvane::app
