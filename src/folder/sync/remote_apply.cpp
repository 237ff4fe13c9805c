// A peer's index applied to the local folder: downloads queued, directories
// created or removed, and deletions through the deletion guard.
#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "folder/store/blocks.h"
#include "folder/store/internal_layout.h"
#include "folder/sync/engine.h"
#include "folder/sync/sync_internal.h"

namespace pelorvane::folder {

using sync_internal::readOwnEntry;
using sync_internal::runSQL;
using sync_internal::withConn;

// Walks a peer's index once: live directories are made at once, files are queued, deleted or left
// as syncDecision says, and deleted directories wait for the end. Nothing runs before the initial
// scan, because the decisions compare against this device's own index.
void Engine::enqueueAndDownload(const Context& ctx, std::shared_ptr<Transport> t, const std::string& peer,
                                const IndexPayload& idx) {
  if (!waitInitialScan(ctx) || ctx.Done()) return;
  auto counted = CountConflicts(ctx, ldb_.get(), roomID_);
  const bool anyConflict = counted && *counted > 0;
  // A directory can only go once the entries below it have gone: deleted
  // directories are applied after the rest, the deepest first.
  std::vector<const FileInfo*> deletedDirs;
  for (const FileInfo& f : idx.Files) {
    if (ctx.Done()) return;
    if (IsSyncInternalPath(f.RelPath)) continue;
    // What this device ignores is neither fetched, created nor removed here,
    // so no scan later reports it deleted back to the room.
    if (ignoredHere(f)) continue;
    if (f.Type == 1) {
      if (f.IsDeleted) {
        deletedDirs.push_back(&f);
      } else {
        applyRemoteDirectory(ctx, peer, f);
      }
      continue;
    }
    if (f.Type != 0) continue;
    int outcome;
    {
      // commitMu_ covers just the decision here. It is released before the switch because the
      // deletion path takes scanMu first and commitMu_ second.
      std::lock_guard commit(commitMu_);
      outcome = syncDecision(ctx, peer, f);
    }
    switch (outcome) {
      // With nothing left to do for the path, an open or failed conflict on it is settled. A row
      // without a status counts as open; one being resolved stays.
      case kSyncNothing:
        if (anyConflict) {
          (void)runSQL(ctx, *ldb_,
                       "DELETE FROM conflicts WHERE room_id = ? AND rel_path = ? AND COALESCE(status, 'open') IN "
                       "('open', 'failed')",
                       {roomID_, f.RelPath});
        }
        break;
      case kSyncDownload: {
        std::lock_guard commit(commitMu_);
        const int64_t nowMs = sync_internal::unixMs(clock_.get());
        // Selects the rows of this path and peer that the new announcement overtakes: another
        // digest or size, or already done. A row queued for digest A is picked once the peer
        // announces B. The history update must run before the DELETE, since it finds its rows
        // through the same SELECT. A failed row for the same content is then queued again with
        // fresh attempts.
        const char* stale =
            "SELECT id FROM download_queue WHERE room_id = ? AND rel_path = ? AND peer_device_id = ? AND "
            "(expected_sha256 <> ? OR file_total_size <> ? OR state = 'done')";
        (void)runSQL(ctx, *ldb_,
                     fmt::format("UPDATE transfer_history SET result = 'partial', completed_at_ms = ? WHERE "
                                 "room_id = ? AND direction = 'down' AND result = '' AND queue_id IN ({})",
                                 stale),
                     {nowMs, roomID_, roomID_, f.RelPath, peer, f.SHA256, f.Size});
        (void)runSQL(ctx, *ldb_, fmt::format("DELETE FROM download_queue WHERE id IN ({})", stale),
                     {roomID_, f.RelPath, peer, f.SHA256, f.Size});
        (void)runSQL(ctx, *ldb_,
                     "UPDATE download_queue SET state = 'queued', error_msg = '', finished_at = NULL, attempts = 0 "
                     "WHERE room_id = ? AND rel_path = ? AND peer_device_id = ? AND expected_sha256 = ? AND "
                     "file_total_size = ? AND state = 'failed'",
                     {roomID_, f.RelPath, peer, f.SHA256, f.Size});
        (void)DiffAndEnqueueDownload(ctx, ldb_.get(), *dlQueue_, roomID_, peer, f);
        break;
      }
      case kSyncDelete: applyRemoteDeletion(ctx, peer, f); break;
      default: break;
    }
  }
  // Descending path order puts children before parents: a/b/c, then a/b, then a. A parent taken
  // first would still hold its children and could not be removed.
  std::sort(deletedDirs.begin(), deletedDirs.end(),
            [](const FileInfo* a, const FileInfo* b) { return a->RelPath > b->RelPath; });
  for (const FileInfo* d : deletedDirs) {
    if (ctx.Done()) return;
    applyRemoteDirectory(ctx, peer, *d);
  }
  if (ContentChannelReady()) work_->drainDownloadsForPeer(ctx, peer, std::move(t));
}

bool Engine::ignoredHere(const FileInfo& f) const { return ignore_ && ignore_->Match(f.RelPath, f.Type == 1); }

// Brings one directory in line with the peer by comparing version vectors, changing the disk first
// and the index row after. If the disk step fails the row is left alone, so a later index can try
// again.
void Engine::applyRemoteDirectory(const Context& ctx, const std::string& peer, const FileInfo& d) {
  if (d.RelPath.empty() || IsSyncInternalPath(d.RelPath)) return;
  auto own = readOwnEntry(ctx, *ldb_, roomID_, d.RelPath);
  if (!own) return;
  if (*own && (*own)->type != 1) {
    // A file here: the peer's directory entry never touches it. The path
    // gone on the peer is a deletion of the file, decided and guarded as one
    // (strictly newer, unchanged since the scan, kept as a version first).
    if (!d.IsDeleted) return;
    int outcome;
    {
      std::lock_guard commit(commitMu_);
      outcome = syncDecision(ctx, peer, d);
    }
    if (outcome == kSyncDelete) applyRemoteDeletion(ctx, peer, d);
    return;
  }
  if (*own) {
    Vector local;
    if (!(*own)->vv.empty() && !local.UnmarshalJSON((*own)->vv)) local = Vector{};
    const Ordering order = local.Compare(d.VersionVector);
    if (order == Ordering::Equal || order == Ordering::Greater) return;
    if (order != Ordering::Lesser) {
      // Concurrent, with the same state on both sides (e.g. a device that
      // rejoined with its folder): the merged vector, so that the indexes agree.
      if ((*own)->deleted == d.IsDeleted) {
        FileInfo merged = d;
        // The merge takes the higher counter per device: {A:2, B:1} and {A:1, B:2} give {A:2,
        // B:2}, newer than both. Concurrent entries that differ in being deleted are left as they
        // are.
        merged.VersionVector = local.Merge(d.VersionVector);
        recordRemoteDirSelf(ctx, merged);
        raiseRevisionAndPush();
      }
      return;
    }
    if (d.IsDeleted) {
      // Only an empty directory goes; a file put there since the last scan
      // stays and is indexed now.
      if (auto st = fs_->RemoveDir(d.RelPath); !st && !errors::Is(st.error(), ErrNotExist)) {
        // This branch returns without recordRemoteDirSelf, so the row does not claim a removal
        // that failed.
        auto now = fs_->Stat(d.RelPath);
        if (now && !now->IsDir && scanner_) (void)scanner_->ScanPathForced(ctx, d.RelPath);
        return;
      }
    } else if (auto st = fs_->MkdirAll(d.RelPath); !st) {
      return;
    }
  } else {
    if (d.IsDeleted) return;
    if (auto st = fs_->MkdirAll(d.RelPath); !st) return;
  }
  recordRemoteDirSelf(ctx, d);
}

// Writes this device's own row with the given vector: update first, insert if no row matched. The
// update leaves the type alone, which holds because applyRemoteDirectory comes here with a
// directory row or none.
void Engine::recordRemoteDirSelf(const Context& ctx, const FileInfo& d) {
  const std::string vv = d.VersionVector.MarshalJSON();
  const int64_t now = sync_internal::unixNs(clock_.get());
  const sync_internal::sqlValue deletedAt =
      d.IsDeleted ? sync_internal::sqlValue(now) : sync_internal::sqlValue(nullptr);
  (void)withConn(ctx, *ldb_, [&](sqlite::Connection& c) -> Status {
    if (auto st = runSQL(ctx, c,
                         "UPDATE local_files SET version_vector = ?, is_deleted = ?, deleted_at = ?, "
                         "last_modified_by_self_at = ? WHERE room_id = ? AND device_id = 'self' AND rel_path = ?",
                         {vv, int64_t(d.IsDeleted), deletedAt, now, roomID_, d.RelPath});
        !st) {
      return st;
    }
    if (c.Changes() > 0) return Ok();
    return runSQL(ctx, c,
                  "INSERT INTO local_files (room_id, device_id, rel_path, rel_path_lower, type, mtime, "
                  "version_vector, is_deleted, deleted_at, last_modified_by_self_at) "
                  "VALUES (?, 'self', ?, ?, 1, ?, ?, ?, ?, ?)",
                  {roomID_, d.RelPath, LowerPath(d.RelPath), d.ModTime, vv, int64_t(d.IsDeleted), deletedAt, now});
  });
}

// The deletion is remembered before it is tried, so one that fails or finds no content channel is
// kept for retryRemoteDeletions. Callers must hold neither scanMu nor commitMu_, which
// tryRemoteDeletion takes.
void Engine::applyRemoteDeletion(const Context& ctx, const std::string& peer, const FileInfo& e) {
  if (e.RelPath.empty() || IsSyncInternalPath(e.RelPath)) return;
  rememberRemoteDeletion(peer, e.RelPath);
  if (ContentChannelReady()) retryRemoteDeletion(ctx, peer, e.RelPath);
}

Status Engine::applyDeletionCore(const Context& ctx, const FileInfo& e) {
  if (e.RelPath.empty() || IsSyncInternalPath(e.RelPath)) return Fail("内部同步目录不参与传输");
  std::unique_lock<std::mutex> scan;
  if (scanner_) scan = std::unique_lock(scanner_->scanMu());
  std::lock_guard commit(commitMu_);
  return applyDeletionLocked(ctx, e);
}

// Keeps peer and path, not the entry: a retry reads the peer's current entry, and repeated
// announcements collapse into one.
void Engine::rememberRemoteDeletion(const std::string& peer, const std::string& path) {
  std::lock_guard l(deletionMu_);
  pendingDeletions_.insert(pendingRemoteDeletion{peer, path});
}

// Returns a copy, so deletionMu_ is free while the retries erase from the set. Entries are ordered
// by peer first, which makes one peer's a single run.
std::vector<pendingRemoteDeletion> Engine::pendingDeletionsOf(const std::string& peer) {
  std::lock_guard l(deletionMu_);
  std::vector<pendingRemoteDeletion> out;
  for (auto it = pendingDeletions_.lower_bound(pendingRemoteDeletion{peer, ""});
       it != pendingDeletions_.end() && it->peer == peer; ++it) {
    out.push_back(*it);
  }
  return out;
}

void Engine::retryRemoteDeletions(const Context& ctx, const std::string& peer) {
  if (!ContentChannelReady()) return;
  for (const auto& d : pendingDeletionsOf(peer)) {
    if (ctx.Done()) return;
    retryRemoteDeletion(ctx, peer, d.path);
  }
}

// errFileInUse means the disk differs from the index. A scan, run after tryRemoteDeletion has
// dropped scanMu, records the local change so that the next decision can weigh it.
void Engine::retryRemoteDeletion(const Context& ctx, const std::string& peer, const std::string& path) {
  auto st = tryRemoteDeletion(ctx, peer, path);
  if (!st && errors::Is(st.error(), errFileInUse) && scanner_) (void)scanner_->ScanPathForced(ctx, path);
}

Status Engine::tryRemoteDeletion(const Context& ctx, const std::string& peer, const std::string& path) {
  // Takes deletionMu_ while scanMu and commitMu_ may be held, so code holding deletionMu_ must not
  // take either.
  auto forget = [&] {
    std::lock_guard l(deletionMu_);
    pendingDeletions_.erase(pendingRemoteDeletion{peer, path});
  };
  if (IsSyncInternalPath(path)) {
    forget();
    return Ok();
  }
  std::unique_lock<std::mutex> scan;
  if (scanner_) scan = std::unique_lock(scanner_->scanMu());
  std::lock_guard commit(commitMu_);
  auto pe = remoteFileInfo(ctx, peer, path);
  if (!pe) return Fail(pe.error());
  Status res = Ok();
  // The decision is made afresh under the locks. If the peer has the file again or the local copy
  // is newer, nothing is deleted and the pending entry is dropped; an error keeps it for another
  // try.
  if (*pe && (*pe)->IsDeleted && deletesOwnFile(ctx, **pe) && syncDecision(ctx, peer, **pe) == kSyncDelete) {
    res = applyDeletionLocked(ctx, **pe);
  }
  if (res) forget();
  return res;
}

bool Engine::deletesOwnFile(const Context& ctx, const FileInfo& e) {
  if (e.Type == 0) return true;
  if (e.Type != 1) return false;
  // A path that was a file here and became a directory on the peer.
  auto own = readOwnEntry(ctx, *ldb_, roomID_, e.RelPath);
  return own && *own && (*own)->type == 0;
}

// The caller holds commitMu_ and, where there is a scanner, scanMu. prepareLocalReplace must
// accept the local file first; an empty result means it is already gone and just the row is
// written.
Status Engine::applyDeletionLocked(const Context& ctx, const FileInfo& e) {
  if (e.RelPath.empty() || !e.IsDeleted || IsSyncInternalPath(e.RelPath) || !deletesOwnFile(ctx, e))
    return Fail("invalid remote file deletion");
  if (ctx.Done()) return Fail(ctx.Err());
  auto held = prepareLocalReplace(ctx, e.RelPath);
  if (!held) return Fail(held.error());
  if (*held) {
    if (ctx.Done()) return Fail(ctx.Err());
    // Announced before the removal, so that the change is expected when it appears, and withdrawn
    // if the removal fails.
    ownWrites_.ExpectGone(e.RelPath);
    if (auto st = fs_->Remove(e.RelPath); !st && !errors::Is(st.error(), ErrNotExist)) {
      ownWrites_.Forget(e.RelPath);
      return Fail(Error::Wrap(stableReadError(st.error()), "remove synchronized file"));
    }
  }
  // The peer's vector is taken over unchanged, so both devices then hold equal versions and
  // neither sees the other as newer.
  const std::string vv = e.VersionVector.MarshalJSON();
  const int64_t now = sync_internal::unixNs(clock_.get());
  auto recorded = withConn(ctx, *ldb_, [&](sqlite::Connection& c) -> Status {
    if (auto st = runSQL(ctx, c,
                         "UPDATE local_files SET is_deleted = 1, deleted_at = ?, version_vector = ?, sha256 = NULL, "
                         "last_modified_by_self_at = ? WHERE room_id = ? AND device_id = 'self' AND rel_path = ?",
                         {now, vv, now, roomID_, e.RelPath});
        !st) {
      return st;
    }
    // A path without a row here still gets a deleted one, with the present time as its mtime.
    if (c.Changes() > 0) return Ok();
    return runSQL(ctx, c,
                  "INSERT INTO local_files (room_id, device_id, rel_path, rel_path_lower, type, size, mtime, "
                  "version_vector, is_deleted, deleted_at, last_modified_by_self_at) "
                  "VALUES (?, 'self', ?, ?, 0, 0, ?, ?, 1, ?, ?)",
                  {roomID_, e.RelPath, LowerPath(e.RelPath), now, vv, now, now});
  });
  // No rescan announces an applied deletion: the row's change goes out here.
  if (recorded) raiseRevisionAndPush();
  return recorded;
}

}  // namespace pelorvane::folder
