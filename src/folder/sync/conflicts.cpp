/*
 * Keeps the record of sync conflicts in the local database and writes the conflict copies beside
 * the files they belong to. The database half holds one row per room and path: recording refreshes
 * that row or inserts it, and the read functions share one column list and one row reader. The
 * file half builds a name from the path, the time and the device, copies the content through a
 * temporary file, and then removes the oldest copies above a limit. That removal depends on names
 * that sort by time, so the name format and the cleanup have to change together.
 */
#include "folder/sync/conflicts.h"

#include <algorithm>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "folder/store/temp_file.h"
#include "folder/sync/sync_internal.h"

namespace pelorvane::folder {

using sync_internal::withConn;

namespace {

int64_t nowNs(const Context& ctx) { return sync_internal::unixNs(ctx.clock().get()); }

// readConflict reads these columns by position, so a change in the order here needs the same
// change there.
constexpr const char* kConflictColumns =
    "room_id, rel_path, detected_at, my_vv, peer_vv, peer_device_id, peer_sha256, conflict_type, "
    "conflict_copy_path, status, resolve_action, last_error";

std::string textOr(const sqlite::Statement& q, int col, std::string dflt = "") {
  return q.IsNull(col) ? dflt : q.Text(col);
}

// Columns that may be NULL go through textOr. A NULL status reads as open, the other NULLs as
// empty text.
Conflict readConflict(const sqlite::Statement& q) {
  Conflict c;
  c.RoomID = q.Text(0);
  c.RelPath = q.Text(1);
  c.DetectedAt = q.Int(2);
  c.MyVVJSON = q.Text(3);
  c.PeerVVJSON = q.Text(4);
  c.PeerDeviceID = q.Text(5);
  c.PeerSHA256 = textOr(q, 6);
  c.ConflictType = q.Text(7);
  c.ConflictCopyPath = textOr(q, 8);
  c.Status = textOr(q, 9, std::string(kConflictOpen));
  c.ResolveAction = textOr(q, 10);
  c.LastError = textOr(q, 11);
  return c;
}

}  // namespace

std::string ConflictToJSON(const Conflict& c) {
  JsonWriter w;
  w.BeginObject()
      .Field("RoomID", c.RoomID)
      .Field("RelPath", c.RelPath)
      .Key("DetectedAt")
      .Int(c.DetectedAt)
      .Field("MyVVJSON", c.MyVVJSON)
      .Field("PeerVVJSON", c.PeerVVJSON)
      .Field("PeerDeviceID", c.PeerDeviceID)
      .Field("PeerSHA256", c.PeerSHA256)
      .Field("ConflictType", c.ConflictType)
      .Field("ConflictCopyPath", c.ConflictCopyPath)
      .Field("Status", c.Status)
      .Field("ResolveAction", c.ResolveAction)
      .Field("LastError", c.LastError)
      .EndObject();
  auto out = w.Finish();
  // A writer error gives an empty object, so the caller gets valid JSON in either case.
  return out ? *out : "{}";
}

// Works on a copy of the input in which empty fields are filled in: the current time, "[]" for a
// version vector, and the concurrent type. An existing row keeps its conflict_copy_path and
// resolve_action, because the update does not set them; the copy path given here is stored only by
// the insert.
Status RecordConflict(const Context& ctx, LocalDB* db, const Conflict* in) {
  if (!db) return Fail("RecordConflict: nil db");
  if (!in || in->RoomID.empty() || in->RelPath.empty()) return Fail("RecordConflict: empty fields");
  Conflict c = *in;
  if (c.DetectedAt == 0) c.DetectedAt = nowNs(ctx);
  if (c.MyVVJSON.empty()) c.MyVVJSON = "[]";
  if (c.PeerVVJSON.empty()) c.PeerVVJSON = "[]";
  if (c.ConflictType.empty()) c.ConflictType = std::string(kConflictVersionConcurrent);
  // Update and insert share one transaction, so no other writer can slip in between them. In an
  // SQL UPDATE the CASE expressions see the row's old values, so comparing my_vv with ?3 still
  // works although the same statement overwrites my_vv. A stored NULL hash counts as equal to an
  // empty one and does not by itself fail a row that is being resolved.
  return sync_internal::withTx(ctx, *db, [&](sqlite::Connection& tx) -> Status {
    // A "resolving" row whose versions changed fails, in the same statement
    // that refreshes it.
    auto up = tx.Prepare(
        "UPDATE conflicts SET "
        "last_error = CASE WHEN status = 'resolving' AND (my_vv <> ?3 OR peer_vv <> ?4 OR peer_device_id <> ?5 "
        "  OR COALESCE(peer_sha256, '') <> ?6) THEN ?8 ELSE last_error END, "
        "status = CASE WHEN status = 'resolving' AND (my_vv <> ?3 OR peer_vv <> ?4 OR peer_device_id <> ?5 "
        "  OR COALESCE(peer_sha256, '') <> ?6) THEN 'failed' ELSE status END, "
        "detected_at = ?9, my_vv = ?3, peer_vv = ?4, peer_device_id = ?5, peer_sha256 = ?6, conflict_type = ?7 "
        "WHERE room_id = ?1 AND rel_path = ?2");
    if (!up) return Fail(up.error());
    (void)up->Bind(1, std::string_view(c.RoomID));
    (void)up->Bind(2, std::string_view(c.RelPath));
    (void)up->Bind(3, std::string_view(c.MyVVJSON));
    (void)up->Bind(4, std::string_view(c.PeerVVJSON));
    (void)up->Bind(5, std::string_view(c.PeerDeviceID));
    (void)up->Bind(6, std::string_view(c.PeerSHA256));
    (void)up->Bind(7, std::string_view(c.ConflictType));
    (void)up->Bind(8, std::string_view(kTextVersionChanged));
    (void)up->Bind(9, c.DetectedAt);
    if (auto st = up->Run(ctx); !st) return st;
    // SQLite counts the rows matched by WHERE even if their values stay the same, so zero means
    // that no row exists for this path and the insert has to follow.
    if (tx.Changes() > 0) return Ok();
    auto ins = tx.Prepare(
        "INSERT INTO conflicts (room_id, rel_path, detected_at, my_vv, peer_vv, peer_device_id, peer_sha256, "
        "conflict_type, conflict_copy_path, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'open')");
    if (!ins) return Fail(ins.error());
    (void)ins->Bind(1, std::string_view(c.RoomID));
    (void)ins->Bind(2, std::string_view(c.RelPath));
    (void)ins->Bind(3, c.DetectedAt);
    (void)ins->Bind(4, std::string_view(c.MyVVJSON));
    (void)ins->Bind(5, std::string_view(c.PeerVVJSON));
    (void)ins->Bind(6, std::string_view(c.PeerDeviceID));
    (void)ins->Bind(7, std::string_view(c.PeerSHA256));
    (void)ins->Bind(8, std::string_view(c.ConflictType));
    (void)ins->Bind(9, std::string_view(c.ConflictCopyPath));
    return ins->Run(ctx);
  });
}

// A path without a conflict gives an empty optional, not an error; errors are left for a missing
// or failing database.
Result<std::optional<Conflict>> GetConflict(const Context& ctx, LocalDB* db, const std::string& roomID,
                                            const std::string& relPath) {
  if (!db) return Fail("GetConflict: nil db");
  std::optional<Conflict> out;
  auto st = withConn(ctx, *db, [&](sqlite::Connection& c) -> Status {
    auto q = c.Prepare(fmt::format("SELECT {} FROM conflicts WHERE room_id = ? AND rel_path = ?", kConflictColumns));
    if (!q) return Fail(q.error());
    (void)q->Bind(1, std::string_view(roomID));
    (void)q->Bind(2, std::string_view(relPath));
    auto r = q->Step(ctx);
    if (!r) return Fail(r.error());
    if (*r) out = readConflict(*q);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

Result<std::vector<Conflict>> ListConflicts(const Context& ctx, LocalDB* db, const std::string& roomID) {
  if (!db) return Fail("ListConflicts: nil db");
  std::vector<Conflict> out;
  auto st = withConn(ctx, *db, [&](sqlite::Connection& c) -> Status {
    // Newest first; the path settles the order of rows detected at the same time, which keeps the
    // list stable between calls.
    auto q = c.Prepare(fmt::format("SELECT {} FROM conflicts WHERE room_id = ? ORDER BY detected_at DESC, rel_path",
                                   kConflictColumns));
    if (!q) return Fail(q.error());
    (void)q->Bind(1, std::string_view(roomID));
    for (;;) {
      auto r = q->Step(ctx);
      if (!r) return Fail(r.error());
      if (!*r) return Ok();
      out.push_back(readConflict(*q));
    }
  });
  if (!st) return Fail(st.error());
  return out;
}

// Counts rows of every status, not just the open ones.
Result<int64_t> CountConflicts(const Context& ctx, LocalDB* db, const std::string& roomID) {
  if (!db) return Fail("CountConflicts: nil db");
  int64_t n = 0;
  auto st = withConn(ctx, *db, [&](sqlite::Connection& c) -> Status {
    auto q = c.Prepare("SELECT COUNT(*) FROM conflicts WHERE room_id = ?");
    if (!q) return Fail(q.error());
    (void)q->Bind(1, std::string_view(roomID));
    // COUNT(*) without GROUP BY yields one row even for an empty table, so the step's result needs
    // no check for a missing row.
    auto r = q->Step(ctx);
    if (!r) return Fail(r.error());
    n = q->Int(0);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return n;
}

namespace {

struct copyParts {
  std::string dir, stem, ext;
};

// Cuts a path into directory with its separator, stem, and extension from the last dot on:
// "docs/a.tar.gz" becomes "docs/", "a.tar" and ".gz". Joining the three gives the path back. A
// name such as ".profile" has an empty stem and is all extension. The dot is looked for in the
// name only, so one in a directory does not count.
copyParts splitCopyPath(std::string_view relPath) {
  copyParts p;
  const size_t sep = relPath.find_last_of("/\\");
  std::string_view name = relPath;
  if (sep != std::string_view::npos) {
    p.dir = std::string(relPath.substr(0, sep + 1));
    name = relPath.substr(sep + 1);
  }
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    p.ext = std::string(name.substr(dot));
    name = name.substr(0, dot);
  }
  p.stem = std::string(name);
  return p;
}

// Written by ConflictCopyName and searched for by CleanupConflictCopies; copies made under a
// different mark would no longer be found.
constexpr std::string_view kCopyMark = ".sync-conflict-";

}  // namespace

std::string ConflictCopyName(std::string_view relPath, std::string_view deviceID, WallTime t) {
  const copyParts p = splitCopyPath(relPath);
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Rounds down for times before 1970 as well, where plain division would round towards zero and
  // leave negative milliseconds: -1 ms gives second -1 and 999 ms.
  std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  const int milli = static_cast<int>(ms - int64_t(secs) * 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  // The UTC time runs from year to millisecond with zero-padded fields, so sorting the names as
  // text sorts them by time. For "docs/a.txt" at 03:04:05.006 the part after the day is
  // "-030405-006-", then the first eight characters of the device id and ".txt". A shorter id is
  // used whole. Keeping the extension last lets the copy open like the original.
  return fmt::format("{}{}{}{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}-{:03d}-{}{}", p.dir, p.stem, kCopyMark,
                     tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, milli,
                     deviceID.substr(0, 8), p.ext);
}

// Copies the file's present content to its conflict name and returns that name. The data goes to a
// temporary file first and gets its final name only on commit, so a failed copy leaves no partial
// conflict file under that name.
Result<std::string> WriteConflictCopy(const BasicFilesystem* fs, const std::string& relPath,
                                      const std::string& deviceID, WallTime t) {
  if (!fs) return Fail("WriteConflictCopy: nil fs");
  const std::string name = ConflictCopyName(relPath, deviceID, t);
  auto src = fs->Open(relPath);
  if (!src) return Fail(Error::Wrap(src.error(), "WriteConflictCopy: open src"));
  auto tmp = fs->CreateTemp(name);
  if (!tmp) return Fail(Error::Wrap(tmp.error(), "WriteConflictCopy: CreateTemp"));
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    auto n = src->Read(buf.data(), buf.size());
    // Read and write errors are gathered in one status so that both take the same way out, through
    // Abort.
    Status st = n ? Ok() : Fail(n.error());
    if (n && *n > 0) {
      auto w = (*tmp)->Write(buf.data(), *n);
      if (!w) st = Fail(w.error());
    }
    if (!st) {
      (void)(*tmp)->Abort();
      return Fail(Error::Wrap(st.error(), "WriteConflictCopy: copy"));
    }
    // Zero bytes read is the end of the file. Reading *n is valid here because a failed read has
    // already returned.
    if (*n == 0) break;
  }
  if (auto st = (*tmp)->Commit(); !st) return Fail(Error::Wrap(st.error(), "WriteConflictCopy: commit"));
  // Runs after the commit so that the new copy is counted against the limit too. Its own failures
  // are not reported: the copy already exists.
  CleanupConflictCopies(fs, relPath);
  (void)src->Close();
  return name;
}

// Lists the file's directory, picks out the copies by prefix and extension, and removes the oldest
// ones above kMaxConflictCopies. It is best effort: an unreadable directory ends it quietly, and a
// failed removal does not stop the others.
void CleanupConflictCopies(const BasicFilesystem* fs, const std::string& relPath) {
  if (!fs) return;
  const copyParts p = splitCopyPath(relPath);
  const std::string prefix = p.stem + std::string(kCopyMark);
  std::string dir = p.dir;
  while (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  // A file at the top level has an empty directory part, which is listed as ".".
  auto entries = fs->readDir(dir.empty() ? "." : dir);
  if (!entries) return;
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    const std::string& n = e.name;
    if (n.size() < prefix.size() || n.compare(0, prefix.size(), prefix) != 0) continue;
    // Keeps copies of "a.txt" apart from those of "a.md", which share the prefix
    // "a.sync-conflict-".
    if (!p.ext.empty() && (n.size() < p.ext.size() || n.compare(n.size() - p.ext.size(), p.ext.size(), p.ext) != 0))
      continue;
    const std::string rel = dir.empty() ? n : dir + "/" + n;
    auto st = fs->Stat(rel);
    // Skips directories, and entries that vanished after the listing.
    if (!st || st->IsDir) continue;
    names.push_back(n);
  }
  if (names.size() <= size_t(kMaxConflictCopies)) return;
  // Text order is time order here, so the oldest copies come first.
  std::sort(names.begin(), names.end());
  // Leaves the newest kMaxConflictCopies names: if that limit were 5, seven names would lose those
  // at index 0 and 1, since 2 + 5 is no longer below 7.
  for (size_t i = 0; i + kMaxConflictCopies < names.size(); i++) {
    (void)fs->Remove(dir.empty() ? names[i] : dir + "/" + names[i]);
  }
}

}  // namespace pelorvane::folder
