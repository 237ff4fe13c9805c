// What the room's direct connectivity uses of the App.
#include "app/direct/app_room_direct_host.h"

#include <nlohmann/json.hpp>

#include "app/app.h"

namespace pelorvane::app {

// Connects the room's direct connectivity to the App without making it depend on the App class.
// New hands RoomDirect two things: this adapter for calls, and a state struct built from the App's
// own mutex and the fields it guards. RoomDirect therefore locks the same mutex as the App when it
// touches the manager, the active task or the punch values. The adapter's methods forward to the
// App and keep no state of their own.
std::unique_ptr<RoomDirect> AppRoomDirectHost::New(App& a) {
  return std::make_unique<RoomDirect>(std::make_unique<AppRoomDirectHost>(a),
                                      RoomDirectState{a.mu_, a.p2pMgr_, a.currentGroup_, a.clientID_, a.activeTask_,
                                                      a.turnConfig_, a.natType_, a.punchStrategy_,
                                                      a.punchLocalClass_, a.punchRemoteClass_});
}

// Gives the App's own context by reference, so a holder sees the App's end.
const Context& AppRoomDirectHost::lifeContext() const { return app_.lifeCtx_; }
std::shared_ptr<Clock> AppRoomDirectHost::clock() const { return app_.clock_; }
// The service pointer is dereferenced unchecked and has to be set before the first call.
DirectConnectivity& AppRoomDirectHost::direct() { return *app_.services_.direct; }
std::shared_ptr<const config::AppConfig> AppRoomDirectHost::appConfig() const { return app_.appConfig(); }
std::string AppRoomDirectHost::clientID() const { return app_.GetClientID(); }
void AppRoomDirectHost::windowLog(std::string_view line) { app_.printWindowLog(line); }
void AppRoomDirectHost::writeLog(std::string_view line) { app_.writeLog(line); }
void AppRoomDirectHost::stdLog(std::string_view line) { app_.stdLog(line); }
void AppRoomDirectHost::emitEventValues(std::string_view name, const nlohmann::json& values) {
  app_.emitEventValues(name, values);
}
std::shared_ptr<SignalConn> AppRoomDirectHost::currentSocket() { return app_.currentSocket(); }
// The App's own mutex, not a new one, so a session that writes with it excludes App code that
// locks it.
std::mutex* AppRoomDirectHost::socketWriteMu() { return &app_.wsWriteMu_; }
Status AppRoomDirectHost::writeWS(std::string_view messageJson) { return app_.writeWS(messageJson); }
std::string AppRoomDirectHost::currentGroup() const { return app_.getCurrentGroup(); }
common::SignalMessage AppRoomDirectHost::deviceProfileJoinMessage(std::string_view room, std::string_view natType,
                                                                  std::string_view ip) const {
  return app_.deviceProfileJoinMessage(room, natType, ip);
}
void AppRoomDirectHost::sendNetworkModelIfReady() { app_.sendNetworkModelIfReady(); }
void AppRoomDirectHost::spawnBackground(std::string name, std::function<void()> fn) {
  app_.background_.Spawn(std::move(name), std::move(fn));
}
// False means that the function will not run; the punch code then takes back the flag it set for
// it.
bool AppRoomDirectHost::spawnRoomTask(std::string name, std::function<void()> fn) {
  return app_.spawnRoomTask(std::move(name), std::move(fn));
}
Status AppRoomDirectHost::checkTransferTask(const TaskRef& task) { return app_.checkTransferTask(task); }
bool AppRoomDirectHost::isTaskTerminated() { return app_.isTaskTerminated(); }
void AppRoomDirectHost::refreshTaskP2PPath(const TaskRef& task) { app_.refreshTaskP2PPath(task); }
std::optional<std::string> AppRoomDirectHost::currentP2PPathTransport() { return app_.currentP2PPathTransport(); }
// Control returns to the App here once RoomDirect has confirmed the path.
Status AppRoomDirectHost::executeP2PTransfer(const TaskRef& task) { return app_.executeP2PTransfer(task); }

}  // namespace pelorvane::app
