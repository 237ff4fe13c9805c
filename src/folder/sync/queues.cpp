/*
 * Keeps the download and upload queues in SQL tables and moves download rows through their states.
 * A download is inserted as queued, claimed as in_progress by dequeueForPeer, and then marked
 * done, marked failed or put back with a due time by deferRetry. Rows left in_progress can be
 * requeued by RecoverInterrupted, and failed ones by RetryQueueItem. The rest lists and clears
 * rows for display and records when peers were last seen. Times are stored as nanoseconds since
 * the epoch, and state lives in the database, so claiming a row relies on a transaction rather
 * than a lock in memory.
 */
#include "folder/sync/queues.h"

#include "folder/sync/sync_internal.h"

namespace pelorvane::folder {

using namespace sync_internal;

namespace {

int64_t wallNs(Clock& c) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(c.WallNow().time_since_epoch()).count();
}

// Binds values in order: int64, text or null (std::nullopt).
struct Arg {
  // Text is held as a view, so the string behind it must outlive the Arg. An empty optional
  // becomes null, which is how unset start and finish times reach the table.
  enum { I, T, N } k;
  int64_t i = 0;
  std::string_view t;
  Arg(int64_t v) : k(I), i(v) {}                       // NOLINT
  Arg(int v) : k(I), i(v) {}                           // NOLINT
  Arg(std::string_view v) : k(T), t(v) {}              // NOLINT
  Arg(const std::string& v) : k(T), t(v) {}            // NOLINT
  Arg(const char* v) : k(T), t(v) {}                   // NOLINT
  Arg(std::nullopt_t) : k(N) {}                        // NOLINT
  Arg(const std::optional<int64_t>& v) : k(v ? I : N), i(v.value_or(0)) {}  // NOLINT
};

// Arguments fill the placeholders from 1 upwards in list order, so a value used twice in the SQL
// must be passed twice. The statement is returned before its first step.
Result<sqlite::Statement> prepare(sqlite::Connection& c, std::string_view sql, std::initializer_list<Arg> args) {
  auto q = c.Prepare(sql);
  if (!q) return Fail(q.error());
  int n = 1;
  for (const Arg& a : args) {
    Status st = a.k == Arg::I ? q->Bind(n, a.i) : a.k == Arg::T ? q->Bind(n, a.t) : q->BindNull(n);
    if (!st) return Fail(st.error());
    n++;
  }
  return std::move(*q);
}

// Returns the number of rows changed. Zero is a success here; callers that need a match must test
// for it themselves.
Result<int64_t> run(const Context& ctx, sqlite::Connection& c, std::string_view sql, std::initializer_list<Arg> args) {
  auto q = prepare(c, sql, args);
  if (!q) return Fail(q.error());
  if (auto st = q->Run(ctx); !st) return Fail(st.error());
  return c.Changes();
}

// The lease lasts until run has read the change count, which belongs to the connection. Use run
// with an existing connection when several statements must share a transaction.
Result<int64_t> runOn(const Context& ctx, LocalDB& db, std::string_view sql, std::initializer_list<Arg> args) {
  auto lease = db.DB().Acquire(ctx);
  if (!lease) return Fail(lease.error());
  return run(ctx, **lease, sql, args);
}

// readEntry reads these columns by position, from id at 0 to attempts at 16. Adding or moving a
// column means changing both together.
constexpr const char* kEntryColumns =
    "id, room_id, rel_path, peer_device_id, expected_sha256, block_index, offset, expected_size, file_total_size, "
    "priority, state, progress_bytes, detected_at, started_at, finished_at, error_msg, attempts";

DownloadEntry readEntry(const sqlite::Statement& q) {
  DownloadEntry e;
  e.ID = q.Int(0);
  e.RoomID = q.Text(1);
  e.RelPath = q.Text(2);
  e.PeerDeviceID = q.Text(3);
  e.ExpectedSHA256 = q.Text(4);
  e.BlockIndex = static_cast<int>(q.Int(5));
  e.Offset = q.Int(6);
  e.ExpectedSize = q.Int(7);
  e.FileTotalSize = q.Int(8);
  e.Priority = static_cast<int>(q.Int(9));
  e.State = q.Text(10);
  e.ProgressBytes = q.Int(11);
  e.DetectedAt = q.Int(12);
  if (!q.IsNull(13)) e.StartedAt = q.Int(13);
  if (!q.IsNull(14)) e.FinishedAt = q.Int(14);
  e.ErrorMsg = q.IsNull(15) ? "" : q.Text(15);
  e.Attempts = static_cast<int>(q.Int(16));
  return e;
}

}  // namespace

// Resets each in_progress row of the room, including one a worker may still hold, so it belongs
// before downloads start. The attempt counted at dequeue is given back: 3 becomes 2, and 0 stays 0
// through max. Progress bytes are kept.
Status DownloadQueue::RecoverInterrupted(const Context& ctx, const std::string& roomID) {
  if (roomID.empty()) return Fail("download_queue recovery: empty roomID");
  auto n = runOn(ctx, *db_,
                 "UPDATE download_queue SET state = 'queued', started_at = NULL, finished_at = NULL, error_msg = '', "
                 "attempts = max(attempts - 1, 0) WHERE room_id = ? AND state = 'in_progress'",
                 {roomID});
  if (!n) return Fail(Error::Wrap(n.error(), "download_queue recovery"));
  return Ok();
}

Status DownloadQueue::Enqueue(const Context& ctx, std::vector<DownloadEntry> entries) {
  if (entries.empty()) return Ok();
  // One timestamp serves the whole batch, so entries without their own DetectedAt tie on age and
  // are ordered by priority alone.
  const int64_t now = wallNs(*clock_);
  auto st = withTx(ctx, *db_, [&](sqlite::Connection& c) -> Status {
    for (auto& e : entries) {
      if (e.State.empty()) e.State = kStateQueued;
      if (e.DetectedAt == 0) e.DetectedAt = now;
      // A row with the same room, path, block and peer wins whatever its state, and its hash, size
      // and attempts stay as they were. The skipped insert is not an error, so Ok does not mean
      // that a row was added.
      auto n = run(ctx, c,
                   "INSERT INTO download_queue (room_id, rel_path, peer_device_id, expected_sha256, "
                   "block_index, offset, expected_size, file_total_size, priority, state, progress_bytes, "
                   "detected_at, started_at, finished_at, error_msg, attempts) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                   "ON CONFLICT(room_id, rel_path, block_index, peer_device_id) DO NOTHING",
                   {e.RoomID, e.RelPath, e.PeerDeviceID, e.ExpectedSHA256, e.BlockIndex, e.Offset, e.ExpectedSize,
                    e.FileTotalSize, e.Priority, e.State, e.ProgressBytes, e.DetectedAt, e.StartedAt, e.FinishedAt,
                    e.ErrorMsg, e.Attempts});
      if (!n) return Fail(n.error());
    }
    return Ok();
  });
  if (!st) return Fail(Error::Wrap(st.error(), "download_queue insert"));
  return Ok();
}

// The empty peer lifts the peer filter in dueRowsSQL.
Result<std::optional<DownloadEntry>> DownloadQueue::DequeueOne(const Context& ctx, const std::string& roomID) {
  return dequeueForPeer(ctx, roomID, "");
}

namespace {

// The due queued rows of a peer (any peer when empty) in dequeue order.
std::string dueRowsSQL(int limit) {
  return fmt::format("SELECT {} FROM download_queue WHERE room_id = ? AND state = 'queued' "
                     "AND (? = '' OR peer_device_id = ?) "
                     "AND (coalesce(error_msg, '') NOT IN ('file_busy', 'retry_pending') "
                     "OR coalesce(started_at, 0) <= ?) "
                     "ORDER BY priority ASC, detected_at ASC LIMIT {}",
                     kEntryColumns, limit);
}

}  // namespace

// Only reads: rows stay queued, so a later dequeue may return something else if the queue changes
// in between.
Result<std::vector<DownloadEntry>> DownloadQueue::peekForPeer(const Context& ctx, const std::string& roomID,
                                                              const std::string& peer, int limit) {
  std::vector<DownloadEntry> out;
  // SQLite treats a negative LIMIT as no limit, so this check also prevents an unbounded read.
  if (limit <= 0) return out;
  const int64_t now = wallNs(*clock_);
  auto st = withConn(ctx, *db_, [&](sqlite::Connection& c) -> Status {
    auto q = prepare(c, dueRowsSQL(limit), {roomID, peer, peer, now});
    if (!q) return Fail(Error::Wrap(q.error(), "download_queue peek"));
    for (;;) {
      auto r = q->Step(ctx);
      if (!r) return Fail(Error::Wrap(r.error(), "download_queue peek"));
      if (!*r) return Ok();
      out.push_back(readEntry(*q));
    }
  });
  if (!st) return Fail(st.error());
  return out;
}

// Selecting and marking share one transaction, so the claim is stored together with the choice of
// row. An empty optional means that nothing is due and is not an error.
Result<std::optional<DownloadEntry>> DownloadQueue::dequeueForPeer(const Context& ctx, const std::string& roomID,
                                                                   const std::string& peer) {
  const int64_t now = wallNs(*clock_);
  std::optional<DownloadEntry> got;
  auto st = withTx(ctx, *db_, [&](sqlite::Connection& c) -> Status {
    auto q = prepare(c, dueRowsSQL(1), {roomID, peer, peer, now});
    if (!q) return Fail(Error::Wrap(q.error(), "download_queue dequeue"));
    auto r = q->Step(ctx);
    if (!r) return Fail(Error::Wrap(r.error(), "download_queue dequeue"));
    if (!*r) return Ok();
    DownloadEntry e = readEntry(*q);
    auto n = run(ctx, c,
                 "UPDATE download_queue SET state = 'in_progress', started_at = ?, error_msg = '', "
                 "attempts = attempts + 1 WHERE id = ?",
                 {now, e.ID});
    if (!n) return Fail(Error::Wrap(n.error(), "download_queue mark in_progress"));
    // Repeats the update on the copy read earlier, so the caller sees the row as stored, with this
    // attempt already counted.
    e.State = kStateInProgress;
    e.StartedAt = now;
    e.ErrorMsg.clear();
    e.Attempts++;
    got = std::move(e);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return got;
}

// A busy file does not use up an attempt, while another retry does: a dequeue raises attempts from
// 2 to 3, then busy returns it to 2 and retry_pending leaves 3. The message texts must match those
// in dueRowsSQL, or the delay is ignored. The delay's count is added to nanoseconds, so Duration
// must use that unit.
Status DownloadQueue::deferRetry(const Context& ctx, int64_t id, Duration delay, bool busy) {
  const int64_t at = wallNs(*clock_) + delay.count();
  auto n = runOn(ctx, *db_,
                 busy ? "UPDATE download_queue SET state = 'queued', error_msg = 'file_busy', started_at = ?, "
                        "finished_at = NULL, attempts = max(attempts - 1, 0) WHERE id = ?"
                      : "UPDATE download_queue SET state = 'queued', error_msg = 'retry_pending', started_at = ?, "
                        "finished_at = NULL WHERE id = ?",
                 {at, id});
  if (!n) return Fail(n.error());
  return Ok();
}

// Matches by id alone, without checking the current state; an unknown id changes nothing and still
// returns Ok. The finish time is what CleanupDone later compares.
Status DownloadQueue::MarkDone(const Context& ctx, int64_t id) {
  auto n = runOn(ctx, *db_, "UPDATE download_queue SET state = 'done', finished_at = ?, error_msg = '' WHERE id = ?",
                 {wallNs(*clock_), id});
  if (!n) return Fail(n.error());
  return Ok();
}

// A failed row is not picked up by dueRowsSQL and stays until it is retried or cleared.
Status DownloadQueue::MarkFailed(const Context& ctx, int64_t id, const std::string& message) {
  auto n = runOn(ctx, *db_, "UPDATE download_queue SET state = 'failed', finished_at = ?, error_msg = ? WHERE id = ?",
                 {wallNs(*clock_), message, id});
  if (!n) return Fail(n.error());
  return Ok();
}

// bytes is the new total and replaces the old one; it is not an increment.
Status DownloadQueue::UpdateProgress(const Context& ctx, int64_t id, int64_t bytes) {
  auto n = runOn(ctx, *db_, "UPDATE download_queue SET progress_bytes = ? WHERE id = ?", {bytes, id});
  if (!n) return Fail(n.error());
  return Ok();
}

// States without rows are absent from the map, so callers must read a missing key as zero.
Result<std::map<std::string, int>> DownloadQueue::CountByState(const Context& ctx, const std::string& roomID) {
  std::map<std::string, int> out;
  auto st = withConn(ctx, *db_, [&](sqlite::Connection& c) -> Status {
    auto q = prepare(c, "SELECT state, count(*) FROM download_queue WHERE room_id = ? GROUP BY state", {roomID});
    if (!q) return Fail(q.error());
    for (;;) {
      auto r = q->Step(ctx);
      if (!r) return Fail(r.error());
      if (!*r) return Ok();
      out[q->Text(0)] = static_cast<int>(q->Int(1));
    }
  });
  if (!st) return Fail(st.error());
  return out;
}

// The cutoff is exclusive: with cutoff 100, a row finished at 99 goes and one at 100 stays. Once a
// row is gone, Enqueue can insert the same room, path, block and peer again.
Result<int64_t> DownloadQueue::CleanupDone(const Context& ctx, const std::string& roomID, int64_t cutoffNs) {
  return runOn(ctx, *db_, "DELETE FROM download_queue WHERE room_id = ? AND state = 'done' AND finished_at < ?",
               {roomID, cutoffNs});
}

Result<int64_t> UploadQueue::CleanupDone(const Context& ctx, const std::string& roomID, int64_t cutoffNs) {
  return runOn(ctx, *db_, "DELETE FROM upload_queue WHERE room_id = ? AND state = 'done' AND finished_at < ?",
               {roomID, cutoffNs});
}

// Queues a peer's file unless the live local row already has the same hash. Deletions and types
// other than 0 return Ok without a query. A null db falls back to the queue's own database.
Status DiffAndEnqueueDownload(const Context& ctx, LocalDB* db, DownloadQueue& dq, const std::string& roomID,
                              const std::string& peer, const FileInfo& entry) {
  if (entry.IsDeleted || entry.Type != 0) return Ok();
  LocalDB& d = db ? *db : dq.db();
  bool same = false;
  auto st = withConn(ctx, d, [&](sqlite::Connection& c) -> Status {
    auto q = prepare(c,
                     "SELECT sha256 FROM local_files WHERE room_id = ? AND device_id = 'self' AND rel_path = ? "
                     "AND is_deleted = 0",
                     {roomID, entry.RelPath});
    if (!q) return Fail(q.error());
    auto r = q->Step(ctx);
    if (!r) return Fail(r.error());
    // A missing row, a deleted one or a NULL hash counts as different and leads to a download.
    same = *r && !q->IsNull(0) && q->Text(0) == entry.SHA256;
    return Ok();
  });
  if (!st) return Fail(Error::Wrap(st.error(), "DiffAndEnqueueDownload: query self"));
  if (same) return Ok();
  DownloadEntry e;
  e.RoomID = roomID;
  e.RelPath = entry.RelPath;
  e.PeerDeviceID = peer;
  e.ExpectedSHA256 = entry.SHA256;
  // Both sizes are the full file size, so one entry stands for the whole file.
  e.ExpectedSize = entry.Size;
  e.FileTotalSize = entry.Size;
  e.Priority = filePriority(entry.Size);
  e.State = kStateQueued;
  return dq.Enqueue(ctx, {std::move(e)});
}

// Downloads come first, then uploads, each ordered by id. The two tables number their rows
// separately, so an id identifies an item only together with its direction.
Result<std::vector<QueueItem>> ListQueueItems(const Context& ctx, LocalDB* db, const std::string& roomID) {
  if (!db) return Fail("ListQueueItems: nil db");
  std::vector<QueueItem> out;
  auto st = withConn(ctx, *db, [&](sqlite::Connection& c) -> Status {
    auto read = [&](std::string_view sql, const char* direction) -> Status {
      auto q = prepare(c, sql, {roomID});
      if (!q) return Fail(q.error());
      for (;;) {
        auto r = q->Step(ctx);
        if (!r) return Fail(r.error());
        if (!*r) return Ok();
        QueueItem it;
        it.ID = q->Int(0);
        it.Direction = direction;
        it.RelPath = q->IsNull(1) ? "" : q->Text(1);
        it.FileSize = q->Int(2);
        it.ProgressBytes = q->Int(3);
        it.State = q->Text(4);
        it.Priority = static_cast<int>(q->Int(5));
        it.DetectedAt = q->Int(6);
        it.CompletedAt = q->IsNull(7) ? 0 : q->Int(7);
        it.ErrorText = q->IsNull(8) ? "" : q->Text(8);
        out.push_back(std::move(it));
      }
    };
    if (auto s = read("SELECT id, rel_path, file_total_size, progress_bytes, state, priority, detected_at, "
                      "finished_at, error_msg FROM download_queue WHERE room_id = ? ORDER BY id",
                      "down");
        !s) {
      return s;
    }
    // Upload rows store a file sequence instead of a path. The LEFT JOIN keeps those whose local
    // row is gone, and they appear with an empty path. The columns must keep the order of the
    // download query, because one reader handles both.
    return read("SELECT u.id, f.rel_path, u.file_size, u.progress_bytes, u.state, u.priority, u.detected_at, "
                "u.finished_at, u.error_msg FROM upload_queue u LEFT JOIN local_files f "
                "ON f.sequence = u.file_sequence AND f.device_id = 'self' WHERE u.room_id = ? ORDER BY u.id",
                "up");
  });
  if (!st) return Fail(st.error());
  return out;
}

// A table name cannot be bound as a parameter, so the direction is mapped to one of two fixed
// names and its text does not enter the SQL.
Result<std::string> queueTable(const std::string& direction) {
  if (direction == "up") return std::string("upload_queue");
  if (direction == "down") return std::string("download_queue");
  return Failf("unknown queue direction {}", quote(direction));
}

// Clearing error_msg makes the row due at once, whatever started_at holds, and attempts restart
// from 0.
Status RetryQueueItem(const Context& ctx, LocalDB* db, int64_t id, const std::string& direction) {
  auto table = queueTable(direction);
  if (!table) return Fail(table.error());
  if (!db) return Fail("RetryQueueItem: nil db");
  auto n = runOn(ctx, *db,
                 fmt::format("UPDATE {} SET state = 'queued', error_msg = '', finished_at = NULL, attempts = 0 "
                             "WHERE id = ? AND state = 'failed'",
                             *table),
                 {id});
  if (!n) return Fail(n.error());
  // Covers both an unknown id and a row in another state; the two are not told apart.
  if (*n == 0) return Fail("该条目不是失败状态,无法重试");
  return Ok();
}

// Deletes only failed rows, so queued, running and done items cannot be removed this way.
Status ClearQueueItem(const Context& ctx, LocalDB* db, int64_t id, const std::string& direction) {
  auto table = queueTable(direction);
  if (!table) return Fail(table.error());
  if (!db) return Fail("ClearQueueItem: nil db");
  auto n = runOn(ctx, *db, fmt::format("DELETE FROM {} WHERE id = ? AND state = 'failed'", *table), {id});
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail("该条目不是失败状态,无法清除");
  return Ok();
}

Status UpsertPeerOnline(const Context& ctx, LocalDB* db, const std::string& roomID, const std::string& peer,
                        const std::string& displayName, const std::string& hostName, WallTime seen) {
  if (!db) return Fail("UpsertPeerOnline: nil db");
  if (roomID.empty() || peer.empty()) return Fail("UpsertPeerOnline: empty roomID or peerDeviceID");
  // local_files uses 'self' as the device id of the local side, so a peer must not carry that
  // name.
  if (peer == "self") return Fail("UpsertPeerOnline: refuse to insert 'self' marker as peer");
  const int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(seen.time_since_epoch()).count();
  return withConn(ctx, *db, [&](sqlite::Connection& c) -> Status {
    // Each name is bound twice, for the test and for the value. An empty name keeps the stored
    // one, so a contact without names only refreshes last_seen_at.
    auto n = run(ctx, c,
                 "UPDATE peer_devices SET peer_display_name = CASE WHEN ? <> '' THEN ? ELSE peer_display_name END, "
                 "peer_hostname = CASE WHEN ? <> '' THEN ? ELSE peer_hostname END, last_seen_at = ? "
                 "WHERE room_id = ? AND peer_device_id = ?",
                 {displayName, displayName, hostName, hostName, at, roomID, peer});
    if (!n) return Fail(Error::Wrap(n.error(), "update peer_devices"));
    // The insert runs only when the update matched no row.
    if (*n > 0) return Ok();
    auto i = run(ctx, c,
                 "INSERT INTO peer_devices (room_id, peer_device_id, peer_display_name, peer_hostname, last_seen_at) "
                 "VALUES (?, ?, ?, ?, ?)",
                 {roomID, peer, displayName, hostName, at});
    if (!i) return Fail(Error::Wrap(i.error(), "insert peer_devices"));
    return Ok();
  });
}

Result<bool> PeerOnline(const Context& ctx, LocalDB* db, const std::string& roomID, const std::string& peer,
                        WallTime now) {
  if (!db) return Fail("PeerOnline: nil db");
  bool online = false;
  const int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  auto st = withConn(ctx, *db, [&](sqlite::Connection& c) -> Status {
    auto q = prepare(c, "SELECT last_seen_at FROM peer_devices WHERE room_id = ? AND peer_device_id = ?",
                     {roomID, peer});
    if (!q) return Fail(q.error());
    auto r = q->Step(ctx);
    if (!r) return Fail(r.error());
    // An unknown peer is offline. The window's end is included, and a last_seen_at later than now
    // gives a negative age, which also counts as online.
    online = *r && nowNs - q->Int(0) <= kPeerOnlineWindow.count();
    return Ok();
  });
  if (!st) return Fail(st.error());
  return online;
}

}  // namespace pelorvane::folder
