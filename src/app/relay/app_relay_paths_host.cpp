// What the relay data paths use of the App.
#include "app/relay/app_relay_paths_host.h"

#include <nlohmann/json.hpp>

#include "app/app.h"

namespace pelorvane::app {

// RelayPaths works on the App's own mutex, as a mutex can't be copied, and the host keeps using
// the App for each call. The App must therefore outlive the object returned here.
std::unique_ptr<RelayPaths> AppRelayPathsHost::New(App& a) {
  return std::make_unique<RelayPaths>(std::make_unique<AppRelayPathsHost>(a),
                                      RelayPathsState{a.mu_, a.clientID_, a.currentGroup_, a.activeTask_});
}

// Returns a reference into the App, not a copy, so it is valid only as long as the App is.
const Context& AppRelayPathsHost::lifeContext() const { return app_.lifeCtx_; }
std::shared_ptr<Clock> AppRelayPathsHost::clock() const { return app_.clock_; }
std::shared_ptr<const config::AppConfig> AppRelayPathsHost::appConfig() const { return app_.appConfig(); }
std::string AppRelayPathsHost::clientID() const { return app_.GetClientID(); }
std::string AppRelayPathsHost::currentGroup() const { return app_.getCurrentGroup(); }
void AppRelayPathsHost::writeLog(std::string_view line) { app_.writeLog(line); }
void AppRelayPathsHost::stdErr(std::string_view line) { app_.stdErr(line); }
void AppRelayPathsHost::emitEvent(std::string_view name, std::string_view payloadJson) {
  app_.emitEvent(name, payloadJson);
}
std::shared_ptr<SignalConn> AppRelayPathsHost::currentSocket() { return app_.currentSocket(); }
Status AppRelayPathsHost::writeWS(std::string_view messageJson) { return app_.writeWS(messageJson); }
Status AppRelayPathsHost::sendRoomMessage(std::string_view type, const nlohmann::json& payload) {
  return app_.sendRoomMessage(type, payload);
}
// startRelayTokenRefreshTicker relies on false meaning that fn will not run: it then gives back a
// stop function that doesn't wait.
bool AppRelayPathsHost::spawnBackground(std::string name, std::function<void()> fn) {
  return app_.background_.Spawn(std::move(name), std::move(fn));
}
bool AppRelayPathsHost::spawnRoomTask(std::string name, std::function<void()> fn) {
  return app_.spawnRoomTask(std::move(name), std::move(fn));
}
bool AppRelayPathsHost::isTaskTerminated() { return app_.isTaskTerminated(); }
// No lock is taken here or in relayListenerLocked, so the caller must already meet the locking
// rules of the App's method.
bool AppRelayPathsHost::configuredPeerTunnelAllowedLocked(std::string_view id) const {
  return app_.configuredPeerTunnelAllowedLocked(id);
}
bool AppRelayPathsHost::configuredPeerTunnelAllowed(std::string_view id) const {
  return app_.configuredPeerTunnelAllowed(id);
}
// relayContribution_ is used without a null test, so it must be set before the relay paths ask for
// the listener.
std::pair<bool, std::string> AppRelayPathsHost::relayListenerLocked() const {
  return app_.relayContribution_->listenerLocked();
}
// Calls straight through on the caller's thread; no task is spawned here.
void AppRelayPathsHost::runTunnelRelayDownload(const std::string& taskID) { app_.runTunnelRelayDownload(taskID); }

}  // namespace pelorvane::app
