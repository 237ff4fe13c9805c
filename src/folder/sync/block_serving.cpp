// The serving side of the block exchange: a peer's request is checked, the
// block read as this device's index describes the file, written into the
// chunk relay under the request's own key and answered.
#include <fmt/format.h>

#include <optional>

#include "base/crypto.h"
#include "folder/store/blocks.h"
#include "folder/store/internal_layout.h"
#include "folder/sync/engine.h"
#include "folder/sync/sync_internal.h"

namespace pelorvane::folder {

namespace {

const Error errInvalidContentRequest("invalid content request");

// Stricter than validBlockRequestID: upper case digits are refused here.
bool lowerHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

size_t Engine::servedDigestCount() {
  std::lock_guard l(servedMu_);
  return served_.size();
}

// Reads one block only if the file on disk is still the version the index describes. The stat
// taken at open is the reference: the file is validated against it before hashing, after hashing
// and after the block is read, so bytes from two versions are never returned as one block.
Result<Bytes> Engine::readLocalBlock(const Context& ctx, const std::string& relPath, int64_t offset, int64_t size,
                                     const std::string& expectedSHA) {
  auto f = fs_->OpenStable(relPath);
  if (!f) return Fail(f.error());
  auto atOpen = f->Stat();
  if (!atOpen) return Fail(atOpen.error());
  auto own = sync_internal::readOwnEntry(ctx, *ldb_, roomID_, relPath);
  if (!own) return Fail(own.error());
  // A missing, deleted or unhashed entry counts as a busy file, because handleBlockRequest reacts
  // to errFileInUse with a forced scan that can bring the index up to date.
  if (!*own || (*own)->deleted || (*own)->sha256.empty()) return Fail(errFileInUse);
  const sync_internal::ownEntry& indexed = **own;
  if (!expectedSHA.empty() && expectedSHA != indexed.sha256) return Fail(errFileInUse);
  // A request is one block of the block size rule for the indexed size,
  // at a block boundary: nothing else is read.
  const int64_t B = blockSizeForFile(indexed.size);
  // With a block size of 4, offsets 0, 4 and 8 pass and 6 fails. A size below the block size is
  // accepted, a larger one is not.
  if (offset < 0 || size < 0 || size > std::min(B, kMaxBlockBytes) || offset % B != 0)
    return Fail(Error::Format("offset {} out of range (len={})", offset, indexed.size));
  // A cheap test before the costly hash: a different size already proves that the index is behind.
  if (atOpen->size != indexed.size) return Fail(errFileInUse);
  if (auto st = fs_->ValidateStable(relPath, *f, *atOpen); !st) return Fail(st.error());

  bool known = false;
  {
    std::lock_guard l(servedMu_);
    auto it = served_.find(relPath);
    if (it != served_.end()) {
      // A remembered digest counts only for the same indexed hash and an unchanged stat; otherwise
      // it is dropped and the file is hashed again.
      known = it->second.sha256 == indexed.sha256 && sameStableFile(it->second.info, *atOpen);
      if (!known) served_.erase(it);
    }
  }
  std::vector<uint8_t> buf;
  if (!known) {
    // Once per file version: the whole content against the index, streamed.
    Sha256Hasher hasher;
    buf.resize(1 << 16);
    for (int64_t at = 0;;) {
      // Checked for each 64 KiB piece, so a cancelled request does not go on hashing a large file.
      if (ctx.Done()) return Fail(ctx.Err());
      auto n = f->ReadAt(buf.data(), buf.size(), at);
      if (!n) return Fail(stableReadError(n.error()));
      if (*n == 0) break;
      servedBytesRead_.fetch_add(*n);
      hasher.Update(ByteView(buf.data(), *n));
      at += int64_t(*n);
    }
    // The file must not have changed during the hash, or the digest would be stored with a stat it
    // does not belong to.
    if (auto st = fs_->ValidateStable(relPath, *f, *atOpen); !st) return Fail(st.error());
    if (hasher.FinalHex() != indexed.sha256) return Fail(errFileInUse);
    // The lock is not held while hashing, so two requests for a new version may both hash it; the
    // later store replaces the earlier one.
    std::lock_guard l(servedMu_);
    // Makes room by dropping the map's first entry, not the oldest. The cost is one more full hash
    // if that file is asked for again.
    if (served_.size() >= kMaxServedDigests) served_.erase(served_.begin());
    served_[relPath] = servedDigest{*atOpen, indexed.sha256};
  }
  const int64_t len = atOpen->size;
  // An offset equal to the length is allowed and gives an empty block, which is how an empty file
  // is served.
  if (offset > len) return Fail(Error::Format("offset {} out of range (len={})", offset, len));
  // The last block is cut at the end of the file: length 10, offset 8 and size 4 give 2 bytes.
  const int64_t want = std::min(size, len - offset);
  Bytes out(static_cast<size_t>(want));
  // ReadAt may return fewer bytes than asked for, so the loop goes on until the block is full.
  for (int64_t got = 0; got < want;) {
    auto n = f->ReadAt(out.data() + got, size_t(want - got), offset + got);
    if (!n) return Fail(stableReadError(n.error()));
    if (*n == 0) return Fail(errFileInUse);  // shorter than at open
    servedBytesRead_.fetch_add(*n);
    got += int64_t(*n);
  }
  if (auto st = fs_->ValidateStable(relPath, *f, *atOpen); !st) {
    std::lock_guard l(servedMu_);
    // The remembered digest goes too, so the next request hashes the file from scratch.
    served_.erase(relPath);
    return Fail(st.error());
  }
  return out;
}

Status Engine::handleBlockRequest(const Context& ctx, Transport& t, const MessageEnvelope& env,
                                  const std::string& peer) {
  RequestPayload req;
  if (auto st = DecodePayload(&env, &req); !st) return st;
  // A malformed or misaddressed request fails without an answer to the peer. An empty transfer id
  // is accepted.
  if (!validBlockRequestID(req.RequestID) || !(req.TransferID.empty() || lowerHex64(req.TransferID)) ||
      req.RoomID != roomID_ || env.RoomID != roomID_ || env.FromDevice != peer || env.ToDevice != selfDeviceID_)
    return Fail(errInvalidContentRequest);

  // The request's id, hash, path and block index are echoed unchanged because the requester builds
  // its waiter key from them; a changed field would leave the answer without a waiter.
  auto answer = [&](std::string code, std::string group) -> Status {
    ResponsePayload r;
    r.RequestID = req.RequestID;
    r.FileSHA256 = req.FileSHA256;
    r.RoomID = roomID_;
    r.RelPath = req.RelPath;
    r.BlockIndex = req.BlockIndex;
    r.ChunksGroupKey = std::move(group);
    r.Error = std::move(code);
    auto out = NewEnvelope(kTypeResponse, roomID_, selfDeviceID_, peer, r);
    if (!out) return Fail(out.error());
    return t.Send(ctx, &*out);
  };
  auto fail = [&](const char* code) { return answer(code, ""); };

  if (IsSyncInternalPath(req.RelPath)) return fail("file_unavailable");
  auto provided = relayProvider_ ? relayProvider_() : nullptr;
  if (!provided) return fail("content_not_ready");
  auto relay = bindRelay(provided, ctx);
  // Computed here from the request and the two device ids, so the requester arrives at the same
  // group without being told.
  const std::string group = RequestedBlockGroupKey(selfDeviceID_, peer, req);

  // Held in an optional so that the timer can be ended right after the read, before the error
  // branches do other work.
  std::optional<StageTimer> read(std::in_place, stages_, Stage::ServeRead);
  auto block = readLocalBlock(ctx, req.RelPath, req.BlockOffset, req.BlockSize, req.FileSHA256);
  read.reset();
  if (!block) {
    if (errors::Is(block.error(), errFileInUse)) {
      // The scan may find a newer version; in that case the new revision is pushed, and the peer
      // is still told that the file is busy.
      if (scanner_ && scanner_->ScanPathForced(ctx, req.RelPath)) raiseRevisionAndPush();
      return fail("file_busy");
    }
    return fail("file_unavailable");
  }
  std::optional<StageTimer> rows(std::in_place, stages_, Stage::ServeRows);
  auto fileSize = history_->beginUploadHistory(ctx, peer, req);
  if (!fileSize) return fail("content_unavailable");
  history_->recordUploadActivity(ctx, peer, req);
  rows.reset();
  // Charged with the bytes really read, which for a last block can be fewer than requested.
  if (auto st = limiter_->Wait(ctx, roomID_, peerAddrOf(peer), int64_t(block->size())); !st) {
    // Uses a background context because ctx may be cancelled by now, and the history row opened
    // above still has to be marked as failed.
    history_->failUploadHistory(Context::Background(), peer, req);
    return Fail(Error::Wrap(st.error(), "upload block limiter"));
  }
  std::optional<StageTimer> store(std::in_place, stages_, Stage::ServeStore);
  // The block must be stored before the success answer goes out, since that answer wakes a
  // requester that then looks for it.
  if (auto st = relay->UploadBlock(group, "b", req.BlockIndex, ByteView(*block)); !st) {
    history_->failUploadHistory(Context::Background(), peer, req);
    return fail("content_unavailable");
  }
  store.reset();
  {
    StageTimer after(stages_, Stage::ServeRows);
    (void)history_->recordUploadHistory(ctx, peer, *fileSize, int64_t(block->size()), req);
    history_->recordUploadActivity(ctx, peer, req);
  }
  stages_.countServed();
  StageTimer sending(stages_, Stage::ServeAnswer);
  return answer("", group);
}

}  // namespace pelorvane::folder
