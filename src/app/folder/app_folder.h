// Folder sync as the App runs it: set-up at start-up, the device handshake
// across logins, the engines of the joined rooms with the user's pause
// flag, the folder room socket, and the bound operations of the folder
// pages.
//
// Lock order: lifecycleMu (the folder lifecycle lock, before the App's
// device-name lock), then engMu or the room socket's lock; engMu is never
// held across an engine's Start or Stop, nor across database or network work.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/services.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "folder/store/handshake.h"
#include "folder/store/local_db.h"
#include "folder/store/server_client.h"
#include "folder/sync/engine.h"
#include "folder/sync/room_socket.h"

namespace pelorvane::app {

class App;

inline constexpr std::string_view kFolderNotInitialized = "folder subsystem not initialized";
inline constexpr std::string_view kFolderUserPaused = "同步已暂停，请手动恢复";
extern const Error ErrFolderUserPaused;

struct FolderEngineStatus {
  std::string room_id, state, detail;
  bool waiting_channel = false;
};

struct AppFolderSyncOptions {
  // Scans, retry waits and the maintenance timer; the App's clock when unset.
  std::shared_ptr<Clock> clock;
  folder::FolderWSTimings timings;
  // Replaces the room socket's dial (tests).
  folder::FolderWSDial dial;
  // Replaces the content store opening (tests).
  folder::FolderContentOpen openContent;
  // The device handshake's doer (tests); the account client when unset.
  std::shared_ptr<folder::HTTPDoer> http;
  // The base URL of the folder API (tests); the account API base URL when empty.
  std::string baseURL;
  // Each device handshake attempt's deadline on `clock` (tests that run the
  // clock fast lengthen it, so no attempt is cut while it talks to the server).
  Duration handshakeTimeout = std::chrono::seconds(10);
  // What one index message of an engine may hold (scripted runs lower it).
  folder::IndexSendBounds indexBounds;
  // The engines' quiet period: how long a folder stays unchanged before its
  // changes are indexed (the aggregator's idle time and the scanner's quiet
  // period); the engine's default when zero.
  Duration quietPeriod{0};
};

class AppFolderSync;

// The folder state of the App (empty until InitFolder built it).
struct FolderBundle {
  std::shared_ptr<folder::ServerClient> Client;
  std::shared_ptr<folder::HandshakeManager> Mgr;
  std::shared_ptr<folder::LocalDB> LocalDB;
  std::map<std::string, std::shared_ptr<folder::Engine>> Engines;
  std::mutex EngMu;
  std::mutex lifecycleMu;
  bool runtimeStopped = false;
  uint64_t lifecycleGeneration = 0;
  CancelFunc handshakeStop;
  bool handshakeRunning = false;
  std::once_flag maintOnce;
  std::shared_ptr<folder::FolderRoomSocket> socket;
};

class AppFolderSync : public FolderSync {
 public:
  explicit AppFolderSync(AppFolderSyncOptions opts = {});
  // Close().
  ~AppFolderSync() override;
  // Stops the runtime, the room socket and every task for good (before the
  // App goes).
  void Close();
  void Bind(App* app) { app_.store(app); }
  bool Built() const override { return true; }
  void InitFolder() override;
  void StopFolderEngines() override;
  void StartFolderHandshake() override;
  void InvalidateAccount() override;
  std::optional<Result<std::string>> Call(std::string_view op, std::string_view argsJson) override;

  using Bundle = FolderBundle;
  std::shared_ptr<Bundle> bundle() const;
  // The generation of the lifecycle (tests).
  uint64_t lifecycleGeneration() const;
  bool handshakeInFlight() const { return handshakeInFlight_.load(); }

  // ---- handshake (set-up and logins) ----
  Result<folder::HandshakeResponse> FolderRefreshHandshake();
  Result<std::optional<folder::LocalCache>> FolderCachedState();

  // ---- rooms, devices, binding ----
  Result<std::vector<folder::RoomListItem>> FolderListRooms(bool archived);
  Result<folder::Room> FolderCreateRoom(std::string_view name);
  Status FolderJoinRoom(std::string_view room, std::string_view localPath, std::string_view settings);
  Status FolderLeaveRoom(std::string_view room);
  Status FolderArchiveRoom(std::string_view room);
  Status FolderUnarchiveRoom(std::string_view room);
  Status FolderRenameRoom(std::string_view room, std::string_view name);
  Result<folder::DevicesResponse> FolderListDevices();
  Status FolderRenameDevice(std::string_view device, std::string_view name);
  Status FolderRemoveDevice(std::string_view device);
  Result<std::string> FolderSelectLocalPath();
  Result<FolderEngineStatus> FolderAddLocal(std::string_view room, std::string_view localPath,
                                            std::string_view displayName);

  // ---- engine control ----
  Result<std::optional<FolderEngineStatus>> FolderEngineStatusGet(std::string_view room);
  std::vector<FolderEngineStatus> FolderListActiveEngines();
  Status FolderStopEngine(std::string_view room);
  Status FolderSyncNow(std::string_view room);
  Status FolderOpenLocalPath(std::string_view room);
  Status DispatchFolderSignal(const common::SignalMessage& msg);
  Result<FolderEngineStatus> startFolderEngineWithIntent(const std::string& room, const std::string& localPath,
                                                         const std::string& displayName, const std::string& device,
                                                         const std::string& settings, bool userIntent);

  // ---- status, queues, history, conflicts, versions (JSON texts) ----
  Result<std::string> FolderSyncOverview(std::string_view room);
  Result<std::string> FolderQueueStatusGet(std::string_view room);
  Result<std::string> FolderQueueItems(std::string_view room);
  Result<std::string> FolderTransferHistory(std::string_view room);
  Status FolderQueueRetry(int64_t id, std::string_view direction);
  Status FolderQueueClear(int64_t id, std::string_view direction);
  Result<std::string> FolderListConflicts(std::string_view room);
  Result<int64_t> FolderCountConflicts(std::string_view room);
  Status FolderResolveConflict(std::string_view room, std::string_view relPath, std::string_view action);
  Result<std::string> FolderListVersionedPaths(std::string_view room);
  Result<std::string> FolderListVersions(std::string_view room, std::string_view relPath);
  Status FolderRestoreVersion(std::string_view room, std::string_view digest, std::string_view relPath);
  Result<std::string> FolderIgnoreReport(std::string_view room);

  // One maintenance pass (tests).
  void runFolderMaintenance();

 private:
  void log(std::string_view line) const;
  // The engines' quiet period: the option, else in env "dev" the test
  // variable's; zero for the engine's default.
  Duration quietPeriod();
  Context appContext() const;
  void StopFolderEnginesOf(const std::shared_ptr<Bundle>& b);
  std::shared_ptr<folder::Engine> engineOf(const std::shared_ptr<Bundle>& b, const std::string& room);
  // Out of the engine map (none when the room has no engine).
  std::shared_ptr<folder::Engine> takeEngine(const std::shared_ptr<Bundle>& b, const std::string& room);
  // The queue rows of the page after the clean-up of finished ones.
  Result<std::vector<folder::QueueItem>> cleanedQueueItems(const std::shared_ptr<Bundle>& b, const std::string& room);
  void runFolderHandshakeAsync(const std::shared_ptr<Bundle>& b);
  void folderHandshakeLoop(const Context& ctx, std::shared_ptr<Bundle> b, uint64_t generation);
  void resumeJoinedFoldersAtGeneration(const std::shared_ptr<Bundle>& b,
                                       const std::vector<folder::HandshakeRoomConfig>& rooms,
                                       const std::string& device, uint64_t generation);
  Result<FolderEngineStatus> startFolderEngineLocked(const std::shared_ptr<Bundle>& b, const std::string& room,
                                                     const std::string& localPath, const std::string& displayName,
                                                     const std::string& device, const std::string& settings,
                                                     bool userIntent);
  Status checkExistingFolderPath(const Context& ctx, const std::shared_ptr<Bundle>& b, const std::string& room,
                                 const std::string& path);
  Result<std::optional<folder::HandshakeRoomConfig>> joinedFolderConfig(const Context& ctx,
                                                                         const std::shared_ptr<Bundle>& b,
                                                                         const std::string& room);
  Result<bool> localFolderPause(const Context& ctx, const std::shared_ptr<Bundle>& b, const std::string& room);
  Status setLocalFolderPause(const Context& ctx, const std::shared_ptr<Bundle>& b, const std::string& room,
                             bool paused);
  Result<std::optional<FolderEngineStatus>> pausedFolderStatus(const std::shared_ptr<Bundle>& b,
                                                               const std::string& room);
  FolderEngineStatus engineStatus(const std::string& room, const std::shared_ptr<folder::Engine>& e);
  void broadcastFolderMembership(const std::shared_ptr<Bundle>& b, const std::string& room,
                                 const std::string& roomName, const std::string& event);
  Result<std::vector<folder::QueueItem>> folderQueueItems(const Context& ctx, const std::shared_ptr<Bundle>& b,
                                                          const std::string& room);
  void cleanupQueueDone(const Context& ctx, const std::shared_ptr<Bundle>& b, const std::string& room);
  void startFolderMaintenanceLoop(const std::shared_ptr<Bundle>& b);
  std::optional<Result<std::string>> callOperation(std::string_view op, const nlohmann::json& args);

  AppFolderSyncOptions opts_;
  std::atomic<App*> app_{nullptr};
  mutable std::mutex mu_;
  std::shared_ptr<Bundle> bundle_;
  std::atomic<bool> handshakeInFlight_{false};
  CancelFunc maintenanceStop_;  // under mu_
  TaskGroup tasks_;
};

// The overview's counts over the queue rows (now in Unix nanoseconds).
struct QueueSummary {
  int64_t pending = 0, active = 0, failed = 0, busy = 0, lastTransferAtMs = 0;
};
QueueSummary addQueueSummary(const std::vector<folder::QueueItem>& rows, int64_t nowNs);

// prepareFolderLocalPath: the cleaned absolute folder (created when
// missing), or a user text. Without create a missing folder is given back
// as its cleaned path, not made: only the user's bind makes a folder.
Result<std::string> prepareFolderLocalPath(std::string_view path, bool create = true);
// Same file-system object when both can be examined, else the same cleaned text.
bool sameFolderPath(const std::string& a, const std::string& b);
// Whether a failed device handshake is tried again.
bool retryFolderStartupHandshake(const Error& err);

}  // namespace pelorvane::app
