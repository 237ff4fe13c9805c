/*
 * Opens the SQLite database of the folder index, brings its schema up to date and removes a room's
 * rows on request. OpenLocalDB tests a pooled connection and hands out the LocalDB only once
 * applyMigrations has succeeded, so its users can count on the full schema. applyMigrations reads
 * the recorded versions and has applyOne run each missing one in a transaction of its own.
 * PurgeRoom works in a single transaction and saves the change counters through keepCounterMarks
 * before it deletes the rows they are read from.
 */
#include "folder/store/local_db.h"

#include <chrono>
#include <map>
#include <set>

#include "folder/store/local_db_internal.h"
#include "folder/store/store_internal.h"
#include "folder/store/version_vector.h"

namespace pelorvane::folder {

// Called inside the migration's transaction, after its statements and before its version is
// recorded. It is read without a lock, so set it before a database is opened.
std::function<void(int version)> localDBMigrationHook;

namespace {

// Foreign key enforcement and the synchronous level belong to a connection, not to the file, so
// every pooled connection needs this text. WAL lets readers continue during a write; with NORMAL a
// power cut may lose the latest commits but does not corrupt the database.
constexpr const char* kConnectionSetup =
    "PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;";

// Kept apart from the numbered migrations because the table must exist before the recorded
// versions can be read.
constexpr const char* kCreateMigrations =
    "CREATE TABLE IF NOT EXISTS schema_migrations ("
    "version INTEGER PRIMARY KEY, name TEXT NOT NULL, applied_at INTEGER NOT NULL)";

// This device's own rows in local_files carry the device id 'self', and the partial indexes are
// used only by queries that repeat their conditions. AUTOINCREMENT never hands out a sequence
// twice, so a block row's file_sequence cannot come to mean a later file. Deletion is a flag on
// the row, which lets the version vector outlive the file. The blocks table has neither a room_id
// nor a foreign key, so whoever deletes files must delete their blocks as well.
constexpr const char* kInitSchemaV1 = R"sql(
CREATE TABLE IF NOT EXISTS local_folders (
  room_id TEXT PRIMARY KEY,
  display_name TEXT NOT NULL,
  local_path TEXT NOT NULL,
  status TEXT NOT NULL,
  status_detail TEXT,
  settings_json TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  last_full_scan_at INTEGER NOT NULL DEFAULT 0,
  last_synced_at INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS local_files (
  sequence INTEGER PRIMARY KEY AUTOINCREMENT,
  room_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  rel_path_lower TEXT NOT NULL,
  type INTEGER NOT NULL,
  sha256 TEXT,
  size INTEGER NOT NULL DEFAULT 0,
  mtime INTEGER NOT NULL,
  version_vector TEXT NOT NULL,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  deleted_at INTEGER,
  block_size INTEGER,
  blocks_hash TEXT,
  previous_blocks_hash TEXT,
  last_modified_by_self_at INTEGER,
  UNIQUE(room_id, device_id, rel_path)
);
CREATE INDEX IF NOT EXISTS idx_local_files_self_active ON local_files(room_id, rel_path)
  WHERE device_id = 'self' AND is_deleted = 0;
CREATE INDEX IF NOT EXISTS idx_local_files_lower ON local_files(room_id, device_id, rel_path_lower);
CREATE INDEX IF NOT EXISTS idx_local_files_seq_by_device ON local_files(device_id, sequence DESC);
CREATE INDEX IF NOT EXISTS idx_local_files_blocks_hash ON local_files(blocks_hash)
  WHERE blocks_hash IS NOT NULL AND is_deleted = 0;
CREATE TABLE IF NOT EXISTS remote_files (
  sequence INTEGER PRIMARY KEY AUTOINCREMENT,
  remote_sequence INTEGER NOT NULL,
  room_id TEXT NOT NULL,
  peer_device_id TEXT NOT NULL,
  peer_index_id INTEGER NOT NULL,
  rel_path TEXT NOT NULL,
  rel_path_lower TEXT NOT NULL,
  type INTEGER NOT NULL,
  sha256 TEXT,
  size INTEGER NOT NULL DEFAULT 0,
  mtime INTEGER NOT NULL,
  version_vector TEXT NOT NULL,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  deleted_at INTEGER,
  block_size INTEGER,
  blocks_hash TEXT,
  received_at INTEGER NOT NULL,
  UNIQUE(room_id, peer_device_id, rel_path)
);
CREATE INDEX IF NOT EXISTS idx_remote_files_peer_seq ON remote_files(peer_device_id, peer_index_id, remote_sequence DESC);
CREATE INDEX IF NOT EXISTS idx_remote_files_need_check ON remote_files(room_id, rel_path) WHERE is_deleted = 0;
CREATE TABLE IF NOT EXISTS index_ids (
  room_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  index_id INTEGER NOT NULL,
  last_seen_remote_sequence INTEGER NOT NULL DEFAULT 0,
  last_handshake_at INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (room_id, device_id)
);
CREATE TABLE IF NOT EXISTS blocks (
  file_sequence INTEGER NOT NULL,
  block_index INTEGER NOT NULL,
  offset INTEGER NOT NULL,
  size INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  PRIMARY KEY (file_sequence, block_index)
);
CREATE INDEX IF NOT EXISTS idx_blocks_sha256 ON blocks(sha256);
CREATE TABLE IF NOT EXISTS block_lists (
  blocks_hash TEXT PRIMARY KEY,
  blocks_json TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS local_directories (
  room_id TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  rel_path_lower TEXT NOT NULL,
  version_vector TEXT NOT NULL,
  is_deleted INTEGER NOT NULL DEFAULT 0,
  deleted_at INTEGER,
  PRIMARY KEY (room_id, rel_path)
);
CREATE TABLE IF NOT EXISTS peer_devices (
  room_id TEXT NOT NULL,
  peer_device_id TEXT NOT NULL,
  peer_display_name TEXT,
  peer_hostname TEXT,
  last_seen_at INTEGER NOT NULL,
  PRIMARY KEY (room_id, peer_device_id)
);
CREATE TABLE IF NOT EXISTS upload_queue (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  room_id TEXT NOT NULL,
  file_sequence INTEGER NOT NULL,
  block_index INTEGER NOT NULL,
  op TEXT NOT NULL,
  file_size INTEGER NOT NULL DEFAULT 0,
  block_size INTEGER NOT NULL DEFAULT 0,
  priority INTEGER NOT NULL,
  state TEXT NOT NULL,
  progress_bytes INTEGER NOT NULL DEFAULT 0,
  detected_at INTEGER NOT NULL,
  started_at INTEGER,
  finished_at INTEGER,
  error_msg TEXT,
  attempts INTEGER NOT NULL DEFAULT 0,
  UNIQUE(room_id, file_sequence, block_index)
);
CREATE INDEX IF NOT EXISTS idx_upload_queue_pick ON upload_queue(room_id, state, priority, detected_at, file_sequence, block_index);
CREATE TABLE IF NOT EXISTS download_queue (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  room_id TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  peer_device_id TEXT NOT NULL,
  expected_sha256 TEXT NOT NULL,
  block_index INTEGER NOT NULL,
  offset INTEGER NOT NULL,
  expected_size INTEGER NOT NULL,
  file_total_size INTEGER NOT NULL,
  priority INTEGER NOT NULL,
  state TEXT NOT NULL,
  progress_bytes INTEGER NOT NULL DEFAULT 0,
  detected_at INTEGER NOT NULL,
  started_at INTEGER,
  finished_at INTEGER,
  error_msg TEXT,
  attempts INTEGER NOT NULL DEFAULT 0,
  UNIQUE(room_id, rel_path, block_index, peer_device_id)
);
CREATE INDEX IF NOT EXISTS idx_download_queue_pick ON download_queue(room_id, state, priority, detected_at);
CREATE TABLE IF NOT EXISTS conflicts (
  room_id TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  detected_at INTEGER NOT NULL,
  my_vv TEXT NOT NULL,
  peer_vv TEXT NOT NULL,
  peer_device_id TEXT NOT NULL,
  peer_sha256 TEXT,
  conflict_type TEXT NOT NULL,
  conflict_copy_path TEXT,
  PRIMARY KEY (room_id, rel_path)
);
CREATE INDEX IF NOT EXISTS idx_conflicts_room ON conflicts(room_id);
CREATE TABLE IF NOT EXISTS local_versions (
  room_id TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  size INTEGER NOT NULL,
  captured_at INTEGER NOT NULL,
  PRIMARY KEY (room_id, rel_path, captured_at)
);
CREATE INDEX IF NOT EXISTS idx_local_versions_lookup ON local_versions(room_id, rel_path, captured_at DESC);
)sql";

// SQLite has no IF NOT EXISTS for ADD COLUMN, so a second run would fail on a duplicate column.
// The added NOT NULL column needs its default, which also turns existing conflicts into 'open'
// ones.
constexpr const char* kGapClosureV2 = R"sql(
ALTER TABLE conflicts ADD COLUMN status TEXT NOT NULL DEFAULT 'open';
ALTER TABLE conflicts ADD COLUMN resolve_action TEXT;
ALTER TABLE conflicts ADD COLUMN last_error TEXT;
)sql";

// The primary key allows one pending install per path in a room, so a writer with a newer one has
// to replace the row.
constexpr const char* kPendingInstallsV3 = R"sql(
CREATE TABLE IF NOT EXISTS pending_installs (
  room_id TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  file_info_json TEXT NOT NULL,
  PRIMARY KEY (room_id, rel_path)
);
)sql";

// An empty result marks a transfer that has not finished, and PurgeRoom looks for exactly that
// value. The unique key keeps one row per room, direction and transfer key.
constexpr const char* kTransferHistoryV4 = R"sql(
CREATE TABLE IF NOT EXISTS transfer_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  room_id TEXT NOT NULL,
  direction TEXT NOT NULL,
  transfer_key TEXT NOT NULL,
  rel_path TEXT NOT NULL,
  file_size INTEGER NOT NULL,
  file_sha256 TEXT NOT NULL,
  peer_device_id TEXT NOT NULL DEFAULT '',
  queue_id INTEGER NOT NULL DEFAULT 0,
  started_at_ms INTEGER,
  completed_at_ms INTEGER,
  result TEXT NOT NULL DEFAULT '',
  sent_ranges_json TEXT NOT NULL DEFAULT '[]',
  UNIQUE(room_id, direction, transfer_key)
);
CREATE INDEX IF NOT EXISTS idx_transfer_history_completed ON transfer_history(completed_at_ms DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_transfer_history_room ON transfer_history(room_id, direction, rel_path);
)sql";

// This device's highest change counter per room and device id, which a
// room's purge keeps so that a rejoin never reuses a counter value.
constexpr const char* kCounterMarksV5 = R"sql(
CREATE TABLE IF NOT EXISTS local_counter_marks (
  room_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  counter INTEGER NOT NULL,
  PRIMARY KEY (room_id, device_id)
);
)sql";

// A per-room change counter of this device's own rows: every insert and
// every change of a field the index carries takes the room's next value, so
// a peer that has the entries up to a value needs only those above it. The
// row's sequence stays its fixed key.
constexpr const char* kOwnChangesV6 = R"sql(
ALTER TABLE local_files ADD COLUMN change_seq INTEGER NOT NULL DEFAULT 0;
UPDATE local_files SET change_seq = sequence WHERE device_id = 'self';
CREATE INDEX IF NOT EXISTS idx_local_files_self_changes ON local_files(room_id, change_seq)
  WHERE device_id = 'self';
CREATE TRIGGER IF NOT EXISTS local_files_self_inserted AFTER INSERT ON local_files
  WHEN NEW.device_id = 'self'
BEGIN
  UPDATE local_files SET change_seq = (SELECT COALESCE(MAX(change_seq), 0) + 1 FROM local_files
    WHERE room_id = NEW.room_id AND device_id = 'self') WHERE sequence = NEW.sequence;
END;
CREATE TRIGGER IF NOT EXISTS local_files_self_changed AFTER UPDATE OF rel_path, rel_path_lower, type, sha256, size,
  mtime, version_vector, is_deleted, deleted_at, block_size, blocks_hash ON local_files
  WHEN NEW.device_id = 'self'
BEGIN
  UPDATE local_files SET change_seq = (SELECT COALESCE(MAX(change_seq), 0) + 1 FROM local_files
    WHERE room_id = NEW.room_id AND device_id = 'self') WHERE sequence = NEW.sequence;
END;
)sql";

// The version identifies a migration; the name is only recorded and shown in errors.
struct Migration {
  int version;
  const char* name;
  const char* statements;
};

// The order matters, since versions 2 and 6 alter tables that version 1 creates. A recorded
// version is skipped by its number, so an edit to its text never reaches a database that already
// has it; a schema change needs a new entry at the end.
constexpr Migration kMigrations[] = {
    {1, "init_schema_v1", kInitSchemaV1},
    {2, "gap_closure_v2", kGapClosureV2},
    {3, "pending_installs_v3", kPendingInstallsV3},
    {4, "transfer_history_v4", kTransferHistoryV4},
    {5, "local_counter_marks_v5", kCounterMarksV5},
    {6, "own_changes_v6", kOwnChangesV6},
};

// Nanoseconds of the wall clock, used for applied_at; the transfer history takes milliseconds from
// nowMs, so the two must not be mixed.
int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Each table listed must have a room_id column, because PurgeRoom builds the same DELETE for every
// name. The blocks table lacks one and is handled separately. transfer_history and
// local_counter_marks are left out, so their rows outlive the purge.
const char* const kPurgedRoomTables[10] = {"local_files",   "remote_files",   "local_directories", "index_ids",
                                           "peer_devices",  "upload_queue",   "download_queue",    "pending_installs",
                                           "conflicts",     "local_folders"};

Result<std::unique_ptr<LocalDB>> OpenLocalDB(const Context& ctx, const std::string& path) {
  if (path.empty()) return Fail("folder.OpenLocalDB: empty path");
  // A relative path would name a different file whenever the working directory changed.
  if (path[0] != '/') return Failf("folder.OpenLocalDB: path must be absolute, got {}", store_internal::quote(path));
  sqlite::PoolOptions opts;
  opts.maxOpen = 8;
  opts.maxIdle = 4;
  // A connection that finds the database locked by another writer waits up to five seconds before
  // it reports busy.
  opts.busyTimeoutMs = 5000;
  opts.setup = kConnectionSetup;
  auto pool = sqlite::Pool::New(path, opts);
  {
    // A trial statement makes an unusable file fail here rather than at the first real query, and
    // the limit of three seconds keeps a stuck open from holding the caller.
    auto [pingCtx, cancel] = WithTimeout(ctx, std::chrono::seconds(3));
    ScopedCancel guard{cancel};
    auto lease = pool->Acquire(pingCtx);
    Status st = lease ? (*lease)->Exec(pingCtx, "SELECT 1") : Status(Fail(lease.error()));
    if (!st) {
      // No LocalDB owns the pool yet, so it has to be closed by hand.
      pool->Close();
      return Fail(Error::Wrap(st.error(), "folder.OpenLocalDB: ping"));
    }
  }
  auto db = std::make_unique<LocalDB>(pool, path);
  if (auto st = db->applyMigrations(ctx); !st) {
    pool->Close();
    return Fail(Error::Wrap(st.error(), "folder.OpenLocalDB: migrate"));
  }
  return db;
}

// Close may already have been called by the owner; the second call then does nothing.
LocalDB::~LocalDB() { (void)Close(); }

Status LocalDB::Close() {
  std::lock_guard lk(mu_);
  // The flag is tested and set under mu_, so of several concurrent calls one closes the pool and
  // the others return success.
  if (closed_) return Ok();
  closed_ = true;
  db_->Close();
  return Ok();
}

Status LocalDB::applyMigrations(const Context& ctx) {
  std::set<int64_t> applied;
  {
    // The block gives the connection back before applyOne takes its own. No lock is held in
    // between, which is why applyOne looks at the version again.
    auto lease = db_->Acquire(ctx);
    if (!lease) return Fail(Error::Wrap(lease.error(), "create schema_migrations"));
    if (auto st = (*lease)->Exec(ctx, kCreateMigrations); !st) {
      return Fail(Error::Wrap(st.error(), "create schema_migrations"));
    }
    auto q = (*lease)->Prepare("SELECT version FROM schema_migrations");
    if (!q) return Fail(Error::Wrap(q.error(), "query schema_migrations"));
    for (;;) {
      auto row = q->Step(ctx);
      if (!row) return Fail(row.error());
      if (!*row) break;
      applied.insert(q->Int(0));
    }
  }
  for (const Migration& m : kMigrations) {
    // Each version is tested by itself, not against the highest one: with 1, 2 and 4 recorded, 3,
    // 5 and 6 are run.
    if (applied.count(m.version)) continue;
    // The first failure ends the run. Versions applied before it are already committed, so the
    // next open carries on from the one that failed.
    if (auto st = applyOne(ctx, m.version, m.name, m.statements); !st) {
      return Fail(Error::Wrap(st.error(), fmt::format("apply migration {} ({})", m.version, m.name)));
    }
  }
  return Ok();
}

Status LocalDB::applyOne(const Context& ctx, int version, const std::string& name, const std::string& statements) {
  auto lease = db_->Acquire(ctx);
  if (!lease) return Fail(Error::Wrap(lease.error(), "exec sql"));
  // SQLite rolls back schema changes like any others, so the statements and the version row take
  // effect together or not at all. A crash in the middle leaves no half-made schema behind.
  return (*lease)->Transaction(ctx, [&](sqlite::Connection& c) -> Status {
    // Another process may have applied it since the versions were read: the
    // write lock is held now, so look again before running it twice.
    auto q = c.Prepare("SELECT 1 FROM schema_migrations WHERE version = ?");
    if (!q) return Fail(Error::Wrap(q.error(), "exec sql"));
    if (auto st = q->Bind(1, int64_t{version}); !st) return Fail(Error::Wrap(st.error(), "exec sql"));
    auto row = q->Step(ctx);
    if (!row) return Fail(Error::Wrap(row.error(), "exec sql"));
    if (*row) return Ok();
    // The text goes over as one script. The trigger bodies of version 6 contain semicolons of
    // their own, so it must not be split at them.
    if (auto st = c.Exec(ctx, statements); !st) return Fail(Error::Wrap(st.error(), "exec sql"));
    if (localDBMigrationHook) localDBMigrationHook(version);
    auto ins = c.Prepare("INSERT INTO schema_migrations(version, name, applied_at) VALUES (?, ?, ?)");
    if (!ins) return Fail(Error::Wrap(ins.error(), "insert schema_migrations"));
    // The first bind that fails skips the remaining steps, and its error is the one reported.
    Status st = ins->Bind(1, int64_t{version});
    if (st) st = ins->Bind(2, name);
    if (st) st = ins->Bind(3, nowNs());
    if (st) st = ins->Run(ctx);
    if (!st) return Fail(Error::Wrap(st.error(), "insert schema_migrations"));
    return Ok();
  });
}

// The sql must take the room id as its first parameter and the device id as its second, and give
// an integer in its first column. No row gives nullopt, which keeps it apart from a stored 0.
Result<std::optional<uint64_t>> ReadRoomDeviceU64(const Context& ctx, sqlite::Connection& c, std::string_view sql,
                                                  const std::string& roomID, const std::string& deviceID) {
  auto q = c.Prepare(sql);
  if (!q) return Fail(q.error());
  (void)q->Bind(1, std::string_view(roomID));
  (void)q->Bind(2, std::string_view(deviceID));
  auto r = q->Step(ctx);
  if (!r) return Fail(r.error());
  if (!*r) return std::optional<uint64_t>();
  // SQLite integers are signed, so a value above the signed maximum is stored as a negative
  // number, and this cast restores it: -1 reads back as 18446744073709551615.
  return std::optional<uint64_t>(static_cast<uint64_t>(q->Int(0)));
}

Result<uint64_t> ReadCounterMark(const Context& ctx, sqlite::Connection& c, const std::string& roomID,
                                 const std::string& deviceID) {
  auto v = ReadRoomDeviceU64(ctx, c, "SELECT counter FROM local_counter_marks WHERE room_id = ? AND device_id = ?",
                             roomID, deviceID);
  if (!v) return Fail(v.error());
  // A device without a mark reads as 0, the lowest counter, so callers need no separate case for
  // it.
  return v->value_or(0);
}

// Never lowers a mark: with 7 stored, a value of 5 writes 7 again and a value of 9 writes 9. The
// read and the write are two statements, so run it inside a transaction, as PurgeRoom does;
// otherwise a higher mark stored between them could be overwritten.
Status RaiseCounterMark(const Context& ctx, sqlite::Connection& c, const std::string& roomID,
                        const std::string& deviceID, uint64_t value) {
  auto cur = ReadCounterMark(ctx, c, roomID, deviceID);
  if (!cur) return Fail(cur.error());
  // The larger value is picked in C++ as unsigned numbers. A MAX in SQL would compare them as
  // signed and rank the very large ones below zero.
  auto q = c.Prepare(
      "INSERT INTO local_counter_marks (room_id, device_id, counter) VALUES (?, ?, ?) "
      "ON CONFLICT(room_id, device_id) DO UPDATE SET counter = excluded.counter");
  if (!q) return Fail(q.error());
  (void)q->Bind(1, std::string_view(roomID));
  (void)q->Bind(2, std::string_view(deviceID));
  (void)q->Bind(3, static_cast<int64_t>(std::max(value, *cur)));
  return q->Run(ctx);
}

namespace {
// Raises every counter mark of the room to the highest value its own rows
// hold for that device, before the rows go.
Status keepCounterMarks(const Context& ctx, sqlite::Connection& c, const std::string& roomID) {
  // Holds the marks as stored; the comparison at the end needs them unchanged.
  std::map<std::string, uint64_t> marks;
  {
    auto q = c.Prepare("SELECT device_id, counter FROM local_counter_marks WHERE room_id = ?");
    if (!q) return Fail(q.error());
    (void)q->Bind(1, std::string_view(roomID));
    for (;;) {
      auto r = q->Step(ctx);
      if (!r) return Fail(r.error());
      if (!*r) break;
      marks[q->Text(0)] = static_cast<uint64_t>(q->Int(1));
    }
  }
  // Only devices that already have a mark are raised, so without marks there is no reason to read
  // the file rows.
  if (marks.empty()) return Ok();
  auto q = c.Prepare("SELECT version_vector FROM local_files WHERE room_id = ? AND device_id = 'self'");
  if (!q) return Fail(q.error());
  (void)q->Bind(1, std::string_view(roomID));
  // Starts from the stored marks, so a room whose rows hold lower counters keeps what it had.
  std::map<std::string, uint64_t> seen = marks;
  for (;;) {
    auto r = q->Step(ctx);
    if (!r) return Fail(r.error());
    if (!*r) break;
    Vector v;
    // A version vector that cannot be parsed is passed over, so one bad row does not block the
    // purge.
    if (!v.UnmarshalJSON(q->Text(0))) continue;
    // With a mark of 7 for a device and rows that hold 4 and 9 for it, the result is 9. Devices
    // that appear in a vector but have no mark are ignored.
    for (auto& [dev, top] : seen) top = std::max(top, v.CounterValue(dev));
  }
  for (const auto& [dev, top] : seen) {
    // Marks that did not rise are not written. Both maps have the same keys, so this lookup adds
    // no entry.
    if (top == marks[dev]) continue;
    if (auto st = RaiseCounterMark(ctx, c, roomID, dev, top); !st) return st;
  }
  return Ok();
}
}  // namespace

Status LocalDB::PurgeRoom(const Context& ctx, const std::string& roomID) {
  if (roomID.empty()) return Fail("PurgeRoom: empty roomID");
  auto lease = db_->Acquire(ctx);
  if (!lease) return Fail(lease.error());
  // Binds an optional number first and the room id after it. The history update has the time as
  // parameter 1 and the room as 2, while the deletes have the room as 1.
  auto run = [&](sqlite::Connection& c, const std::string& sql, std::optional<int64_t> first) -> Status {
    auto s = c.Prepare(sql);
    if (!s) return Fail(s.error());
    int i = 1;
    if (first) {
      if (auto st = s->Bind(i++, *first); !st) return st;
    }
    if (auto st = s->Bind(i, roomID); !st) return st;
    return s->Run(ctx);
  };
  // Everything below commits together, so a failure at any table leaves the room as it was. A room
  // with no rows is no error, as the statements then simply match nothing.
  return (*lease)->Transaction(ctx, [&](sqlite::Connection& c) -> Status {
    // Only unfinished transfers are closed as 'partial'; rows that already have a result keep it
    // and their completion time.
    if (auto st = run(c,
                      "UPDATE transfer_history SET result = 'partial', completed_at_ms = ? "
                      "WHERE room_id = ? AND result = ''",
                      nowMs());
        !st) {
      return Fail(Error::Wrap(st.error(), "PurgeRoom transfer history"));
    }
    // Must come before the table loop, because the counters are read from the version vectors in
    // local_files.
    if (auto st = keepCounterMarks(ctx, c, roomID); !st) return Fail(Error::Wrap(st.error(), "PurgeRoom counter marks"));
    // The subquery finds the blocks through the room's local_files rows, so those must still
    // exist. In the opposite order it would match nothing and leave the blocks behind without a
    // file.
    if (auto st = run(c, "DELETE FROM blocks WHERE file_sequence IN (SELECT sequence FROM local_files WHERE room_id = ?)",
                      std::nullopt);
        !st) {
      return Fail(Error::Wrap(st.error(), "PurgeRoom blocks"));
    }
    for (const char* table : kPurgedRoomTables) {
      // SQL cannot bind a table name, so it is formatted in from the fixed list, while the room id
      // stays a bound parameter.
      if (auto st = run(c, fmt::format("DELETE FROM {} WHERE room_id = ?", table), std::nullopt); !st) {
        return Fail(Error::Wrap(st.error(), fmt::format("PurgeRoom {}", table)));
      }
    }
    return Ok();
  });
}

}  // namespace pelorvane::folder
