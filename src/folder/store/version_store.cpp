/*
 * Keeps past contents of a folder's files as blobs named by their SHA-256, with a database row for
 * each capture. A capture streams the content through writeVersionBlob, which stages it, hashes it
 * and moves it to its digest path, and only then adds the row, so a row is not written before its
 * blob is in place. RestoreVersion goes the other way and checks the hash before it replaces the
 * target. Deleting is split in two: CleanupVersions drops rows only, and GCOrphanBlobs later
 * removes blobs that no row of the room names. Between them stands a grace period based on the
 * blob's modification time, which protects captures still under way.
 */
#include "folder/store/version_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "folder/store/basic_filesystem.h"
#include "folder/store/file.h"
#include "folder/store/internal_layout.h"
#include "folder/store/local_db.h"
#include "folder/store/sqlite_pool.h"
#include "folder/store/temp_file.h"

namespace pelorvane::folder {

namespace {

constexpr size_t kCopyBuffer = 1 << 20;
// Must stay longer than the gap between a blob reaching its final path and its row being inserted;
// a shorter value would let GCOrphanBlobs delete a blob that a running capture is about to
// reference.
constexpr auto kOrphanGrace = std::chrono::minutes(10);

int64_t wallNs(const Context& ctx) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(ctx.clock()->WallNow().time_since_epoch()).count();
}

// Callers build a path from the digest, so exactly 64 hex digits also means no slash, no dot and
// at least the two characters the bucket name needs.
bool isHexDigest(const std::string& d) {
  if (d.size() != 64) return false;
  for (char c : d) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Blobs are spread over buckets named by the first two digits: a digest starting "ab12" lies at
// ".pvsync/versions/ab/ab12...".
std::string blobPath(const std::string& digest) {
  return std::string(kVersionsDir) + "/" + digest.substr(0, 2) + "/" + digest;
}

// Opens a blob only when it is a regular file (never a link, FIFO or device).
Result<File> openBlob(const BasicFilesystem& fs, const std::string& rel) {
  // The check by name comes before Open because opening a FIFO can block. The second check asks
  // the opened descriptor, since the name may have come to mean another file between the two
  // calls.
  auto meta = fs.Stat(rel);
  if (!meta) return Fail(meta.error());
  if (!isRegularMode(meta->Mode)) return Failf("version blob is not a regular file: {}", rel);
  auto f = fs.Open(rel);
  if (!f) return Fail(f.error());
  auto st = f->Stat();
  if (!st) return Fail(st.error());
  if (!st->IsRegular()) return Failf("version blob is not a regular file: {}", rel);
  return std::move(*f);
}

// A reused blob gets a fresh time so GC's grace covers the row about to land.
Status touchBlob(const BasicFilesystem& fs, const std::string& rel) {
  auto f = openBlob(fs, rel);
  if (!f) return Fail(f.error());
  // A null times argument sets both access and modification time to the current time;
  // GCOrphanBlobs compares the latter with its cutoff.
  if (::futimens(f->fd(), nullptr) != 0) return Failf("touch version blob: {}", std::strerror(errno));
  return {};
}

using BeforeInsert = std::function<Status()>;

// Shared tail of both capture entry points. The order matters: blob, then check, then row. If
// check fails, the blob stays without a row from this call. The database lease is taken only after
// the copy, so a long read does not hold a connection.
Status captureFrom(const Context& ctx, const BasicFilesystem& fs, LocalDB& db, const std::string& roomID,
                   const std::string& relPath, const VersionReader& r, const BeforeInsert& check) {
  Sha256Hasher h;
  auto blob = writeVersionBlob(ctx, fs, r, h);
  if (!blob) return Fail(Error::Wrap(blob.error(), "CaptureVersion: writeVersionBlob"));
  auto meta = fs.Stat(blob->path);
  if (!meta) return Fail(Error::Wrap(meta.error(), "CaptureVersion: stat blob"));
  if (check) {
    if (auto st = check(); !st) return st;
  }
  auto lease = db.DB().Acquire(ctx);
  if (!lease) return Fail(lease.error());
  // OR IGNORE makes a row that would break a uniqueness constraint of the table a silent success
  // instead of an error.
  auto q = (*lease)->Prepare(
      "INSERT OR IGNORE INTO local_versions (room_id, rel_path, sha256, size, captured_at) VALUES (?, ?, ?, ?, ?)");
  if (!q) return Fail(q.error());
  if (auto st = q->Bind(1, roomID); !st) return st;
  if (auto st = q->Bind(2, relPath); !st) return st;
  if (auto st = q->Bind(3, blob->digest); !st) return st;
  if (auto st = q->Bind(4, meta->Size); !st) return st;
  if (auto st = q->Bind(5, wallNs(ctx)); !st) return st;
  return q->Run(ctx);
}

}  // namespace

// Reads r to its end and returns the blob's digest and path. The digest is known only after the
// last byte, so the content first goes to a staging name inside the versions directory. h must be
// fresh: bytes fed to it earlier would change the digest, and with it the blob's name.
Result<VersionBlob> writeVersionBlob(const Context& ctx, const BasicFilesystem& fs, const VersionReader& r,
                                     Sha256Hasher& h) {
  if (auto st = fs.PrepareInternalLayout(); !st) return Fail(st.error());
  if (auto st = fs.MkdirAll(kVersionsDir); !st) return Fail(st.error());
  // Time plus random: two captures in one clock tick never share a name.
  auto rnd = RandomBytes(8);
  if (!rnd) return Fail(rnd.error());
  const std::string staging = std::string(kVersionsDir) + "/" + kVersionStagingPrefix +
                              std::to_string(wallNs(ctx)) + "-" + HexEncode(*rnd);
  // The temporary file commits onto the staging name, not the blob's path. Until Commit, a failure
  // is undone with Abort; after it the content stands at staging and has to be removed by that
  // name.
  auto tmp = fs.CreateTemp(staging);
  if (!tmp) return Fail(tmp.error());
  std::vector<uint8_t> buf(kCopyBuffer);
  for (;;) {
    auto n = r(buf.data(), buf.size());
    if (!n) {
      (void)(*tmp)->Abort();
      return Fail(n.error());
    }
    if (*n == 0) break;
    h.Update(ByteView(buf.data(), *n));
    size_t off = 0;
    // Advances by the count Write reports, so a partial write continues with the rest of the
    // buffer.
    while (off < *n) {
      auto w = (*tmp)->Write(buf.data() + off, *n - off);
      if (!w) {
        (void)(*tmp)->Abort();
        return Fail(w.error());
      }
      off += *w;
    }
  }
  if (auto st = (*tmp)->Commit(); !st) return Fail(st.error());
  VersionBlob out;
  out.digest = h.FinalHex();
  out.path = blobPath(out.digest);
  // Equal content has the same digest, so the blob already there is reused and the staged copy
  // dropped. The touch must succeed before returning: an old blob without a row would otherwise be
  // past the grace period and could be collected before the caller inserts its row.
  if (auto existing = fs.Stat(out.path); existing) {
    (void)fs.Remove(staging);
    if (auto st = touchBlob(fs, out.path); !st) return Fail(st.error());
    return out;
  }
  const std::string bucket = std::string(kVersionsDir) + "/" + out.digest.substr(0, 2);
  if (auto st = fs.MkdirAll(bucket); !st) {
    (void)fs.Remove(staging);
    return Fail(Error::Wrap(st.error(), "mkdir version bucket"));
  }
  if (auto st = fs.Rename(staging, out.path); !st) {
    (void)fs.Remove(staging);
    return Fail(Error::Wrap(st.error(), "rename to final"));
  }
  return out;
}

// Stores whatever r delivers under relPath without opening that file. There is no stability check
// here, so the row is inserted as soon as the blob is in place.
Status captureVersionFromReader(const Context& ctx, const BasicFilesystem* fs, LocalDB* db,
                                const std::string& roomID, const std::string& relPath, const VersionReader& r) {
  if (!fs || !db || !r) return Fail("CaptureVersion: nil fs, db or reader");
  if (IsSyncInternalPath(relPath)) return Fail("CaptureVersion: reserved sync path");
  return captureFrom(ctx, *fs, *db, roomID, relPath, r, nullptr);
}

Status CaptureVersion(const Context& ctx, const BasicFilesystem* fs, LocalDB* db, const std::string& roomID,
                      const std::string& relPath) {
  return captureVersionObserved(ctx, fs, db, roomID, relPath, nullptr);
}

Status captureVersionObserved(const Context& ctx, const BasicFilesystem* fs, LocalDB* db, const std::string& roomID,
                              const std::string& relPath, const std::function<void(int64_t)>& afterRead) {
  if (!fs || !db) return Fail("CaptureVersion: nil fs or db");
  if (IsSyncInternalPath(relPath)) return Fail("CaptureVersion: reserved sync path");
  auto f = fs->OpenStable(relPath);
  if (!f) {
    // A file that does not exist has nothing to keep, so this is a success without a row.
    if (errors::Is(f.error(), ErrNotExist)) return {};
    return Fail(f.error());
  }
  // Taken before the first read, so that ValidateStable can compare the file after the copy with
  // its state before it.
  auto atOpen = f->Stat();
  if (!atOpen) {
    (void)f->Close();
    return Fail(atOpen.error());
  }
  File& file = *f;
  int64_t copied = 0;
  // The total is also reported for the final read of 0 bytes, so afterRead sees the last value
  // twice. With reads that fill the buffer, a file of 1.5 MiB gives 1048576, 1572864 and 1572864.
  VersionReader reader = [&](void* b, size_t n) -> Result<size_t> {
    auto got = file.Read(b, n);
    if (got && afterRead) afterRead(copied += int64_t(*got));
    return got;
  };
  // A content that changed during the copy gets no row (its blob is left to GC).
  auto st = captureFrom(ctx, *fs, *db, roomID, relPath, reader,
                        [&]() { return fs->ValidateStable(relPath, file, *atOpen); });
  (void)f->Close();
  return st;
}

// Returns each path once, in ascending order, however many versions it has; a room without rows
// gives an empty list, not an error.
Result<std::vector<std::string>> ListVersionedPaths(const Context& ctx, LocalDB* db, const std::string& roomID) {
  if (!db) return Fail("folder subsystem not initialized");
  auto lease = db->DB().Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto q = (*lease)->Prepare("SELECT DISTINCT rel_path FROM local_versions WHERE room_id = ? ORDER BY rel_path");
  if (!q) return Fail(q.error());
  if (auto st = q->Bind(1, roomID); !st) return Fail(st.error());
  std::vector<std::string> out;
  for (;;) {
    auto row = q->Step(ctx);
    if (!row) return Fail(row.error());
    if (!*row) break;
    out.push_back(q->Text(0));
  }
  return out;
}

// Newest version first. The query fixes room and path, so the entries take these from the
// arguments and only the other three columns from the row.
Result<std::vector<VersionEntry>> ListVersions(const Context& ctx, LocalDB* db, const std::string& roomID,
                                               const std::string& relPath) {
  if (!db) return Fail("folder subsystem not initialized");
  auto lease = db->DB().Acquire(ctx);
  if (!lease) return Fail(lease.error());
  auto q = (*lease)->Prepare(
      "SELECT sha256, size, captured_at FROM local_versions WHERE room_id = ? AND rel_path = ? "
      "ORDER BY captured_at DESC");
  if (!q) return Fail(q.error());
  if (auto st = q->Bind(1, roomID); !st) return Fail(st.error());
  if (auto st = q->Bind(2, relPath); !st) return Fail(st.error());
  std::vector<VersionEntry> out;
  for (;;) {
    auto row = q->Step(ctx);
    if (!row) return Fail(row.error());
    if (!*row) break;
    out.push_back(VersionEntry{roomID, relPath, q->Text(0), q->Int(1), q->Int(2)});
  }
  return out;
}

// Writes the blob's content to a temporary file for relPath and commits it only once the hash
// agrees, so a damaged blob or a failed read leaves the present file as it was. The database is
// not consulted: the digest alone selects the content.
Status RestoreVersion(const BasicFilesystem* fs, const std::string& digest, const std::string& relPath) {
  if (!fs) return Fail("RestoreVersion: nil fs");
  if (IsSyncInternalPath(relPath)) return Fail("RestoreVersion: reserved sync path");
  if (!isHexDigest(digest)) return Fail("RestoreVersion: bad sha256");
  if (auto st = fs->PrepareInternalLayout(); !st) return Fail(Error::Wrap(st.error(), "RestoreVersion: prepare storage"));
  auto blob = openBlob(*fs, blobPath(digest));
  if (!blob) return Fail(Error::Wrap(blob.error(), "RestoreVersion: open blob"));
  auto tmp = fs->CreateTemp(relPath);
  if (!tmp) {
    (void)blob->Close();
    return Fail(Error::Wrap(tmp.error(), "RestoreVersion: CreateTemp"));
  }
  // Failures between the creation of the temporary file and its commit leave through here, so the
  // temporary file is deleted and the blob closed on each of them.
  auto copyFail = [&](Error e) -> Status {
    (void)(*tmp)->Abort();
    (void)blob->Close();
    return Fail(Error::Wrap(std::move(e), "RestoreVersion: copy"));
  };
  Sha256Hasher h;
  std::vector<uint8_t> buf(kCopyBuffer);
  for (;;) {
    auto n = blob->Read(buf.data(), buf.size());
    if (!n) return copyFail(n.error());
    if (*n == 0) break;
    h.Update(ByteView(buf.data(), *n));
    size_t off = 0;
    while (off < *n) {
      auto w = (*tmp)->Write(buf.data() + off, *n - off);
      if (!w) return copyFail(w.error());
      off += *w;
    }
  }
  // The blob lies in the user's folder: its bytes must still be its name.
  std::string lower = digest;
  // isHexDigest also accepts upper-case digits, so the digest is lowered before it is compared
  // with the computed one.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (h.FinalHex() != lower) return copyFail(Error::New("version blob content does not match its digest"));
  auto st = (*tmp)->Commit();
  (void)blob->Close();
  return st;
}

// Applies the age limit first and then the limit per path, which therefore counts only rows that
// survived the first. The returned count is of rows, not blobs, and an error in the second pass
// comes back together with the count reached so far.
VersionCount CleanupVersions(const Context& ctx, LocalDB* db, Duration maxAge, int maxPerPath) {
  VersionCount out;
  if (!db) {
    out.err = Error::New("folder subsystem not initialized");
    return out;
  }
  auto lease = db->DB().Acquire(ctx);
  if (!lease) {
    out.err = lease.error();
    return out;
  }
  const int64_t cutoff =
      wallNs(ctx) - std::chrono::duration_cast<std::chrono::nanoseconds>(maxAge).count();
  {
    // A row captured exactly at the cutoff is kept.
    auto q = (*lease)->Prepare("DELETE FROM local_versions WHERE captured_at < ?");
    if (!q) return {0, q.error()};
    if (auto st = q->Bind(1, cutoff); !st) return {0, st.error()};
    if (auto st = q->Run(ctx); !st) return {0, st.error()};
    out.count += (*lease)->Changes();
  }
  // Zero or a negative limit switches the second pass off; without this, 0 would delete every
  // version.
  if (maxPerPath <= 0) return out;
  struct Over {
    std::string room, path;
    int64_t n;
  };
  // The groups are collected first, so the SELECT is finished and its statement gone before rows
  // of the same table are deleted over the same connection.
  std::vector<Over> over;
  {
    auto q = (*lease)->Prepare(
        "SELECT room_id, rel_path, COUNT(*) FROM local_versions GROUP BY room_id, rel_path HAVING COUNT(*) > ?");
    if (!q) return {out.count, q.error()};
    if (auto st = q->Bind(1, int64_t(maxPerPath)); !st) return {out.count, st.error()};
    for (;;) {
      auto row = q->Step(ctx);
      if (!row) return {out.count, row.error()};
      if (!*row) break;
      over.push_back(Over{q->Text(0), q->Text(1), q->Int(2)});
    }
  }
  for (const auto& o : over) {
    // Deletes the oldest surplus: with 12 rows and maxPerPath 10 the LIMIT is 2, and the ten
    // newest stay. The subquery is needed because SQLite accepts ORDER BY and LIMIT directly on
    // DELETE only when built with that option.
    auto q = (*lease)->Prepare(
        "DELETE FROM local_versions WHERE rowid IN (SELECT rowid FROM local_versions WHERE room_id = ? AND "
        "rel_path = ? ORDER BY captured_at ASC LIMIT ?)");
    if (!q) return {out.count, q.error()};
    if (auto st = q->Bind(1, o.room); !st) return {out.count, st.error()};
    if (auto st = q->Bind(2, o.path); !st) return {out.count, st.error()};
    if (auto st = q->Bind(3, o.n - maxPerPath); !st) return {out.count, st.error()};
    if (auto st = q->Run(ctx); !st) return {out.count, st.error()};
    out.count += (*lease)->Changes();
  }
  return out;
}

// Removes blobs under fs that no row of roomID names. Rows of other rooms do not protect a blob,
// so fs must be the folder belonging to roomID.
VersionCount GCOrphanBlobs(const Context& ctx, const BasicFilesystem* fs, LocalDB* db, const std::string& roomID) {
  VersionCount out;
  if (!fs || !db) return {0, Error::New("GCOrphanBlobs: nil fs or db")};
  if (auto st = fs->PrepareInternalLayout(); !st) return {0, Error::Wrap(st.error(), "GCOrphanBlobs: prepare storage")};
  // The digests are read before the directories. A row inserted after this query is missing from
  // the set, and its blob is then spared only by its recent modification time.
  std::set<std::string> keep;
  {
    auto lease = db->DB().Acquire(ctx);
    if (!lease) return {0, lease.error()};
    auto q = (*lease)->Prepare("SELECT DISTINCT sha256 FROM local_versions WHERE room_id = ?");
    if (!q) return {0, q.error()};
    if (auto st = q->Bind(1, roomID); !st) return {0, st.error()};
    for (;;) {
      auto row = q->Step(ctx);
      if (!row) return {0, row.error()};
      if (!*row) break;
      if (!q->IsNull(0)) keep.insert(q->Text(0));
    }
  }
  auto top = fs->readDir(kVersionsDir);
  if (!top) {
    // Without a versions directory there is nothing to collect, which counts as success.
    if (errors::Is(top.error(), ErrNotExist)) return out;
    return {0, top.error()};
  }
  const WallTime cutoff = ctx.clock()->WallNow() - kOrphanGrace;
  for (const auto& b : *top) {
    const std::string bucketRel = std::string(kVersionsDir) + "/" + b.name;
    auto bm = fs->Stat(bucketRel);
    // Staged files lie directly in the versions directory and are passed over here because they
    // are not directories. A bucket that cannot be examined or listed is skipped, so the others
    // are still processed.
    if (!bm || !bm->IsDir) continue;
    auto entries = fs->readDir(bucketRel);
    if (!entries) continue;
    for (const auto& e : *entries) {
      if (e.name.rfind(kVersionStagingPrefix, 0) == 0) continue;
      if (keep.count(e.name)) continue;
      const std::string rel = bucketRel + "/" + e.name;
      auto m = fs->Stat(rel);
      if (!m || m->IsDir) continue;
      // With a ten-minute grace, a blob written or touched nine minutes ago stays and one from
      // eleven minutes ago goes.
      if (m->ModTime > cutoff) continue;
      // A removal that fails is not counted and does not stop the run; the blob remains a
      // candidate for the next one.
      if (fs->Remove(rel)) out.count++;
    }
  }
  return out;
}

// Fractions of a second are cut off, so 500 ms gives "0s". Once hours appear, minutes are written
// even when zero: 3605 seconds give "1h0m5s", 90 give "1m30s" and -90 give "-1m30s".
std::string goDurationText(Duration d) {
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  const bool neg = s < 0;
  if (neg) s = -s;
  if (s == 0) return "0s";
  std::string out = neg ? "-" : "";
  if (s >= 3600) out += std::to_string(s / 3600) + "h" + std::to_string(s % 3600 / 60) + "m";
  else if (s >= 60) out += std::to_string(s / 60) + "m";
  return out + std::to_string(s % 60) + "s";
}

std::string versionMaintenanceLine(int64_t cleaned, int64_t removed, Duration maxAge, int maxPerPath) {
  return "[folder] maintenance: versions cleaned=" + std::to_string(cleaned) + " blobs removed=" +
         std::to_string(removed) + " (retain " + goDurationText(maxAge) + "/" + std::to_string(maxPerPath) + ")";
}

}  // namespace pelorvane::folder
