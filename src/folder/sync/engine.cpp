/*
 * Runs the local side of one folder room: it builds the engine, moves it through a table of states
 * mirrored in local_folders, and turns file changes into index pushes. NewEngine fills in
 * defaults, and Start, accepted once, repairs interrupted work and restores the version counter
 * before it brings up scanner, sessions, watcher and tasks. Changes pass from the watcher through
 * the aggregator to one event loop, which also serves manual requests and ticks; a successful scan
 * there raises the index revision. mu_ guards the state and manualMu_ the manual requests. Stop
 * cancels and joins the tasks before it saves the counter.
 */
#include "folder/sync/engine.h"

#include <filesystem>
#include <set>

#include "folder/store/folder_records.h"
#include "folder/sync/local_counter.h"
#include "folder/sync/session_manager.h"
#include "folder/sync/sync_internal.h"

namespace pelorvane::folder {

using namespace sync_internal;

namespace {

// Moves to the same state are left out, because transitionAllowed grants them first. The gaps
// matter to callers: "scan-waiting" has no direct way to "idle", and "error" leads to neither
// "scanning" nor "no-peer", so a finished rescan has to leave "error" through "idle".
const std::map<std::string, std::set<std::string>>& transitions() {
  static const std::map<std::string, std::set<std::string>> t = {
      {kStateIdle, {kStateScanning, kStateScanWaiting, kStateSyncWaiting, kStateNoPeer, kStateError, kStatePaused}},
      {kStateScanning, {kStateIdle, kStateScanWaiting, kStateSyncWaiting, kStateNoPeer, kStateError, kStatePaused}},
      {kStateScanWaiting, {kStateScanning, kStateError, kStatePaused}},
      {kStateSyncWaiting, {kStateSyncPreparing, kStateIdle, kStateError, kStatePaused}},
      {kStateSyncPreparing, {kStateSyncing, kStateError, kStatePaused}},
      {kStateSyncing, {kStateIdle, kStateSyncWaiting, kStateCleaning, kStateError, kStatePaused}},
      {kStateCleaning, {kStateIdle, kStateError}},
      {kStateError, {kStateScanWaiting, kStateIdle, kStatePaused}},
      {kStatePaused, {kStateScanWaiting, kStateIdle, kStateError}},
      {kStateNoPeer, {kStateIdle, kStateScanning, kStateSyncWaiting, kStateError, kStatePaused}},
  };
  return t;
}

const char* const kNotRunning = "同步尚未运行，请先恢复同步";

// The engine's own block download and serving.
class engineWork : public PeerWork {
 public:
  // The pointer is plain on purpose: the engine owns this object through work_, so a shared_ptr
  // back to the engine would form a cycle and keep both alive.
  explicit engineWork(Engine* e) : e_(e) {}
  void drainDownloadsForPeer(const Context& ctx, const std::string& peer, std::shared_ptr<Transport> t) override {
    e_->drainDownloadsForPeer(ctx, std::move(t), peer);
  }
  Status handleBlockRequest(const Context& ctx, Transport& t, const MessageEnvelope& env,
                            const std::string& peer) override {
    return e_->handleBlockRequest(ctx, t, env, peer);
  }

 private:
  Engine* e_;
};

}  // namespace

bool transitionAllowed(const FolderEngineState& from, const FolderEngineState& to) {
  if (from == to) return true;
  auto it = transitions().find(from);
  // A state that is no key of the table may move nowhere but to itself.
  return it != transitions().end() && it->second.count(to) > 0;
}

Result<std::shared_ptr<Engine>> NewEngine(EngineConfig cfg) {
  if (cfg.RoomID.empty() || cfg.LocalPath.empty() || cfg.SelfDeviceID.empty())
    return Fail("NewEngine: empty RoomID / LocalPath / SelfDeviceID");
  if (!cfg.LocalDB) return Fail("NewEngine: nil LocalDB");
  auto fs = NewBasicFilesystem(cfg.LocalPath);
  if (!fs) {
    // A bound folder that is gone is not made again: the engine starts in
    // "error" and touches nothing (Start).
    std::error_code ec;
    // Gone means an absolute path that exists() reports as absent without an error. A relative
    // path, or a lookup that fails for another reason such as permissions, makes NewEngine fail
    // instead.
    const bool gone = !cfg.LocalPath.empty() && cfg.LocalPath.front() == '/' &&
                      !std::filesystem::exists(cfg.LocalPath, ec) && !ec;
    if (!gone) return Fail(Error::Wrap(fs.error(), "NewEngine: NewBasicFilesystem"));
    fs = MissingRootFilesystem(cfg.LocalPath);
  }
  std::shared_ptr<const Matcher> m = cfg.Matcher;
  if (!m) {
    auto dm = NewDefaultMatcher();
    if (!dm) return Fail(Error::Wrap(dm.error(), "NewEngine: NewDefaultMatcher"));
    m = std::make_shared<const Matcher>(std::move(*dm));
  }
  auto e = std::shared_ptr<Engine>(new Engine());
  e->roomID_ = cfg.RoomID;
  e->localPath_ = cfg.LocalPath;
  e->displayName_ = cfg.DisplayName;
  e->selfDeviceID_ = cfg.SelfDeviceID;
  e->ldb_ = cfg.LocalDB;
  e->fs_ = std::move(*fs);
  e->ignore_ = std::move(m);
  // A zero DebounceIdle replaces the whole config, not just that field: with DebounceIdle 0 and
  // TickerInterval 5 s the 5 s is dropped as well.
  e->aggCfg_ = cfg.AggConfig.DebounceIdle == Duration(0) ? DefaultAggConfig() : cfg.AggConfig;
  if (cfg.RelayProvider) {
    // A provider wins over a fixed relay. The fixed one is wrapped in a function, so later code
    // has just one form to ask.
    e->relayProvider_ = cfg.RelayProvider;
  } else if (cfg.Relay) {
    auto r = cfg.Relay;
    e->relayProvider_ = [r] { return r; };
  }
  // Set before the queue, limiter and history below, which are all built with this clock.
  e->clock_ = cfg.Clock ? cfg.Clock : Clock::Real();
  e->dlQueue_ = std::make_unique<DownloadQueue>(e->ldb_, e->clock_);
  e->signalSender_ = cfg.SignalSender;
  e->work_ = cfg.Work ? cfg.Work : std::make_shared<engineWork>(e.get());
  e->limiter_ = cfg.Limiter ? cfg.Limiter : NewLimiter(LimiterConfig{}, e->clock_);
  e->indexBounds_ = cfg.IndexBounds;
  e->log_ = cfg.Log;
  // A rate of zero or less leaves the limiter as it is. A positive one is also set on a limiter
  // handed in by the caller.
  if (int64_t bps = ParseDeviceBandwidthBps(cfg.SettingsJSON); bps > 0) e->limiter_->SetDeviceRate(bps);
  e->history_ = std::make_unique<TransferHistory>(e->ldb_, e->roomID_, e->selfDeviceID_, e->clock_);
  return e;
}

Engine::~Engine() { (void)Stop(); }

Duration Engine::tickInterval() const {
  return aggCfg_.TickerInterval > Duration(0) ? aggCfg_.TickerInterval : Duration(std::chrono::seconds(1));
}

FolderEngineState Engine::State() {
  std::lock_guard l(mu_);
  return state_;
}
std::string Engine::Detail() {
  std::lock_guard l(mu_);
  return detail_;
}
// Reads both under one lock, so the detail belongs to the state. Separate calls to State and
// Detail can fall on either side of a transition.
std::pair<FolderEngineState, std::string> Engine::Snapshot() {
  std::lock_guard l(mu_);
  return {state_, detail_};
}

// Asks the provider on every call, so the answer follows a relay that comes or goes later.
bool Engine::ContentChannelReady() { return relayProvider_ && relayProvider_() != nullptr; }

void Engine::SetPeerAddr(const std::string& device, const std::string& addr) {
  if (device.empty()) return;
  std::unique_lock l(peerAddrMu_);
  peerAddrs_[device] = addr;
}
std::string Engine::peerAddrOf(const std::string& device) {
  std::shared_lock l(peerAddrMu_);
  auto it = peerAddrs_.find(device);
  // An unknown device gives the empty string, the same as a device stored with an empty address.
  return it == peerAddrs_.end() ? std::string() : it->second;
}

void Engine::NudgeContentSync() {
  if (auto* m = sessionMgr_.load()) m->nudgeDrains();
}
void Engine::DispatchEnvelope(std::shared_ptr<const MessageEnvelope> env) {
  if (auto* m = sessionMgr_.load()) m->Dispatch(std::move(env));
}
Status Engine::SendClusterConfig(const Context& ctx, Transport& t) { return sendClusterConfig(ctx, t, ""); }

size_t Engine::sessionsDroppedForBound() const {
  auto* m = sessionMgr_.load();
  return m ? m->droppedEnvelopes() : 0;
}

Status Engine::transitionTo(const Context& ctx, const FolderEngineState& to, const std::string& detail) {
  // mu_ is not recursive: code that already holds it has to call transitionToLocked.
  std::lock_guard l(mu_);
  return transitionToLocked(ctx, to, detail);
}

// Call with mu_ held. The table row is written first and the memory copy changes only when that
// succeeds, so after a failed write State and Detail still give the old values. Holding mu_ across
// the write keeps the rows in the order of the transitions.
Status Engine::transitionToLocked(const Context& ctx, const FolderEngineState& to, const std::string& detail) {
  if (!transitionAllowed(state_, to))
    return Fail(Error::Format("folder.Engine: invalid transition {} \u2192 {}", state_, to));
  auto st = withConn(ctx, *ldb_, [&](sqlite::Connection& c) -> Status {
    // Every accepted transition stamps last_synced_at, a move to the same state included. An
    // UPDATE that matches no row is no error in SQLite, which is why Start makes sure of the row
    // first.
    auto q = c.Prepare("UPDATE local_folders SET status = ?, status_detail = ?, last_synced_at = ? WHERE room_id = ?");
    if (!q) return Fail(q.error());
    (void)q->Bind(1, std::string_view(to));
    (void)q->Bind(2, std::string_view(detail));
    (void)q->Bind(3, unixNs(clock_.get()));
    (void)q->Bind(4, std::string_view(roomID_));
    return q->Run(ctx);
  });
  if (!st) return Fail(Error::Wrap(st.error(), "folder.Engine: update local_folders"));
  state_ = to;
  detail_ = detail;
  return Ok();
}

Status Engine::ensureLocalFolderRow(const Context& ctx) {
  return withConn(ctx, *ldb_, [&](sqlite::Connection& c) -> Status {
    // OR IGNORE keeps a row that is already there, with its name, path and settings; only a new
    // room gets the values given here.
    auto q = c.Prepare(
        "INSERT OR IGNORE INTO local_folders (room_id, display_name, local_path, status, settings_json, created_at) "
        "VALUES (?, ?, ?, 'idle', '{}', ?)");
    if (!q) return Fail(q.error());
    (void)q->Bind(1, std::string_view(roomID_));
    (void)q->Bind(2, std::string_view(displayName_));
    (void)q->Bind(3, std::string_view(localPath_));
    (void)q->Bind(4, unixNs(clock_.get()));
    return q->Run(ctx);
  });
}

// Whether the query, bound to the room, gives a row.
Result<bool> Engine::roomHasRow(const Context& ctx, const char* sql) {
  bool found = false;
  auto st = withConn(ctx, *ldb_, [&](sqlite::Connection& c) -> Status {
    auto q = c.Prepare(sql);
    if (!q) return Fail(q.error());
    (void)q->Bind(1, std::string_view(roomID_));
    // No row is a valid answer and gives false; only a failing step is an error. The SQL passed in
    // must take the room id as its first parameter.
    auto r = q->Step(ctx);
    if (!r) return Fail(r.error());
    found = *r;
    return Ok();
  });
  if (!st) return Fail(st.error());
  return found;
}

// Counts a peer as soon as the room has a row for one, online or not. A failed query reads as no
// peer.
bool Engine::hasActivePeer(const Context& ctx) {
  auto found = roomHasRow(ctx, "SELECT 1 FROM peer_devices WHERE room_id = ? LIMIT 1");
  return found && *found;
}

bool Engine::waitInitialScan(const Context& ctx) {
  std::shared_ptr<Signal> s;
  {
    std::lock_guard l(mu_);
    // The signal is copied so that the wait runs without mu_, which finishInitialScanContext needs
    // in order to fire it. Before Start there is no signal and the wait ends at once.
    s = scanDone_;
  }
  if (!s) return true;
  return s->Wait(ctx);
}

Status Engine::Start(const Context& parent) {
  {
    std::lock_guard l(mu_);
    if (startCalled_) return Fail("folder.Engine: Start already called");
    // Set before the steps that can fail, so an engine whose Start failed cannot be started again;
    // a new one is needed.
    startCalled_ = true;
    auto [c, cancel] = WithCancel(parent);
    ctx_ = c;
    cancel_ = cancel;
    hasCtx_ = true;
    scanDone_ = std::make_shared<Signal>();
  }
  // Comes before every recovery step, so that nothing works on a folder that is missing or was
  // replaced.
  if (auto st = prepareFolder(parent); !st) {
    if (!errors::Is(st.error(), errSyncFolderMissing)) return st;
    // Folder gone or replaced: stay in "error" and run nothing until the
    // user binds it again, so that no missing file counts as deleted.
    if (auto st = ensureLocalFolderRow(parent); !st)
      return Fail(Error::Wrap(st.error(), "Start: ensureLocalFolderRow"));
    {
      std::lock_guard l(mu_);
      folderMissing_ = true;
    }
    return transitionTo(parent, kStateError, errSyncFolderMissing.Message());
  }
  // The transitions below only update this row, so it has to exist by now.
  if (auto st = ensureLocalFolderRow(parent); !st) return Fail(Error::Wrap(st.error(), "Start: ensureLocalFolderRow"));
  // The empty path covers the whole room here, while the scanner's hook below passes one path.
  // Pending installs are settled before the first scan, so the scan does not meet them half done.
  if (auto st = recoverInstalls(parent, ""); !st)
    return Fail(Error::Wrap(st.error(), "Start: recover pending installs"));
  if (auto st = dlQueue_->RecoverInterrupted(parent, roomID_); !st)
    return Fail(Error::Wrap(st.error(), "Start: recover downloads"));
  if (auto st = history_->closeUploadHistory(parent, ""); !st)
    return Fail(Error::Wrap(st.error(), "Start: recover transfer history"));
  if (auto st = transitionTo(parent, kStateScanWaiting, "initial scan pending"); !st) return st;
  auto counter = RestoreLocalCounterFromDB(parent, ldb_.get(), roomID_, selfDeviceID_);
  if (!counter) {
    (void)transitionTo(parent, kStateError, "restore counter: " + counter.error().Message());
    return Fail(counter.error());
  }
  counter_ = *counter;
  // Nothing of this device in the room's database (a new binding, or a
  // database that was lost): stamps start at the wall time in milliseconds,
  // above every value an earlier database of this device can have handed
  // out, so an unsent local edit never compares older than a version this
  // device sent before; against a peer's later edit it is a conflict.
  if (counter_->Peek() == 0) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->WallNow().time_since_epoch()).count();
    // The check matters because of the cast: a clock before 1970 gives a negative count, and -1
    // would turn into the largest uint64_t, leaving no room for later stamps.
    if (ms > 0) counter_->RaiseTo(static_cast<uint64_t>(ms));
  }
  auto sc = NewScanner(fs_, ldb_, ignore_, roomID_, selfDeviceID_, counter_);
  if (!sc) {
    (void)transitionTo(parent, kStateError, "new scanner: " + sc.error().Message());
    return Fail(sc.error());
  }
  scanner_ = std::move(*sc);
  // The same span is the pause before the second pass in runInitialScan, so the two have to stay
  // in step.
  scanner_->SetQuietPeriod(aggCfg_.DebounceIdle);
  scanner_->SetClock(clock_);
  scanner_->SetInstallRecovery([this](const Context& c, const std::string& rel) { return recoverInstalls(c, rel); });
  scanner_->SetFolderMissingHook([this] { noteFolderMissing(); });
  if (signalSender_) {
    sessionOwner_ = std::make_unique<SessionManager>(roomID_, selfDeviceID_, signalSender_, this);
    sessionOwner_->Start(ctx_);
    sessionMgr_.store(sessionOwner_.get());
  }
  // The watcher starts before the initial scan is spawned, so a change made while that scan runs
  // still arrives as an event.
  if (auto st = startWatcher(); !st) {
    (void)transitionTo(parent, kStateError, "start watcher: " + st.error().Message());
    return st;
  }
  // Has to come before the event loop is spawned, since the loop fetches the manual queue only
  // once, at its start.
  startManualScans();
  wg_.Spawn("folder-initial-scan", [this] { runInitialScan(); });
  wg_.Spawn("folder-event-loop", [this] { runEventLoop(); });
  return Ok();
}

// The layout marker is made only where its absence cannot turn into
// deletions: a room whose index holds no file of this device yet (a new
// binding), or a folder that still holds the earlier layout's directories.
Status Engine::prepareFolder(const Context& ctx) {
  auto marked = fs_->HasLayoutMarker();
  if (!marked) return Fail(marked.error());
  if (!*marked) {
    auto legacy = fs_->Stat(".pvsync-state");
    // Tried when the first directory is absent or is not a directory; either one is enough to
    // accept the folder without a marker.
    if (!legacy || !legacy->IsDir) legacy = fs_->Stat(".pvsync-versions");
    if (!legacy || !legacy->IsDir) {
      // With no marker and no earlier directory, one undeleted own row is enough to report the
      // folder missing: an empty folder scanned against that index would look like mass deletion.
      // With no such row the binding is new and the layout is made. A failed query stops Start
      // rather than being taken for either case.
      auto used =
          roomHasRow(ctx, "SELECT 1 FROM local_files WHERE room_id = ? AND device_id = 'self' AND is_deleted = 0 LIMIT 1");
      if (!used) return Fail(Error::Wrap(used.error(), "Start: read own index"));
      if (*used) return Fail(errSyncFolderMissing);
    }
  }
  return fs_->PrepareInternalLayout();
}

void Engine::noteFolderMissing() {
  std::lock_guard l(mu_);
  // A stopped or paused engine keeps its state, even if a scan still under way finds the folder
  // gone.
  if (!hasCtx_ || ctx_.Done() || state_ == kStatePaused) return;
  folderMissing_ = true;
  // Repeated scans of a missing folder would otherwise write the same row each time.
  if (state_ == kStateError && detail_ == errSyncFolderMissing.Message()) return;
  // scanning, scan-waiting and no-peer may all enter "error".
  (void)transitionToLocked(ctx_, kStateError, errSyncFolderMissing.Message());
}

bool Engine::FolderMissing() {
  std::lock_guard l(mu_);
  // Both are needed: the flag stays set when the state moves on, for example to "paused" on Stop.
  return folderMissing_ && state_ == kStateError;
}

Status Engine::startWatcher() {
  Scanner* sc = scanner_.get();
  watcher_ = std::make_unique<Watcher>(fs_, ignore_, 500, [sc](const std::string& rel) { sc->observeChange(rel); });
  // An event is skipped only while the file on disk still matches what the engine left there. If
  // the user edits the file after an install, the match fails and the edit goes through as a
  // change.
  watcher_->SetSkip([this](const std::string& rel) {
    return ownWrites_.Pending(rel) && ownWrites_.Matches(rel, fs_->Stat(rel));
  });
  if (auto st = watcher_->Start(ctx_); !st) return st;
  // Works on a copy: aggCfg_ keeps its raw values, and tickInterval applies the same one-second
  // fallback itself.
  AggConfig cfg = aggCfg_;
  if (cfg.OutBuffer <= 0) cfg.OutBuffer = 64;
  if (cfg.TickerInterval <= Duration(0)) cfg.TickerInterval = std::chrono::seconds(1);
  agg_ = std::make_unique<Aggregator>(cfg, watcher_->Events());
  // The task gets plain pointers and its own context copy; agg_ must therefore outlive it, which
  // holds because stopOnce joins the tasks.
  Aggregator* a = agg_.get();
  Context c = ctx_;
  wg_.Spawn("folder-aggregator", [a, c] { a->Run(c); });
  return Ok();
}

void Engine::runInitialScan() {
  if (!transitionTo(ctx_, kStateScanning, "initial full scan")) return;
  FullScanResult r = scanner_->FullScan(ctx_);
  // Deferred files get one more full pass after the debounce time. Whatever is still deferred then
  // is left to the ticks of the event loop.
  if (!r.err && r.counts.FilesDeferred > 0) {
    if (!ctx_.Sleep(aggCfg_.DebounceIdle)) return;
    r = scanner_->FullScan(ctx_);
  }
  if (r.err) {
    if (ctx_.Done()) return;
    publishInitialScanFailure(r.err);
    return;
  }
  finishInitialScanContext(ctx_);
  // A fresh context, so cancelling ctx_ does not fail this last write. The state was already
  // settled in the call above; this mainly replaces the detail with the counts.
  Context bg = Context::WithClock(clock_);
  const char* to = hasActivePeer(bg) ? kStateIdle : kStateNoPeer;
  (void)transitionTo(bg, to,
                     fmt::format("scan complete: +{} ~{} -{} ignored={} ({}ms)", r.counts.FilesAdded,
                                 r.counts.FilesModified, r.counts.FilesDeleted, r.counts.IgnoredEntries,
                                 r.counts.DurationMillis));
}

void Engine::publishInitialScanFailure(const Error& err) {
  // folderFailure takes the scan lock itself, so read it before mu.
  bool wholeFolder = scanner_->folderFailure().has_value();
  // The scan lock is taken before mu_. Code that needs both must keep this order, or two threads
  // can block each other.
  std::lock_guard sl(scanner_->scanMu());
  std::lock_guard l(mu_);
  if (!hasCtx_ || ctx_.Done() || state_ == kStatePaused || !scanDone_) return;
  // Only a failure of the whole folder is shown. It is dropped when a later scan has already
  // succeeded, or when the more exact missing-folder error has been set.
  if (!wholeFolder || scanDone_->Fired() || folderMissing_) return;
  (void)transitionToLocked(ctx_, kStateError, "FullScan: " + err.Message());
}

// Called after each successful full scan, whoever asked for it. The first call fires scanDone_ and
// so releases waitInitialScan, even if the initial scan itself had failed. Later calls change the
// state only from "scanning" or from a missing-folder error; in "syncing", for instance, they
// return and leave it alone.
void Engine::finishInitialScanContext(const Context& ctx) {
  bool wasError = false;
  {
    std::lock_guard l(mu_);
    if (ctx.Done() || !hasCtx_ || ctx_.Done() || !scanDone_) return;
    if (!scanDone_->Fired()) {
      scanDone_->Fire();
    } else if (state_ != kStateScanning && !(folderMissing_ && state_ == kStateError)) {
      return;
    }
    // A complete scan found the folder and its marker again.
    folderMissing_ = false;
    wasError = state_ == kStateError;
  }
  // Runs after mu_ is released, because transitionTo locks it again. Coming from "error" the
  // target is "idle" even without a peer, as the table has no move from "error" to "no-peer".
  const char* to = (wasError || hasActivePeer(ctx)) ? kStateIdle : kStateNoPeer;
  (void)transitionTo(ctx, to, "scan complete");
}

void Engine::raiseRevisionAndPush() {
  // Raised before the push is scheduled, so the push finds the new revision. Without a session
  // manager only the number changes.
  indexRevision_.fetch_add(1);
  if (auto* m = sessionMgr_.load()) m->ScheduleIndexPush();
}

// Runs on the event loop. A failed scan returns early, so neither the revision nor a push
// announces an index that was not brought up to date.
void Engine::handleAggEvent(const AggEvent& ev) {
  switch (ev.Type) {
    case FileEvent:
      if (!scanner_->ScanPath(ctx_, ev.RelPath)) return;
      break;
    case DirEvent:
      if (scanner_->FullScan(ctx_).err) return;
      finishInitialScanContext(ctx_);
      break;
    // The move to "scanning" may be refused, for example from "error" or "sync-waiting"; the scan
    // runs all the same.
    case FolderRescan: {
      (void)transitionTo(ctx_, kStateScanning, "rescan triggered by overflow");
      if (scanner_->FullScan(ctx_).err) return;
      finishInitialScanContext(ctx_);
      (void)transitionTo(ctx_, hasActivePeer(ctx_) ? kStateIdle : kStateNoPeer, "rescan complete");
      break;
    }
    default:
      break;
  }
  raiseRevisionAndPush();
}

// Handles one thing at a time, so the scans started here never overlap one another.
void Engine::runEventLoop() {
  auto out = agg_->Out();
  std::shared_ptr<Chan<int>> manual;
  {
    std::lock_guard l(manualMu_);
    manual = manualQueue_;
  }
  // A fixed point in time, not a fresh wait per round: a steady stream of events cannot push the
  // tick back, only delay it by the time they take.
  TimePoint nextTick = clock_->Now() + tickInterval();
  while (!ctx_.Done()) {
    auto [tctx, cancel] = WithDeadline(ctx_, nextTick);
    // The order gives the indexes tested below: 0 is the aggregator, 1 the manual queue, anything
    // else the tick.
    std::vector<Selectable*> srcs{out.get()};
    if (manual) srcs.push_back(manual.get());
    int i = Select(tctx, srcs);
    cancel();
    // A stop ends the wait just as the deadline does; without this check it would count as a tick
    // and start scans.
    if (ctx_.Done()) return;
    if (i == 0) {
      auto ev = out->TryRecv();
      if (!ev) {
        // Empty but open is only a wake-up without an event; closed means no more will come.
        if (out->Closed()) return;
        continue;
      }
      handleAggEvent(*ev);
    } else if (i == 1) {
      if (manual->TryRecv()) runManualScan();
    } else {
      retryDeferredScans();
      nextTick = clock_->Now() + tickInterval();
    }
  }
}

void Engine::retryDeferredScans() {
  if (!hasCtx_ || ctx_.Done() || !scanner_) return;
  bool any = false;
  for (const auto& p : scanner_->retryPaths()) {
    if (ctx_.Done()) return;
    // An empty path stands for the whole folder. Its success also lifts a missing-folder error,
    // which is how the engine recovers without being started again.
    if (p.empty()) {
      if (!scanner_->FullScan(ctx_).err) {
        any = true;
        finishInitialScanContext(ctx_);
      }
    } else if (scanner_->ScanPath(ctx_, p)) {
      any = true;
    }
  }
  // One raise covers all paths of this round.
  if (any) raiseRevisionAndPush();
}

void Engine::startManualScans() {
  std::lock_guard l(manualMu_);
  if (manualStopping_) return;
  auto [c, cancel] = WithCancel(ctx_);
  manualCtx_ = c;
  manualCancel_ = cancel;
  manualHasCtx_ = true;
  // One slot is enough, since manualPending_ lets only one request in at a time.
  manualQueue_ = std::make_shared<Chan<int>>(1);
}

void Engine::stopManualScans() {
  std::lock_guard l(manualMu_);
  manualPending_ = false;
  // Never reset, so RequestScan fails from here on.
  manualStopping_ = true;
  if (manualHasCtx_) manualCancel_();
}

Status Engine::RequestScan() {
  std::lock_guard l(manualMu_);
  if (manualStopping_ || !manualHasCtx_ || manualCtx_.Done() || !manualQueue_ || !scanner_) return Fail(kNotRunning);
  // Requests made before the running or waiting scan has ended join it: three quick calls all
  // return Ok and cause one scan.
  if (manualPending_) return Ok();
  manualPending_ = true;
  scanner_->observeChange("");
  (void)manualQueue_->TrySend(1);
  return Ok();
}

bool Engine::ManualScanPending() {
  std::lock_guard l(manualMu_);
  return manualPending_ && !manualStopping_ && manualHasCtx_ && !manualCtx_.Done();
}

void Engine::runManualScan() {
  Context c;
  {
    std::lock_guard l(manualMu_);
    if (!manualPending_ || manualStopping_ || !manualHasCtx_ || manualCtx_.Done()) {
      manualPending_ = false;
      return;
    }
    // The context is copied and the lock dropped, so RequestScan, ManualScanPending and
    // stopManualScans do not wait for the scan.
    c = manualCtx_;
  }
  if (!scanner_->FullScan(c).err && !c.Done()) {
    finishInitialScanContext(c);
    if (!c.Done()) raiseRevisionAndPush();
  }
  std::lock_guard l(manualMu_);
  // Cleared only after the scan, whether it succeeded or not, so ManualScanPending stays true
  // while it runs.
  manualPending_ = false;
}

std::vector<QueueItem> Engine::DeferredScanItems() {
  return scanner_ ? scanner_->DeferredScanItems() : std::vector<QueueItem>{};
}
bool Engine::RetryFailedScan(int64_t id) { return scanner_ && scanner_->RetryFailedScan(id); }

// The first caller does the work and gets its result; concurrent callers wait for it, and they and
// later ones get a default Status. The destructor comes through here too, so an engine never
// started must also pass.
Status Engine::Stop() {
  Status result;
  std::call_once(stopOnce_, [&] { result = stopOnce(); });
  return result;
}

// The order counts. "paused" is set while the tasks still run, so noteFolderMissing no longer puts
// "error" over it; then ctx_ is cancelled, the watcher stopped and the tasks joined. Without a
// Start, cancel_ is empty and must not be called.
Status Engine::stopOnce() {
  stopManualScans();
  if (auto* m = sessionMgr_.load()) m->Stop();
  bool started;
  {
    std::lock_guard l(mu_);
    started = hasCtx_;
  }
  Status result;
  if (started) {
    (void)transitionTo(Context::WithClock(clock_), kStatePaused, "user stop");
    cancel_();
  }
  if (watcher_) result = watcher_->Stop();
  // Past this point no task of the engine runs. Taking and dropping contentMu_ next waits for
  // whoever still holds it.
  wg_.Join();
  { std::lock_guard l(contentMu_); }
  // Saved after the join, so the mark includes the stamps the tasks handed out. The context is
  // fresh because ctx_ is cancelled by now.
  if (counter_) (void)SaveLocalCounterMark(Context::WithClock(clock_), ldb_.get(), roomID_, selfDeviceID_, *counter_);
  if (ldb_) {
    auto st = history_->closeUploadHistory(Context::WithClock(clock_), "");
    // The watcher's error, if there was one, is kept over this one.
    if (result && !st) result = st;
  }
  return result;
}

}  // namespace pelorvane::folder
