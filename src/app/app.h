// The one application object of the client: every subsystem keeps its state
// here, every operation the page calls is one of its operations (see
// app_bindings.cpp), and every background task gets it. Its methods live in
// one file per subsystem (signalling/, transfer/, direct/, relay/, online/);
// what it is built with is in app_options.h, and the records its operations
// take and return are in the headers below.
//
// Lock order: folder lifecycle lock, deviceNameMu_, configSaveMu_ or
// signalConfigMu_, wsWriteMu_, mu_. mu_ is never held across network or file
// I/O; events are emitted and log lines written after it is released.
// The offline rooms' locks and how they nest with these: offline/offline_rooms.h.
// Relay contribution (contribution/relay_contributor.h): its locks before all of these.
// Relay data paths (relay/relay_paths.h): under mu_, no lock of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "app/app_options.h"
#include "app/direct/room_direct.h"
#include "app/events.h"
#include "app/install_received.h"
#include "app/log.h"
#include "app/prefs_records.h"
#include "app/relay/relay_paths.h"
#include "app/reports/client_reports.h"
#include "app/server_requests.h"
#include "app/services.h"
#include "app/contribution/relay_contributor.h"
#include "app/offline/offline_rooms.h"
#include "app/plugins/plugin_transfers.h"
#include "app/online/online_transfer.h"
#include "app/signalling/offer_list.h"
#include "app/signalling/room_records.h"
#include "app/signalling/signal_conn.h"
#include "app/signalling/signal_services.h"
#include "app/signalling/status_texts.h"
#include "app/transfer/transfer_services.h"
#include "app/transfer_task.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log_limiter.h"
#include "base/task.h"
#include "common/signal_payloads.h"
#include "transfer/attempt.h"
#include "config/app_config.h"
#include "config/conf_ini.h"
#include "config/relay_settings.h"
#include "core/installroot/paths.h"
#include "core/resume/resume_state.h"
#include "core/pgrelay/transfer_stats.h"
#include "core/relayservice/payload_prepare.h"
#include "core/relayservice/pipe_client.h"
#include "online/file_route.h"
#include "online/online_pg_stage.h"
#include "online/receipts.h"
#include "online/part_transfer.h"
#include "online/stage.h"
#include "shell/bindings.h"

namespace pelorvane::core {
struct P2PManagerOptions;
}  // namespace pelorvane::core

namespace pelorvane::common {
struct RelayExhaustedPayload;
struct DeviceProfilePayload;
struct SignalConfigPayload;
struct TransferPolicy;
class DiagnosticWire;
}
namespace pelorvane::core::tunnel {
class RelayListener;
class RelayNode;
class RelayTunnel;
struct HandshakeReq;
class SpeedLimiter;
}  // namespace pelorvane::core::tunnel
namespace pelorvane::core::pluginwire {
class TransportPluginWire;
class TransportPluginConn;
}
namespace pelorvane::core {
class PTCPConfigSession;
class ResumeWriter;
struct NetworkProfile;
}

namespace pelorvane::app {

// Records of the room that their own subsystems define.
struct FileOffer;
struct TaskTerminationDelivery;
enum class RequesterKind;
using common::DeviceProfilePayload;
using core::PTCPConfigSession;

class App : public shell::Bindings {
 public:
  // NewApp: builds the App for the configuration; never fails.
  static std::unique_ptr<App> New(std::shared_ptr<config::AppConfig> cfg, AppOptions opts = {});
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The shell's services; installed by the program entry before start-up.
  void SetWindowHooks(WindowHooks hooks);

  // ---- start-up and shutdown ----
  using ProgressFunc = std::function<void(std::string_view text, int percent)>;
  void startupWithProgress(const Context& shellCtx, const ProgressFunc& progress);
  void shutdown(const Context& shellCtx);
  Status detectInstallPaths();
  void migrateLegacyResumeDir();
  Status configureDesktopRuntimePaths();

  // ---- log and window hooks ----
  void writeLog(std::string_view message);
  template <typename... Args>
  void writeLogf(fmt::format_string<Args...> f, Args&&... args) {
    if (log_.IsOpen()) log_.Write(fmt::format(f, std::forward<Args>(args)...));
  }
  Log& log() { return log_; }
  // payloadJson: a JSON array of the payload values. Skipped before start-up stored the shell context.
  void emitEvent(std::string_view name, std::string_view payloadJson);
  void emitEventValues(std::string_view name, const nlohmann::json& values);
  // Values whose objects keep their key order.
  void emitEventValues(std::string_view name, const nlohmann::ordered_json& values);
  Result<std::string> openFileDialog(const DialogOptions& opts);
  Result<std::string> openDirectoryDialog(const DialogOptions& opts);
  void printWindowLog(std::string_view line);

  // ---- shared room and task state ----
  // The one writer of the room's signalling socket: JSON text plus a line feed,
  // within 3 s of waiting for the writer lock; no socket → dropped, success.
  Status writeWS(std::string_view messageJson);
  Status writeWSValue(const nlohmann::json& message);
  void setSignalingStatus(std::string text);
  void setTransferStatus(std::string text);
  std::string globalStatusText() const;
  void updateGlobalStatus();
  std::string getCurrentGroup() const;
  void setCurrentGroup(std::string key);
  std::string getPgDSN() const;
  std::vector<std::shared_ptr<FileOffer>> offersSnapshot() const;
  bool isTaskActive() const;
  std::pair<bool, std::string> isTaskTerminatedWithReason() const;
  bool isTaskTerminated();
  std::string terminationReason() const;
  void handleRelayExhausted(const common::RelayExhaustedPayload& payload);
  static std::string normalizeRelayExhaustedReason(std::string_view reason);

  // ---- settings file and identities ----
  void initLogger();
  void loadConfig();
  struct DeviceNameUpdate {
    std::string name;
    std::string source;  // "local" or "account"
  };
  Status saveConfigWithDeviceName(std::optional<DeviceNameUpdate> update = std::nullopt);
  void resolveStableMachineID();
  // The relay contribution (contribution/relay_contributor.h).
  RelayContributor& relayContribution() { return *relayContribution_; }

  // The relay data paths' tables: tunnel leases, task keys, relay peers and
  // tunnel assignments (relay/relay_paths.h).
  RelayPaths& relayPaths() { return *relayPaths_; }
  friend class AppRelayPathsHost;  // relay/app_relay_paths_host.cpp

  // The plugin panel's operations (plugins/app_transport_plugin_bindings.cpp).
  std::optional<Result<std::string>> callTransportPluginOperation(std::string_view op, const nlohmann::json& args);

  // ---- bound operations of the shell ----
  std::string GetAppVersion() const;
  std::string GetClientID() const;
  std::string GetStoragePath() const;
  Result<std::string> SetStoragePath();
  BuildInfo GetBuildInfo() const;
  DesktopCapabilities GetDesktopCapabilities() const;
  WorkbenchStats GetWorkbenchStats();
  std::vector<OfflineTransferRecord> GetOfflineTransferHistory() const;
  UserPreferences GetUserPreferences();
  Status SetUserPreferences(const UserPreferences& prefs);
  std::vector<UnfinishedTask> GetUnfinishedTransfers();
  Status ClearResumeTask(std::string_view contentKey);
  static bool resumeArtifactAlive(const core::ResumeState& state);

  // ---- resume checkpoints of transfers (app_resume.cpp) ----
  // Every route keeps its checkpoint under the data root (resumeBaseDir)
  // with core::SaveResumeState, or on its hot path through resumeWriter().
  // Both take the App lock: call them without holding mu_.
  //
  // The resume content key of a task: core::BuildContentKey of the current
  // room key and the task's file name, size, MD5 and direction; "" for none.
  std::string buildTaskContentKey(const TransferTask* task) const;
  // The task's checkpoint: the newest state with its content key under the
  // data root, else the state saved under its task ID; none when neither
  // exists (or for no task). Its completed chunks come in the given form.
  std::optional<core::ResumeState> findReceiverResumeState(const TransferTask* task,
                                                           core::ChunkForm form = core::ChunkForm::kIndexes) const;
  // After a task completed: removes its checkpoint and every other one with
  // its content key (those of earlier runs, a resume after a restart among
  // them), so a finished file is no longer offered as unfinished.
  void clearCompletedResumeStates(const TransferTask& task);
  // The App's one checkpoint writer (closed at shutdown).
  std::shared_ptr<core::ResumeWriter> resumeWriter() const { return resumeWriter_; }

  // ---- product server requests (app_server_requests.cpp) ----
  Result<VersionInfo> CheckVersion();
  Result<std::vector<Notice>> GetNotices();
  Result<bool> SubmitFeedback(std::string_view contact, std::string_view content);

  // ---- received files (app_install_received.cpp) ----
  // Stores the final path on the task when it is the active download.
  void rememberReceivedFile(const std::shared_ptr<TransferTask>& task, const std::filesystem::path& path);
  // The folder of the completed active download, or a user text error.
  Result<std::filesystem::path> completedDownloadDirectory(std::string_view taskID) const;
  Status launchDownloadDirectory(const std::filesystem::path& folder) const;
  Status OpenDownloadedFileFolder(std::string_view taskID);

  // ---- room join, leave and the room connection (app_signalling.cpp) ----
  std::pair<std::vector<std::shared_ptr<FileOffer>>, Status> JoinGroup(std::string_view room);
  std::pair<std::vector<std::shared_ptr<FileOffer>>, Status> joinGroupContext(const Context& ctx, std::string_view room);
  void LeaveGroup();
  // roomSession: the join's room session the socket is for (0: any).
  Status connectWebSocketContext(const Context& ctx, uint64_t roomSession = 0);
  // The previous socket and true, or nothing and false when room (or, when
  // not 0, roomSession) is not current.
  std::pair<std::shared_ptr<SignalConn>, bool> installSignalingConnection(std::shared_ptr<SignalConn> socket,
                                                                          const std::string& room,
                                                                          std::shared_ptr<PTCPConfigSession> session,
                                                                          uint64_t roomSession = 0);
  void emitRoomConnectionState(const std::string& room, const std::shared_ptr<SignalConn>& socket, bool reconnecting);
  // Runs while session is the current room session of room.
  void listenSignaling(const std::string& room, uint64_t session);
  // An "error" from the server on the current socket: a refused rejoin is
  // logged, shown and makes the next reconnects wait longer.
  void noteSignalingRefusal(const std::shared_ptr<SignalConn>& socket, const common::SignalMessage& msg);
  // The wait before the next reconnect: longer after each refused rejoin.
  Duration reconnectInterval() const;
  bool roomSessionCurrent(const std::string& room, uint64_t session) const;
  void forgetPTCPConnection(const std::shared_ptr<SignalConn>& socket);
  bool applySignalConfigFromConnection(const std::shared_ptr<SignalConn>& socket, std::string_view room,
                                       common::SignalConfigPayload cfg);
  void sendP2PAdvertise(bool force);
  void sendNetworkModelIfReady();
  std::shared_ptr<SignalConn> currentSocket();
  // sendP2PAdvertise (not forced) on the short-work pool, at most once a
  // second: requests meanwhile fold into one run after them.
  void requestP2PAdvertise();

  // ---- device profiles and member list (app_device_profile.cpp) ----
  DeviceProfilePayload GetDeviceProfile() const;
  std::map<std::string, DeviceProfilePayload> GetMemberProfiles() const;
  std::vector<std::string> membersSnapshot() const;
  common::SignalMessage deviceProfileJoinMessage(std::string_view room, std::string_view natType,
                                                 std::string_view ip) const;
  // The new profile; on failure the unchanged one and the error.
  std::pair<DeviceProfilePayload, Status> SetDeviceDisplayName(std::string_view name);
  Status persistDeviceDisplayName(std::string name, std::string source);
  void publishDeviceProfileLocked();
  void clearAccountDeviceProfile();
  // The account's display name arrived for the current login.
  void applyAccountDisplayName(std::string_view accountName);
  bool applyMemberSignal(const std::shared_ptr<SignalConn>& socket, const common::SignalMessage& msg);
  // Routes the bound operations of rooms and device profiles (nullopt: not one of them).
  std::optional<Result<std::string>> callRoomOperation(std::string_view op, const nlohmann::json& args);

  // ---- offline rooms (offline/offline_rooms.h) ----
  OfflineRooms& offline() { return offline_; }

  // ---- the room's direct connectivity (direct/room_direct.h) ----
  RoomDirect& roomDirect() const { return *roomDirect_; }
  friend class AppRoomDirectHost;

  // ---- signalling read loop and dispatch (app_dispatch.cpp) ----
  // The one reader of a room socket: returns when reading fails. A frame
  // that fails to decode or to be handled is dropped; the loop reads on.
  void readSignalingLoop(const std::shared_ptr<SignalConn>& conn);
  // Hands one frame to the owner of its kind (the loop's body).
  void dispatchSignalFrame(const std::shared_ptr<SignalConn>& conn, std::string_view frame);
  SignalServices& signalServices() const;
  std::shared_ptr<Chan<std::string>> tokenQueue() const { return tokenChan_; }

  // ---- file offers (app_offers.cpp); each returns the offer list ----
  Result<std::vector<FileOffer>> SelectFile();
  Result<std::vector<FileOffer>> AddDroppedFiles(const std::vector<std::string>& paths);
  Result<std::vector<FileOffer>> RevokeFile(std::string_view offerID);
  Result<std::vector<FileOffer>> RemoveFile(std::string_view offerID);
  std::vector<FileOffer> ReorderFiles(const std::vector<std::string>& offerIDs);
  Result<std::vector<FileOffer>> addLocalOfferForGroup(const std::filesystem::path& path, std::string_view groupKey);
  void rebroadcastMyOffers();
  // rebroadcastMyOffers on the short-work pool, at most once a second.
  void requestRebroadcastMyOffers();
  void applyRemoteFileOffer(const common::SignalMessage& msg);
  void applyRemoteFileRevoke(const common::SignalMessage& msg);
  // An owner's full list of its offer ids: its offers not named go.
  void applyRemoteOfferList(const std::string& owner, const nlohmann::json& list);
  std::vector<FileOffer> offerListCopy() const;

  // ---- a member seen joining again (signalling/app_member_join.cpp) ----
  // The request of the active download, kept to be written again when its
  // peer joins before it answered.
  void rememberDownloadRequest(const TaskRef& task, std::string room, std::string peer, common::JsonValue request);
  // A frame of the download's peer other than its presence: it answered.
  void noteDownloadPeerFrame(const common::SignalMessage& msg);
  // A "join" on the current socket: the unanswered request to that member goes again.
  void resendDownloadRequestOnJoin(const std::shared_ptr<SignalConn>& conn, const common::SignalMessage& msg);

  // ---- download requests and the sender's queue (app_requests.cpp) ----
  Status StartDownload(std::string_view offerID);
  Status TerminateTask();
  Status RequestTransfer(std::string_view offerID);
  void acceptFileRequest(const common::SignalMessage& msg);
  // Serves the oldest waiting request once no transfer is pending or running.
  void dispatchNextPendingFileReq();
  std::vector<QueuedFileReq> pendingFileReqsCopy() const;

  // ---- private relay admission (app_relay_admission.cpp) ----
  Result<common::RelayAdmissionResponse> authorizePrivateRelay(const Context& ctx, common::RelayAdmissionRequest req);
  void handleRelayAdmissionResponse(const common::SignalMessage& msg);
  static Context privateRelayTaskContext(const Context& parent, const TransferTask& task, std::string_view sessionID);

  // Routes the bound operations of offers and requests (nullopt: not one of them).
  std::optional<Result<std::string>> callOfferOperation(std::string_view op, const nlohmann::json& args);

  // ---- transfer task record, snapshot and progress (transfer/app_task_state.cpp) ----
  // A snapshot of the active task, else of the last one a peer ended; null.
  std::shared_ptr<TransferTask> GetTransferSnapshot() const;
  Status DismissTransferTask(std::string_view taskID);
  // "task_updated" with a copy of the record, of the referenced task, or
  // (with nothing) of the active or last task; never for a dismissed id.
  void emitTaskUpdated(const TransferTask& task);
  void emitTaskUpdated(const std::shared_ptr<TransferTask>& task);
  void emitTaskUpdated();
  // One byte-progress observation of the task: observe(absolute bytes done)
  // and finish(success), both safe to call late or from any thread.
  struct FileProgress {
    std::function<void(int64_t)> observe;
    std::function<void(bool)> finish;
  };
  FileProgress beginTaskFileProgress(const Context& ctx, const std::shared_ptr<TransferTask>& task);

  // ---- task connection diagnostics (transfer/app_task_state.cpp) ----
  void setTaskConnectionStage(const std::shared_ptr<TransferTask>& task, std::string_view phase, int value = 0,
                              Duration wait = Duration::zero());
  transfer::TaskConnectionDiagnostics GetTaskConnectionDiagnostics(std::string_view taskID);
  void emitTaskConnectionUpdated(std::string_view taskID);

  // ---- task transport path (transfer/app_transport_path.cpp) ----
  void beginTaskTransportPath(const std::shared_ptr<TransferTask>& task);
  void refreshTaskP2PPath(const std::shared_ptr<TransferTask>& task);
  void applyP2PPathState(const P2PManager* manager, const transfer::P2PPathState& path);
  // Installs the room manager's path handler.
  void bindP2PPath(const std::shared_ptr<P2PManager>& manager);
  // "DirectP2P" or "ServerSTUNRelay" once the manager's path is confirmed.
  std::optional<std::string> currentP2PPathTransport();
  void activateTaskRelayPath(const std::shared_ptr<TransferTask>& task, std::string_view protocol);
  void activateTaskPluginPath(const std::shared_ptr<TransferTask>& task, std::string_view pluginID, WallTime start);
  void finishTaskTransportPath(const std::shared_ptr<TransferTask>& task);
  // ---- tunnel relay receive (relay/app_tunnel_relay_download.cpp) ----
  // Polls the key's relay tunnels every 100 ms until at least
  // max(minCount, 1); the last (shorter) list at the time-out; none once the
  // active task or the App has ended.
  std::vector<core::TunnelRelayEndpoint> waitTunnelRelayEndpoints(std::string_view key, size_t minCount,
                                                                  bool readyOnly, Duration timeout);
  // The receiver of the peer-relay mode once the task's tunnels are up; runs
  // on a task of its own and reports through the task record and events.
  void runTunnelRelayDownload(const std::string& taskID);
  // A relay download's success: progress 100 and the speeds into the task;
  // unless the task runner finishes it, "completed" and the frozen report
  // (the snapshot returned). Called with mu_ held.
  std::shared_ptr<TransferTask> completeRelayDownloadLocked(const std::shared_ptr<TransferTask>& task,
                                                            const core::SpeedStats& speed, bool setCompleted = true);
  // A "download" sample of the bandwidth history from a transfer; a failure
  // is logged with the suffix after "failed".
  void appendDownloadBandwidthSample(double mbps, std::string_view logSuffix = "");
  // Installs a verified download of the task (the checks of the receiving routes).
  std::unique_ptr<ReceiveInstallHost> taskInstallHost(const std::shared_ptr<TransferTask>& task);

  // ---- multi-relay roles (relay/app_multi_relay.cpp) ----
  // Relay: copies this client's blocks of a "relay_plan" into the receiver's
  // channel, within the policy, the pause and the forward budget.
  void runRelayForward(const std::string& taskID, const std::string& receiverChannel, int64_t fileSize,
                       const std::vector<core::relaypath::RelayBlockAssignment>& assignments);
  // Receiver: the file from the relays; missing blocks are reported, and
  // once the server declares the relay pool exhausted the database relay
  // takes over.
  Status runMultiRelayDownload(const std::string& taskID, const std::string& fileName, int64_t fileSize,
                               int64_t blockSize, int64_t totalBlocks,
                               const std::vector<core::relaypath::RelayBlockAssignment>& assignments);
  Status runPGFallbackDownload(const std::string& taskID, const std::string& fileName, int64_t fileSize,
                               const std::filesystem::path& dest, TimePoint start);
  void reportMissingRelayBlocks(const std::string& taskID, const std::string& fileName,
                                std::vector<int64_t> blocks, const std::string& reason);
  bool isRelayExhausted(std::string_view taskID) const;
  bool waitForRelayExhausted(std::string_view taskID, Duration timeout);
  // "relay_reassign": leases for a relay, the re-upload for the sender, a
  // resumed receive for the receiver.
  void handleRelayReassign(const common::RelayReassignPayload& payload);
  void retryMissingRelayBlocks(const common::RelayReassignPayload& payload);

  // ---- relay transfer modes (relay/app_relay_modes.cpp, relay/app_pg_relay_mode.cpp) ----
  // "PeerRelay": the sender through two or more tunnel relays; the receiver
  // watches the tunnel relay download that runs beside it.
  Status executePeerRelayTransfer(const TaskRef& task);
  Status watchPeerRelayDownload(const TaskRef& task, const std::string& taskID);
  // The sending half of the peer relay (uploads only).
  Status executeTunnelRelayTransfer(const TaskRef& task, Duration readiness);
  // "ServerSTUNRelay": the direct chunk transfer with the manager relay-only.
  Status executeServerSTUNRelayTransfer(const TaskRef& task, Duration handshake);
  // The sender's multi-relay upload through the chunk store.
  Status executePGMultiRelayTransfer(const TaskRef& task);
  // "PGRelay": the file through the room's chunk table, resumable.
  Status executePGRelayTransfer(const TaskRef& task);
  Status runPGRelayUpload(const TaskRef& task, const std::shared_ptr<core::PGManager>& mgr, int64_t offset,
                          int64_t chunkIdx);
  Status runPGRelayDownload(const TaskRef& task, const std::shared_ptr<core::PGManager>& mgr,
                            const std::optional<core::ResumeState>& state, int64_t offset, int64_t chunkIdx);
  // A database relay progress report of the active, unfinished task: the
  // task's fields and events; false for any other task.
  bool notePGRelayProgress(const TaskRef& task, int64_t bytes, double percent);
  // The chunk store of the relay paths, connected within 15 s; the caller closes it.
  Result<std::shared_ptr<core::PGManager>> openRelayPGManager();
  // A signalling message of this client in the current room.
  Status sendSignal(std::string_view type, const common::JsonValue& payload);
  void appendUploadBandwidthSample(double mbps, WallTime at);

  // ---- direct data-channel transfer (direct/app_direct_transfer.cpp) ----
  // The chunk transfer on the session's current connection and channel.
  Status executeP2PTransfer(const TaskRef& task);
  // A finished run's speed figures on the task, while it is the active one.
  void setRunSpeed(const TaskRef& task, const core::SpeedStats& speed);

  // ---- task runner and completion (transfer/app_task_runner.cpp) ----
  // Carries the pending active task to its end; started on a task of its own.
  void processQueue();
  // Takes the pending active task for this runner, or none.
  std::shared_ptr<TransferTask> prepareTransferTaskWorker(const TaskRef& task, std::shared_ptr<Signal> done);
  // Records the outcome on the task; none when it was taken away meanwhile.
  std::shared_ptr<TransferTask> finalizeTransferTask(const TaskRef& task, const Status& result);
  void emitTransferCompletion(const TaskRef& task, const Status& result);
  // Freezes the task's completion report once (transfer/app_transfer_report.cpp);
  // the caller holds mu_ exclusively.
  void freezeTransferCompletionLocked(TransferTask& task, std::string_view peerID, std::string_view peerNATType);
  // A download that ends outside the runner (relay paths): when the task is
  // the active one, not the sender queue's, and completed or failed, closes
  // its path phase, freezes its report and returns a copy; else none. The
  // caller holds mu_ exclusively.
  std::shared_ptr<TransferTask> freezeStandaloneTransferCompletionLocked(const std::shared_ptr<TransferTask>& task);

  // ---- transfer reports and client diagnostics (reports/client_reports.h) ----
  ClientReports& reports() { return *reports_; }
  // Waits for the start-up probe when asked, sends the first "file_req" and
  // starts the runner.
  void beginDownloadAfterStartupProbe(const TaskRef& task);
  // The start-up probe gate of one attempt; "user_cancelled" ends it.
  Status awaitTransferStartupProbe(const TaskRef& task);
  Status awaitLocalStartupProbe(const Context& ctx, const TaskRef& task);
  Status notifyPeerStartupProbe(const Context& ctx, const TaskRef& task, bool final);
  Status awaitPeerStartupProbe(const Context& ctx, const TaskRef& task);
  bool startupProbeTaskActive(const TaskRef& task, const std::string& room);
  void setTaskNetworkProbeWaiting(const TaskRef& task, int64_t deadlineUnixMs);
  // Sleeps on the App's clock; false when the App ends first.
  bool sleepOnAppClock(Duration d);
  // The event "startup_network_probe" with one snapshot.
  void emitStartupProbeStatus(const StartupNetworkProbeStatus& s);

  // ---- attempt loop and mode ladder (transfer/app_attempt_loop.cpp) ----
  Status executeTransferUntilSuccess(const TaskRef& task);
  Status executeTransfer(const TaskRef& task);
  // After a failed attempt of an upload: an error when its receiver stopped
  // asking (no retry then), Ok to go on.
  Status uploadStillAsked(const TaskRef& task, const Status& attempt);
  // The active upload to peer was asked for again (an offer, a request).
  void noteReceiverRequest(std::string_view peer);
  // The check every mode runs before and after each blocking step.
  Status checkTransferTask(const TaskRef& task);
  transfer::RouteCandidates checkTransportCandidates(Duration deadline);
  bool validateTransportMode(const TaskRef& task, std::string_view mode, Duration handshake);
  bool validateClientRelay(const TaskRef& task);
  Status executeMode(const TaskRef& task, std::string_view mode, Duration handshake);
  // Drops the task's relay-exhaustion mark for "relay_pool_exhausted" and "relay_node_left".
  void clearSharedRelayExhaustion(std::string_view taskID);
  // A context for the task's plugin work, cancelled at once when the task is
  // not the active unfinished one.
  std::pair<Context, CancelFunc> transportPluginTaskContext(const TaskRef& task);

  // ---- online policy, stage coordination and transport rates (online/online_transfer.h) ----
  friend class AppOnlineTransferHost;
  OnlineTransfer& onlineTransfer() const { return *onlineTransfer_; }

  // ---- encrypted part transfer (online/app_online_cloud.cpp) ----
  // One part-store stage of the task: "mysql" through runOnlineMySQL, the
  // other channels through the HTTPS store. Success exactly when finished.
  Status runOnlineCloud(const Context& ctx, const TaskRef& task, const online::OnlineCloudPlan& plan);
  Status runOnlineMySQL(const Context& ctx, const TaskRef& task, const online::OnlineCloudPlan& plan);
  // The stage on a store that is already open.
  Status runOnlineWithPartStore(const Context& ctx, const TaskRef& task, online::OnlinePartStore& store,
                                const online::OnlineCloudPlan& plan,
                                const online::BeginPriorityVerification& beginPriority = {});
  // The sender's source SHA-256 for the route request.
  Result<std::string> onlineCloudSourceDigest(const Context& ctx, const TaskRef& task);
  // The receiver's resume offset for the route request.
  int64_t onlineCloudResume(const Context& ctx, const TaskRef& task);
  // The active, unfinished task's ResumeBytes, and its diagnostics refreshed.
  void advanceOnlineCloudCheckpoint(const TaskRef& task, int64_t bytes);
  // The path once a part moved: "tls" relay for "mysql", else the HTTPS path.
  void activateOnlinePartPath(const TaskRef& task, std::string_view channel);
  // The HTTPS path of a "CloudRelay" task; confirming: only for an upload
  // whose observed bytes reached its size while ResumeBytes did not.
  void activateOnlineCloudPath(const TaskRef& task, bool confirming);
  void confirmOnlineCloudUploadPath(const TaskRef& task);

  // ---- configured database stage (online/app_online_pg.cpp) ----
  // The "pg" channel's attempt: the stream is partName, else "online-" and
  // the session ID; tokenReserved: the server already holds the grant.
  online::PGStageResult executeNamedPG(const Context& ctx, const TaskRef& task, const std::string& partName,
                                       bool tokenReserved);
  Result<online::OnlinePGPrepared> prepareOnlinePG(const Context& ctx, const TaskRef& task,
                                                   const std::string& partName, bool tokenReserved);
  online::PGStageResult coordinatePGAttempt(const Context& ctx, const TaskRef& task,
                                            const online::PGPrepareFunc& prepare);
  online::PGStageResult finishOnlinePGAttempt(const Context& ctx, const TaskRef& task);
  online::PGStageHost onlinePGStageHost(const TaskRef& task);
  // One grant signal ("req_token", "token_heartbeat", "rel_token") on the room socket.
  Status sendPGGrantSignal(const Context& ctx, std::string_view kind);
  // The task's side of the transfer from start, once prepared.
  Status runOnlinePG(const Context& ctx, const TaskRef& task, const online::PGStageTransfer& transfer,
                     const online::PGCheckpointFields& checkpoint, const std::vector<std::string>& channelOrder,
                     int64_t start);

  // ---- file route exchange with the server (online/app_online_file_route.cpp) ----
  // A "file_route_reply" from the read loop: queued for the active task's
  // session, or a stop applied; dropped when it is not the session's.
  void handleFileRouteReply(const std::shared_ptr<SignalConn>& socket, const common::SignalMessage& msg);
  // One request-reply exchange of the task's session (see ExchangeFileRoute).
  Result<online::FileRouteReply> exchangeFileRoute(const Context& ctx, const TaskRef& task, Duration timeout,
                                                   online::FileRouteRequest request);
  // The channels of the task's attempt: the server's plan, asked once per
  // session; without file route the negotiated channel order.
  Result<std::vector<std::string>> plannedOnlineChannels(const Context& ctx, const TaskRef& task,
                                                         const std::map<std::string, online::OnlineChannelAdapter>& adapters);
  // One stage of a channel under the server's authorization; the adapter's
  // finish runs on every way out.
  online::StageOutcome runAuthorizedOnlineChannel(const Context& ctx, const TaskRef& task, const std::string& channel,
                                                  int64_t index, const online::OnlineChannelAdapter& adapter);
  // Keeps a download stage's lease while the receiver's prefix grows; ends
  // with ctx, at the lease's end or on a renew reply it cannot use.
  void maintainFileRouteLease(const Context& ctx, const TaskRef& task, const online::FileRouteRequest& open,
                              const online::FileRouteReply& ready);

  // ---- delivery receipts and receiver resume (online/app_online_delivery.cpp) ----
  // Writes the task's delivery receipt for dest before it is installed: only
  // for a download whose session negotiated a policy (else success). Its
  // failure stops the installation.
  Status recordOnlineDeliveryIntent(const TaskRef& task, const std::filesystem::path& dest);
  // The checkpointed prefix of the task's "<storage>/<name>.tmp" in whole
  // 2 MiB chunks; with requireContentKey the checkpoint must carry the
  // task's content key. 0 when anything does not hold.
  int64_t transportPluginReceiverPrefix(const TaskRef& task, bool requireContentKey);
  // The offset the receiver announces: the size when an intact copy or an
  // intact temporary file exists, else the prefix (0 for a complete but
  // unverified one).
  int64_t transportPluginReceiverResumeContext(const Context& ctx, const TaskRef& task);

  // ---- configured peer-relay stage (online/app_online_peer_relay.cpp) ----
  // A registered attempt: its context and its task.
  struct ConfiguredPeerRelayAttempt {
    Context ctx;
    TaskRef task;
  };
  // What the receiving side prepared; empty on the sending side.
  struct ConfiguredPeerRelayReceive {
    int64_t bytes = 0;  // the offset announced to the peer
    std::optional<core::ReceivedFileInfo> existing;  // the resumable staging file
    std::filesystem::path saved;  // an already verified final file
  };
  Result<ConfiguredPeerRelayReceive> preparePeerRelayReceive(const Context& ctx, const TaskRef& task);
  // Registers the attempt; its tunnels are admitted while ctx lives and the
  // task is the active unfinished one.
  Status prepareConfiguredPeerRelay(const TaskRef& task, const std::string& attemptID, const Context& attemptCtx);
  // Whether the relay contribution may dial, store or mark ready a tunnel of
  // the id (a task id or an attempt key); the caller holds mu_.
  bool configuredPeerTunnelAllowedLocked(std::string_view id) const;
  // The same for callers that do not hold mu_.
  bool configuredPeerTunnelAllowed(std::string_view id) const;
  // Unregisters the attempt and drops its tunnels.
  void closeConfiguredPeerRelay(const std::string& attemptID);
  // The stage body; success means the file moved (or was already there).
  Status executeConfiguredPeerRelay(const Context& ctx, const TaskRef& task, const std::string& attemptID,
                                    std::optional<int64_t> peerOffset, int64_t preparedOffset,
                                    const std::optional<core::ReceivedFileInfo>& existing,
                                    const std::filesystem::path& saved);

  // ---- channel registry and configured transfer driver (online/app_online_channels.cpp) ----
  using OnlineChannelFactory = std::function<online::OnlineChannelAdapter(App&, const TaskRef&)>;
  struct OnlineChannelRow {
    std::string_view name;
    OnlineChannelFactory factory;
  };
  // The nine channels in order, fixed at start-up.
  static const std::vector<OnlineChannelRow>& onlineChannelRegistry();
  // A fresh adapter of every registry row for one attempt of the task.
  std::map<std::string, online::OnlineChannelAdapter> onlineChannelAdapters(const TaskRef& task);
  static OnlineChannelFactory configuredTunnelChannel(std::string name);
  static OnlineChannelFactory configuredCloudChannel(std::string name);
  online::OnlineChannelAdapter configuredPGChannel(const TaskRef& task);
  online::OnlineChannelAdapter configuredPeerRelayChannel(const TaskRef& task);
  // Drops the task's database-relay mark before a stage of another channel.
  void clearOnlinePGMark(const TaskRef& task);
  // One attempt of a task with an online policy session; not handled
  // without a session or a negotiated policy.
  StageResult executeConfiguredTransfer(const TaskRef& task);
  // The "file_req" a download sends at the start of every attempt.
  Status sendOnlineRetryRequest(const Context& ctx, const TaskRef& task);

  // ---- task termination (transfer/app_task_termination.cpp) ----
  // msg null: the local user ends the active task; else a received "task_term".
  void terminateTransferTask(const common::SignalMessage* msg);
  void deliverTaskTermination(const Context& ctx, std::string room, std::string self,
                              std::shared_ptr<TransferTask> snapshot);
  void acceptTaskTerminationReceipt(const common::SignalMessage& msg, const common::TaskTerminationPayload& receipt);
  // True when it answered (and so already let a repeated notice wait anew).
  bool acknowledgeTaskTermination(const common::SignalMessage& msg, const common::TaskTerminationPayload& notice,
                                  TaskRef waitFor);

  // The plugin paths of the task (plugins/plugin_transfers.h).
  PluginTransfers& pluginTransfers() { return *pluginTransfers_; }

  // ---- adaptive stage (transfer/adaptive_app.cpp) ----
  // One adaptive attempt of the task; not handled when the stage does not
  // apply. channel and session are empty from the attempt loop.
  StageResult tryAdaptiveTransferStage(const Context& ctx, const TaskRef& task, std::string_view channel,
                                       std::string_view session);
  bool canTryAdaptiveTransfer(const TaskRef& task);
  // A received "adaptive_path": checked, then queued for the task's stage.
  void handleAdaptivePathSignal(const common::SignalMessage& msg);

  // ---- task transport capabilities (transfer/app_capability_refresh.cpp) ----
  std::vector<common::TransportPluginCapability> taskTransportCapabilities(const TaskRef& task) const;
  Status refreshTaskTransportCapabilities(const TaskRef& task);
  // False when the payload has no "capability_refresh" member.
  bool handleTaskCapabilityRefresh(const common::SignalMessage& msg, const common::JsonValue& payload);
  // One signalling message on the current socket (or the expected one),
  // trying the writer lock every 10 ms while ctx lives.
  Status writeTransportPluginMessageOn(const Context& ctx, const std::shared_ptr<SignalConn>& expected,
                                       std::string_view kind, std::string_view room, std::string_view sender,
                                       const common::JsonValue& payload);

  // Routes the bound operations of transfer tasks (nullopt: not one of them).
  std::optional<Result<std::string>> callTransferOperation(std::string_view op, const nlohmann::json& args);
  TransferServices& transferServices() const;

  // shell::Bindings
  std::vector<std::string> OperationNames() const override;
  Result<std::string> Call(std::string_view name, std::string_view argsJson) override;

  // Sets the storage path and saves conf.ini; the previous path stays on failure.
  Status setStoragePathAndSave(const std::filesystem::path& path);

  // ---- accessors ----
  std::shared_ptr<const config::AppConfig> appConfig() const;
  std::optional<core::installroot::Paths> installPaths() const;
  std::string machineID() const;
  std::filesystem::path resumeBaseDir() const;
  std::filesystem::path onlineDeliveryDir() const;
  const Services& services() const { return services_; }
  std::shared_ptr<Clock> clock() const { return clock_; }
  // The shell context, when start-up has stored it.
  std::optional<Context> shellContext() const;

 private:
  App(std::shared_ptr<config::AppConfig> cfg, AppOptions opts);
  friend struct AppTestAccess;
  friend struct TransferTestAccess;
  friend struct OnlineTestAccess;
  friend struct PunchTestAccess;
  friend class SignalDispatch;  // the kind handlers of app_dispatch.cpp
  friend class AppOfflineHost;  // offline/app_offline_host.cpp
  friend class AppAdaptiveHost;
  friend class AppSelfUpdate;  // update/app_self_update.cpp
  friend class AppFolderSync;  // folder/app_folder_rooms.cpp: the device-name lock
  friend class AppTransportPlugins;  // plugins/app_transport_plugins.cpp, component_warmup.cpp
  friend struct AppAdaptivePaths;
  friend class AppContributorHost;  // contribution/app_contributor_host.cpp
  friend class AppPluginTransfersHost;  // plugins/app_plugin_transfers_host.cpp

  // The fatal start-up end without a data folder: the error dialog, then quit.
  void failStartupNoDataDir(const Context& shellCtx, const ProgressFunc& progress);
  // Sends one message of this client to the room.
  // To the room, or to the one member target when it is not empty.
  Status sendRoomMessage(std::string_view type, const nlohmann::json& payload, std::string_view target = {});
  // Long work of the room on a task of its own; false (logged) when it cannot start.
  bool spawnRoomTask(std::string name, std::function<void()> fn);
  // Long work that a peer's message asked for: bounded in count; what
  // exceeds the bound is dropped and counted.
  bool spawnPeerTask(std::string name, std::function<void()> fn);
  // False when no worker will hash the file (the job is then not queued).
  bool startOfferHash(std::string offerID, std::filesystem::path path);
  // Tells the page the offer list changed (at most one event per 100 ms).
  void offersChanged();
  void emitOffersUpdated();
  // The members' list and profiles as they stand (see memberEvents_).
  void emitMembersUpdated();
  void emitMemberProfilesUpdated();
  void computeAndBackfillOfferMD5(const std::string& offerID, const std::filesystem::path& path);
  Status sendFileOffer(const FileOffer& offer);
  // With mu_ held for writing: the upload task built from a request.
  // ---- the sender's waiting requests (signalling/app_requests.cpp) ----
  // One entry per (receiver, offer); Seq orders the line (smaller is older).
  struct PendingFileReq : QueuedFileReq {
    uint64_t Seq = 0;
  };
  struct PendingFileReqKey {
    std::string_view receiver, offer;
  };
  struct ByRequester {
    using is_transparent = void;
    static PendingFileReqKey key(const PendingFileReq& e) { return {e.ReceiverID, e.OfferID}; }
    static PendingFileReqKey key(const PendingFileReqKey& k) { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      const PendingFileReqKey x = key(a), y = key(b);
      return x.receiver != y.receiver ? x.receiver < y.receiver : x.offer < y.offer;
    }
  };
  using PendingFileReqs = std::set<PendingFileReq, ByRequester>;
  // The line of the waiting requests with their places (defined in app_requests.cpp).
  struct FileReqLine;
  // With mu_ held for writing. Entries are added and removed only through
  // these, which keep the line and the set as one.
  FileReqLine& fileReqLineLocked();  // made on first use
  void clearFileReqsLocked();
  size_t enqueueFileReqLocked(QueuedFileReq entry);  // its 1-based place
  size_t fileReqPositionLocked(PendingFileReqs::iterator it);
  RequesterKind fileReqKindLocked(std::string_view requester);
  // With mu_ held: whether requesters other than peer wait.
  bool othersWaitLocked(std::string_view peer) const;
  size_t fileReqCountOfLocked(std::string_view receiver);
  QueuedFileReq eraseFileReqLocked(PendingFileReqs::iterator it);
  std::optional<QueuedFileReq> popOldestFileReqLocked();
  // In line order.
  std::vector<QueuedFileReq> fileReqsInLineLocked();
  std::vector<QueuedFileReq> takeFileReqsOfLocked(std::string_view receiver);

  // ---- requesters who left the room (transfer/app_requester_presence.cpp) ----
  // After a "join", "leave" or "member_list" on the current socket: a
  // requester that left loses its queued requests at once and keeps the
  // upload it is served for the reconnect grace; one that is back keeps it.
  void noteRequesterPresence(const std::shared_ptr<SignalConn>& conn, const common::SignalMessage& msg);
  // The queued requests a requester that left had, to announce once mu_ is released.
  struct GoneRequester {
    std::string id;
    std::vector<QueuedFileReq> entries;
    std::vector<std::shared_ptr<TransferTask>> retained;
  };
  // With mu_ held for writing. True when the grace task must be started.
  bool markRequesterAbsentLocked(const std::string& id, TimePoint since, std::vector<GoneRequester>& gone);
  // Marks every requester not in listed (nullptr: all of them).
  bool markRequestersAbsentLocked(const std::set<std::string_view>* listed, TimePoint since,
                                  std::vector<GoneRequester>& gone);
  bool clearRequesterAbsenceLocked(const std::string& id);  // true when it was absent
  void announceGoneRequesters(const std::vector<GoneRequester>& gone);
  void startRequesterGrace();
  void runRequesterGrace();
  // The grace of the upload's requester ended: the upload ends as if it had cancelled it.
  void endGoneRequester(const std::string& id, TimePoint since);
  void noteDepartedLocked(const std::string& id);
  // A download whose sender left the room waits here, its card saying so,
  // until the sender is back (or the task ends).
  Status awaitDepartedSender(const TaskRef& task);
  // Ends the running upload (the active task) as its receiver's "task_term"
  // would; lk holds mu_ and is released.
  void endUploadAsReceiverCancelled(std::unique_lock<std::shared_mutex>& lk);
  // A new task of the receiver of the running upload uploadID ends it.
  void endSupersededUpload(const std::string& receiver, const std::string& uploadID);

  std::shared_ptr<TransferTask> newUploadTaskLocked(const FileOffer& offer, const std::string& receiverID,
                                                    const std::string& taskID, const common::JsonValue& payload);
  void sendFileReqQueued(const std::string& receiverID, const std::string& offerID, const nlohmann::json& taskID,
                         size_t position);
  void announceNewTask(const TransferTask& task);
  void setTaskTransport(const TaskRef& task, std::string_view label);
  // TURN configured and a WebRTC manager present.
  bool turnRelayReady();
  // The answer of a relay to a "p2p_relay" since then: a rejection (its
  // reason, else "rejected") before an acceptance; "timeout" after timeout
  // (1.5 s when 0 or less), looked at every 100 ms.
  core::relaypath::RelayDecision waitRelayDecision(const std::string& relay, const std::string& taskID,
                                                   WallTime since, Duration timeout);
  void noticeForAnotherTask(std::unique_lock<std::shared_mutex>& lk, const common::SignalMessage& msg,
                            const common::TaskTerminationPayload& notice);
  void endActiveTask(std::unique_lock<std::shared_mutex>& lk, const common::SignalMessage* msg,
                     const common::TaskTerminationPayload* notice);
  std::shared_ptr<TransferTask> removeTerminatedFileRequestLocked(const std::string& sender,
                                                                 const common::TaskTerminationPayload& notice);
  std::shared_ptr<TransferTask> retainedRecordLocked(const std::string& sender, const std::string& taskID,
                                                     const std::string& offerID) const;
  void restoreCancelledPluginFailuresLocked(TransferTask& task);
  // Remembers a cancelled task or request; unseen marks a peer's withdrawal
  // of a request this side never saw.
  void rememberCancelledTaskLocked(const std::string& requester, const std::string& taskID, const std::string& offerID,
                                   bool unseen = false);
  void startTerminationAck(const common::SignalMessage& msg, const common::TaskTerminationPayload& notice,
                           TaskRef waitFor);
  void emitTaskUpdatedFrom(const TransferTask* given);
  // Emits "transport_path_updated" and the task's connection diagnostics.
  void publishTransportPath(const std::shared_ptr<const transfer::TransportPathState>& path);
  // Whether a WebRTC manager's path may change the task's record.
  bool p2pPathEligibleLocked(const std::shared_ptr<TransferTask>& task) const;

  // Writes one message while ctx lives (polling the writer lock every 10 ms,
  // at most 3 s on the socket); an error when there is no socket, or when
  // another socket than the expected one is current.
  Status writeWSWithin(const Context& ctx, std::string_view messageJson,
                       const std::shared_ptr<SignalConn>& expected = nullptr);

  std::filesystem::path exeDir() const;
  std::optional<std::filesystem::path> exePath() const;
  void stdLog(std::string_view line) const;
  void stdErr(std::string_view line) const;

  AppOptions opts_;
  Services services_;
  std::shared_ptr<Clock> clock_;

  // Locks (see the order at the top of this file).
  mutable std::shared_mutex mu_;
  std::mutex wsWriteMu_;
  std::mutex signalConfigMu_;
  std::mutex configSaveMu_;
  std::mutex deviceNameMu_;
  std::mutex upgradeCycleMu_;
  OfflineRooms offline_;  // its own locks and tasks: offline/offline_rooms.h

  // Shell, identity, paths, log.
  WindowHooks hooks_;
  std::optional<Context> ctx_;
  std::string clientID_;
  std::string machineID_;
  std::filesystem::path storagePath_;
  std::optional<core::installroot::Paths> installPaths_;
  std::shared_ptr<const config::AppConfig> appConfig_;
  Log log_;
  // Lines that room members' messages cause, one a minute per member and kind.
  PeerLogLimiter peerLog_{clock_, [this](std::string_view line) { log_.Write(line); }};
  std::function<void()> devRootRelease_;
  std::string signalingStatus_;
  std::string transferStatus_;

  // Room and signalling.
  std::shared_ptr<SignalConn> wsConn_;  // under wsWriteMu_ while a write runs
  std::string currentGroup_;
  // Tests: the options of each adaptive direct or turn path's peer manager,
  // and the byte stream its wire runs on (by path kind).
  std::function<void(core::P2PManagerOptions&)> adaptiveLinkOptions_;
  std::function<std::unique_ptr<core::pluginwire::TransportPluginConn>(
      std::string_view kind, std::unique_ptr<core::pluginwire::TransportPluginConn>)>
      adaptiveLinkStream_;
  std::vector<std::string> members_;
  // Members seen leaving the current room and not back since (bounded);
  // a download from one of them waits for its return.
  std::set<std::string, std::less<>> departedMembers_;
  std::map<std::string, std::shared_ptr<DeviceProfilePayload>> memberProfiles_;
  std::string deviceDisplayName_;
  std::string deviceDisplayNameSource_;
  bool deviceAccountActive_ = false;
  OfferList offers_;
  // Remote offers and queued requests refused for the limits.
  std::atomic<uint64_t> droppedRemoteOffers_{0};
  std::atomic<uint64_t> droppedFileReqs_{0};
  // Joins refused since the last accepted one (the id was held by another
  // socket); reset by the server's member list of an accepted join.
  std::atomic<uint32_t> rejoinRefusals_{0};
  std::atomic<uint64_t> serverErrors_{0};
  // The active task whose peer's signalling session (the one the task was
  // made with) has ended: a notice under the peer's id, from whoever holds
  // the id now, no longer ends it.
  std::weak_ptr<TransferTask> peerLeftTask_;
  // Termination notices refused because the task's peer left since.
  std::atomic<uint64_t> refusedStaleNotices_{0};
  // Each member's signalling session as this client saw it begin (its join,
  // or a member list on a new socket of this client), ended by its leave;
  // under mu_. The task made with a peer's session is ended by a notice of
  // that session only.
  std::map<std::string, uint64_t, std::less<>> memberSessions_;
  std::weak_ptr<SignalConn> memberSessionsSocket_;  // the socket of this client that saw them
  uint64_t nextMemberSession_ = 0;
  std::weak_ptr<TransferTask> sessionBoundTask_;
  uint64_t sessionBoundPeer_ = 0;  // 0: the peer's session was not known
  void bindTaskToPeerSessionLocked(const std::shared_ptr<TransferTask>& task);
  std::shared_ptr<Chan<std::string>> tokenChan_;
  std::string pgDSN_;
  std::shared_ptr<core::PGManager> pgMgr_;  // the database relay run's open chunk store
  std::shared_ptr<PTCPConfigSession> ptcpSession_;
  std::shared_ptr<const common::TransferPolicy> transferPolicy_;
  int64_t fileRouteVersion_ = 0;
  std::unique_ptr<OnlineTransfer> onlineTransfer_;  // set once by the constructor
  // The peer-relay stage's attempts by tunnel key (under mu_), and how long
  // the stage may go without progress (tests shorten it).
  std::map<std::string, ConfiguredPeerRelayAttempt> policyRelayAttempts_;
  Duration peerRelayNoProgressLimit_ = std::chrono::seconds(30);
  // Tests only: replaces the adapters an attempt builds (none: the registry's).
  std::function<std::map<std::string, online::OnlineChannelAdapter>(const TaskRef&)> onlineChannelAdapterSource_;

  // Transfer tasks and their shared termination state.
  std::shared_ptr<TransferTask> activeTask_;
  bool isTransferring_ = false;
  std::shared_ptr<TransferTask> transferringTask_;
  // The last task a peer ended (or a retained record), kept for the page.
  std::shared_ptr<TransferTask> lastTransferSnapshot_;
  // Dismissed or locally terminated ids: never sent in "task_updated" again.
  std::set<std::string> removedTransferTasks_;
  std::atomic<int32_t> slowSideCode_{0};
  // Termination notices being delivered, by notification id.
  std::map<std::string, std::shared_ptr<TaskTerminationDelivery>> taskTermDeliveries_;
  // Notification ids whose acknowledgement waits for this side's runner, and
  // the acknowledgement tasks alive (waiting or writing).
  std::set<std::string> terminationAckWaits_;
  size_t terminationAckTasks_ = 0;
  std::atomic<int> capabilityAnswersInFlight_{0};
  PendingFileReqs pendingFileReqs_;
  std::shared_ptr<FileReqLine> fileReqLine_;
  uint64_t nextFileReqSeq_ = 0;
  // The upload's requester while it is away, with the Clock's time it left;
  // the same by that time; the grace task runs.
  std::map<std::string, TimePoint> absentRequesters_;
  // The active upload (by task id): when its receiver last asked for
  // something of it (its request, a request written again, a WebRTC offer,
  // a missing-chunk request), on the App's clock.
  std::string askedUpload_;
  TimePoint askedUploadAt_{};
  // Whether its receiver asked or took anything after the request that
  // started it.
  bool askedUploadAgain_ = false;
  std::set<std::pair<TimePoint, std::string>> absentRequesterOrder_;
  bool requesterGraceRunning_ = false;
  // The active upload (by task id) whose receiver left and came back during
  // it: a request of another task from that receiver ends it.
  std::string uploadReceiverReturned_;
  // receiver id + '\0' + task id -> offer id of a cancelled task or request,
  // with its keys by age: the oldest go past a bound, and past a smaller one
  // of their own the oldest of the peers' withdrawals of requests never seen.
  std::map<std::string, std::string> cancelledTaskRequests_;
  struct CancelledTaskOrder {
    uint64_t next = 0;
    std::map<uint64_t, std::string> all;     // age -> key
    std::map<uint64_t, std::string> unseen;  // age -> key of an unseen withdrawal
    std::map<std::string, uint64_t> age;     // key -> age
    void clear() {
      all.clear();
      unseen.clear();
      age.clear();
    }
  };
  CancelledTaskOrder cancelledTaskOrder_;
  std::shared_ptr<Chan<common::TransportPluginPayload>> transportPluginSignals_;
  std::map<std::string, std::shared_ptr<Chan<common::RelayAdmissionResponse>>> relayAdmissionPending_;
  // Offer hashing: waiting jobs and running workers (under offerHashMu_).
  std::mutex offerHashMu_;
  std::deque<std::pair<std::string, std::filesystem::path>> offerHashJobs_;
  size_t offerHashRunning_ = 0;
  // Serialises the re-announcement of own offers with single announcements.
  std::mutex offerAnnounceMu_;
  // The active download's request (under downloadRequestMu_, taken alone).
  struct DownloadRequestRecord {
    std::weak_ptr<TransferTask> task;
    std::string room, peer;
    common::JsonValue request;
    bool answered = false;
    bool resending = false;
  };
  std::mutex downloadRequestMu_;
  std::optional<DownloadRequestRecord> downloadRequest_;
  std::map<std::string, bool> relayExhaustedTasks_;
  // The active download's "relay_reassign" messages for its receive: task id, count.
  std::pair<std::string, uint64_t> relayReceiverReassigns_;
  std::map<std::string, std::string> relayExhaustedReasons_;
  std::string lastTerminationLog_;

  // Direct connectivity: the room's object, and the fields of it that
  // other subsystems read under mu_ too (see direct/room_direct.h).
  std::shared_ptr<P2PManager> p2pMgr_;
  std::string punchStrategy_, punchLocalClass_, punchRemoteClass_;
  common::TURNServerConfig turnConfig_;  // the room configuration's, normalised
  std::string natType_;
  std::unique_ptr<RoomDirect> roomDirect_;

  // Relay data paths.
  std::shared_ptr<core::ResumeWriter> resumeWriter_;  // set once by the constructor

  // Adaptive transport and plugins.
  std::shared_ptr<SignalConn> transportPluginWarmupConn_;
  int adaptivePathVersion_ = 0;
  std::unique_ptr<PluginTransfers> pluginTransfers_;  // set once by the constructor: plugins/plugin_transfers.h

  // Relay contribution.
  config::RelayContributionSettings relaySettings_;
  bool relayDisclosureShown_ = false;
  bool relayExplicitOptIn_ = false;
  std::unique_ptr<RelayPaths> relayPaths_;  // relay data paths; set once by the constructor
  std::unique_ptr<RelayContributor> relayContribution_;  // set once by the constructor

  // Joins run one at a time; each started room gets a new session number,
  // and the room's listener runs only while its session is the current one.
  std::mutex joinMu_;
  uint64_t roomSession_ = 0;      // under mu_
  uint64_t listenerSession_ = 0;  // under mu_: the session whose listener runs

  // Background tasks; they end with the App. Dedicated threads for long
  // work, a small pool for short work that peers' messages ask for.
  Context lifeCtx_;
  CancelFunc lifeCancel_;
  TaskGroup background_;
  TaskGroup peerTasks_;
  Executor shortWork_;
  Throttle advertiseJob_;
  Throttle rebroadcastJob_;
  // Page events of the room's offers and members: one per 100 ms at most.
  Throttle offersEvents_;
  Throttle memberEvents_;
  Throttle profileEvents_;

  // Transfer reports and client diagnostics; closed by the destructor
  // before the members they read go.
  ClientReportsHost reportsHost();  // reports/app_reports_host.cpp
  std::unique_ptr<ClientReports> reports_;  // set once by the constructor
};

}  // namespace pelorvane::app
