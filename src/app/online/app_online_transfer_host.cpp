// The App's side of the online policy: its fields and the calls it makes.
#include "app/online/app_online_transfer_host.h"

#include "app/app.h"

namespace pelorvane::app {

// The returned policy owns its host, but its state is a set of references into a, so a must
// outlive it and later changes to those fields are seen without being passed on. The state is
// filled by position: clientID_, currentGroup_ and pgDSN_ have the same string type, so two of
// them swapped would still compile.
std::unique_ptr<OnlineTransfer> AppOnlineTransferHost::New(App& a) {
  return std::make_unique<OnlineTransfer>(std::make_unique<AppOnlineTransferHost>(a),
                                          OnlineTransferState{a.mu_, a.clientID_, a.currentGroup_, a.activeTask_,
                                                              a.transferPolicy_, a.pgDSN_, a.fileRouteVersion_});
}

// Returned by reference and kept as such by OnlineTransfer, so it must remain the App's own
// member, not a temporary.
const Context& AppOnlineTransferHost::lifeContext() const { return app_.lifeCtx_; }
std::shared_ptr<Clock> AppOnlineTransferHost::clock() const { return app_.clock_; }

Status AppOnlineTransferHost::writeSignal(const Context& ctx, std::string_view kind, std::string_view room,
                                          std::string_view sender, const common::JsonValue& payload) {
  // The null argument names no particular socket; the interface promises the current room socket.
  return app_.writeTransportPluginMessageOn(ctx, nullptr, kind, room, sender, payload);
}

void AppOnlineTransferHost::emitEvent(std::string_view name, std::string_view payloadJson) {
  app_.emitEvent(name, payloadJson);
}

bool AppOnlineTransferHost::spawnPeerTask(std::string name, std::function<void()> fn) {
  return app_.spawnPeerTask(std::move(name), std::move(fn));
}

bool AppOnlineTransferHost::spawnBackground(std::string name, std::function<void()> fn) {
  return app_.background_.Spawn(std::move(name), std::move(fn));
}

bool AppOnlineTransferHost::sleepOnAppClock(Duration d) { return app_.sleepOnAppClock(d); }
Status AppOnlineTransferHost::checkTransferTask(const TaskRef& task) { return app_.checkTransferTask(task); }
bool AppOnlineTransferHost::isTaskTerminated() { return app_.isTaskTerminated(); }
std::string AppOnlineTransferHost::terminationReason() const { return app_.terminationReason(); }
size_t AppOnlineTransferHost::relayPeerCount() { return app_.transferServices().RelayPeerCount(); }
std::filesystem::path AppOnlineTransferHost::onlineDeliveryDir() const { return app_.onlineDeliveryDir(); }
// Hands out shared ownership, so the service stays alive while a caller still holds it.
std::shared_ptr<OnlineRoutes> AppOnlineTransferHost::onlineRoutes() { return app_.services_.online; }

}  // namespace pelorvane::app
