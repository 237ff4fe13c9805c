// What the plugin paths use of the App.
#include "app/plugins/app_plugin_transfers_host.h"

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "core/resume/resume_state.h"

namespace pelorvane::app {

std::unique_ptr<PluginTransfers> AppPluginTransfersHost::New(App& a) {
  return std::make_unique<PluginTransfers>(
      std::make_unique<AppPluginTransfersHost>(a),
      PluginTransfersState{a.mu_, a.activeTask_, a.currentGroup_, a.clientID_, a.p2pMgr_, a.storagePath_,
                           a.installPaths_, a.transportPluginSignals_});
}

std::shared_ptr<Clock> AppPluginTransfersHost::clock() const { return app_.clock_; }
// The line is passed as an argument and not as the format, so braces inside it, as in "{x}", are
// written out as they are.
void AppPluginTransfersHost::writeLog(std::string_view line) { app_.writeLogf("{}", line); }
void AppPluginTransfersHost::emitEventValues(std::string_view name, const nlohmann::json& values) {
  app_.emitEventValues(name, values);
}
void AppPluginTransfersHost::emitTaskUpdated(const TransferTask& task) { app_.emitTaskUpdated(task); }
TransferServices& AppPluginTransfersHost::transferServices() { return app_.transferServices(); }
// The caller holds the App's lock, as prepareTransportPluginsForFile does with a shared one. The
// shared_ptr it gets keeps the manager alive after that lock is released.
std::shared_ptr<core::TransportPluginHost> AppPluginTransfersHost::pluginManagerLocked() {
  return app_.transferServices().TransportPluginManagerLocked();
}
// A static function of App does the work, so app_ plays no part here and the result comes from the
// three arguments.
Context AppPluginTransfersHost::privateRelayTaskContext(const Context& parent, const TransferTask& task,
                                                        std::string_view sessionID) {
  return App::privateRelayTaskContext(parent, task, sessionID);
}
// A borrowed pointer, still owned by the App's services. Its type may be another implementation of
// TransportPlugins, which is why callers test it with dynamic_cast before they use
// AppTransportPlugins.
TransportPlugins* AppPluginTransfersHost::plugins() { return app_.services().plugins.get(); }
Status AppPluginTransfersHost::writeTransportPluginMessageOn(const Context& ctx,
                                                             const std::shared_ptr<SignalConn>& expected,
                                                             std::string_view kind, std::string_view room,
                                                             std::string_view sender,
                                                             const common::JsonValue& payload) {
  return app_.writeTransportPluginMessageOn(ctx, expected, kind, room, sender, payload);
}
// The name and the function are taken by value and moved on, so what the function has captured is
// not copied again here.
bool AppPluginTransfersHost::spawnRoomTask(std::string name, std::function<void()> fn) {
  return app_.spawnRoomTask(std::move(name), std::move(fn));
}
Status AppPluginTransfersHost::checkTransferTask(const TaskRef& task) { return app_.checkTransferTask(task); }
bool AppPluginTransfersHost::isTaskTerminated() { return app_.isTaskTerminated(); }
std::string AppPluginTransfersHost::terminationReason() const { return app_.terminationReason(); }
std::pair<Context, CancelFunc> AppPluginTransfersHost::transportPluginTaskContext(const TaskRef& task) {
  return app_.transportPluginTaskContext(task);
}
std::vector<common::TransportPluginCapability> AppPluginTransfersHost::taskTransportCapabilities(
    const TaskRef& task) const {
  return app_.taskTransportCapabilities(task);
}
// prepareTransportPluginsForFile calls this after its scope with app_.mu has ended; keep it
// outside that lock.
void AppPluginTransfersHost::setTaskConnectionStage(const TaskRef& task, std::string_view phase) {
  app_.setTaskConnectionStage(task, phase);
}
std::optional<std::string> AppPluginTransfersHost::currentP2PPathTransport() { return app_.currentP2PPathTransport(); }
void AppPluginTransfersHost::beginTaskTransportPath(const TaskRef& task) { app_.beginTaskTransportPath(task); }
void AppPluginTransfersHost::refreshTaskP2PPath(const TaskRef& task) { app_.refreshTaskP2PPath(task); }
void AppPluginTransfersHost::activateTaskPluginPath(const TaskRef& task, std::string_view pluginID, WallTime start) {
  app_.activateTaskPluginPath(task, pluginID, start);
}
// Repacks the App's own progress type into the interface's FileProgress, so the plugin paths need
// not know the App's type. The two callbacks go in by position, observe before finish.
PluginTransfersHost::FileProgress AppPluginTransfersHost::beginTaskFileProgress(const Context& ctx,
                                                                                const TaskRef& task) {
  auto p = app_.beginTaskFileProgress(ctx, task);
  return {std::move(p.observe), std::move(p.finish)};
}
ClientReports& AppPluginTransfersHost::reports() { return app_.reports(); }
int64_t AppPluginTransfersHost::transportPluginReceiverPrefix(const TaskRef& task, bool requireContentKey) {
  return app_.transportPluginReceiverPrefix(task, requireContentKey);
}
// The task pointer is borrowed for the call and nothing in this class keeps it.
std::optional<core::ResumeState> AppPluginTransfersHost::findReceiverResumeState(const TransferTask* task) const {
  return app_.findReceiverResumeState(task);
}
std::string AppPluginTransfersHost::buildTaskContentKey(const TransferTask* task) const {
  return app_.buildTaskContentKey(task);
}
Status AppPluginTransfersHost::recordOnlineDeliveryIntent(const TaskRef& task, const std::filesystem::path& dest) {
  return app_.recordOnlineDeliveryIntent(task, dest);
}
void AppPluginTransfersHost::rememberReceivedFile(const TaskRef& task, const std::filesystem::path& path) {
  app_.rememberReceivedFile(task, path);
}
// The caller becomes the owner of the returned install host.
std::unique_ptr<ReceiveInstallHost> AppPluginTransfersHost::taskInstallHost(const TaskRef& task) {
  return app_.taskInstallHost(task);
}

}  // namespace pelorvane::app
