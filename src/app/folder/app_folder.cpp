/*
 * Runs folder sync for the App. InitFolder builds a Bundle holding the server client, the
 * handshake manager, the room socket, the local database and the running engines; a handshake then
 * names the joined folders, and those this computer has bound to their rooms are started. mu_
 * guards the bundle pointer, lifecycleMu puts engine starts and stops in sequence, and EngMu
 * guards the engine map; lifecycleMu is taken before either of the others. Every stop of the whole
 * runtime raises lifecycleGeneration, by which a slow handshake learns that its result is out of
 * date.
 */
#include "app/folder/app_folder.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <dirent.h>

#include <charconv>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/folder/folder_room_dial.h"
#include "auth/auth_errors.h"
#include "auth/http_client.h"
#include "base/http_client.h"
#include "common/signal_payloads.h"
#include "folder/store/version_store.h"

namespace pelorvane::app {

using json = nlohmann::json;

// Resuming after a handshake recognises this error by its message and then logs nothing, since a
// folder the user paused is not a failed start.
const Error ErrFolderUserPaused = Error::New(std::string(kFolderUserPaused));

namespace {

// Bounds the short database steps. Several of them run with lifecycleMu held, so this also limits
// how long they can keep other starts and stops waiting.
constexpr Duration kShortTimeout = std::chrono::seconds(3);
constexpr Duration kMaintenanceFirst = std::chrono::seconds(120);
constexpr Duration kMaintenanceEvery = std::chrono::hours(24);
// 2592000 seconds is 30 days of 86400 seconds.
constexpr Duration kVersionMaxAge = std::chrono::seconds(2592000);
constexpr int kVersionsPerFile = 200;
// 300 seconds in nanoseconds, the unit of the cutoff worked out in runFolderMaintenance: finished
// queue entries are kept for five minutes.
constexpr int64_t kQueueDoneAgeNs = int64_t{300} * 1000000000;

// Stored inside the settings_json of the folder's row in local_folders, next to the folder's other
// settings. A missing key means not paused.
constexpr const char* kPausedKey = "_user_paused";

// In env "dev" only: the engines' quiet period in milliseconds (the folder
// tests shorten it), at most ten minutes.
constexpr const char* kTestFolderQuietVar = "PELORVANE_TEST_FOLDER_QUIET_MS";
constexpr int64_t kMaxTestQuietMs = 600000;

Error failText(std::string_view t) { return Error::New(std::string(t)); }

}  // namespace


AppFolderSync::AppFolderSync(AppFolderSyncOptions opts) : opts_(std::move(opts)) {}

// An explicit option wins over the environment variable. Zero means no override, and
// startFolderEngineLocked then leaves the engine's aggregation settings alone.
Duration AppFolderSync::quietPeriod() {
  if (opts_.quietPeriod > Duration(0)) return opts_.quietPeriod;
  App* a = app_.load();
  if (!a) return Duration(0);
  auto cfg = a->appConfig();
  if (!cfg || !config::IsDev(cfg.get())) return Duration(0);
  const char* v = std::getenv(kTestFolderQuietVar);
  if (!v || !*v) return Duration(0);
  const std::string_view text(v);
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // from_chars skips no blanks and stops at the first character that is not part of the number, so
  // the end test rejects "500ms" as well as " 500". "500" gives 500 ms, while "0" and "600001" are
  // out of range and count as no override.
  if (ec != std::errc() || end != text.data() + text.size() || ms <= 0 || ms > kMaxTestQuietMs) {
    log(fmt::format("[dev] {} not used: not a number of milliseconds from 1 to {}", kTestFolderQuietVar,
                    kMaxTestQuietMs));
    return Duration(0);
  }
  log(fmt::format("[dev] {}: the engine's quiet period is {} ms", kTestFolderQuietVar, ms));
  return std::chrono::milliseconds(ms);
}

AppFolderSync::~AppFolderSync() { Close(); }

// The bundle is taken out under mu_ first, so later calls find none and new work stops at that
// check. The lock is released before StopFolderEnginesOf takes lifecycleMu, because other paths
// call bundle() with lifecycleMu held and the opposite order could deadlock.
void AppFolderSync::Close() {
  std::shared_ptr<Bundle> b;
  {
    std::lock_guard lk(mu_);
    b = std::move(bundle_);
  }
  {
    std::lock_guard lk(mu_);
    // The maintenance task may be in a sleep of up to 24 hours, so it has to be cancelled before
    // Join can return.
    maintenanceStop_();
  }
  if (b) {
    StopFolderEnginesOf(b);
    if (b->socket) b->socket->Shutdown();
  }
  // The tasks use this object through a raw pointer, so they must have ended before its members
  // are destroyed. Their contexts were cancelled above, the handshake's by StopFolderEnginesOf.
  tasks_.Join();
}

void AppFolderSync::log(std::string_view line) const {
  if (App* a = app_.load()) a->writeLog(line);
}

// Prefers the shell's context. Before the App or that context exists, a plain one is made on the
// configured clock, or on the real clock when none is set.
Context AppFolderSync::appContext() const {
  App* a = app_.load();
  if (a) {
    if (auto c = a->shellContext()) return *c;
  }
  return Context::WithClock(opts_.clock ? opts_.clock : Clock::Real());
}

std::shared_ptr<AppFolderSync::Bundle> AppFolderSync::bundle() const {
  std::lock_guard lk(mu_);
  return bundle_;
}

uint64_t AppFolderSync::lifecycleGeneration() const {
  auto b = bundle();
  if (!b) return 0;
  std::lock_guard lk(b->lifecycleMu);
  return b->lifecycleGeneration;
}

std::shared_ptr<folder::Engine> AppFolderSync::engineOf(const std::shared_ptr<Bundle>& b, const std::string& room) {
  std::lock_guard lk(b->EngMu);
  auto it = b->Engines.find(room);
  return it == b->Engines.end() ? nullptr : it->second;
}

// Removes the engine from the map and hands it to the caller, who can then stop it without holding
// EngMu. For an unknown room extract gives an empty node, and the result is nullptr.
std::shared_ptr<folder::Engine> AppFolderSync::takeEngine(const std::shared_ptr<Bundle>& b, const std::string& room) {
  std::lock_guard lk(b->EngMu);
  auto node = b->Engines.extract(room);
  return node ? node.mapped() : nullptr;
}

// ---------------------------------------------------------------- set-up

void AppFolderSync::InitFolder() {
  App* a = app_.load();
  if (!a) return;
  if (!a->GetDesktopCapabilities().folderSync) return;
  std::shared_ptr<folder::HTTPDoer> doer = opts_.http;
  auto accountHTTP = a->services().account->AccountHTTP();
  // A doer given in the options makes the account client optional. Without that client the key
  // below stays empty, so no handshake starts here.
  if (!doer) {
    if (!accountHTTP) {
      log("[folder] auth not initialized; skip folder init");
      return;
    }
    doer = folder::MakeDoer(accountHTTP);
  }
  std::string base = opts_.baseURL;
  if (base.empty()) {
    auto cfg = a->appConfig();
    if (cfg) base = config::GetAccountAPIBaseURL(cfg.get());
  }
  if (base.empty()) {
    log("[folder] cannot determine server base URL; skip folder init");
    return;
  }
  const std::string configured = base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto logger = [this](std::string_view line) { log(line); };
  auto b = std::make_shared<Bundle>();
  b->Client = std::make_shared<folder::ServerClient>(base, doer, logger);
  folder::HandshakeOptions ho;
  ho.client = b->Client;
  ho.storagePath = a->GetStoragePath();
  ho.getMachineID = [a] { return a->machineID(); };
  ho.logger = logger;
  ho.clock = opts_.clock;
  b->Mgr = std::make_shared<folder::HandshakeManager>(std::move(ho));
  // The bundle owns the manager and the socket, and both keep callbacks that need the bundle. A
  // strong pointer in them would form a cycle, and the bundle would never be freed.
  std::weak_ptr<Bundle> weak = b;
  b->Mgr->SetOnCacheUpdated([this, weak](const Context& ctx, uint64_t generation) {
    auto bb = weak.lock();
    App* app = app_.load();
    if (!bb || !app) return;
    std::lock_guard life(bb->lifecycleMu);
    // An update can arrive after the engines were stopped, the account changed or the bundle was
    // replaced. Checking all of this under lifecycleMu keeps the previous account's display name
    // from being applied over the current one.
    if (bb->runtimeStopped || ctx.Done() || generation != bb->Mgr->AccountGeneration() || bundle() != bb) return;
    auto cached = bb->Mgr->Cached();
    app->applyAccountDisplayName(cached ? cached->display_name : std::string());
  });
  // A cache that cannot be loaded is only logged; set-up goes on.
  if (Status st = b->Mgr->LoadFromDisk(); !st) log(fmt::format("[folder] load cache: {}", st.error().Message()));

  folder::FolderRoomSocketOptions so;
  so.dial = opts_.dial ? opts_.dial : FolderRoomDialFor(a);
  so.openContent = opts_.openContent ? opts_.openContent : FolderContentOpenPG();
  so.log = logger;
  so.clock = opts_.clock;
  so.timings = opts_.timings;
  // The room's running engine, looked up by the socket's hooks.
  auto engineFor = [weak](const std::string& room) -> std::shared_ptr<folder::Engine> {
    auto bb = weak.lock();
    if (!bb) return nullptr;
    std::lock_guard lk(bb->EngMu);
    auto it = bb->Engines.find(room);
    return it == bb->Engines.end() ? nullptr : it->second;
  };
  so.dispatch = [engineFor](const std::string& room, std::shared_ptr<const folder::MessageEnvelope> env) {
    if (auto e = engineFor(room)) e->DispatchEnvelope(std::move(env));
  };
  so.connectionEnded = [engineFor](const std::string& room) {
    if (auto e = engineFor(room)) e->InvalidatePeerProgress();
  };
  so.contentReady = [engineFor](const std::string& room) {
    if (auto e = engineFor(room)) e->NudgeContentSync();
  };
  so.selfDeviceID = [weak] {
    auto bb = weak.lock();
    return bb ? bb->Mgr->DeviceID() : std::string();
  };
  so.emitMembership = [this](const folder::FolderMembershipNotice& n) {
    App* app = app_.load();
    if (!app) return;
    nlohmann::ordered_json v = {{"event", n.event},
                                {"device_id", n.device_id},
                                {"device_name", n.device_name},
                                {"room_id", n.room_id},
                                {"room_name", n.room_name}};
    app->emitEventValues(events::kFolderMembership, nlohmann::ordered_json::array({v}));
  };
  b->socket = folder::FolderRoomSocket::New(std::move(so));
  {
    std::lock_guard lk(mu_);
    bundle_ = b;
  }

  std::filesystem::path dbPath;
  if (auto paths = a->installPaths()) {
    dbPath = paths->SQLitePath;
  } else {
    dbPath = std::filesystem::path(a->GetStoragePath()) / "folder_sync.db";
  }
  auto [dctx, dcancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
  auto db = folder::OpenLocalDB(dctx, dbPath.string());
  dcancel();
  if (!db) {
    // The bundle stays in use without a database: the handshake can still run, but no engine
    // starts, no folder is resumed and there is no maintenance.
    log(fmt::format("[folder] open SQLite at {} failed: {} (engine features disabled)", dbPath.string(),
                    db.error().Message()));
  } else {
    b->LocalDB = std::shared_ptr<folder::LocalDB>(std::move(*db));
    log(fmt::format("[folder] SQLite opened: {}", dbPath.string()));
  }
  log(fmt::format("[folder] initialized; server={} (cache device_id={})", configured, b->Mgr->DeviceID()));
  // Must come after LocalDB is set, because the loop is not started for a bundle without a
  // database.
  startFolderMaintenanceLoop(b);

  std::string key;
  if (accountHTTP) key = accountHTTP->Session().key;
  auto trimmed = [](std::string s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    return s.substr(i);
  };
  // A key made only of blanks counts as no key.
  if (!trimmed(key).empty()) {
    StartFolderHandshake();
  } else {
    log("[folder] no apikey on startup; deferring device handshake until login (avoids spurious 401)");
  }
}

void AppFolderSync::startFolderMaintenanceLoop(const std::shared_ptr<Bundle>& b) {
  if (!b || !b->LocalDB) return;
  // At most one loop per bundle, however often this is called. The task holds the bundle weakly,
  // so a sleeping loop does not keep a dropped bundle and its database alive.
  std::call_once(b->maintOnce, [&] {
    std::weak_ptr<Bundle> weak = b;
    Context root = Context::WithClock(opts_.clock ? opts_.clock : Clock::Real());
    auto [ctx, cancel] = WithCancel(root);
    {
      std::lock_guard lk(mu_);
      maintenanceStop_ = cancel;
    }
    tasks_.Spawn("folder-maintenance", [this, weak, ctx] {
      try {
        if (!ctx.Sleep(kMaintenanceFirst)) return;
        for (;;) {
          if (!weak.lock()) return;
          runFolderMaintenance();
          if (!ctx.Sleep(kMaintenanceEvery)) return;
        }
      } catch (const std::exception& e) {
        // An exception ends the loop for this bundle, because the try block surrounds the whole
        // loop and call_once does not start it again.
        log(fmt::format("[folder] maintenance loop recovered from panic: {}", e.what()));
      }
    });
  });
}

// All steps share one limit of 120 seconds. Cleanup errors are logged and the remaining steps
// still run; results of the queue cleanup are ignored. Blobs and queues are cleaned only for rooms
// whose engine is running.
void AppFolderSync::runFolderMaintenance() {
  auto b = bundle();
  if (!b || !b->LocalDB) return;
  auto [ctx, cancel] = WithTimeout(Context::WithClock(opts_.clock ? opts_.clock : Clock::Real()),
                                   std::chrono::seconds(120));
  ScopedCancel guard(cancel);
  Clock& clock = *ctx.clock();
  if (Status st = folder::CleanupTransferHistory(ctx, b->LocalDB.get(), clock.WallNow()); !st) {
    log(fmt::format("[folder] transfer history cleanup failed: {}", st.error().Message()));
  }
  auto cleaned = folder::CleanupVersions(ctx, b->LocalDB.get(), kVersionMaxAge, kVersionsPerFile);
  if (cleaned.err) log(fmt::format("[folder] version cleanup failed: {}", cleaned.err.Message()));
  std::map<std::string, std::shared_ptr<folder::Engine>> engines;
  {
    std::lock_guard lk(b->EngMu);
    // Works on a copy of the map, so EngMu is not held during the slow cleanup. The shared
    // pointers keep each engine object alive even if it is stopped and removed meanwhile.
    engines = b->Engines;
  }
  int64_t removed = 0;
  for (const auto& [room, e] : engines) {
    auto gc = folder::GCOrphanBlobs(ctx, e->FS().get(), b->LocalDB.get(), room);
    removed += gc.count;
    if (gc.err) log(fmt::format("[folder] blob GC room={} failed: {}", room, gc.err.Message()));
    // The cutoff is the wall time less five minutes, in nanoseconds since the epoch: at 1000 s on
    // the clock it stands at 700 s.
    const int64_t cutoff =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock.WallNow().time_since_epoch()).count() -
        kQueueDoneAgeNs;
    (void)folder::DownloadQueue(b->LocalDB).CleanupDone(ctx, room, cutoff);
    (void)folder::UploadQueue(b->LocalDB).CleanupDone(ctx, room, cutoff);
  }
  log(folder::versionMaintenanceLine(cleaned.count, removed, kVersionMaxAge, kVersionsPerFile));
}

// ---------------------------------------------------------------- handshake

void AppFolderSync::StartFolderHandshake() {
  App* a = app_.load();
  if (!a || !a->GetDesktopCapabilities().folderSync) return;
  auto b = bundle();
  if (!b || !b->Mgr) return;
  {
    std::lock_guard lk(b->lifecycleMu);
    b->runtimeStopped = false;
  }
  runFolderHandshakeAsync(b);
}

// Runs at most one handshake task at a time. The generation is read under the same lock that a
// stop uses to raise it, so the task can tell later whether a stop has come in between.
void AppFolderSync::runFolderHandshakeAsync(const std::shared_ptr<Bundle>& b) {
  std::unique_lock lk(b->lifecycleMu);
  const uint64_t generation = b->lifecycleGeneration;
  if (b->runtimeStopped) return;
  bool expected = false;
  if (!handshakeInFlight_.compare_exchange_strong(expected, true)) return;
  auto [ctx, cancel] = WithCancel(Context::WithClock(opts_.clock ? opts_.clock : Clock::Real()));
  b->handshakeStop = cancel;
  b->handshakeRunning = true;
  // Released before Spawn because the task itself takes lifecycleMu when it checks its result and
  // when it ends.
  lk.unlock();
  if (!tasks_.Spawn("folder-handshake", [this, b, generation, ctx, cancel] {
        folderHandshakeLoop(ctx, b, generation);
        cancel();
        bool again = false;
        {
          std::lock_guard l2(b->lifecycleMu);
          b->handshakeStop = CancelFunc();
          b->handshakeRunning = false;
          handshakeInFlight_ = false;
          // Catches a start that was turned away while this task was still in flight. If the task
          // began at generation 4, a stop makes it 5 and a new StartFolderHandshake returns at the
          // in-flight flag; here 5 differs from 4 and the runtime is not stopped, so a fresh
          // handshake runs for the new generation.
          again = bundle() == b && b->lifecycleGeneration != generation && !b->runtimeStopped;
        }
        if (again) runFolderHandshakeAsync(b);
      })) {
    // No task will run to clear these marks, and leaving the flag set would block every later
    // handshake.
    std::lock_guard l2(b->lifecycleMu);
    b->handshakeRunning = false;
    handshakeInFlight_ = false;
  }
}

// Decides whether waiting may help. Cancellation and an expired session end the attempts. A server
// reply is judged by its status alone, so 503 is retried and 404 is not. Failed connections,
// timeouts and cut-off bodies are retried, and anything unknown is not.
bool retryFolderStartupHandshake(const Error& err) {
  if (!err || errors::Is(err, ErrCanceled)) return false;
  if (errors::Is(err, auth::ErrSessionExpired)) return false;
  if (auto se = folder::AsServerError(err)) return se->HTTPStatus >= 500 && se->HTTPStatus <= 599;
  if (errors::Is(err, http::ErrConnect) || errors::Is(err, http::ErrTimeout) || errors::Is(err, http::ErrTransport) ||
      errors::Is(err, ErrDeadlineExceeded)) {
    return true;
  }
  if (errors::Is(err, http::ErrBodyIncomplete) || errors::Is(err, http::ErrBodyTruncated)) return true;
  return false;
}

void AppFolderSync::folderHandshakeLoop(const Context& ctx, std::shared_ptr<Bundle> b, uint64_t generation) {
  for (int attempt = 1; !ctx.Done(); ++attempt) {
    // Each attempt gets its own time limit under the task's context. A slow attempt therefore ends
    // as a timeout, which is retried, while a stop cancels the whole loop.
    auto [hctx, hcancel] = WithTimeout(ctx, opts_.handshakeTimeout);
    auto reply = b->Mgr->RunStartupHandshake(hctx);
    hcancel();
    {
      std::lock_guard lk(b->lifecycleMu);
      // The request ran without the lock, so a stop or a new bundle may have come meanwhile; the
      // reply then belongs to an earlier state and is dropped.
      if (bundle() != b || b->lifecycleGeneration != generation || b->runtimeStopped || ctx.Done()) return;
    }
    if (reply) {
      resumeJoinedFoldersAtGeneration(b, reply->joined_rooms, reply->device_id, generation);
      return;
    }
    if (!retryFolderStartupHandshake(reply.error())) return;
    const Duration wait = folder::folderWSRetryDelay(std::chrono::seconds(1), attempt);
    log(fmt::format("同步信息暂未更新，将在 {} 后重试", folder::FormatWait(wait)));
    if (!ctx.Sleep(wait)) return;
  }
}

// Takes lifecycleMu anew for each room instead of for the whole list. A stop can therefore get in
// between two folders, and the generation check then abandons the rest.
void AppFolderSync::resumeJoinedFoldersAtGeneration(const std::shared_ptr<Bundle>& b,
                                                    const std::vector<folder::HandshakeRoomConfig>& rooms,
                                                    const std::string& device, uint64_t generation) {
  if (!b || !b->LocalDB || device.empty()) return;
  for (const auto& r : rooms) {
    if (r.room_id.empty() || r.local_path.empty()) continue;
    Result<FolderEngineStatus> started = Fail("");
    {
      std::lock_guard lk(b->lifecycleMu);
      if (b->runtimeStopped || b->lifecycleGeneration != generation) return;
      // Already running, for example because the user started it before the handshake came back.
      if (engineOf(b, r.room_id)) continue;
      // The server names the folder; only one this computer already bound
      // to the room is started.
      auto [cctx, ccancel] = WithTimeout(Context::Background(), kShortTimeout);
      std::string recorded;
      {
        // The inner scope returns the lease before startFolderEngineLocked, which acquires its
        // own. Any database failure leaves recorded empty, and the folder is skipped.
        auto lease = b->LocalDB->DB().Acquire(cctx);
        if (lease) {
          auto stmt = (*lease)->Prepare("SELECT local_path FROM local_folders WHERE room_id=?");
          if (stmt && stmt->Bind(1, r.room_id)) {
            auto row = stmt->Step(cctx);
            if (row && *row) recorded = stmt->Text(0);
          }
        }
      }
      ccancel();
      if (recorded.empty() || !sameFolderPath(recorded, r.local_path)) {
        log(fmt::format("[folder] resume joined folder {} skipped: its folder on this computer is not {}",
                        r.room_id, r.local_path));
        continue;
      }
      // The engine gets the path recorded on this computer; the server's path served only for the
      // comparison.
      started = startFolderEngineLocked(b, r.room_id, recorded, r.display_name, device, r.settings, false);
    }
    if (started) {
      log(fmt::format("[folder] resumed joined folder {} at {}", r.room_id, r.local_path));
    } else if (started.error().Message() != kFolderUserPaused) {
      log(fmt::format("[folder] resume joined folder {} failed: {}", r.room_id, started.error().Message()));
    }
  }
}

// A single attempt with no retry, and unlike the start-up handshake it starts no engines. An
// expired session is logged but still returned to the caller.
Result<folder::HandshakeResponse> AppFolderSync::FolderRefreshHandshake() {
  auto b = bundle();
  if (!b) return Fail(failText(kFolderNotInitialized));
  auto [ctx, cancel] = WithTimeout(appContext(), opts_.handshakeTimeout);
  ScopedCancel guard(cancel);
  auto r = b->Mgr->RunStartupHandshake(ctx);
  if (!r && errors::Is(r.error(), auth::ErrSessionExpired)) {
    log(fmt::format("[folder] refresh handshake 401 (session expired) — 静默,自愈重登: {}", r.error().Message()));
  }
  return r;
}

Result<std::optional<folder::LocalCache>> AppFolderSync::FolderCachedState() {
  auto b = bundle();
  if (!b) return Fail(failText(kFolderNotInitialized));
  return b->Mgr->Cached();
}

void AppFolderSync::InvalidateAccount() {
  if (auto b = bundle(); b && b->Mgr) b->Mgr->InvalidateAccount();
}

// ---------------------------------------------------------------- engine control

void AppFolderSync::StopFolderEngines() {
  auto b = bundle();
  if (b) StopFolderEnginesOf(b);
}

// Holds lifecycleMu throughout, so no engine can start while the others are stopping. The raised
// generation and the stop mark make a running handshake discard its reply, and cancelling it cuts
// short its request or its wait.
void AppFolderSync::StopFolderEnginesOf(const std::shared_ptr<Bundle>& b) {
  std::lock_guard life(b->lifecycleMu);
  b->runtimeStopped = true;
  b->lifecycleGeneration++;
  b->handshakeStop();
  std::map<std::string, std::shared_ptr<folder::Engine>> engines;
  {
    std::lock_guard lk(b->EngMu);
    // The map is emptied first and EngMu released, since the socket's lock comes before that of
    // the engine map and the engines' Stop should not run under it. From here the socket's hooks
    // find no engine.
    engines.swap(b->Engines);
  }
  if (b->socket) b->socket->StopForRoom("");
  for (auto& [room, e] : engines) {
    if (Status st = e->Stop(); !st) log(fmt::format("[folder] runtime stop failed: {}", st.error().Message()));
  }
}

// Reads the pause mark from the stored settings. No database, no row, a JSON null or no key all
// mean not paused. Settings that cannot be read are an error, not a "no", so a folder is not
// started against a pause that could not be seen. For example {"_user_paused":true} gives true, {}
// gives false and {"_user_paused":1} fails.
Result<bool> AppFolderSync::localFolderPause(const Context& ctx, const std::shared_ptr<Bundle>& b,
                                             const std::string& room) {
  if (!b || !b->LocalDB) return false;
  auto lease = b->LocalDB->DB().Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto stmt = (*lease)->Prepare("SELECT settings_json FROM local_folders WHERE room_id=?");
  if (!stmt) return Fail(stmt.error());
  if (Status st = stmt->Bind(1, room); !st) return Fail(st.error());
  auto row = stmt->Step(ctx);
  if (!row) return Fail(row.error());
  if (!*row) return false;
  // With exceptions turned off, text that is not JSON yields a discarded value, which the object
  // check below turns into an error.
  json v = json::parse(stmt->Text(0), nullptr, false);
  if (v.is_null()) return false;
  if (v.is_discarded() || !v.is_object()) return Fail("本机同步设置暂不可用");
  auto it = v.find(kPausedKey);
  if (it == v.end()) return false;
  if (!it->is_boolean()) return Fail("本机暂停状态暂不可用");
  return it->get<bool>();
}

// Changes only the pause key and writes the other settings back in their stored order. Unlike the
// read, it fails when the room has no row. Reading and writing are separate statements, and both
// callers hold lifecycleMu, which keeps two pause changes from overlapping.
Status AppFolderSync::setLocalFolderPause(const Context& ctx, const std::shared_ptr<Bundle>& b,
                                          const std::string& room, bool paused) {
  if (!b || !b->LocalDB) return Fail("本机同步设置暂不可用");
  auto lease = b->LocalDB->DB().Acquire(ctx);
  if (!lease) return Fail(lease.error());
  std::string text;
  {
    auto stmt = (*lease)->Prepare("SELECT settings_json FROM local_folders WHERE room_id=?");
    if (!stmt) return Fail(stmt.error());
    if (Status st = stmt->Bind(1, room); !st) return st;
    auto row = stmt->Step(ctx);
    if (!row) return Fail(row.error());
    if (!*row) return Fail("sql: no rows in result set");
    text = stmt->Text(0);
  }
  nlohmann::ordered_json v = nlohmann::ordered_json::parse(text, nullptr, false);
  if (v.is_null()) v = nlohmann::ordered_json::object();
  if (v.is_discarded() || !v.is_object()) return Fail("本机同步设置暂不可用");
  if (paused) {
    v[kPausedKey] = true;
  } else {
    v.erase(kPausedKey);
  }
  auto upd = (*lease)->Prepare("UPDATE local_folders SET settings_json=? WHERE room_id=?");
  if (!upd) return Fail(upd.error());
  if (Status st = upd->Bind(1, v.dump()); !st) return st;
  if (Status st = upd->Bind(2, room); !st) return st;
  return upd->Run(ctx);
}

// Returns no status when the folder is not paused, so the caller can tell "paused" from "no engine
// here".
Result<std::optional<FolderEngineStatus>> AppFolderSync::pausedFolderStatus(const std::shared_ptr<Bundle>& b,
                                                                           const std::string& room) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kShortTimeout);
  ScopedCancel guard(cancel);
  auto paused = localFolderPause(ctx, b, room);
  if (!paused) return Fail(paused.error());
  if (!*paused) return std::optional<FolderEngineStatus>();
  return std::optional<FolderEngineStatus>(FolderEngineStatus{room, "paused", "同步已暂停", false});
}

FolderEngineStatus AppFolderSync::engineStatus(const std::string& room, const std::shared_ptr<folder::Engine>& e) {
  auto [state, detail] = e->Snapshot();
  return FolderEngineStatus{room, state, detail, !e->ContentChannelReady()};
}

Result<FolderEngineStatus> AppFolderSync::startFolderEngineWithIntent(const std::string& room,
                                                                      const std::string& localPath,
                                                                      const std::string& displayName,
                                                                      const std::string& device,
                                                                      const std::string& settings, bool userIntent) {
  auto b = bundle();
  if (!b) return Fail(failText(kFolderNotInitialized));
  std::lock_guard life(b->lifecycleMu);
  return startFolderEngineLocked(b, room, localPath, displayName, device, settings, userIntent);
}

// The caller must hold lifecycleMu. With userIntent the start passes over a stopped runtime and a
// stored pause, may create the folder and clears the pause at the end; a resume does none of this.
// Whatever fails after the socket was started stops the socket for the room again.
Result<FolderEngineStatus> AppFolderSync::startFolderEngineLocked(const std::shared_ptr<Bundle>& b,
                                                                  const std::string& room,
                                                                  const std::string& localPath,
                                                                  const std::string& displayName,
                                                                  const std::string& device,
                                                                  const std::string& settings, bool userIntent) {
  if (b->runtimeStopped && !userIntent) return Fail("同步尚未恢复");
  if (!b->LocalDB) return Fail("SQLite not opened; check storage path");
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kShortTimeout);
    ScopedCancel guard(cancel);
    auto paused = localFolderPause(ctx, b, room);
    if (!paused) return Fail(paused.error());
    if (*paused && !userIntent) return Fail(ErrFolderUserPaused);
    if (Status st = checkExistingFolderPath(ctx, b, room, localPath); !st) return Fail(st.error());
  }
  if (engineOf(b, room)) return Failf("engine already running for room {}", room);
  // The resume after a handshake never makes a folder that has gone: the
  // engine then starts in "error" and the page says why.
  auto prepared = prepareFolderLocalPath(localPath, userIntent);
  if (!prepared) return Fail(prepared.error());

  // Weak, so the provider does not keep the socket alive. It looks up the content channel on every
  // call, so a channel that opens after the engine started is still found.
  std::weak_ptr<folder::FolderRoomSocket> socket = b->socket;
  folder::RelayProvider relay = [socket, room]() -> std::shared_ptr<folder::ChunkRelay> {
    auto s = socket.lock();
    if (!s) return nullptr;
    return FolderChunkRelayFor(s->ContentFor(room), room);
  };

  // Not fatal: the engine starts without the room connection and works on local files only.
  if (Status st = b->socket->Start(room, device, nullptr, std::chrono::seconds(1), false); !st) {
    log(fmt::format("[folder] WS connect failed (sync degraded to local-only): {}", st.error().Message()));
  }
  folder::EngineConfig cfg;
  cfg.RoomID = room;
  cfg.LocalPath = *prepared;
  cfg.DisplayName = displayName;
  cfg.SelfDeviceID = device;
  cfg.LocalDB = b->LocalDB;
  cfg.SettingsJSON = settings;
  cfg.RelayProvider = relay;
  cfg.SignalSender = b->socket->SenderFor();
  cfg.Clock = opts_.clock;
  cfg.IndexBounds = opts_.indexBounds;
  cfg.Log = [this](std::string_view line) { log(line); };
  if (Duration quiet = quietPeriod(); quiet > Duration(0)) {
    cfg.AggConfig = folder::DefaultAggConfig();
    cfg.AggConfig.DebounceIdle = quiet;
  }
  auto e = folder::NewEngine(std::move(cfg));
  if (!e) {
    b->socket->StopForRoom(room);
    return Fail(Error::Wrap(e.error(), "new engine"));
  }
  // The engine's context has no deadline, unlike the short ones used for the checks. The cancel
  // function is used only when the start fails; a running engine is ended through Stop.
  auto [ectx, ecancel] = WithCancel(Context::WithClock(opts_.clock ? opts_.clock : Clock::Real()));
  if (Status st = (*e)->Start(ectx); !st) {
    ecancel();
    b->socket->StopForRoom(room);
    (void)(*e)->Stop();
    return Fail(Error::Wrap(st.error(), "start engine"));
  }
  // The pause is cleared only once the engine runs, so a failed start leaves the folder paused. If
  // the mark cannot be cleared, the engine is taken down again, or the stored state would say
  // paused while it runs.
  if (userIntent) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kShortTimeout);
    Status st = setLocalFolderPause(ctx, b, room, false);
    cancel();
    if (!st) {
      b->socket->StopForRoom(room);
      (void)(*e)->Stop();
      ecancel();
      return Fail(st.error());
    }
    b->runtimeStopped = false;
  }
  {
    std::lock_guard lk(b->EngMu);
    // Entered last, so the map holds only engines that started. Until then the socket's hooks find
    // no engine for the room and do nothing.
    b->Engines[room] = *e;
  }
  auto [state, detail] = (*e)->Snapshot();
  const bool ready = relay() != nullptr;
  log(fmt::format("[folder] engine started: room={} path={} state={} channelReady={}", room, *prepared, state,
                  ready));
  return FolderEngineStatus{room, state, detail, !ready};
}

// A running engine answers for itself. Without one the stored pause mark is consulted, and an
// empty result means neither running nor paused.
Result<std::optional<FolderEngineStatus>> AppFolderSync::FolderEngineStatusGet(std::string_view roomView) {
  auto b = bundle();
  if (!b) return Fail(failText(kFolderNotInitialized));
  const std::string room(roomView);
  if (auto e = engineOf(b, room)) return std::optional<FolderEngineStatus>(engineStatus(room, e));
  return pausedFolderStatus(b, room);
}

std::vector<FolderEngineStatus> AppFolderSync::FolderListActiveEngines() {
  std::vector<FolderEngineStatus> out;
  auto b = bundle();
  if (!b) return out;
  // Snapshots outside the engine-map lock: the relay provider takes the
  // room socket's lock, which comes before the engine map.
  std::map<std::string, std::shared_ptr<folder::Engine>> engines;
  {
    std::lock_guard lk(b->EngMu);
    engines = b->Engines;
  }
  for (const auto& [room, e] : engines) out.push_back(engineStatus(room, e));
  return out;
}

Status AppFolderSync::FolderStopEngine(std::string_view roomView) {
  auto b = bundle();
  if (!b) return Fail(failText(kFolderNotInitialized));
  const std::string room(roomView);
  std::lock_guard life(b->lifecycleMu);
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kShortTimeout);
    ScopedCancel guard(cancel);
    // Stored before anything is stopped. If it cannot be saved the engine keeps running and the
    // caller gets the error; once saved, a later handshake will not resume the folder.
    if (Status st = setLocalFolderPause(ctx, b, room, true); !st) return st;
  }
  std::shared_ptr<folder::Engine> e = takeEngine(b, room);
  b->socket->StopForRoom(room);
  // With no engine running, storing the pause was all there was to do, and that counts as success.
  if (!e) return Ok();
  Status st = e->Stop();
  if (!st) log(fmt::format("[folder] engine stop error: {}", st.error().Message()));
  log(fmt::format("[folder] engine stopped: room={} (local files retained per SC-022)", room));
  return st;
}

Status AppFolderSync::FolderSyncNow(std::string_view roomView) {
  auto b = bundle();
  if (!b || !b->LocalDB || roomView.empty()) return Fail("本机尚未配置此同步文件夹");
  // Does not wait for the lock: starts and stops hold it while an engine comes up or shuts down,
  // and the caller would hang that long. It is told to try again instead.
  std::unique_lock life(b->lifecycleMu, std::try_to_lock);
  if (!life.owns_lock()) return Fail("同步状态正在切换，请稍后重试");
  auto e = engineOf(b, std::string(roomView));
  if (!e) return Fail("请先恢复同步，再立即同步");
  if (!e->RequestScan()) return Fail("同步未运行，请先恢复同步");
  return Ok();
}

// Opens the path recorded in the database for the room, so the caller supplies only a room and not
// a path. The path must be absolute and name an existing directory.
Status AppFolderSync::FolderOpenLocalPath(std::string_view roomView) {
  auto b = bundle();
  App* a = app_.load();
  if (!b || !b->LocalDB || roomView.empty() || !a) return Fail("本机尚未配置此同步文件夹");
  auto [ctx, cancel] = WithTimeout(Context::Background(), kShortTimeout);
  ScopedCancel guard(cancel);
  std::string path;
  {
    auto lease = b->LocalDB->DB().Acquire(ctx);
    if (!lease) return Fail("暂时无法定位同步文件夹，请刷新后重试");
    auto stmt = (*lease)->Prepare("SELECT local_path FROM local_folders WHERE room_id = ?");
    if (!stmt || !stmt->Bind(1, roomView)) return Fail("暂时无法定位同步文件夹，请刷新后重试");
    auto row = stmt->Step(ctx);
    if (!row || !*row) return Fail("暂时无法定位同步文件夹，请刷新后重试");
    path = stmt->Text(0);
  }
  std::filesystem::path p(path);
  if (!p.is_absolute()) return Fail("暂时无法定位同步文件夹，请刷新后重试");
  std::error_code ec;
  // The error_code form does not throw; a missing folder or an unreachable disk simply gives
  // false.
  if (!std::filesystem::is_directory(p, ec)) return Fail("同步文件夹不可访问，请检查目录是否被移动或磁盘是否已连接");
  if (!a->launchDownloadDirectory(p.lexically_normal())) return Fail("暂时无法打开文件夹，请稍后重试");
  return Ok();
}

// Passes a folder message from the signal channel to the engine whose room equals the message's
// group key. Without a bundle or a running engine the message is dropped and the result is still
// Ok.
Status AppFolderSync::DispatchFolderSignal(const common::SignalMessage& msg) {
  auto b = bundle();
  if (!b) return Ok();
  auto e = engineOf(b, msg.group_key);
  if (!e) return Ok();
  // The payload is turned back into text so that the folder parser can build the envelope. The
  // engine then gets it through DispatchEnvelope, the same entry the room socket uses.
  auto text = msg.payload.Encode();
  if (!text) return Fail(text.error());
  auto env = folder::ParseSignalFolderSyncText(*text);
  if (!env) return Fail(env.error());
  e->DispatchEnvelope(std::make_shared<const folder::MessageEnvelope>(std::move(*env)));
  return Ok();
}

}  // namespace pelorvane::app
