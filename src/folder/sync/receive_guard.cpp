// The last step of a download: the guard of the local file, the journal
// row, the one-step install and the recording transaction.
#include <fmt/format.h>

#include "base/crypto.h"
#include "folder/store/part_file.h"
#include "folder/store/temp_file.h"
#include "folder/store/version_store.h"
#include "folder/sync/engine.h"
#include "folder/sync/sync_internal.h"

namespace pelorvane::folder {

using sync_internal::readOwnEntry;
using sync_internal::runSQL;
using sync_internal::withConn;

// Returned when the peer's present entry, or the queue row, no longer matches the version that was
// downloaded.
const Error errDownloadSuperseded = Error::New("download superseded");

Status Engine::recoverInstalls(const Context& ctx, const std::string& relPath) {
  return recoverPendingInstalls(ctx, *fs_, *ldb_, roomID_, relPath);
}

// Looks up the peer's entry afresh and returns it if it is still a live regular file with the
// digest and size the row expects; an empty digest counts as no match.
Result<FileInfo> Engine::remoteDownloadSnapshot(const Context& ctx, const std::string& peer,
                                                const DownloadEntry& row) {
  auto pe = remoteFileInfo(ctx, peer, row.RelPath);
  if (!pe) return Fail(pe.error());
  const bool matches = *pe && !(*pe)->IsDeleted && (*pe)->Type == 0 && !(*pe)->SHA256.empty() &&
                       (*pe)->SHA256 == row.ExpectedSHA256 && (*pe)->Size == row.FileTotalSize;
  if (!matches) return Fail(errDownloadSuperseded);
  // A row with ID 0 has no queue record to check. Otherwise the record must still carry the same
  // peer, digest and size: enqueueAndDownload deletes it when the peer announces other content,
  // and the count is then 0.
  if (row.ID != 0) {
    int64_t n = 0;
    auto st = withConn(ctx, *ldb_, [&](sqlite::Connection& c) -> Status {
      auto q = c.Prepare(
          "SELECT COUNT(*) FROM download_queue WHERE id = ? AND peer_device_id = ? AND expected_sha256 = ? "
          "AND file_total_size = ?");
      if (!q) return Fail(q.error());
      (void)q->Bind(1, row.ID);
      (void)q->Bind(2, std::string_view(peer));
      (void)q->Bind(3, std::string_view(row.ExpectedSHA256));
      (void)q->Bind(4, row.FileTotalSize);
      auto r = q->Step(ctx);
      if (!r) return Fail(r.error());
      n = q->Int(0);
      return Ok();
    });
    if (!st) return Fail(st.error());
    if (n != 1) return Fail(errDownloadSuperseded);
  }
  return **pe;
}

// A conflict being resolved towards this peer's digest replaces the normal decision. It allows the
// download while the local vector still equals the one recorded with the conflict; after a further
// local change the resolve is failed and the download refused.
bool Engine::mayApplyDownload(const Context& ctx, const std::string& peer, const FileInfo& entry) {
  auto c = GetConflict(ctx, ldb_.get(), roomID_, entry.RelPath);
  if (c && *c && (*c)->Status == kConflictResolving && (*c)->PeerDeviceID == peer &&
      (*c)->PeerSHA256 == entry.SHA256) {
    auto own = readOwnEntry(ctx, *ldb_, roomID_, entry.RelPath);
    Vector mine, recorded;
    const bool same = own && *own && mine.UnmarshalJSON((*own)->vv.empty() ? "[]" : (*own)->vv) &&
                      recorded.UnmarshalJSON((*c)->MyVVJSON) && mine.Compare(recorded) == Ordering::Equal;
    if (!same) failResolveIfPending(ctx, entry.RelPath, Error::New(kTextLocalChangedAgain));
    return same;
  }
  return syncDecision(ctx, peer, entry) == kSyncDownload;
}

// Checks, before a replace or removal, that the disk holds what the index records. An empty result
// means neither a file nor a live row exists; a handle means the content matched and was captured
// as a version; errFileInUse means the two disagree.
Result<std::optional<Engine::localReplaceHandle>> Engine::prepareLocalReplace(const Context& ctx,
                                                                              const std::string& relPath) {
  std::optional<localReplaceHandle> h;
  auto f = fs_->openForReplace(relPath);
  if (!f && !errors::Is(f.error(), ErrNotExist)) return Fail(stableReadError(f.error()));
  auto own = readOwnEntry(ctx, *ldb_, roomID_, relPath);
  if (!own) return Fail(own.error());
  const bool indexedLive = *own && !(*own)->deleted;
  if (!f) {
    // The index still has a live file that the disk lacks: a local change not yet scanned, so the
    // path is not free to take.
    if (indexedLive) return Fail(errFileInUse);
    return h;
  }
  auto atOpen = f->Stat();
  if (!atOpen) return Fail(atOpen.error());
  if (auto st = fs_->ValidateStable(relPath, *f, *atOpen); !st) return Fail(st.error());
  Sha256Hasher hasher;
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    if (ctx.Done()) return Fail(ctx.Err());
    auto n = f->Read(buf.data(), buf.size());
    if (!n) return Fail(stableReadError(n.error()));
    if (*n == 0) break;
    hasher.Update(ByteView(buf.data(), *n));
  }
  // A file without a live row, or with content other than its recorded digest, holds an edit the
  // index does not know; overwriting it would lose that edit.
  if (!indexedLive || hasher.FinalHex() != (*own)->sha256) return Fail(errFileInUse);
  // Hashing read to the end. The version is captured through the same handle, so its bytes come
  // from the file just compared.
  if (auto s = f->Seek(0, SEEK_SET); !s) return Fail(s.error());
  File& file = *f;
  auto cap = captureVersionFromReader(ctx, fs_.get(), ldb_.get(), roomID_, relPath,
                                      [&](void* b, size_t n) { return file.Read(b, n); });
  if (!cap) return Fail(cap.error());
  if (auto st = fs_->ValidateStable(relPath, *f, *atOpen); !st) return Fail(st.error());
  h = localReplaceHandle{std::move(*f), *atOpen};
  return h;
}

Status Engine::recordDownloadedFileSelf(const Context& ctx, const FileInfo& entry, const DownloadContent& content) {
  if (auto st = recordDownloadedFile(ctx, *ldb_, roomID_, entry, content); !st) return st;
  history_->cleanupTransferHistory(ctx);
  return Ok();
}

// The order matters: verify the part, take the locks, settle earlier installs, check the offer and
// the local file, write the journal row, install, record. Everything that can refuse the download
// comes before the journal row.
Status Engine::finishDownload(const Context& ctx, const std::string& peer, const DownloadEntry& row,
                              const FileInfo& started, partFile& part) {
  auto barrier = [&](std::string_view name) {
    if (installBarrier) installBarrier(name);
  };
  // The part's content is ours and stays as it is: hashed before any lock.
  auto partSize = part.Size();
  if (!partSize) return Fail(partSize.error());
  const int64_t blockSize = started.BlockSize > 0 ? started.BlockSize : blockSizeForFile(*partSize);
  auto blocks = part.ContentBlocks(blockSize);
  if (!blocks) return Fail(blocks.error());
  // What is installed is what the journal row names, or recovery would take
  // the file for a local edit.
  if (blocks->sha256 != started.SHA256 || *partSize != started.Size)
    return Fail(fmt::format("finishDownload: content of {} differs from the announced version",
                            sync_internal::quote(row.RelPath)));
  DownloadContent content;
  content.Size = *partSize;
  content.Blocks = [&](int64_t) -> Result<ComputedBlocks> { return *blocks; };

  std::unique_lock<std::mutex> scan;
  // scanMu is taken before commitMu_, here as in the deletion paths; the opposite order could
  // deadlock.
  if (scanner_) scan = std::unique_lock(scanner_->scanMu());
  if (auto st = recoverInstalls(ctx, row.RelPath); !st) return st;
  if (ctx.Done()) return Fail(ctx.Err());
  auto stillOffered = [&]() -> Result<FileInfo> {
    auto snap = remoteDownloadSnapshot(ctx, peer, row);
    if (!snap) return snap;
    // The snapshot compares digest and size alone, so the same bytes announced again with another
    // vector or time are caught here.
    if (snap->VersionVector.Compare(started.VersionVector) != Ordering::Equal || snap->ModTime != started.ModTime)
      return Fail(errDownloadSuperseded);
    if (!mayApplyDownload(ctx, peer, started)) return Fail(errDownloadSuperseded);
    return snap;
  };
  if (auto s = stillOffered(); !s) return Fail(s.error());
  auto held = prepareLocalReplace(ctx, row.RelPath);
  if (!held) return Fail(held.error());
  std::lock_guard commit(commitMu_);
  // Asked a second time under commitMu_: hashing and capturing the local file took time, in which
  // the offer, the row or the decision may have changed.
  auto snap = stillOffered();
  if (!snap) return Fail(snap.error());
  if (*held) {
    if (auto st = fs_->ValidateStable(row.RelPath, (*held)->file, (*held)->atOpen); !st) return st;
  }
  if (ctx.Done()) return Fail(ctx.Err());
  barrier(kBarrierBeforeJournal);
  pendingTransferIdentity id{history_->downloadTransferID(row), row.ID, peer};
  // The row goes in before the file is touched, so an interruption after the install leaves
  // recoverInstalls something to work from.
  if (auto st = savePendingInstall(ctx, *ldb_, roomID_, *snap, &id); !st) return st;
  barrier(kBarrierAfterJournal);
  ownWrites_.ExpectFile(row.RelPath, *partSize, snap->ModTime);
  auto installed = part.commitChecked(held->has_value(), snap->ModTime);
  if (!installed) {
    ownWrites_.Forget(row.RelPath);
    (void)runSQL(ctx, *ldb_, "DELETE FROM pending_installs WHERE room_id = ? AND rel_path = ?",
                 {roomID_, row.RelPath});
    // No file was there at the check, but one appeared before the install: that is a local change,
    // reported like other disagreements between disk and index.
    if (!held->has_value() && isNewFileCollision(installed.error())) return Fail(errFileInUse);
    return Fail(stableReadError(installed.error()));
  }
  barrier(kBarrierAfterInstall);
  auto rec = recordDownloadedFileSelf(ctx, *snap, content);
  if (rec) barrier(kBarrierAfterRecord);
  return rec;
}

}  // namespace pelorvane::folder
