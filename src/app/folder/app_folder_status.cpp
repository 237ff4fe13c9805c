// What the folder pages read: the overview, the queue with its counts, the
// transfer history, conflicts, versions and the ignore report.
#include <fmt/format.h>

#include <map>
#include <set>

#include "app/app.h"
#include "app/folder/app_folder.h"
#include "base/json.h"
#include "folder/store/ignore.h"
#include "folder/store/version_store.h"
#include "folder/sync/conflicts.h"
#include "folder/sync/progress.h"
#include "folder/sync/queues.h"
#include "folder/sync/transfer_history.h"

namespace pelorvane::app {

namespace {

constexpr Duration kStatusTimeout = std::chrono::seconds(3);
constexpr Duration kListTimeout = std::chrono::seconds(5);
// Five minutes in nanoseconds. It serves both as the age at which done rows are deleted and as the
// window for the last transfer time; deleting sooner would remove rows the summary still needs.
constexpr int64_t kRecentNs = int64_t{300} * 1000000000;

Error notInitialized() { return Error::New(std::string(kFolderNotInitialized)); }

int64_t nowNs(Clock& c) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(c.WallNow().time_since_epoch()).count();
}

// Joins ready-made JSON values and escapes nothing itself, so toJSON must return one complete
// value per item. An empty vector gives "[]".
template <class T, class F>
std::string jsonList(const std::vector<T>& items, F toJSON) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ",";
    out += toJSON(items[i]);
  }
  return out + "]";
}

}  // namespace

// Marks per file (direction and path); the newest completion of files
// neither pending nor failed within the last five minutes.
QueueSummary addQueueSummary(const std::vector<folder::QueueItem>& rows, int64_t now) {
  // Collects the states of all rows for one file, so several rows for the same path count once in
  // each total.
  struct Marks {
    bool pending = false, active = false, failed = false, busy = false;
    int64_t lastDone = 0;
  };
  std::map<std::string, Marks> files;
  for (const auto& r : rows) {
    // The NUL bytes keep keys apart, since a path cannot contain one. A row without a path is
    // keyed by its ID instead, so two such rows count as two files rather than merging.
    std::string key = r.Direction + '\0';
    if (r.RelPath.empty()) {
      key += '\0' + std::to_string(r.ID);
    } else {
      key += r.RelPath;
    }
    Marks& m = files[key];
    // The marks are not exclusive: an in_progress row is both pending and active, so active never
    // exceeds pending, and a file with one failed and one queued row counts in both totals.
    if (r.State == "failed") {
      m.failed = true;
    } else if (r.State == "queued" || r.State == "in_progress") {
      m.pending = true;
      if (r.State == "in_progress") m.active = true;
      if (r.ErrorText == "file_busy") m.busy = true;
    } else if (r.State == "done") {
      m.lastDone = std::max(m.lastDone, r.CompletedAt);
    }
  }
  QueueSummary s;
  int64_t last = 0;
  for (const auto& [k, m] : files) {
    // Each bool adds 0 or 1, which makes these counts of files, not of rows.
    s.pending += m.pending;
    s.active += m.active;
    s.failed += m.failed;
    s.busy += m.busy;
    // With now at 1000 s, a file done at 900 s lies inside the window starting at 700 s and gives
    // 900000 ms below. One done at 600 s, or stamped later than now, is passed over, and 0 means
    // no recent transfer.
    if (!m.pending && !m.failed && m.lastDone >= now - kRecentNs && m.lastDone <= now) last = std::max(last, m.lastDone);
  }
  s.lastTransferAtMs = last / 1000000;
  return s;
}

// Takes the time from the context's clock, so ctx must carry the clock that stamps are compared
// with. Failures are ignored: old rows then merely stay until a later call.
void AppFolderSync::cleanupQueueDone(const Context& ctx, const std::shared_ptr<Bundle>& b, const std::string& room) {
  const int64_t cutoff = nowNs(*ctx.clock()) - kRecentNs;
  (void)folder::UploadQueue(b->LocalDB).CleanupDone(ctx, room, cutoff);
  (void)folder::DownloadQueue(b->LocalDB).CleanupDone(ctx, room, cutoff);
}

// Merges the stored queue with the scan items that a running engine holds in memory. Without an
// engine the stored rows are returned alone.
Result<std::vector<folder::QueueItem>> AppFolderSync::folderQueueItems(const Context& ctx,
                                                                      const std::shared_ptr<Bundle>& b,
                                                                      const std::string& room) {
  auto rows = folder::ListQueueItems(ctx, b->LocalDB.get(), room);
  if (!rows) return Fail(rows.error());
  auto e = engineOf(b, room);
  if (!e) return rows;
  std::vector<folder::QueueItem> scan = e->DeferredScanItems();
  std::set<std::string> held;
  for (const auto& s : scan) held.insert(s.RelPath);
  std::vector<folder::QueueItem> out;
  for (auto& r : *rows) {
    // A path held by the scan would otherwise show twice, so its stored upload row gives way to
    // the scan item. Downloads of the same path are kept.
    if (r.Direction == "up" && held.contains(r.RelPath)) continue;
    out.push_back(std::move(r));
  }
  for (auto& s : scan) out.push_back(std::move(s));
  return out;
}

Result<std::vector<folder::QueueItem>> AppFolderSync::cleanedQueueItems(const std::shared_ptr<Bundle>& b,
                                                                       const std::string& room) {
  // Uses the injected clock when one is set, so the deadline, the cleanup cutoff and the tests of
  // age agree on the time. Cleanup and listing share the one deadline.
  auto [ctx, cancel] = WithTimeout(Context::WithClock(opts_.clock ? opts_.clock : Clock::Real()), kStatusTimeout);
  ScopedCancel guard(cancel);
  cleanupQueueDone(ctx, b, room);
  return folderQueueItems(ctx, b, room);
}

// Counts rows by direction and state, unlike the overview, which counts files. Three queued, one
// in_progress and two done uploads give upload_pending 4, while the upload object lists all three
// states.
Result<std::string> AppFolderSync::FolderQueueStatusGet(std::string_view roomView) {
  auto b = bundle();
  if (!b || !b->LocalDB) return Fail(notInitialized());
  const std::string room(roomView);
  auto rows = cleanedQueueItems(b, room);
  if (!rows) return Fail(rows.error());
  std::map<std::string, int64_t> up, down;
  for (const auto& r : *rows) (r.Direction == "up" ? up : down)[r.State]++;
  // Indexing with [] inserts missing states as zero, which is why the maps are taken by non-const
  // reference.
  auto pending = [](std::map<std::string, int64_t>& m) { return m["queued"] + m["in_progress"]; };
  auto e = engineOf(b, room);
  JsonWriter w;
  w.BeginObject().Field("room_id", room);
  auto counts = [&](const char* key, const std::map<std::string, int64_t>& m) {
    w.Key(key).BeginObject();
    for (const auto& [state, n] : m) {
      if (n > 0) w.Key(state).Int(n);
    }
    w.EndObject();
  };
  counts("upload", up);
  counts("download", down);
  w.Key("upload_pending").Int(pending(up));
  w.Key("download_pending").Int(pending(down));
  // True only with an engine present whose content channel is not ready; a stopped folder reports
  // false.
  w.Key("waiting_channel").Bool(e && !e->ContentChannelReady());
  w.EndObject();
  return w.Finish();
}

Result<std::string> AppFolderSync::FolderQueueItems(std::string_view roomView) {
  auto b = bundle();
  if (!b || !b->LocalDB) return Fail(notInitialized());
  auto rows = cleanedQueueItems(b, std::string(roomView));
  if (!rows) return Fail(rows.error());
  return jsonList(*rows, folder::QueueItemToJSON);
}

// Expired entries are cleaned up before the list is read, and a failed cleanup ends the call. The
// detailed error goes to the log while the caller gets a general message.
Result<std::string> AppFolderSync::FolderTransferHistory(std::string_view roomView) {
  auto b = bundle();
  if (!b || !b->LocalDB) return Fail("同步尚未就绪，请稍后重试");
  auto [ctx, cancel] = WithTimeout(Context::WithClock(opts_.clock ? opts_.clock : Clock::Real()), kStatusTimeout);
  ScopedCancel guard(cancel);
  if (Status st = folder::CleanupTransferHistory(ctx, b->LocalDB.get(), ctx.clock()->WallNow()); !st) {
    log(fmt::format("[folder] transfer history cleanup failed: {}", st.error().Message()));
    return Fail("暂时无法读取传输记录，请稍后重试");
  }
  auto rows = folder::ListTransferHistory(ctx, b->LocalDB.get(), std::string(roomView), ctx.clock()->WallNow());
  if (!rows) {
    log(fmt::format("[folder] transfer history query failed: {}", rows.error().Message()));
    return Fail("暂时无法读取传输记录，请稍后重试");
  }
  return jsonList(*rows, folder::TransferHistoryItemToJSON);
}

// The sign of the ID selects the source: negative IDs belong to scan items held by engines, others
// to rows in the database. No room is given, so a negative ID is offered to the engines in turn
// until one accepts it.
Status AppFolderSync::FolderQueueRetry(int64_t id, std::string_view direction) {
  auto b = bundle();
  if (!b || !b->LocalDB) return Fail(notInitialized());
  if (id < 0) {
    if (direction == "up") {
      std::vector<std::shared_ptr<folder::Engine>> engines;
      {
        // The engines are copied under the lock and called after it is released, so a retry does
        // not hold EngMu. The shared pointers keep them alive if the map changes meanwhile.
        std::lock_guard lk(b->EngMu);
        for (const auto& [room, e] : b->Engines) engines.push_back(e);
      }
      for (const auto& e : engines) {
        if (e->RetryFailedScan(id)) return Ok();
      }
    }
    return Fail("扫描任务已更新，请刷新后重试");
  }
  auto [ctx, cancel] = WithTimeout(Context::Background(), kStatusTimeout);
  ScopedCancel guard(cancel);
  return folder::RetryQueueItem(ctx, b->LocalDB.get(), id, std::string(direction));
}

Status AppFolderSync::FolderQueueClear(int64_t id, std::string_view direction) {
  auto b = bundle();
  if (!b || !b->LocalDB) return Fail(notInitialized());
  // Negative IDs are scan items with no database row to clear; they can only be retried.
  if (id < 0) return Fail("扫描尚未完成，请处理问题后重试");
  auto [ctx, cancel] = WithTimeout(Context::Background(), kStatusTimeout);
  ScopedCancel guard(cancel);
  return folder::ClearQueueItem(ctx, b->LocalDB.get(), id, std::string(direction));
}

// Gathers the folder page's summary from the database, the engine and the merged queue. A failed
// read fails the whole call, so a page does not show zeros in place of unknown values. A room
// without a local_folders row is reported as not configured.
Result<std::string> AppFolderSync::FolderSyncOverview(std::string_view roomView) {
  auto b = bundle();
  if (!b || !b->LocalDB || roomView.empty()) return Fail("同步信息暂不可用，请刷新后重试");
  const std::string room(roomView);
  auto [ctx, cancel] = WithTimeout(Context::WithClock(opts_.clock ? opts_.clock : Clock::Real()), kStatusTimeout);
  ScopedCancel guard(cancel);
  int64_t conflicts = 0;
  {
    // The block returns the lease before the status and queue calls below, so it is not held while
    // they do their own work.
    auto lease = b->LocalDB->DB().Acquire(ctx);
    if (!lease) return Fail("同步状态暂不可用，请刷新后重试");
    auto stmt = (*lease)->Prepare("SELECT local_path FROM local_folders WHERE room_id = ?");
    if (!stmt || !stmt->Bind(1, room)) return Fail("同步状态暂不可用，请刷新后重试");
    auto row = stmt->Step(ctx);
    if (!row) return Fail("同步状态暂不可用，请刷新后重试");
    if (!*row) return Fail("本机尚未配置此同步文件夹");
  }
  auto status = FolderEngineStatusGet(room);
  if (!status) return Fail("同步状态暂不可用，请刷新后重试");
  // Stays "stopped" when the status lookup succeeds but is empty, which is a normal state and not
  // an error.
  std::string state = "stopped";
  bool waiting = false;
  if (*status) {
    state = (*status)->state;
    waiting = (*status)->waiting_channel;
  }
  // Reads the queue without the cleanup that the queue pages run. Older done rows may therefore be
  // present, but the time window in addQueueSummary leaves them out.
  auto rows = folderQueueItems(ctx, b, room);
  if (!rows) return Fail("同步进度暂不可用，请刷新后重试");
  QueueSummary sum = addQueueSummary(*rows, nowNs(*ctx.clock()));
  {
    auto lease = b->LocalDB->DB().Acquire(ctx);
    if (!lease) return Fail("同步状态暂不可用，请刷新后重试");
    auto stmt = (*lease)->Prepare("SELECT COUNT(*) FROM conflicts WHERE room_id = ?");
    if (!stmt || !stmt->Bind(1, room)) return Fail("同步状态暂不可用，请刷新后重试");
    auto row = stmt->Step(ctx);
    // COUNT(*) yields a row even when nothing matches, so a missing row is treated as a failure
    // and not as zero conflicts.
    if (!row || !*row) return Fail("同步状态暂不可用，请刷新后重试");
    conflicts = stmt->Int(0);
  }
  folder::SyncProgress progress;
  // With no engine there is no scan to wait for, so the pending flag is cleared explicitly; a
  // running engine's record replaces the whole value.
  progress.ScanPending = false;
  bool folderMissing = false;
  if (auto e = engineOf(b, room)) {
    auto p = e->SyncPeerProgress(ctx);
    if (!p) return Fail("设备同步状态暂不可用，请刷新后重试");
    progress = *p;
    folderMissing = e->FolderMissing();
  }
  JsonWriter w;
  w.BeginObject().Field("room_id", room).Field("state", state);
  w.Key("waiting_channel").Bool(waiting);
  w.Key("pending_files").Int(sum.pending);
  w.Key("active_files").Int(sum.active);
  w.Key("failed_files").Int(sum.failed);
  w.Key("busy_files").Int(sum.busy);
  w.Key("conflicts").Int(conflicts);
  w.Key("last_transfer_at_ms").Int(sum.lastTransferAtMs);
  w.Key("folder_missing").Bool(folderMissing);
  // scan_pending, scan_failures, manual_scan_pending and peers as the
  // progress record writes them.
  std::string progressJSON = folder::SyncProgressToJSON(progress);
  w.EndObject();
  auto head = w.Finish();
  if (!head) return Fail(head.error());
  std::string out = *head;
  // Splices two objects into one: {"a":1} loses its closing brace and {"b":2} its opening one,
  // giving {"a":1,"b":2}. The progress JSON must therefore be a non-empty object whose keys do not
  // repeat those written above.
  out.pop_back();
  out += "," + progressJSON.substr(1);
  return out;
}

Result<std::string> AppFolderSync::FolderListConflicts(std::string_view room) {
  auto b = bundle();
  if (!b || !b->LocalDB) return Fail(notInitialized());
  auto [ctx, cancel] = WithTimeout(appContext(), kListTimeout);
  ScopedCancel guard(cancel);
  auto list = folder::ListConflicts(ctx, b->LocalDB.get(), std::string(room));
  if (!list) return Fail(list.error());
  return jsonList(*list, folder::ConflictToJSON);
}

Result<int64_t> AppFolderSync::FolderCountConflicts(std::string_view room) {
  auto b = bundle();
  if (!b || !b->LocalDB) return Fail(notInitialized());
  auto [ctx, cancel] = WithTimeout(appContext(), kListTimeout);
  ScopedCancel guard(cancel);
  return folder::CountConflicts(ctx, b->LocalDB.get(), std::string(room));
}

// Needs a running engine because the engine carries out the action; listing and counting conflicts
// need only the database.
Status AppFolderSync::FolderResolveConflict(std::string_view roomView, std::string_view relPath,
                                            std::string_view action) {
  auto b = bundle();
  if (!b || !b->LocalDB) return Fail(notInitialized());
  const std::string room(roomView);
  auto e = engineOf(b, room);
  if (!e) return Failf("该文件夹的同步引擎未在运行,无法处理冲突(room {})", room);
  auto [ctx, cancel] = WithTimeout(appContext(), std::chrono::seconds(30));
  ScopedCancel guard(cancel);
  return e->ResolveConflictAction(ctx, std::string(relPath), std::string(action));
}

Result<std::string> AppFolderSync::FolderListVersionedPaths(std::string_view room) {
  auto b = bundle();
  if (!b || !b->LocalDB) return Fail(notInitialized());
  auto [ctx, cancel] = WithTimeout(appContext(), kListTimeout);
  ScopedCancel guard(cancel);
  auto paths = folder::ListVersionedPaths(ctx, b->LocalDB.get(), std::string(room));
  if (!paths) return Fail(paths.error());
  // Paths are raw strings, so they must be quoted and escaped here before jsonList joins them.
  return jsonList(*paths, [](const std::string& p) {
    std::string s;
    AppendJsonString(s, p);
    return s;
  });
}

Result<std::string> AppFolderSync::FolderListVersions(std::string_view room, std::string_view relPath) {
  auto b = bundle();
  if (!b || !b->LocalDB) return Fail(notInitialized());
  auto [ctx, cancel] = WithTimeout(appContext(), kListTimeout);
  ScopedCancel guard(cancel);
  auto list = folder::ListVersions(ctx, b->LocalDB.get(), std::string(room), std::string(relPath));
  if (!list) return Fail(list.error());
  return jsonList(*list, [](const folder::VersionEntry& v) {
    JsonWriter w;
    w.BeginObject().Field("RoomID", v.RoomID).Field("RelPath", v.RelPath).Field("SHA256", v.SHA256);
    w.Key("Size").Int(v.Size);
    w.Key("CapturedAt").Int(v.CapturedAt);
    w.EndObject();
    // If writing one entry fails, an empty object takes its place and the array stays valid JSON.
    return w.Finish().value_or("{}");
  });
}

// Works through the engine's file system, so the folder's engine must be running.
Status AppFolderSync::FolderRestoreVersion(std::string_view roomView, std::string_view digest,
                                           std::string_view relPath) {
  auto b = bundle();
  if (!b) return Fail(notInitialized());
  const std::string room(roomView);
  auto e = engineOf(b, room);
  if (!e) return Failf("FolderRestoreVersion: engine for room {} not running", room);
  auto [ctx, cancel] = WithTimeout(appContext(), std::chrono::seconds(10));
  ScopedCancel guard(cancel);
  const std::string path(relPath);
  // The path's present state goes to CaptureVersion before the older one is restored. If that
  // fails, the method stops here, so the file is not replaced without a capture.
  if (Status st = folder::CaptureVersion(ctx, e->FS().get(), b->LocalDB.get(), room, path); !st) return st;
  return folder::RestoreVersion(e->FS().get(), std::string(digest), path);
}

// Builds the default matcher anew for each report and applies it to the running engine's file
// system; it does not consult rules held by the engine.
Result<std::string> AppFolderSync::FolderIgnoreReport(std::string_view roomView) {
  auto b = bundle();
  if (!b) return Fail(notInitialized());
  const std::string room(roomView);
  auto e = engineOf(b, room);
  if (!e) return Failf("FolderIgnoreReport: engine for room {} not running", room);
  auto m = folder::NewDefaultMatcher();
  if (!m) return Fail(m.error());
  auto report = m->IgnoreReport(*e->FS());
  if (report.err) return Fail(report.err);
  return jsonList(report.entries, folder::IgnoredEntryToJSON);
}

}  // namespace pelorvane::app
