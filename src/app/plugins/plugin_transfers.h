// The plugin paths of the active task: the negotiation shared by them (own
// capabilities with the failure memory, the selected path, the intake of
// "transport_plugin" messages), the server relay's plugin attempt, the
// peer's file retry hand-off and the preparation before a file, and one
// file over an opened plugin wire. What it needs of the rest of the App is
// PluginTransfersHost and the App fields named in PluginTransfersState.
//
// Locks: the App's mu_ (PluginTransfersState::mu) guards the failure memory,
// the selected key and the file store here, the plugin fields of the task,
// and the App fields of PluginTransfersState. It is never held across
// network or file I/O, a socket write, a log line or a plugin manager call;
// with it held the host is asked only for pluginManagerLocked(),
// transferServices() and privateRelayTaskContext(). This object has no lock
// of its own and runs no task but the App's room tasks it spawns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "app/install_received.h"
#include "app/services.h"
#include "app/signalling/signal_conn.h"
#include "app/transfer/transfer_services.h"
#include "app/transfer_task.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "common/transport_plugin_payload.h"
#include "core/installroot/paths.h"

namespace pelorvane::core {
class TransportPluginHost;
struct ResumeState;
}  // namespace pelorvane::core
namespace pelorvane::core::pluginwire {
class TransportPluginWire;
}
namespace pelorvane::common {
struct SignalMessage;
}

namespace pelorvane::app {

class ClientReports;
class PluginFileStore;
struct PluginFileRun;

// What the plugin paths use of the App.
class PluginTransfersHost {
 public:
  virtual ~PluginTransfersHost() = default;
  virtual std::shared_ptr<Clock> clock() const = 0;
  virtual void writeLog(std::string_view line) = 0;
  virtual void emitEventValues(std::string_view name, const nlohmann::json& values) = 0;
  virtual void emitTaskUpdated(const TransferTask& task) = 0;
  // With the App's mu_ held.
  virtual TransferServices& transferServices() = 0;
  virtual std::shared_ptr<core::TransportPluginHost> pluginManagerLocked() = 0;
  virtual Context privateRelayTaskContext(const Context& parent, const TransferTask& task,
                                          std::string_view sessionID) = 0;
  // The process's plugin host (the set-up's wait and requested preparations).
  virtual TransportPlugins* plugins() = 0;
  // One signalling message on the current socket (or the expected one).
  virtual Status writeTransportPluginMessageOn(const Context& ctx, const std::shared_ptr<SignalConn>& expected,
                                               std::string_view kind, std::string_view room, std::string_view sender,
                                               const common::JsonValue& payload) = 0;
  virtual bool spawnRoomTask(std::string name, std::function<void()> fn) = 0;
  // The transfer's task: its checks, termination, plugin context and the
  // peer's capabilities.
  virtual Status checkTransferTask(const TaskRef& task) = 0;
  virtual bool isTaskTerminated() = 0;
  virtual std::string terminationReason() const = 0;
  virtual std::pair<Context, CancelFunc> transportPluginTaskContext(const TaskRef& task) = 0;
  virtual std::vector<common::TransportPluginCapability> taskTransportCapabilities(const TaskRef& task) const = 0;
  // The task's connection stage, transport path and byte progress.
  virtual void setTaskConnectionStage(const TaskRef& task, std::string_view phase) = 0;
  virtual std::optional<std::string> currentP2PPathTransport() = 0;
  virtual void beginTaskTransportPath(const TaskRef& task) = 0;
  virtual void refreshTaskP2PPath(const TaskRef& task) = 0;
  virtual void activateTaskPluginPath(const TaskRef& task, std::string_view pluginID, WallTime start) = 0;
  struct FileProgress {
    std::function<void(int64_t)> observe;
    std::function<void(bool)> finish;
  };
  virtual FileProgress beginTaskFileProgress(const Context& ctx, const TaskRef& task) = 0;
  virtual ClientReports& reports() = 0;
  // The receiver's checkpoint, content key, delivery intent and install.
  virtual int64_t transportPluginReceiverPrefix(const TaskRef& task, bool requireContentKey) = 0;
  virtual std::optional<core::ResumeState> findReceiverResumeState(const TransferTask* task) const = 0;
  virtual std::string buildTaskContentKey(const TransferTask* task) const = 0;
  virtual Status recordOnlineDeliveryIntent(const TaskRef& task, const std::filesystem::path& dest) = 0;
  virtual void rememberReceivedFile(const TaskRef& task, const std::filesystem::path& path) = 0;
  virtual std::unique_ptr<ReceiveInstallHost> taskInstallHost(const TaskRef& task) = 0;
};

// The App's fields that other subsystems read or write under its mu_ too;
// every one of them is used here only with mu held.
struct PluginTransfersState {
  std::shared_mutex& mu;
  const std::shared_ptr<TransferTask>& activeTask;
  const std::string& currentGroup;
  const std::string& clientID;
  const std::shared_ptr<P2PManager>& p2pMgr;
  const std::filesystem::path& storagePath;
  const std::optional<core::installroot::Paths>& installPaths;
  // The active task's queue of negotiation messages (a new task gets a new one).
  std::shared_ptr<Chan<common::TransportPluginPayload>>& signals;
};

class PluginTransfers {
 public:
  PluginTransfers(std::unique_ptr<PluginTransfersHost> host, PluginTransfersState state);
  ~PluginTransfers();
  PluginTransfers(const PluginTransfers&) = delete;
  PluginTransfers& operator=(const PluginTransfers&) = delete;

  // ---- plugin negotiation (app_plugin_negotiation.cpp) ----
  // Own capabilities now, without paths that failed in the last 30 s.
  std::vector<common::TransportPluginCapability> transportPluginCapabilities();
  // The key's last failure (WallTime{} when none) and the selected key.
  std::pair<WallTime, std::string> transportPluginHistory(const std::string& key);
  // Records a failure of the key; with a task only for the active unfinished one.
  void failTransportPlugin(const std::string& key, const TaskRef& task);
  void selectTransportPlugin(const std::string& key, int64_t latencyMS, const TaskRef& task);
  // With mu_ held: the failures a cancelled task recorded are undone.
  void restoreCancelledPluginFailuresLocked(TransferTask& task);
  // A received "transport_plugin": checked, then routed to the task's queues.
  void handleTransportPluginSignal(const common::SignalMessage& msg);
  // The "transport_plugin_status" message, within 1 s; failures are ignored.
  void sendTransportPluginStatus(const Context& ctx);
  // Fills version, task, offer and target from the task and sends the payload.
  Status pluginSignal(const Context& ctx, const TaskRef& task, common::TransportPluginPayload payload);
  std::shared_ptr<Chan<common::TransportPluginPayload>> pluginInbox();
  // The next payload of the phase (or "fallback") of the negotiation (any
  // when empty); others are discarded.
  Result<common::TransportPluginPayload> waitTransportPluginSignal(
      const Context& ctx, const std::shared_ptr<Chan<common::TransportPluginPayload>>& inbox, std::string_view phase,
      std::string_view negotiationID);
  bool canNegotiateServerPlugins(const TaskRef& task);
  // The label a plugin path puts in the task's Transport: "Etcat",
  // "Tailcat", the current P2P path's transport for "direct" ("Unknown"
  // without one), else "ServerRelay".
  std::string pluginPathTransport(std::string_view pluginID);

  // ---- the plugin attempt (app_plugin_attempt.cpp) ----
  // The server relay's plugin attempts of the task: up to 16 while a path
  // fails with another admitted node left.
  StageResult tryTransportPluginTransfer(const TaskRef& task);
  // One attempt of each end; ctx is the task's plugin context.
  StageResult sendViaTransportPlugins(const Context& ctx, const TaskRef& task);
  StageResult receiveViaTransportPlugins(const Context& ctx, const TaskRef& task);
  std::shared_ptr<core::TransportPluginHost> pluginManager();
  // Until the room's peer session is ready (checked every 20 ms).
  Status waitPluginP2P(const Context& ctx);
  // A fresh WebRTC offer of the room's peer session.
  Status sendTransportPluginP2POffer(const Context& ctx);

  // ---- plugin retry hand-off (app_plugin_retry.cpp) ----
  struct PluginFileContext {
    Context ctx;
    std::function<void()> cleanup;  // safe to call more than once
  };
  // Registers the file about to run on the task; refused for a task that
  // is no longer live, and on a download for a superseded negotiation.
  Result<PluginFileContext> transportPluginFileContext(const Context& ctx, const TaskRef& task, std::string_view room,
                                                       std::string_view negotiationID, std::string_view sessionID,
                                                       const common::TransportPluginCandidate& candidate);
  // Tells the peer that the file failed, unless the peer asked first.
  void notifyTransportPluginRetry(const Context& attemptCtx, const Context& fileCtx, const TaskRef& task,
                                  std::string_view room, std::string_view negotiationID, std::string_view sessionID,
                                  const common::TransportPluginCandidate& candidate);
  // Called with mu_ held: the running file's cancel function when the retry
  // names it; else kept as pending when it names the newest negotiation.
  std::function<void(Error)> acceptTransportPluginRetryLocked(TransferTask& task,
                                                              const common::TransportPluginPayload& retry);
  // Another admitted relay node of a common plugin remains.
  bool canRetryTransportPluginNode(const std::vector<common::TransportPluginCapability>& peer,
                                   const common::TransportPluginCandidate& failed);
  // Before a file attempt: starts the plugins' on-demand preparation when
  // none is ready, waiting for it up to 65 s.
  void prepareTransportPluginsForFile(const Context& ctx, const TaskRef& task);
  // The same for one plugin, in the background.
  void prepareRequestedTransportPlugin(std::string_view pluginID);

  // ---- plugin file execution (app_plugin_file.cpp) ----
  // Moves the active task's file over an opened wire: the source on an
  // upload, else into the storage folder's "<name>.tmp" with a checkpoint
  // at every commit, verified and installed under a free name. pathID is
  // the plugin ID or "direct"; an empty label is pluginPathTransport's.
  // chunkObserver (uploads) sees each acknowledged offset; with a
  // dataObserver the caller keeps the task's path current.
  Status executeTransportPluginFileObserved(const Context& ctx, const TaskRef& task,
                                            const std::shared_ptr<core::pluginwire::TransportPluginWire>& wire,
                                            std::string_view pathID, std::string_view transportLabel,
                                            std::function<Status(int64_t)> chunkObserver = nullptr,
                                            std::function<void()> dataObserver = nullptr);

 private:
  friend struct PluginFileTestAccess;
  friend struct PluginFileRun;

  template <typename... Args>
  void writeLogf(fmt::format_string<Args...> f, Args&&... args) {
    host_->writeLog(fmt::format(f, std::forward<Args>(args)...));
  }

  std::unique_ptr<PluginTransfersHost> host_;
  PluginTransfersState app_;
  std::shared_ptr<Clock> clock_;  // the host's
  // Last failure time per plugin key (restored when a cancelled task wrote it).
  std::map<std::string, WallTime> transportPluginFailedAt_;  // under app_.mu
  std::string transportPluginSelected_;                      // under app_.mu: path key last selected
  // The files of plugin transfers (under app_.mu; none: the local file system).
  std::shared_ptr<PluginFileStore> pluginFiles_;
};

}  // namespace pelorvane::app
