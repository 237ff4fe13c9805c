// The sync engine of one folder room: its scanning machinery, the state
// shown to the user and, with a signalling sender, the room's peer sessions.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "folder/store/aggregator.h"
#include "folder/store/basic_filesystem.h"
#include "folder/store/ignore.h"
#include "folder/store/local_db.h"
#include "folder/store/own_writes.h"
#include "folder/store/scanner.h"
#include "folder/store/watcher.h"
#include "folder/sync/block_errors.h"
#include "folder/sync/block_window.h"
#include "folder/sync/chunk_relay.h"
#include "folder/sync/conflicts.h"
#include "folder/sync/index_update.h"
#include "folder/sync/install_journal.h"
#include "folder/sync/limiter.h"
#include "folder/sync/peer_payloads.h"
#include "folder/sync/progress.h"
#include "folder/sync/queues.h"
#include "folder/sync/stage_times.h"
#include "folder/sync/transfer_history.h"
#include "folder/sync/transport.h"

namespace pelorvane::folder {

using FolderEngineState = std::string;
inline constexpr const char* kStateIdle = "idle";
inline constexpr const char* kStateScanning = "scanning";
inline constexpr const char* kStateScanWaiting = "scan-waiting";
inline constexpr const char* kStateSyncWaiting = "sync-waiting";
inline constexpr const char* kStateSyncPreparing = "sync-preparing";
inline constexpr const char* kStateSyncing = "syncing";
inline constexpr const char* kStateCleaning = "cleaning";
inline constexpr const char* kStateError = "error";
inline constexpr const char* kStatePaused = "paused";
inline constexpr const char* kStateNoPeer = "no-peer";

// True when the table allows from -> to (a move to itself always is).
bool transitionAllowed(const FolderEngineState& from, const FolderEngineState& to);

using RelayProvider = std::function<std::shared_ptr<ChunkRelay>()>;

// The work a peer session hands on: download drains and block serving. The
// default does nothing.
class PeerWork {
 public:
  virtual ~PeerWork() = default;
  virtual void drainDownloadsForPeer(const Context& ctx, const std::string& peer, std::shared_ptr<Transport> t) {}
  virtual Status handleBlockRequest(const Context& ctx, Transport& t, const MessageEnvelope& env,
                                    const std::string& peer) {
    return Ok();
  }
};

struct EngineConfig {
  std::string RoomID;
  std::string LocalPath;
  std::string DisplayName;
  std::string SelfDeviceID;
  std::shared_ptr<folder::LocalDB> LocalDB;
  std::shared_ptr<const folder::Matcher> Matcher;
  folder::AggConfig AggConfig{Duration(0), Duration(0), 0, 0, 0, Duration(0)};
  std::string SettingsJSON;
  std::shared_ptr<ChunkRelay> Relay;
  folder::RelayProvider RelayProvider;
  std::shared_ptr<folder::SignalSender> SignalSender;
  // Time of scans, ticks, back-offs and pushes; the real clock when absent.
  std::shared_ptr<pelorvane::Clock> Clock;
  // The block download and serving of this engine when absent.
  std::shared_ptr<PeerWork> Work;
  // A limiter of the engine's own (unlimited, LAN bypass) when absent; the
  // room's "bandwidth_kbps" sets its device rate.
  std::shared_ptr<folder::Limiter> Limiter;
  // What one index message this engine sends may hold.
  IndexSendBounds IndexBounds;
  // Lines for the client's log (the block exchange's time per stage).
  std::function<void(std::string_view)> Log;
};

class SessionManager;
class partFile;

// "download superseded": the peer's version or this device's decision changed.
extern const Error errDownloadSuperseded;
// "downloaded content changed": a block or the whole file is not what was asked.
extern const Error errDownloadedContentChanged;

// The whole-file check of a served file, kept while the file is unchanged.
struct servedDigest {
  platform::EntryStatus info;
  std::string sha256;
};
// Most files whose served digest an engine keeps.
inline constexpr size_t kMaxServedDigests = 256;

struct pendingRemoteDeletion {
  std::string peer;
  std::string path;
  bool operator<(const pendingRemoteDeletion& o) const {
    return peer != o.peer ? peer < o.peer : path < o.path;
  }
};

// Named points of the install step, for tests that stop a process there.
inline constexpr const char* kBarrierBeforeJournal = "before_journal";
inline constexpr const char* kBarrierAfterJournal = "after_journal";
inline constexpr const char* kBarrierAfterInstall = "after_install";
inline constexpr const char* kBarrierAfterRecord = "after_record";

// The most progress records a room keeps; inactive ones beyond it go oldest first.
inline constexpr size_t kMaxProgressRecords = 64;

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  ~Engine();

  Status Start(const Context& ctx);
  Status Stop();

  FolderEngineState State();
  std::string Detail();
  std::pair<FolderEngineState, std::string> Snapshot();
  const std::string& RoomID() const { return roomID_; }
  const std::string& SelfDeviceID() const { return selfDeviceID_; }
  const std::string& DisplayName() const { return displayName_; }
  const std::shared_ptr<BasicFilesystem>& FS() const { return fs_; }

  bool ContentChannelReady();
  void SetPeerAddr(const std::string& device, const std::string& addr);
  std::string peerAddrOf(const std::string& device);
  void NudgeContentSync();
  void DispatchEnvelope(std::shared_ptr<const MessageEnvelope> env);
  Status SendClusterConfig(const Context& ctx, Transport& t);

  // Manual scans.
  Status RequestScan();
  bool ManualScanPending();
  std::vector<QueueItem> DeferredScanItems();
  bool RetryFailedScan(int64_t id);
  // True while the engine stands in "error" because its folder's root or
  // layout marker is missing; nothing of the folder is scanned meanwhile.
  bool FolderMissing();

  BlockErrorWaiters& blockErrors() { return blockErrors_; }

  // Sync progress.
  Result<SyncProgress> SyncPeerProgress(const Context& ctx);
  void InvalidatePeerProgress();

  // Conflicts.
  Status ResolveConflictAction(const Context& ctx, const std::string& relPath, const ConflictResolveAction& action);

  // Peer sessions.
  Status RunPeerSession(const Context& ctx, const std::string& peer, std::shared_ptr<Transport> t);

  // internal
  Engine() = default;
  bool waitInitialScan(const Context& ctx);
  bool hasActivePeer(const Context& ctx);
  Status transitionTo(const Context& ctx, const FolderEngineState& to, const std::string& detail);
  uint64_t indexRevision() const { return indexRevision_.load(); }
  Duration tickInterval() const;
  SessionManager* sessionManager() { return sessionMgr_.load(); }
  Clock& clock() { return *clock_; }
  Scanner* scanner() { return scanner_.get(); }
  localCounter* counter() { return counter_.get(); }
  LocalDB* db() { return ldb_.get(); }
  std::mutex& commitMu() { return commitMu_; }
  TransferHistory& history() { return *history_; }
  PeerWork& work() { return *work_; }
  size_t sessionsDroppedForBound() const;
  void handleAggEvent(const AggEvent& ev);

  Status sendClusterConfig(const Context& ctx, Transport& t, const std::string& to);
  Result<uint64_t> recvPeerClusterConfig(const Context& ctx, Transport& t, const std::string& peer);
  Status sendIndex(const Context& ctx, Transport& t, const std::string& peer, const std::string& type,
                   int64_t since);
  // This device's index to a peer's session on t: complete when full or when
  // the session has had none yet (the session's base), and when the changes
  // since the base are over a quarter of the index; else an "index_update"
  // with every entry changed since the base (nothing when none changed since
  // the last push). Outside a session on t, always complete.
  Status pushOwnIndex(const Context& ctx, Transport& t, const std::string& peer, bool full);
  Status sendIndexPayload(const Context& ctx, Transport& t, const std::string& peer, std::string_view firstKind,
                          const IndexPayload& p);
  Status peerEventLoop(const Context& ctx, std::shared_ptr<Transport> t, const std::string& peer, TaskGroup& group);
  Status handlePeerEnvelope(const Context& ctx, std::shared_ptr<Transport> t, const MessageEnvelope& env,
                            const std::string& peer, TaskGroup& group);
  Status writeRemoteFiles(const Context& ctx, const std::string& peer, const IndexPayload& p, bool full);
  Result<int64_t> maxSelfSequence(const Context& ctx);

  std::pair<Context, std::shared_ptr<peerProgressEvidence>> beginPeerProgress(const Context& ctx,
                                                                              const std::string& peer,
                                                                              const Transport* t);
  void endPeerProgress(const std::string& peer, const std::shared_ptr<peerProgressEvidence>& rec);
  void notePeerContact(const Context& ctx, const std::string& peer);
  void notePeerIndex(const Context& ctx, const std::string& peer, uint64_t indexID, bool full);
  void forgetPeerIndex(const Context& ctx, const std::string& peer);
  Result<progressFileMap> progressFiles(const Context& ctx, const std::string& peer);
  size_t progressRecordCount();

  // Sync decisions and conflicts.
  int syncDecision(const Context& ctx, const std::string& peer, const FileInfo& r);
  void recordVVConflict(const Context& ctx, const std::string& peer, const FileInfo& r, const Vector& local);
  Result<std::optional<FileInfo>> remoteFileInfo(const Context& ctx, const std::string& peer,
                                                 const std::string& relPath);
  Status resolveKeepLocal(const Context& ctx, const Conflict& c);
  Status resolveAcceptPeer(const Context& ctx, const Conflict& c);
  Status resolveKeepBoth(const Context& ctx, const Conflict& c);
  Status resolveCaseConflict(const Context& ctx, const Conflict& c);
  void completeResolveIfPending(const Context& ctx, const std::string& relPath);
  void failResolveIfPending(const Context& ctx, const std::string& relPath, const Error& err);

  // The receive guard and install.
  Result<FileInfo> remoteDownloadSnapshot(const Context& ctx, const std::string& peer, const DownloadEntry& row);
  bool mayApplyDownload(const Context& ctx, const std::string& peer, const FileInfo& entry);
  Status finishDownload(const Context& ctx, const std::string& peer, const DownloadEntry& row,
                        const FileInfo& snapshot, partFile& part);
  // The guarded local file: open, checked against the index, saved as a version.
  struct localReplaceHandle {
    File file;
    platform::EntryStatus atOpen;
  };
  Result<std::optional<localReplaceHandle>> prepareLocalReplace(const Context& ctx, const std::string& relPath);
  Status recordDownloadedFileSelf(const Context& ctx, const FileInfo& entry, const DownloadContent& content);
  Status recoverInstalls(const Context& ctx, const std::string& relPath);
  // Test hook: called at each named point of finishDownload.
  std::function<void(std::string_view)> installBarrier;
  // Test hook: called between the decision's read of the own row and the
  // vector it then writes for content both sides already share.
  std::function<void()> beforeVectorRepair;

  // Block download (the requesting side).
  void drainDownloadsForPeer(const Context& ctx, std::shared_ptr<Transport> t, const std::string& peer);
  Status downloadFile(const Context& ctx, Transport& t, const std::string& peer, const DownloadEntry& row,
                      BlockWindow& window);
  // The request of block i (of size B) of row's file.
  Result<RequestPayload> blockRequest(const DownloadEntry& row, const std::string& transferID, int64_t i, int64_t B);
  // Registers the request's waiter, sends it and keeps it in window.
  Status sendBlockRequest(const Context& ctx, Transport& t, const std::string& peer, BlockWindow& window,
                          RequestPayload req);
  // Asks ahead for the first blocks of the peer's next queued files that
  // fit the window; withdraws what it holds for files no longer next.
  void requestNextFiles(const Context& ctx, Transport& t, const std::string& peer, BlockWindow& window,
                        const std::string& currentTransfer);
  // Requests taken out of a window: a block already written is deleted,
  // after a short wait for an answer still on its way.
  void withdrawBlocks(const Context& ctx, std::vector<BlockWindow::Sent> sent);
  // Logs the time per stage of the blocks served since the last such line.
  void logServedStages();
  Result<Bytes> pollBlock(const Context& ctx, ChunkRelay& relay, const std::string& group,
                          const BlockErrorWaiters::Watch& watch, int64_t size);
  std::optional<std::string> pickOtherOnlineSource(const Context& ctx, const std::string& relPath,
                                                   const std::string& sha, const std::string& current);
  void deferDownload(const Context& ctx, const DownloadEntry& row);
  DownloadQueue& downloadQueue() { return *dlQueue_; }
  Limiter& limiter() { return *limiter_; }
  // Block serving.
  Status handleBlockRequest(const Context& ctx, Transport& t, const MessageEnvelope& env, const std::string& peer);
  Result<Bytes> readLocalBlock(const Context& ctx, const std::string& relPath, int64_t offset, int64_t size,
                               const std::string& expectedSHA);
  // Bytes read from disk to serve blocks, whole-file checks included.
  uint64_t servedBytesRead() const { return servedBytesRead_.load(); }
  size_t servedDigestCount();

  // A peer's index applied to the folder.
  void enqueueAndDownload(const Context& ctx, std::shared_ptr<Transport> t, const std::string& peer,
                          const IndexPayload& idx);
  void applyRemoteDirectory(const Context& ctx, const std::string& peer, const FileInfo& dir);
  // Whether this device's ignore rules match the entry's path.
  bool ignoredHere(const FileInfo& entry) const;
  void recordRemoteDirSelf(const Context& ctx, const FileInfo& dir);
  void applyRemoteDeletion(const Context& ctx, const std::string& peer, const FileInfo& entry);
  Status applyDeletionCore(const Context& ctx, const FileInfo& entry);

  // The deletion guard.
  void rememberRemoteDeletion(const std::string& peer, const std::string& path);
  void retryRemoteDeletions(const Context& ctx, const std::string& peer);
  void retryRemoteDeletion(const Context& ctx, const std::string& peer, const std::string& path);
  Status tryRemoteDeletion(const Context& ctx, const std::string& peer, const std::string& path);
  Status applyDeletionLocked(const Context& ctx, const FileInfo& entry);
  // A file entry, or a directory entry at a path that is a file here (commitMu held).
  bool deletesOwnFile(const Context& ctx, const FileInfo& entry);
  std::vector<pendingRemoteDeletion> pendingDeletionsOf(const std::string& peer);

  friend Result<std::shared_ptr<Engine>> NewEngine(EngineConfig cfg);

 private:
  Status transitionToLocked(const Context& ctx, const FolderEngineState& to, const std::string& detail);
  Status ensureLocalFolderRow(const Context& ctx);
  Status prepareFolder(const Context& ctx);
  Result<bool> roomHasRow(const Context& ctx, const char* sql);
  void noteFolderMissing();
  Status startWatcher();
  void runInitialScan();
  void publishInitialScanFailure(const Error& err);
  void runEventLoop();
  void finishInitialScanContext(const Context& ctx);
  void retryDeferredScans();
  void runManualScan();
  void startManualScans();
  void stopManualScans();
  void raiseRevisionAndPush();
  Status stopOnce();

  std::string roomID_, localPath_, displayName_, selfDeviceID_;
  std::shared_ptr<LocalDB> ldb_;
  std::shared_ptr<BasicFilesystem> fs_;
  std::shared_ptr<const Matcher> ignore_;
  std::shared_ptr<localCounter> counter_;
  IndexSendBounds indexBounds_;
  std::unique_ptr<Scanner> scanner_;
  std::unique_ptr<Watcher> watcher_;
  // What installs and applied deletions left on disk: their watcher echo
  // is no local change.
  OwnWrites ownWrites_;
  std::unique_ptr<Aggregator> agg_;
  AggConfig aggCfg_;
  RelayProvider relayProvider_;
  std::unique_ptr<DownloadQueue> dlQueue_;
  std::shared_ptr<SignalSender> signalSender_;
  // Made once in Start and kept until the engine goes; published after its
  // start, so an envelope that arrives meanwhile is ignored, never raced.
  std::unique_ptr<SessionManager> sessionOwner_;
  std::atomic<SessionManager*> sessionMgr_{nullptr};
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<PeerWork> work_;
  std::unique_ptr<TransferHistory> history_;
  std::shared_ptr<Limiter> limiter_;
  std::mutex servedMu_;
  std::map<std::string, servedDigest> served_;
  std::atomic<uint64_t> servedBytesRead_{0};

  std::mutex mu_;
  FolderEngineState state_ = kStateIdle;
  std::string detail_;
  bool startCalled_ = false;
  Context ctx_;
  CancelFunc cancel_;
  bool hasCtx_ = false;
  std::shared_ptr<Signal> scanDone_;
  bool scanDoneClosed_ = false;
  bool folderMissing_ = false;

  std::shared_mutex peerAddrMu_;
  std::map<std::string, std::string> peerAddrs_;

  TaskGroup wg_;
  std::once_flag stopOnce_;

  // Manual scans.
  std::mutex manualMu_;
  bool manualPending_ = false;
  bool manualStopping_ = false;
  bool manualHasCtx_ = false;
  Context manualCtx_;
  CancelFunc manualCancel_;
  std::shared_ptr<Chan<int>> manualQueue_;

  std::mutex contentMu_;
  std::mutex commitMu_;
  std::atomic<uint64_t> indexRevision_{0};

  BlockErrorWaiters blockErrors_;
  StageTimes stages_;
  std::function<void(std::string_view)> log_;
  std::mutex servedLogMu_;
  StageTimes::Snapshot servedLogged_;  // under servedLogMu_
  std::mutex deletionMu_;
  std::set<pendingRemoteDeletion> pendingDeletions_;
  std::mutex progressMu_;
  std::map<std::string, std::shared_ptr<peerProgressEvidence>> peerProgress_;
  // The registered record of peer when ctx carries it (progressMu held).
  peerProgressEvidence* currentRecordLocked(const Context& ctx, const std::string& peer);
};

Result<std::shared_ptr<Engine>> NewEngine(EngineConfig cfg);

}  // namespace pelorvane::folder
