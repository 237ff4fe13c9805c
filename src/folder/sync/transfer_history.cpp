/*
 * Keeps one transfer_history row per transfer, found by room, direction and a hashed key. A row is
 * opened with an empty result and ends as sent, received, failed or partial; the updates here
 * leave sent and received rows as they are, while failed and partial ones can be reopened. Uploads
 * also store the byte ranges served so far, and their state is mirrored into upload_queue.
 * historyMu_ keeps the range updates, the closing of uploads and that mirroring apart, and old
 * rows are pruned now and then.
 */
#include "folder/sync/transfer_history.h"

#include <algorithm>
#include <variant>
#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/encoding.h"
#include "folder/sync/chunk_relay.h"
#include "folder/sync/sync_internal.h"

namespace pelorvane::folder {

using namespace sync_internal;

namespace {

// An SQL list pasted into statements by fmt::format. An open row has an empty result and is not in
// it, so neither the pruning nor the listing sees unfinished transfers.
constexpr const char* kFinished = "('sent', 'received', 'failed', 'partial')";

// Binds from parameter 1 onwards, with an empty optional as NULL, and stops at the first bind that
// fails.
Status bindAll(sqlite::Statement& q, std::initializer_list<std::optional<std::variant<int64_t, std::string_view>>> args) {
  int n = 1;
  for (const auto& a : args) {
    Status st = !a ? q.BindNull(n)
                   : std::holds_alternative<int64_t>(*a) ? q.Bind(n, std::get<int64_t>(*a))
                                                         : q.Bind(n, std::get<std::string_view>(*a));
    if (!st) return st;
    n++;
  }
  return Ok();
}

using V = std::optional<std::variant<int64_t, std::string_view>>;
V I(int64_t v) { return V(std::in_place, v); }
// Holds a view, not a copy. A temporary such as the text from rangesJSON is still alive while exec
// runs, because it lasts to the end of the full expression.
V T(std::string_view v) { return V(std::in_place, v); }

// Returns the number of changed rows. Zero is a success, for example when an upsert's WHERE clause
// protects a finished row.
Result<int64_t> exec(const Context& ctx, sqlite::Connection& c, std::string_view sql, std::initializer_list<V> args) {
  auto q = c.Prepare(sql);
  if (!q) return Fail(q.error());
  if (auto st = bindAll(*q, args); !st) return Fail(st.error());
  if (auto st = q->Run(ctx); !st) return Fail(st.error());
  return c.Changes();
}

}  // namespace

// ---------------------------------------------------------------- records

std::string TransferHistoryItemToJSON(const TransferHistoryItem& it) {
  JsonWriter w;
  w.BeginObject().Key("id").Int(it.ID).Field("direction", it.Direction).Field("rel_path", it.RelPath);
  w.Key("file_size").Int(it.FileSize).Key("started_at_ms").Int(it.StartedAtMS);
  w.Key("completed_at_ms").Int(it.CompletedAtMS).Key("duration_ms");
  // An unknown duration is written as null, so readers can tell it from a transfer that took 0 ms.
  if (it.DurationMS) {
    w.Int(*it.DurationMS);
  } else {
    w.Null();
  }
  w.Field("result", it.Result).Key("queue_id").Int(it.QueueID).Field("peer_device_id", it.PeerDeviceID);
  w.EndObject();
  return w.str();
}

// Adds fields to an object the caller has already opened. Empty values are left out, and
// parsePendingIdentity reads a missing field back as the same empty value.
void appendPendingIdentity(JsonWriter& w, const pendingTransferIdentity& id) {
  if (!id.TransferKey.empty()) w.Field("history_transfer_key", id.TransferKey);
  if (id.QueueID != 0) w.Key("history_queue_id").Int(id.QueueID);
  if (!id.PeerDeviceID.empty()) w.Field("history_peer_device_id", id.PeerDeviceID);
}

Result<pendingTransferIdentity> parsePendingIdentity(std::string_view text) {
  JsonParseOptions o;
  // 1 << 20 is 1,048,576, the size limit for a journal entry.
  o.maxBytes = 1 << 20;
  o.strictDuplicates = true;
  auto j = ParseJson(text, o);
  if (!j) return Fail(j.error());
  pendingTransferIdentity id;
  // A JSON null is accepted as an entry without identity; any other value that is not an object is
  // an error.
  if (j->is_null()) return id;
  if (!j->is_object()) return Fail(Error::Wrap(ErrJsonType, "journal entry: expected object"));
  auto key = GetOptionalString(*j, "history_transfer_key");
  if (!key) return Fail(key.error());
  auto queue = GetOptionalInt64(*j, "history_queue_id");
  if (!queue) return Fail(queue.error());
  auto peer = GetOptionalString(*j, "history_peer_device_id");
  if (!peer) return Fail(peer.error());
  // An absent key becomes the empty string, which completeReceiveHistory takes as the sign to
  // derive a key of its own.
  id.TransferKey = key->value_or("");
  id.QueueID = queue->value_or(0);
  id.PeerDeviceID = peer->value_or("");
  return id;
}

// Hashes the four values as a JSON array, so that "ab", "c" and "a", "bc" give different keys. The
// block offset is left out on purpose of the row: all block requests of one transfer meet in the
// same history entry.
std::string uploadHistoryKey(std::string_view peer, const RequestPayload& req) {
  JsonWriter w;
  w.BeginArray().String(peer).String(req.TransferID).String(req.RelPath).String(req.FileSHA256).EndArray();
  return sha256Hex(w.str());
}

// Derived from the file entry alone, so the same entry gives the same key on a repeated recovery.
// The prefix keeps it apart from the plain hex keys of ordinary downloads.
std::string recoveredTransferKey(const FileInfo& f) {
  auto text = MarshalPayload(f);
  return "recovered:" + sha256Hex(text ? *text : std::string());
}

// ---------------------------------------------------------------- ranges

Result<ByteRanges> parseRanges(std::string_view text) {
  // Reads the form written by rangesJSON: [[0,100],[200,300]] gives two ranges, each a start and
  // an exclusive end. One malformed pair fails the whole text.
  auto j = ParseJson(text, 1 << 20);
  if (!j) return Fail(j.error());
  auto arr = AsArray(*j);
  if (!arr) return Fail(arr.error());
  ByteRanges out;
  for (const auto& p : **arr) {
    if (!p.is_array() || p.size() != 2) return Fail(Error::Wrap(ErrJsonType, "range: expected [start, end]"));
    auto a = AsInt64(p[0]);
    if (!a) return Fail(a.error());
    auto b = AsInt64(p[1]);
    if (!b) return Fail(b.error());
    out.emplace_back(*a, *b);
  }
  return out;
}

std::string rangesJSON(const ByteRanges& r) {
  JsonWriter w;
  w.BeginArray();
  for (const auto& [a, b] : r) w.BeginArray().Int(a).Int(b).EndArray();
  w.EndArray();
  return w.str();
}

// Adds one range, sorts, and joins neighbours. [0,100] and [200,300] with [100,200] added become
// the single range [0,300]. Adding a range that is already covered changes nothing, so a block
// served twice is not counted twice.
ByteRanges addRange(ByteRanges r, int64_t start, int64_t end) {
  r.emplace_back(start, end);
  std::sort(r.begin(), r.end());
  ByteRanges out;
  for (const auto& x : r) {
    // Equality joins as well: ends are exclusive, so [0,100] and [100,200] leave no gap.
    if (!out.empty() && x.first <= out.back().second) {
      // The maximum matters for a range inside another: [100,200] after [0,300] must not pull the
      // end back to 200.
      out.back().second = std::max(out.back().second, x.second);
    } else {
      out.push_back(x);
    }
  }
  return out;
}

// ---------------------------------------------------------------- the engine's history

TransferHistory::TransferHistory(std::shared_ptr<LocalDB> db, std::string roomID, std::string selfDeviceID,
                                 std::shared_ptr<Clock> clock)
    : db_(std::move(db)),
      roomID_(std::move(roomID)),
      selfDeviceID_(std::move(selfDeviceID)),
      clock_(clock ? std::move(clock) : Clock::Real()) {}

// Built from the queue row's id, detection time, path and expected digest, so a resumed row finds
// its history again while a newly queued one starts another. The peer is not part of it, as a
// download may go on from a different device.
std::string TransferHistory::downloadTransferID(const DownloadEntry& row) const {
  JsonWriter w;
  w.BeginArray().String(selfDeviceID_).String(roomID_).Int(row.ID).Int(row.DetectedAt).String(row.RelPath);
  w.String(row.ExpectedSHA256).EndArray();
  return sha256Hex(w.str());
}

// Opens the history row of a download or reopens a failed or partial one, possibly with a new
// peer. A row that is already 'received' is kept by the WHERE clause, and the call still succeeds.
Status TransferHistory::beginDownloadHistory(const Context& ctx, const DownloadEntry& row, bool resuming) {
  const std::string key = downloadTransferID(row);
  // A resumed download does not know when it began. NULL lets coalesce keep a stored start, and a
  // row inserted anew then has no start and later no duration.
  const V started = resuming ? V() : I(nowMs());
  return withConn(ctx, *db_, [&](sqlite::Connection& c) -> Status {
    auto n = exec(ctx, c,
                  "INSERT INTO transfer_history (room_id, direction, transfer_key, rel_path, file_size, file_sha256, "
                  "peer_device_id, queue_id, started_at_ms, completed_at_ms, result) "
                  "VALUES (?, 'down', ?, ?, ?, ?, ?, ?, ?, NULL, '') "
                  "ON CONFLICT(room_id, direction, transfer_key) DO UPDATE SET "
                  "peer_device_id = excluded.peer_device_id, result = '', completed_at_ms = NULL, "
                  "started_at_ms = coalesce(started_at_ms, excluded.started_at_ms) WHERE result <> 'received'",
                  {T(roomID_), T(key), T(row.RelPath), I(row.FileTotalSize), T(row.ExpectedSHA256),
                   T(row.PeerDeviceID), I(row.ID), started});
    if (!n) return Fail(n.error());
    return Ok();
  });
}

// Writes the final result even if no row was opened before; such a row gets no start time. A late
// failure cannot overwrite 'received'. Errors are not reported to the caller.
void TransferHistory::endDownloadHistory(const Context& ctx, const DownloadEntry& row, std::string_view result) {
  const std::string key = downloadTransferID(row);
  auto st = withConn(ctx, *db_, [&](sqlite::Connection& c) -> Status {
    auto n = exec(ctx, c,
                  "INSERT INTO transfer_history (room_id, direction, transfer_key, rel_path, file_size, file_sha256, "
                  "peer_device_id, queue_id, started_at_ms, completed_at_ms, result) "
                  "VALUES (?, 'down', ?, ?, ?, ?, ?, ?, NULL, ?, ?) "
                  "ON CONFLICT(room_id, direction, transfer_key) DO UPDATE SET "
                  "completed_at_ms = excluded.completed_at_ms, result = excluded.result WHERE result <> 'received'",
                  {T(roomID_), T(key), T(row.RelPath), I(row.FileTotalSize), T(row.ExpectedSHA256),
                   T(row.PeerDeviceID), I(row.ID), I(nowMs()), T(result)});
    if (!n) return Fail(n.error());
    return Ok();
  });
  // Pruning is tried only after the result has been stored.
  if (st) cleanupTransferHistory(ctx);
}

// Opens the upload row for a request and returns the file's size from the local index, the size
// recordUploadHistory takes to judge when the file is complete.
Result<int64_t> TransferHistory::beginUploadHistory(const Context& ctx, const std::string& peer,
                                                    const RequestPayload& req) {
  const std::string key = uploadHistoryKey(peer, req);
  int64_t size = 0;
  auto st = withConn(ctx, *db_, [&](sqlite::Connection& c) -> Status {
    {
      auto q = c.Prepare(
          "SELECT size FROM local_files WHERE room_id = ? AND device_id = 'self' AND rel_path = ? AND sha256 = ? "
          "AND is_deleted = 0");
      if (!q) return Fail(q.error());
      if (auto b = bindAll(*q, {T(roomID_), T(req.RelPath), T(req.FileSHA256)}); !b) return b;
      auto r = q->Step(ctx);
      if (!r) return Fail(r.error());
      // The request must name content that is live here. A path that was deleted or has another
      // digest gets no history row.
      if (!*r) return Fail(fmt::format("begin upload history: no live entry {} with that content", quote(req.RelPath)));
      size = q->Int(0);
    }
    const int64_t now = nowMs();
    // An open upload carries a completion time from the start, moved on by further requests. On
    // conflict the first start time stays, a failed or partial row is opened again, and 'sent' is
    // left as it is.
    auto n = exec(ctx, c,
                  "INSERT INTO transfer_history (room_id, direction, transfer_key, rel_path, file_size, file_sha256, "
                  "peer_device_id, queue_id, started_at_ms, completed_at_ms, result) "
                  "VALUES (?, 'up', ?, ?, ?, ?, ?, 0, ?, ?, '') "
                  "ON CONFLICT(room_id, direction, transfer_key) DO UPDATE SET result = '', "
                  "completed_at_ms = excluded.completed_at_ms WHERE result <> 'sent'",
                  {T(roomID_), T(key), T(req.RelPath), I(size), T(req.FileSHA256), T(peer), I(now), I(now)});
    if (!n) return Fail(n.error());
    return Ok();
  });
  if (!st) return Fail(st.error());
  return size;
}

// Adds one served block to the row's ranges and derives the result from them. beginUploadHistory
// must have created the row; a missing one is an error.
Status TransferHistory::recordUploadHistory(const Context& ctx, const std::string& peer, int64_t fileSize,
                                            int64_t blockLen, const RequestPayload& req) {
  const std::string key = uploadHistoryKey(peer, req);
  std::string result;
  {
    // Covers reading, joining and writing the ranges; two blocks recorded side by side would
    // otherwise each start from the old list, and one would be lost.
    std::lock_guard lk(historyMu_);
    auto st = withTx(ctx, *db_, [&](sqlite::Connection& c) -> Status {
      // Holds the write lock before reading.
      if (auto n = exec(ctx, c,
                        "UPDATE transfer_history SET completed_at_ms = completed_at_ms "
                        "WHERE room_id = ? AND direction = 'up' AND transfer_key = ?",
                        {T(roomID_), T(key)});
          !n) {
        return Fail(n.error());
      }
      std::string rangesText;
      {
        auto q = c.Prepare(
            "SELECT sent_ranges_json, result FROM transfer_history WHERE room_id = ? AND direction = 'up' "
            "AND transfer_key = ?");
        if (!q) return Fail(q.error());
        if (auto b = bindAll(*q, {T(roomID_), T(key)}); !b) return b;
        auto r = q->Step(ctx);
        if (!r) return Fail(r.error());
        if (!*r) return Fail("record upload history: no open entry");
        rangesText = q->Text(0);
        // 'sent' is final: a repeated block changes nothing, and the cleared result also skips the
        // pruning below.
        if (q->Text(1) == kResultSent) {
          result.clear();
          return Ok();
        }
      }
      auto ranges = parseRanges(rangesText);
      if (!ranges) return Fail(Error::Wrap(ranges.error(), "invalid transfer ranges"));
      const int64_t offset = req.BlockOffset;
      // Compares by subtraction because offset + blockLen could overflow. For a file of 100 bytes,
      // offset 80 and length 30 fail as 20 < 30. The earlier test offset > fileSize keeps the
      // difference from going negative.
      if (offset < 0 || blockLen < 0 || offset > fileSize || fileSize - offset < blockLen) {
        return Fail("invalid transfer range");
      }
      auto joined = addRange(std::move(*ranges), offset, offset + blockLen);
      // Limits the number of separate pieces stored per transfer. The check comes after joining,
      // so blocks served in order stay a single range however many there are.
      if (joined.size() > kMaxSentRanges) return Fail("invalid transfer range");
      // One range from 0 to the end means that nothing is missing. An empty file qualifies too:
      // offset 0 and length 0 give [0,0] with fileSize 0.
      const bool whole = joined.size() == 1 && joined[0].first == 0 && joined[0].second == fileSize;
      // Without a transfer ID, separate attempts of one peer for the same content share a key, and
      // their ranges could add up to a whole file. In that case only a single block covering the
      // entire file counts as sent.
      if (whole && (!req.TransferID.empty() || (offset == 0 && blockLen == fileSize))) {
        result = kResultSent;
      } else if (offset + blockLen == fileSize) {
        // The last block was served, but the file does not count as sent. For 300 bytes with
        // [0,100] and [200,300] the row is 'partial'; serving [100,200] afterwards joins
        // everything and, given a transfer ID, turns it into 'sent'.
        result = kResultPartial;
      } else {
        // Still under way: an empty result keeps the row open.
        result.clear();
      }
      auto n = exec(ctx, c,
                    "UPDATE transfer_history SET sent_ranges_json = ?, result = ?, completed_at_ms = ? "
                    "WHERE room_id = ? AND direction = 'up' AND transfer_key = ?",
                    {T(rangesJSON(joined)), T(result), I(nowMs()), T(roomID_), T(key)});
      if (!n) return Fail(n.error());
      return Ok();
    });
    if (!st) return st;
  }
  // Runs after historyMu_ is released, and only when the row reached a result.
  if (!result.empty()) cleanupTransferHistory(ctx);
  return Ok();
}

// Marks the upload failed unless it was sent, then mirrors the change into the upload queue. If
// the update itself fails, the queue is left untouched.
void TransferHistory::failUploadHistory(const Context& ctx, const std::string& peer, const RequestPayload& req) {
  const std::string key = uploadHistoryKey(peer, req);
  auto st = withConn(ctx, *db_, [&](sqlite::Connection& c) -> Status {
    auto n = exec(ctx, c,
                  "UPDATE transfer_history SET result = 'failed', completed_at_ms = ? "
                  "WHERE room_id = ? AND direction = 'up' AND transfer_key = ? AND result <> 'sent'",
                  {I(nowMs()), T(roomID_), T(key)});
    if (!n) return Fail(n.error());
    return Ok();
  });
  if (!st) return;
  recordUploadActivity(ctx, peer, req);
  cleanupTransferHistory(ctx);
}

// Ends the open uploads of one peer, or of the whole room when peer is empty, and then brings
// upload_queue in line with the uploads that remain.
Status TransferHistory::closeUploadHistory(const Context& ctx, const std::string& peer) {
  {
    std::lock_guard lk(historyMu_);
    auto st = withConn(ctx, *db_, [&](sqlite::Connection& c) -> Status {
      // The completion time is not changed, so a closed row keeps the time of its last activity.
      auto n = exec(ctx, c,
                    "UPDATE transfer_history SET result = 'partial' WHERE room_id = ? AND direction = 'up' "
                    "AND result = '' AND (? = '' OR peer_device_id = ?)",
                    {T(roomID_), T(peer), T(peer)});
      if (!n) return Fail(n.error());
      // Must follow the update above: a serving entry is done only if no open upload for its file
      // is left, and another peer may still be fetching the same one.
      auto m = exec(ctx, c,
                    "UPDATE upload_queue SET state = 'done', finished_at = ? WHERE room_id = ? AND op = 'serve' "
                    "AND state = 'in_progress' AND NOT EXISTS (SELECT 1 FROM transfer_history h "
                    "JOIN local_files f ON f.room_id = h.room_id AND f.device_id = 'self' AND f.rel_path = h.rel_path "
                    "WHERE h.room_id = upload_queue.room_id AND h.direction = 'up' AND h.result = '' "
                    "AND f.sequence = upload_queue.file_sequence)",
                    {I(unixNs(clock_.get())), T(roomID_)});
      if (!m) return Fail(m.error());
      return Ok();
    });
    if (!st) return st;
  }
  // Paths that still have an open upload are collected now that the lock is released, because
  // recordUploadActivity takes historyMu_ itself.
  std::vector<std::string> paths;
  auto read = withConn(ctx, *db_, [&](sqlite::Connection& c) -> Status {
    auto q = c.Prepare(
        "SELECT DISTINCT rel_path FROM transfer_history WHERE room_id = ? AND direction = 'up' AND result = ''");
    if (!q) return Fail(q.error());
    if (auto b = bindAll(*q, {T(roomID_)}); !b) return b;
    for (;;) {
      auto r = q->Step(ctx);
      if (!r) return Fail(r.error());
      if (!*r) return Ok();
      paths.push_back(q->Text(0));
    }
  });
  for (const auto& p : paths) {
    // Only the path is known here. That is enough, since recordUploadActivity prefers an open row
    // of the path whatever its key.
    RequestPayload only;
    only.RelPath = p;
    recordUploadActivity(ctx, "", only);
  }
  cleanupTransferHistory(ctx);
  // Reports a failed listing of the open paths; the rows closed above stay closed.
  return read;
}

void TransferHistory::cleanupTransferHistory(const Context& ctx) {
  // The counter starts the pruning on the first call and then on each kCleanupEvery-th one, so
  // most transfers do not pay for it.
  if (cleanups_.fetch_add(1, std::memory_order_relaxed) % kCleanupEvery != 0) return;
  (void)CleanupTransferHistory(ctx, db_.get(), clock_->WallNow());
}

void TransferHistory::recordUploadActivity(const Context& ctx, const std::string& peer, const RequestPayload& req) {
  std::lock_guard lk(historyMu_);
  recordUploadActivityLocked(ctx, peer, req);
}

// Copies the state of one upload row into the file's upload_queue entry, with historyMu_ held by
// the caller. The entry is shared by all uploads of the file, so one of them has to be chosen to
// stand for it.
void TransferHistory::recordUploadActivityLocked(const Context& ctx, const std::string& peer,
                                                 const RequestPayload& req) {
  const std::string key = uploadHistoryKey(peer, req);
  (void)withConn(ctx, *db_, [&](sqlite::Connection& c) -> Status {
    int64_t sequence = 0, size = 0, started = 0, completed = 0;
    std::string result, rangesText;
    {
      // Open rows come first, the oldest of them ahead. The row with the request's own key is used
      // only when the path has no open one, which lets a finished upload show its end without
      // hiding another that still runs.
      auto q = c.Prepare(
          "SELECT f.sequence, h.file_size, coalesce(h.started_at_ms, 0), coalesce(h.completed_at_ms, 0), h.result, "
          "h.sent_ranges_json FROM transfer_history h JOIN local_files f ON f.room_id = h.room_id "
          "AND f.device_id = 'self' AND f.rel_path = h.rel_path WHERE h.room_id = ? AND h.direction = 'up' "
          "AND h.rel_path = ? AND (h.result = '' OR h.transfer_key = ?) "
          "ORDER BY (h.result = '') DESC, h.started_at_ms ASC, h.id ASC LIMIT 1");
      if (!q) return Fail(q.error());
      if (auto b = bindAll(*q, {T(roomID_), T(req.RelPath), T(key)}); !b) return b;
      auto r = q->Step(ctx);
      // The queue entry is for display of progress only as far as this method goes: with no
      // matching row or a failed step it is left unchanged.
      if (!r || !*r) return Ok();
      sequence = q->Int(0);
      size = q->Int(1);
      started = q->Int(2);
      completed = q->Int(3);
      result = q->Text(4);
      rangesText = q->Text(5);
    }
    auto ranges = parseRanges(rangesText);
    if (!ranges) return Ok();
    int64_t served = 0;
    // The stored ranges were joined by addRange and do not overlap, so their lengths add up to the
    // bytes served: [0,100] and [200,300] give 200.
    for (const auto& [a, b] : *ranges) served += b - a;
    const bool done = !result.empty();
    // History times are in milliseconds and the queue's in nanoseconds, hence the factor: 5 ms
    // becomes 5,000,000. An open upload gets no finish time. The fixed block index 0 leaves one
    // entry per file sequence.
    auto n = exec(ctx, c,
                  "INSERT INTO upload_queue (room_id, file_sequence, block_index, op, file_size, block_size, priority, "
                  "state, progress_bytes, detected_at, started_at, finished_at, error_msg) "
                  "VALUES (?, ?, 0, 'serve', ?, 0, ?, ?, ?, ?, ?, ?, '') "
                  "ON CONFLICT(room_id, file_sequence, block_index) DO UPDATE SET op = excluded.op, "
                  "file_size = excluded.file_size, block_size = 0, priority = excluded.priority, state = excluded.state, "
                  "progress_bytes = excluded.progress_bytes, detected_at = excluded.detected_at, "
                  "started_at = excluded.started_at, finished_at = excluded.finished_at, error_msg = ''",
                  {T(roomID_), I(sequence), I(size), I(filePriority(size)), T(done ? kStateDone : kStateInProgress),
                   I(served), I(started * 1000000), I(started * 1000000), done ? I(completed * 1000000) : V()});
    (void)n;
    return Ok();
  });
}

// ---------------------------------------------------------------- free functions

Status completeReceiveHistory(const Context& ctx, sqlite::Connection& tx, const std::string& roomID,
                              const FileInfo& installed, int64_t nowMs) {
  // Works inside the caller's transaction and reads the identity from the pending_installs row, so
  // it has to run before that row is removed. Otherwise the install would be booked under a
  // recovered key, apart from the download that was opened for it.
  pendingTransferIdentity id;
  {
    auto q = tx.Prepare("SELECT file_info_json FROM pending_installs WHERE room_id = ? AND rel_path = ?");
    if (!q) return Fail(q.error());
    if (auto b = bindAll(*q, {T(roomID), T(installed.RelPath)}); !b) return b;
    auto r = q->Step(ctx);
    if (!r) return Fail(r.error());
    if (*r) {
      auto parsed = parsePendingIdentity(q->Text(0));
      if (!parsed) return Fail(Error::Wrap(parsed.error(), "decode history identity"));
      id = std::move(*parsed);
    }
  }
  // A journal entry without a key gets one derived from the installed file. Queue id and peer are
  // cleared with it, so that the row does not carry half an identity.
  if (id.TransferKey.empty()) {
    id.TransferKey = recoveredTransferKey(installed);
    id.QueueID = 0;
    id.PeerDeviceID.clear();
  }
  // The key alone is not enough: path, digest and size must match too, so a row that describes
  // other content is not marked as received.
  std::optional<std::string> found;
  {
    auto q = tx.Prepare(
        "SELECT result FROM transfer_history WHERE room_id = ? AND direction = 'down' AND transfer_key = ? "
        "AND rel_path = ? AND file_sha256 = ? AND file_size = ?");
    if (!q) return Fail(q.error());
    if (auto b = bindAll(*q, {T(roomID), T(id.TransferKey), T(installed.RelPath), T(installed.SHA256),
                              I(installed.Size)});
        !b) {
      return b;
    }
    auto r = q->Step(ctx);
    if (!r) return Fail(r.error());
    if (*r) found = q->Text(0);
  }
  if (found) {
    // Repeating the step after it has succeeded keeps the first completion time.
    if (*found == kResultReceived) return Ok();
    auto n = exec(ctx, tx,
                  "UPDATE transfer_history SET result = 'received', completed_at_ms = ? WHERE room_id = ? "
                  "AND direction = 'down' AND transfer_key = ?",
                  {I(nowMs), T(roomID), T(id.TransferKey)});
    if (!n) return Fail(n.error());
    return Ok();
  }
  // No matching row was found, so one is added as already received, without a start time because
  // none is known. If the key exists with different content, DO NOTHING keeps that row and the
  // call still succeeds.
  auto n = exec(ctx, tx,
                "INSERT INTO transfer_history (room_id, direction, transfer_key, rel_path, file_size, file_sha256, "
                "peer_device_id, queue_id, started_at_ms, completed_at_ms, result) "
                "VALUES (?, 'down', ?, ?, ?, ?, ?, ?, NULL, ?, 'received') "
                "ON CONFLICT(room_id, direction, transfer_key) DO NOTHING",
                {T(roomID), T(id.TransferKey), T(installed.RelPath), I(installed.Size), T(installed.SHA256),
                 T(id.PeerDeviceID), I(id.QueueID), I(nowMs)});
  if (!n) return Fail(n.error());
  return Ok();
}

// Prunes finished rows in two steps, first by age and then by number.
Status CleanupTransferHistory(const Context& ctx, LocalDB* db, WallTime now) {
  if (!db) return Fail("CleanupTransferHistory: nil db");
  const int64_t cutoff =
      std::chrono::duration_cast<std::chrono::milliseconds>((now - kHistoryKeepAge).time_since_epoch()).count();
  return withConn(ctx, *db, [&](sqlite::Connection& c) -> Status {
    auto a = exec(ctx, c,
                  fmt::format("DELETE FROM transfer_history WHERE result IN {} AND completed_at_ms < ?", kFinished),
                  {I(cutoff)});
    if (!a) return Fail(a.error());
    // The limit counts finished rows of all rooms together, as the statement has no room filter.
    // The id decides between equal completion times, so the choice of rows kept is definite.
    auto b = exec(ctx, c,
                  fmt::format("DELETE FROM transfer_history WHERE result IN {0} AND id NOT IN (SELECT id FROM "
                              "transfer_history WHERE result IN {0} ORDER BY completed_at_ms DESC, id DESC LIMIT {1})",
                              kFinished, kHistoryKeepRows),
                  {});
    if (!b) return Fail(b.error());
    return Ok();
  });
}

// Lists the room's finished transfers, newest first.
Result<std::vector<TransferHistoryItem>> ListTransferHistory(const Context& ctx, LocalDB* db,
                                                             const std::string& roomID, WallTime now) {
  if (!db) return Fail("ListTransferHistory: nil db");
  const int64_t cutoff =
      std::chrono::duration_cast<std::chrono::milliseconds>((now - kHistoryKeepAge).time_since_epoch()).count();
  std::vector<TransferHistoryItem> out;
  auto st = withConn(ctx, *db, [&](sqlite::Connection& c) -> Status {
    // Applies the age and row limits again, because pruning runs only from time to time and
    // outdated rows may still be in the table.
    auto q = c.Prepare(fmt::format(
        "SELECT id, direction, rel_path, file_size, started_at_ms, completed_at_ms, result, queue_id, peer_device_id "
        "FROM transfer_history WHERE room_id = ? AND result IN {} AND completed_at_ms >= ? "
        "ORDER BY completed_at_ms DESC, id DESC LIMIT {}",
        kFinished, kHistoryKeepRows));
    if (!q) return Fail(q.error());
    if (auto b = bindAll(*q, {T(roomID), I(cutoff)}); !b) return b;
    for (;;) {
      auto r = q->Step(ctx);
      if (!r) return Fail(r.error());
      if (!*r) return Ok();
      TransferHistoryItem it;
      it.ID = q->Int(0);
      it.Direction = q->Text(1);
      it.RelPath = q->Text(2);
      it.FileSize = q->Int(3);
      const bool hasStart = !q->IsNull(4);
      it.StartedAtMS = hasStart ? q->Int(4) : 0;
      it.CompletedAtMS = q->IsNull(5) ? 0 : q->Int(5);
      // A duration needs a known start that is not after the end: 1000 to 4500 gives 3500 ms. If
      // the wall clock was set back in between, it stays empty and does not turn negative.
      if (hasStart && it.CompletedAtMS >= it.StartedAtMS) it.DurationMS = it.CompletedAtMS - it.StartedAtMS;
      it.Result = q->Text(6);
      it.QueueID = q->Int(7);
      it.PeerDeviceID = q->Text(8);
      out.push_back(std::move(it));
    }
  });
  if (!st) return Fail(st.error());
  return out;
}

}  // namespace pelorvane::folder
