// Sync decisions from version vectors, and the resolution of conflicts.
#include <fmt/format.h>

#include "folder/store/blocks.h"
#include "folder/store/version_store.h"
#include "folder/sync/engine.h"
#include "folder/sync/session_manager.h"
#include "folder/sync/sync_internal.h"

namespace pelorvane::folder {

using sync_internal::ownEntry;
using sync_internal::readOwnEntry;
using sync_internal::runSQL;
using sync_internal::withConn;

namespace {

// Empty or unparsable text counts as a vector without entries. The failure path returns a fresh
// Vector, so that nothing of a half-read text gets through.
Vector parsedOrEmpty(const std::string& text) {
  Vector v;
  if (text.empty() || !v.UnmarshalJSON(text)) return Vector{};
  return v;
}

}  // namespace

namespace {

// The own row already holds what the peer's entry describes: the same live
// content, or (for concurrent versions) a deletion on both sides.
bool sameState(const ownEntry& own, const FileInfo& r, bool concurrent) {
  if (own.type != 0 || r.Type != 0) return false;
  // A deletion on one side only is a real difference. Two deletions match only when concurrent; a
  // strictly newer peer deletion over an own deleted row goes on to kSyncDelete in syncDecision.
  if (own.deleted || r.IsDeleted) return concurrent && own.deleted && r.IsDeleted;
  // An own row without a digest proves nothing about its content and never matches.
  return !own.sha256.empty() && own.sha256 == r.SHA256 && own.size == r.Size;
}

}  // namespace

// Compares the own row's vector with the peer's entry. An equal or newer own version needs
// nothing, an older one takes the peer's download or deletion, and concurrent versions become a
// recorded conflict, unless both sides already hold the same state and only the vector has to be
// brought in line.
int Engine::syncDecision(const Context& ctx, const std::string& peer, const FileInfo& r) {
  auto own = readOwnEntry(ctx, *ldb_, roomID_, r.RelPath);
  // A failed read of the index also answers "nothing", so no download or deletion is started on an
  // unknown local state.
  if (!own) return kSyncNothing;
  // Without an own row there is nothing to compare: a live entry is fetched, and a deletion has
  // nothing to remove.
  if (!*own) return r.IsDeleted ? kSyncNothing : kSyncDownload;
  const Vector local = parsedOrEmpty((*own)->vv);
  const Ordering order = local.Compare(r.VersionVector);
  if (order == Ordering::Equal || order == Ordering::Greater) return kSyncNothing;
  // Nothing to fetch and nothing in conflict (e.g. a device that rejoined
  // with its unchanged folder): the own row takes a vector covering both, so
  // that the indexes agree and the next edit on either side dominates.
  const bool concurrent = order != Ordering::Lesser;
  if (sameState(**own, r, concurrent)) {
    // Concurrent {A:2, B:1} and {A:1, B:2} merge to {A:2, B:2}. When the own vector is merely
    // older, the peer's already covers it and is taken as it is.
    const Vector v = concurrent ? local.Merge(r.VersionVector) : r.VersionVector;
    // Runs, when set, between the read of the own row and the conditional write below, the window
    // in which another commit can change the row.
    if (beforeVectorRepair) beforeVectorRepair();
    // The scanner commits without commitMu: the vector is written only over
    // the row as it was read, so a local edit committed meanwhile keeps its own.
    bool written = false;
    (void)withConn(ctx, *ldb_, [&](sqlite::Connection& c) -> Status {
      // COALESCE turns a null digest into the empty string, the same form readOwnEntry gives it;
      // without that the comparison would never hold for a null column.
      if (auto st = runSQL(ctx, c,
                           "UPDATE local_files SET version_vector = ? WHERE sequence = ? AND version_vector = ? AND "
                           "type = ? AND is_deleted = ? AND COALESCE(sha256, '') = ? AND size = ?",
                           {v.MarshalJSON(), (*own)->sequence, (*own)->vv, int64_t((*own)->type),
                            int64_t((*own)->deleted), (*own)->sha256, (*own)->size});
          !st) {
        return st;
      }
      // No changed row means the entry moved on since it was read. The decision is still
      // "nothing"; only the revision and the push are left out.
      written = c.Changes() > 0;
      return Ok();
    });
    if (written) raiseRevisionAndPush();
    return kSyncNothing;
  }
  // From here the contents differ. The peer's vector dominates the own one unless the two are
  // concurrent.
  if (!concurrent) return r.IsDeleted ? kSyncDelete : kSyncDownload;
  recordVVConflict(ctx, peer, r, local);
  return kSyncConflict;
}

// Stores both vectors as JSON together with the peer and its digest. resolveKeepLocal later merges
// from PeerVVJSON, and resolveAcceptPeer uses PeerDeviceID to find the entry to fetch. The result
// of the write is dropped: syncDecision answers kSyncConflict either way.
void Engine::recordVVConflict(const Context& ctx, const std::string& peer, const FileInfo& r, const Vector& local) {
  Conflict c;
  c.RoomID = roomID_;
  c.RelPath = r.RelPath;
  c.DetectedAt = sync_internal::unixNs(clock_.get());
  c.MyVVJSON = local.MarshalJSON();
  c.PeerVVJSON = r.VersionVector.MarshalJSON();
  c.PeerDeviceID = peer;
  c.PeerSHA256 = r.SHA256;
  c.ConflictType = std::string(kConflictVersionConcurrent);
  (void)RecordConflict(ctx, ldb_.get(), &c);
}

// Reads what the peer last announced for the path from remote_files. An empty optional means that
// no such row exists, which callers must tell apart from a failed query.
Result<std::optional<FileInfo>> Engine::remoteFileInfo(const Context& ctx, const std::string& peer,
                                                       const std::string& relPath) {
  std::optional<FileInfo> out;
  auto st = withConn(ctx, *ldb_, [&](sqlite::Connection& c) -> Status {
    auto q = c.Prepare(
        "SELECT rel_path, rel_path_lower, type, sha256, size, mtime, version_vector, is_deleted, deleted_at, "
        "block_size, blocks_hash, remote_sequence FROM remote_files WHERE room_id = ? AND peer_device_id = ? "
        "AND rel_path = ?");
    if (!q) return Fail(q.error());
    (void)q->Bind(1, std::string_view(roomID_));
    (void)q->Bind(2, std::string_view(peer));
    (void)q->Bind(3, std::string_view(relPath));
    auto r = q->Step(ctx);
    if (!r) return Fail(r.error());
    if (!*r) return Ok();
    FileInfo f;
    f.RelPath = q->Text(0);
    f.RelPathLower = q->Text(1);
    f.Type = static_cast<int>(q->Int(2));
    if (!q->IsNull(3)) f.SHA256 = q->Text(3);
    f.Size = q->Int(4);
    f.ModTime = q->Int(5);
    f.VersionVector = parsedOrEmpty(q->Text(6));
    f.IsDeleted = q->Int(7) != 0;
    f.DeletedAt = q->IsNull(8) ? 0 : q->Int(8);
    f.BlockSize = q->IsNull(9) ? 0 : q->Int(9);
    if (!q->IsNull(10)) f.BlocksHash = q->Text(10);
    f.Sequence = q->Int(11);
    out = std::move(f);
    return Ok();
  });
  if (!st) return Fail(st.error());
  return out;
}

// Claims the conflict row by setting it to 'resolving', runs the resolver for the action, and
// marks the row 'failed' if that fails. On success the row is either deleted already or, when a
// download was queued, stays 'resolving' until completeResolveIfPending or failResolveIfPending
// ends it.
Status Engine::ResolveConflictAction(const Context& ctx, const std::string& relPath,
                                     const ConflictResolveAction& action) {
  if (!counter_) return Fail("同步引擎尚未就绪,请稍后重试");
  auto got = GetConflict(ctx, ldb_.get(), roomID_, relPath);
  if (!got) return Fail(got.error());
  if (!*got) return Fail(fmt::format("该文件当前没有待处理的冲突:{}", relPath));
  // Only a quick answer for the common case; the conditional update below decides between two
  // requests that both get past this line.
  if ((*got)->Status == kConflictResolving) return Fail("该冲突正在处理中,请稍候");
  // Test and set in one statement: a second request never runs a resolver.
  bool taken = false;
  auto st = withConn(ctx, *ldb_, [&](sqlite::Connection& c) -> Status {
    // A null status counts as open. Rows in 'failed' can be claimed too, which is how a resolution
    // is retried.
    if (auto s = runSQL(ctx, c,
                        "UPDATE conflicts SET status = 'resolving', resolve_action = ?, last_error = '' "
                        "WHERE room_id = ? AND rel_path = ? AND COALESCE(status, 'open') <> 'resolving'",
                        {action, roomID_, relPath});
        !s) {
      return s;
    }
    taken = c.Changes() > 0;
    return Ok();
  });
  if (!st) return st;
  if (!taken) {
    // No row was changed, either because the conflict has vanished since the first read or because
    // another request holds it. Reading again picks the right message.
    auto again = GetConflict(ctx, ldb_.get(), roomID_, relPath);
    if (again && !*again) return Fail(fmt::format("该文件当前没有待处理的冲突:{}", relPath));
    return Fail("该冲突正在处理中,请稍候");
  }
  // The copy was read before the claim, so status and action are set by hand to match the stored
  // row.
  Conflict c = **got;
  c.Status = std::string(kConflictResolving);
  c.ResolveAction = action;
  Status res = Ok();
  // The action is checked after the claim, so an unknown one takes the same failure path and does
  // not leave the row 'resolving'.
  if (action != kKeepLocal && action != kAcceptPeer && action != kKeepBoth) {
    res = Fail(fmt::format("ResolveConflictAction: unknown action {}", sync_internal::quote(action)));
  } else if (c.ConflictType == kConflictCase) {
    res = resolveCaseConflict(ctx, c);
  } else if (action == kKeepLocal) {
    res = resolveKeepLocal(ctx, c);
  } else if (action == kAcceptPeer) {
    res = resolveAcceptPeer(ctx, c);
  } else {
    res = resolveKeepBoth(ctx, c);
  }
  // Without this update the row would stay 'resolving' and each later request would be turned away
  // as already in progress.
  if (!res) {
    (void)runSQL(ctx, *ldb_,
                 "UPDATE conflicts SET status = 'failed', resolve_action = ?, last_error = ? "
                 "WHERE room_id = ? AND rel_path = ?",
                 {action, res.error().Message(), roomID_, relPath});
  }
  return res;
}

namespace {

Status deleteConflictRow(const Context& ctx, LocalDB& db, const std::string& room, const std::string& rel) {
  return runSQL(ctx, db, "DELETE FROM conflicts WHERE room_id = ? AND rel_path = ?", {room, rel});
}

}  // namespace

// Keeps the local content and gives it a vector that covers both sides, so that the peer sees it
// as newer.
Status Engine::resolveKeepLocal(const Context& ctx, const Conflict& c) {
  // Held from the read of the own row to the deletion of the conflict, so that other holders of
  // commitMu_ cannot commit in between.
  std::lock_guard commit(commitMu_);
  auto own = readOwnEntry(ctx, *ldb_, roomID_, c.RelPath);
  if (!own) return Fail(Error::Wrap(own.error(), "读取本地索引失败"));
  if (!*own) return Fail("读取本地索引失败: no own entry");
  const Vector l = parsedOrEmpty((*own)->vv);
  const Vector p = parsedOrEmpty(c.PeerVVJSON);
  // With local {A:3, B:1} and peer {A:2, B:4} the merge is {A:3, B:4}. That alone would only cover
  // both versions; the update of this device's component makes the result a new version above
  // them.
  const Vector v = l.Merge(p).Update(selfDeviceID_, *counter_);
  if (auto st = runSQL(ctx, *ldb_,
                       "UPDATE local_files SET version_vector = ?, last_modified_by_self_at = ? WHERE sequence = ?",
                       {v.MarshalJSON(), sync_internal::unixNs(clock_.get()), (*own)->sequence});
      !st) {
    return Fail(Error::Wrap(st.error(), "写入支配版本失败"));
  }
  // The new vector is already stored when this fails; the caller then marks the conflict 'failed',
  // and a retry merges once more.
  if (auto st = deleteConflictRow(ctx, *ldb_, roomID_, c.RelPath); !st) return st;
  raiseRevisionAndPush();
  return Ok();
}

// Replaces the local version by the peer's: the local file is captured as a version first, then a
// deletion is applied at once, while live content goes through the download queue.
Status Engine::resolveAcceptPeer(const Context& ctx, const Conflict& c) {
  auto peerEntry = remoteFileInfo(ctx, c.PeerDeviceID, c.RelPath);
  if (!peerEntry) return Fail(peerEntry.error());
  if (!*peerEntry) return Fail("对端版本不可用(设备可能离线),请稍后重试");
  const FileInfo& pe = **peerEntry;
  // Must come before anything below touches the file; if the capture fails, the local content is
  // left alone.
  if (auto st = CaptureVersion(ctx, fs_.get(), ldb_.get(), roomID_, c.RelPath); !st)
    return Fail(Error::Wrap(st.error(), "备份本地版本失败"));
  if (pe.IsDeleted) {
    if (auto st = applyDeletionCore(ctx, pe); !st) return st;
    return deleteConflictRow(ctx, *ldb_, roomID_, c.RelPath);
  }
  int64_t queued = 0;
  {
    std::lock_guard commit(commitMu_);
    // Open history rows of the old queue entries are closed as 'partial' first. That statement
    // finds them through download_queue, so it has to run before the entries are deleted.
    const int64_t nowMs = sync_internal::unixMs(clock_.get());
    (void)runSQL(ctx, *ldb_,
                 "UPDATE transfer_history SET result = 'partial', completed_at_ms = ? WHERE room_id = ? AND "
                 "direction = 'down' AND result = '' AND queue_id IN (SELECT id FROM download_queue WHERE "
                 "room_id = ? AND rel_path = ? AND peer_device_id = ?)",
                 {nowMs, roomID_, roomID_, c.RelPath, c.PeerDeviceID});
    (void)runSQL(ctx, *ldb_, "DELETE FROM download_queue WHERE room_id = ? AND rel_path = ? AND peer_device_id = ?",
                 {roomID_, c.RelPath, c.PeerDeviceID});
    if (auto st = DiffAndEnqueueDownload(ctx, ldb_.get(), *dlQueue_, roomID_, c.PeerDeviceID, pe); !st)
      return Fail(Error::Wrap(st.error(), "对端版本入队失败"));
    // Enqueueing may leave no entry for the path, so the table is asked whether a download is
    // really pending.
    auto st = withConn(ctx, *ldb_, [&](sqlite::Connection& conn) -> Status {
      auto q = conn.Prepare(
          "SELECT COUNT(*) FROM download_queue WHERE room_id = ? AND rel_path = ? AND peer_device_id = ?");
      if (!q) return Fail(q.error());
      (void)q->Bind(1, std::string_view(roomID_));
      (void)q->Bind(2, std::string_view(c.RelPath));
      (void)q->Bind(3, std::string_view(c.PeerDeviceID));
      auto r = q->Step(ctx);
      if (!r) return Fail(r.error());
      // COUNT(*) yields a row even for zero matches, so the step's answer needs no check for an
      // empty result.
      queued = q->Int(0);
      return Ok();
    });
    if (!st) return st;
    // With nothing to fetch, no download will finish and close the conflict later. The own row
    // takes the peer's vector here, and the conflict row goes at once.
    if (queued == 0) {
      if (auto s = runSQL(ctx, *ldb_,
                          "UPDATE local_files SET version_vector = ? WHERE room_id = ? AND device_id = 'self' "
                          "AND rel_path = ?",
                          {pe.VersionVector.MarshalJSON(), roomID_, c.RelPath});
          !s) {
        return s;
      }
      return deleteConflictRow(ctx, *ldb_, roomID_, c.RelPath);
    }
  }
  // Reached after commitMu_ is released. Ok means only that the download is queued: the conflict
  // row remains 'resolving', and without a session manager the entry waits in the queue.
  if (auto* m = sessionMgr_.load()) m->drainPeerAsync(c.PeerDeviceID);
  return Ok();
}

// Saves the local content under a second name, indexes that copy, and then accepts the peer's
// version for the original path.
Status Engine::resolveKeepBoth(const Context& ctx, const Conflict& c) {
  std::string copy = c.ConflictCopyPath;
  // A path recorded by an earlier attempt is used again, so a retry does not write a second copy.
  if (copy.empty()) {
    auto w = WriteConflictCopy(fs_.get(), c.RelPath, selfDeviceID_, clock_->WallNow());
    if (!w) return Fail(Error::Wrap(w.error(), "生成本地副本失败"));
    copy = *w;
    (void)runSQL(ctx, *ldb_, "UPDATE conflicts SET conflict_copy_path = ? WHERE room_id = ? AND rel_path = ?",
                 {copy, roomID_, c.RelPath});
  }
  if (scanner_) {
    // A copy that is in use is tolerated; other scan errors stop here, before the original is
    // replaced.
    if (auto st = scanner_->ScanPath(ctx, copy); !st && !errors::Is(st.error(), errFileInUse))
      return Fail(Error::Wrap(st.error(), "索引本地副本失败"));
  }
  raiseRevisionAndPush();
  return resolveAcceptPeer(ctx, c);
}

// A case-only clash has no index row of its own to keep or replace: each
// action rescans both names, and the row goes once the clash is gone.
Status Engine::resolveCaseConflict(const Context& ctx, const Conflict& c) {
  // The clash is looked up first because its ExistingPath names the other file to rescan.
  auto clash = FindCaseConflict(ctx, &ldb_->DB(), roomID_, c.RelPath);
  if (!clash) return Fail(clash.error());
  if (scanner_) {
    if (*clash) {
      if (auto st = scanner_->ScanPathForced(ctx, (*clash)->ExistingPath);
          !st && !errors::Is(st.error(), errFileInUse) && !errors::Is(st.error(), errCaseConflict)) {
        return st;
      }
    }
    // Files in use and a clash that still stands do not end the attempt; the check below decides
    // whether the conflict is over.
    if (auto st = scanner_->ScanPathForced(ctx, c.RelPath);
        !st && !errors::Is(st.error(), errFileInUse) && !errors::Is(st.error(), errCaseConflict)) {
      return st;
    }
  }
  bool gone = false;
  auto onDisk = fs_->Stat(c.RelPath);
  // A name that is gone from disk cannot clash any more. Any other outcome of Stat, including
  // other errors, leaves the answer to the index query.
  if (!onDisk && errors::Is(onDisk.error(), ErrNotExist)) {
    gone = true;
  } else {
    auto again = FindCaseConflict(ctx, &ldb_->DB(), roomID_, c.RelPath);
    if (!again) return Fail(again.error());
    gone = !*again;
  }
  if (!gone) return Fail(kTextCaseConflictStays);
  return deleteConflictRow(ctx, *ldb_, roomID_, c.RelPath);
}

// Clears the conflict once the path is settled. A row being resolved by any action other than
// accept_peer or keep_both is left alone, as its own resolver still has to finish it.
void Engine::completeResolveIfPending(const Context& ctx, const std::string& relPath) {
  (void)runSQL(ctx, *ldb_,
               "DELETE FROM conflicts WHERE room_id = ? AND rel_path = ? AND (COALESCE(status, 'open') IN "
               "('open', 'failed') OR (status = 'resolving' AND resolve_action IN ('accept_peer', 'keep_both')))",
               {roomID_, relPath});
}

// Touches only rows in 'resolving', so a failed transfer does not change a conflict that nobody is
// resolving.
void Engine::failResolveIfPending(const Context& ctx, const std::string& relPath, const Error& err) {
  (void)runSQL(ctx, *ldb_,
               "UPDATE conflicts SET status = 'failed', last_error = ? WHERE room_id = ? AND rel_path = ? "
               "AND status = 'resolving'",
               {err ? err.Message() : std::string(), roomID_, relPath});
}

}  // namespace pelorvane::folder
