// The App as the plugin paths see it (app_plugin_transfers_host.cpp).
#pragma once

#include <memory>

#include "app/plugins/plugin_transfers.h"

namespace pelorvane::app {

class App;

// Adapter between the interface the plugin paths call and the App. It keeps no state besides the
// reference, so the overrides add no locking of their own, and whatever lock the App's method
// expects must be held, or not held, by the caller. A new method of PluginTransfersHost is
// forwarded here as well.
class AppPluginTransfersHost final : public PluginTransfersHost {
 public:
  // The plugin paths of app, which outlives them.
  static std::unique_ptr<PluginTransfers> New(App& app);

  // Public because New builds the object with std::make_unique, which cannot reach a private
  // constructor.
  explicit AppPluginTransfersHost(App& app) : app_(app) {}
  std::shared_ptr<Clock> clock() const override;
  void writeLog(std::string_view line) override;
  void emitEventValues(std::string_view name, const nlohmann::json& values) override;
  void emitTaskUpdated(const TransferTask& task) override;
  TransferServices& transferServices() override;
  // Called with the App's lock held.
  std::shared_ptr<core::TransportPluginHost> pluginManagerLocked() override;
  Context privateRelayTaskContext(const Context& parent, const TransferTask& task, std::string_view sessionID) override;
  // Not owned by the caller, and may be another type than AppTransportPlugins.
  TransportPlugins* plugins() override;
  Status writeTransportPluginMessageOn(const Context& ctx, const std::shared_ptr<SignalConn>& expected,
                                       std::string_view kind, std::string_view room, std::string_view sender,
                                       const common::JsonValue& payload) override;
  bool spawnRoomTask(std::string name, std::function<void()> fn) override;
  Status checkTransferTask(const TaskRef& task) override;
  bool isTaskTerminated() override;
  std::string terminationReason() const override;
  std::pair<Context, CancelFunc> transportPluginTaskContext(const TaskRef& task) override;
  std::vector<common::TransportPluginCapability> taskTransportCapabilities(const TaskRef& task) const override;
  void setTaskConnectionStage(const TaskRef& task, std::string_view phase) override;
  std::optional<std::string> currentP2PPathTransport() override;
  void beginTaskTransportPath(const TaskRef& task) override;
  void refreshTaskP2PPath(const TaskRef& task) override;
  void activateTaskPluginPath(const TaskRef& task, std::string_view pluginID, WallTime start) override;
  FileProgress beginTaskFileProgress(const Context& ctx, const TaskRef& task) override;
  ClientReports& reports() override;
  int64_t transportPluginReceiverPrefix(const TaskRef& task, bool requireContentKey) override;
  std::optional<core::ResumeState> findReceiverResumeState(const TransferTask* task) const override;
  std::string buildTaskContentKey(const TransferTask* task) const override;
  Status recordOnlineDeliveryIntent(const TaskRef& task, const std::filesystem::path& dest) override;
  void rememberReceivedFile(const TaskRef& task, const std::filesystem::path& path) override;
  std::unique_ptr<ReceiveInstallHost> taskInstallHost(const TaskRef& task) override;

 private:
  // Neither owned nor counted: the App has to stay alive as long as this object.
  App& app_;
};

}  // namespace pelorvane::app
