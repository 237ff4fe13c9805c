// The requesting side of the block exchange: one drain per engine works off
// a peer's queue rows, each file block by block into a resumable part file.
#include <fmt/format.h>

#include <optional>
#include <set>

#include "base/chan.h"
#include "folder/store/blocks.h"
#include "folder/store/internal_layout.h"
#include "folder/store/part_file.h"
#include "folder/sync/engine.h"
#include "folder/sync/session_manager.h"
#include "folder/sync/sync_internal.h"

namespace pelorvane::folder {

using sync_internal::runSQL;
using sync_internal::withConn;

const Error errDownloadedContentChanged = Error::New("downloaded content changed");

namespace {

constexpr Duration kBlockWait = std::chrono::seconds(15);
constexpr Duration kBlockPollEvery = std::chrono::milliseconds(40);
constexpr int kMaxContentAttempts = 5;
// How many of the next queued files get their first block asked for ahead.
constexpr int kFilesAhead = 32;
// A withdrawn request's answer is awaited this long (over all of them), so
// that its block is deleted rather than written after the delete.
constexpr Duration kWithdrawWait = std::chrono::seconds(2);
constexpr Duration kWithdrawDeleteLimit = std::chrono::seconds(5);
const Error errBlockTimeout("等待对端发送超时，请稍后重试");

// Writes that must land after the drain's token has ended.
Context afterCancel() { return Context::Background(); }

// True when queueing cur again would give the row just refused for an entry
// that did not change: it would be refused again, for ever.
bool sameRefusedEntry(const DownloadEntry& row, const std::optional<FileInfo>& before, const FileInfo& cur) {
  return cur.SHA256 == row.ExpectedSHA256 && cur.Size == row.FileTotalSize && before && *before == cur;
}

}  // namespace

void Engine::deferDownload(const Context& ctx, const DownloadEntry& row) {
  (void)dlQueue_->deferRetry(afterCancel(), row.ID, tickInterval(), true);
  if (scanner_ && scanner_->ScanPathForced(ctx, row.RelPath)) raiseRevisionAndPush();
}

std::optional<std::string> Engine::pickOtherOnlineSource(const Context& ctx, const std::string& relPath,
                                                         const std::string& sha, const std::string& current) {
  if (sha.empty()) return std::nullopt;
  std::optional<std::string> found;
  const int64_t since = sync_internal::unixNs(clock_.get()) - kPeerOnlineWindow.count();
  (void)withConn(ctx, *ldb_, [&](sqlite::Connection& c) -> Status {
    auto q = c.Prepare(
        "SELECT r.peer_device_id FROM remote_files r JOIN peer_devices p ON p.room_id = r.room_id AND "
        "p.peer_device_id = r.peer_device_id WHERE r.room_id = ? AND r.rel_path = ? AND r.sha256 = ? AND "
        "r.is_deleted = 0 AND r.peer_device_id <> ? AND p.last_seen_at >= ? ORDER BY p.last_seen_at DESC LIMIT 1");
    if (!q) return Fail(q.error());
    (void)q->Bind(1, std::string_view(roomID_));
    (void)q->Bind(2, std::string_view(relPath));
    (void)q->Bind(3, std::string_view(sha));
    (void)q->Bind(4, std::string_view(current));
    (void)q->Bind(5, since);
    auto r = q->Step(ctx);
    if (!r) return Fail(r.error());
    if (*r) found = q->Text(0);
    return Ok();
  });
  return found;
}

void Engine::drainDownloadsForPeer(const Context& ctx, std::shared_ptr<Transport> t, const std::string& peer) {
  std::unique_lock content(contentMu_, std::try_to_lock);
  if (!content.owns_lock() || !t) return;
  if (!relayProvider_ || !relayProvider_()) return;
  auto setQueued = [&](int64_t id) {
    (void)runSQL(afterCancel(), *ldb_, "UPDATE download_queue SET state = 'queued' WHERE id = ?", {id});
  };
  // Installs record their rows without a rescan; the peers hear of them
  // once, when the drain ends.
  struct announceInstalls {
    Engine* e;
    int n = 0;
    ~announceInstalls() {
      if (n > 0) e->raiseRevisionAndPush();
    }
  } installed{this};
  // The time per stage of this drain's files, logged when it ends.
  struct logStages {
    Engine* e;
    StageTimes::Snapshot since;
    ~logStages() {
      if (!e->log_) return;
      const std::string line = StageTimes::describeDownloads(e->stages_.snapshot(), since);
      if (!line.empty()) e->log_("[folder] downloaded " + line);
    }
  } logged{this, stages_.snapshot()};
  BlockWindow window;
  struct withdrawLeft {
    Engine* e;
    const Context& ctx;
    BlockWindow& w;
    ~withdrawLeft() {
      e->withdrawBlocks(ctx, w.takeAll());
    }
  } left{this, ctx, window};
  while (!ctx.Done()) {
    std::optional<StageTimer> rows(std::in_place, stages_, Stage::Rows);
    auto next = dlQueue_->dequeueForPeer(ctx, roomID_, peer);
    if (!next || !*next) return;
    const DownloadEntry row = **next;
    if (row.PeerDeviceID != peer) {
      setQueued(row.ID);
      return;
    }
    if (IsSyncInternalPath(row.RelPath)) {
      if (!runSQL(ctx, *ldb_, "DELETE FROM download_queue WHERE id = ?", {row.ID})) return;
      continue;
    }
    // The peer's entry as it was when this attempt began.
    auto before = remoteFileInfo(ctx, peer, row.RelPath);
    rows.reset();
    requestNextFiles(ctx, *t, peer, window, history_->downloadTransferID(row));
    auto st = downloadFile(ctx, *t, peer, row, window);
    if (st) {
      StageTimer done(stages_, Stage::Rows);
      stages_.countFile();
      installed.n++;
      (void)dlQueue_->MarkDone(ctx, row.ID);
      completeResolveIfPending(ctx, row.RelPath);
      continue;
    }
    const Error& err = st.error();
    if (errors::Is(err, errDownloadSuperseded)) {
      history_->endDownloadHistory(ctx, row, "partial");
      auto cur = remoteFileInfo(ctx, peer, row.RelPath);
      const bool unchanged = cur && *cur && sameRefusedEntry(row, before ? *before : std::nullopt, **cur);
      // The peer's entry is whole and did not change: the refusal had a passing
      // cause (a failed read, a decision taken meanwhile), so the file is asked
      // for again after a tick, a bounded number of times, not dropped.
      if (unchanged && !(*cur)->IsDeleted && (*cur)->Type == 0 && !(*cur)->SHA256.empty() &&
          row.Attempts < kMaxContentAttempts) {
        (void)dlQueue_->deferRetry(ctx, row.ID, tickInterval(), false);
        continue;
      }
      (void)runSQL(ctx, *ldb_, "DELETE FROM download_queue WHERE id = ?", {row.ID});
      if (cur && *cur && !unchanged && mayApplyDownload(ctx, peer, **cur))
        (void)DiffAndEnqueueDownload(ctx, ldb_.get(), *dlQueue_, roomID_, peer, **cur);
      continue;
    }
    if (errors::Is(err, errFileInUse)) {
      deferDownload(ctx, row);
      continue;
    }
    const bool changed = errors::Is(err, errDownloadedContentChanged);
    // A block that never came (a peer gone or restarted, a lost frame) may
    // have taken the requests sent beside it: the next files ask afresh
    // rather than wait out each of them.
    if (!changed) withdrawBlocks(ctx, window.takeAll());
    if (changed && row.Attempts < kMaxContentAttempts) {
      (void)dlQueue_->deferRetry(ctx, row.ID, tickInterval(), false);
      continue;
    }
    if (ctx.Done()) {
      setQueued(row.ID);
      return;
    }
    if (row.Attempts < kMaxContentAttempts) {
      if (auto other = pickOtherOnlineSource(ctx, row.RelPath, row.ExpectedSHA256, peer)) {
        auto moved = runSQL(ctx, *ldb_, "UPDATE download_queue SET state = 'queued', peer_device_id = ? WHERE id = ?",
                            {std::string_view(*other), row.ID});
        if (!moved) {
          history_->endDownloadHistory(ctx, row, "partial");
          (void)runSQL(ctx, *ldb_, "DELETE FROM download_queue WHERE id = ?", {row.ID});
        }
        return;
      }
    }
    (void)dlQueue_->MarkFailed(ctx, row.ID, err.Message());
    history_->endDownloadHistory(ctx, row, "failed");
    failResolveIfPending(ctx, row.RelPath, err);
  }
}

Result<RequestPayload> Engine::blockRequest(const DownloadEntry& row, const std::string& transferID, int64_t i,
                                            int64_t B) {
  auto id = newBlockRequestID();
  if (!id) return Fail(id.error());
  RequestPayload req;
  req.RequestID = *id;
  req.TransferID = transferID;
  req.RoomID = roomID_;
  req.RelPath = row.RelPath;
  req.BlockIndex = i;
  req.BlockOffset = i * B;
  req.BlockSize = std::min(B, row.FileTotalSize - i * B);
  req.FileSHA256 = row.ExpectedSHA256;
  return req;
}

Status Engine::sendBlockRequest(const Context& ctx, Transport& t, const std::string& peer, BlockWindow& window,
                                RequestPayload req) {
  auto env = NewEnvelope(kTypeRequest, roomID_, selfDeviceID_, peer, req);
  if (!env) return Fail(env.error());
  StageTimer timer(stages_, Stage::Request);
  std::string group = RequestedBlockGroupKey(peer, selfDeviceID_, req);
  auto [watch, unwatch] = blockErrors_.watchBlock(peer, req);
  if (auto st = t.Send(ctx, &*env); !st) {
    unwatch();
    return Fail(Error::Wrap(st.error(), fmt::format("send request block {}", req.BlockIndex)));
  }
  window.put({std::move(req), std::move(group), std::move(watch), std::move(unwatch)});
  return Ok();
}

void Engine::requestNextFiles(const Context& ctx, Transport& t, const std::string& peer, BlockWindow& window,
                              const std::string& currentTransfer) {
  auto next = [&] {
    StageTimer rows(stages_, Stage::Rows);
    return dlQueue_->peekForPeer(ctx, roomID_, peer, kFilesAhead);
  }();
  if (!next) return;
  std::set<std::string> wanted{currentTransfer};
  bool room = true;
  for (const DownloadEntry& r : *next) {
    const int64_t S = r.FileTotalSize;
    // A resumed file starts past its first block.
    if (r.PeerDeviceID != peer || IsSyncInternalPath(r.RelPath) || r.ProgressBytes > 0 || S < 0 ||
        S > kMaxIndexedFileSize)
      continue;
    const std::string transfer = history_->downloadTransferID(r);
    wanted.insert(transfer);
    if (!room || window.has(transfer, 0)) continue;
    const int64_t B = blockSizeForFile(S);
    if (!window.fits(std::min(B, S))) {
      room = false;
      continue;
    }
    auto req = blockRequest(r, transfer, 0, B);
    if (!req || !sendBlockRequest(ctx, t, peer, window, std::move(*req))) room = false;
  }
  withdrawBlocks(ctx, window.takeIf([&](const std::string& transfer) { return !wanted.count(transfer); }));
}

void Engine::withdrawBlocks(const Context& ctx, std::vector<BlockWindow::Sent> sent) {
  if (sent.empty()) return;
  const bool live = !ctx.Done();
  auto [wctx, wcancel] = WithTimeout(live ? ctx : afterCancel(), kWithdrawWait);
  ScopedCancel waitGuard(wcancel);
  auto [dctx, dcancel] = WithTimeout(afterCancel(), kWithdrawDeleteLimit);
  ScopedCancel deleteGuard(dcancel);
  auto provided = relayProvider_ ? relayProvider_() : nullptr;
  auto relay = provided ? bindRelay(provided, dctx) : nullptr;
  for (auto& s : sent) {
    if (live && !wctx.Done()) (void)Select(wctx, {s.watch.errors.get(), s.watch.ready.get()});
    if (relay && !dctx.Done()) (void)relay->DeleteBlock(s.group, "b", s.req.BlockIndex);
    if (s.unwatch) s.unwatch();
  }
}

void Engine::logServedStages() {
  if (!log_) return;
  std::string line;
  {
    std::lock_guard l(servedLogMu_);
    const StageTimes::Snapshot now = stages_.snapshot();
    line = StageTimes::describeServed(now, servedLogged_);
    if (line.empty()) return;
    servedLogged_ = now;
  }
  log_("[folder] served " + line);
}

Result<Bytes> Engine::pollBlock(const Context& ctx, ChunkRelay& relay, const std::string& group,
                                const BlockErrorWaiters::Watch& watch, int64_t size) {
  const TimePoint deadline = clock_->Now() + kBlockWait;
  Error last;
  for (;;) {
    if (auto e = watch.errors->TryRecv()) return Fail(*e);
    PolledBlock got;
    auto st = relay.PollBlock(group, "b", size, got);
    if (st) {
      (void)relay.DeleteBlock(group, "b", got.index);
      return std::move(got.data);
    }
    last = st.error();
    if (errors::Is(last, errBlockTooLarge)) {
      // Never fetched; it would have been a block of the wrong length.
      if (got.index >= 0) (void)relay.DeleteBlock(group, "b", got.index);
      return Fail(Error::Detailed(errDownloadedContentChanged, "invalid block size"));
    }
    if (!errors::Is(last, ErrContentPending) && !errors::Is(last, ErrContentNotReady))
      return Fail(ErrContentUnavailable);
    if (clock_->Now() >= deadline) {
      if (errors::Is(last, ErrContentNotReady)) return Fail(ErrContentNotReady);
      return Fail(errBlockTimeout);
    }
    // The success answer wakes the wait; the short poll stays as the
    // fall-back when that answer is lost.
    auto [wctx, cancel] = WithTimeout(ctx, kBlockPollEvery);
    int i = Select(wctx, {watch.errors.get(), watch.ready.get()});
    cancel();
    if (ctx.Done()) return Fail(ctx.Err());
    if (i == 0) {
      if (auto e = watch.errors->TryRecv()) return Fail(*e);
    } else if (i == 1) {
      (void)watch.ready->TryRecv();
    }
  }
}

Status Engine::downloadFile(const Context& ctx, Transport& t, const std::string& peer, const DownloadEntry& row,
                            BlockWindow& window) {
  if (IsSyncInternalPath(row.RelPath)) return Fail("内部同步目录不参与传输");
  auto provided = relayProvider_ ? relayProvider_() : nullptr;
  if (!provided) return Fail("content channel not ready");
  auto relay = bindRelay(provided, ctx);
  std::optional<StageTimer> rows(std::in_place, stages_, Stage::Rows);
  auto snap = remoteDownloadSnapshot(ctx, peer, row);
  if (!snap) return Fail(snap.error());
  if (!mayApplyDownload(ctx, peer, *snap)) return Fail(errDownloadSuperseded);
  const int64_t S = row.FileTotalSize;
  if (S < 0 || S > kMaxIndexedFileSize) return Fail(errFileTooLarge);

  const std::string tag =
      row.ExpectedSHA256.size() >= 8 ? row.ExpectedSHA256.substr(0, 8) : sha256Hex(row.RelPath).substr(0, 8);
  auto opened = fs_->OpenPart(row.RelPath, tag);
  if (!opened) return Fail(Error::Wrap(opened.error(), "open part"));
  auto have = (*opened)->Size();
  if (!have) {
    (void)(*opened)->Close();
    return Fail(Error::Wrap(have.error(), "open part"));
  }
  const bool longer = *have > S;
  if (longer) {
    // Longer than the file: no prefix of this version. Rewriting it from 0
    // would leave its tail and fail the length check at the end.
    (void)(*opened)->Abort();
    opened = fs_->OpenPart(row.RelPath, tag);
    if (!opened) return Fail(Error::Wrap(opened.error(), "open part"));
  }
  partFile& part = **opened;
  bool keep = true;
  struct closer {
    partFile& p;
    bool& keep;
    ~closer() {
      if (keep) (void)p.Close();
    }
  } closeOnExit{part, keep};
  auto drop = [&](Error e) -> Status {
    keep = false;
    (void)part.Abort();
    return Fail(std::move(e));
  };

  const int64_t B = blockSizeForFile(S);
  int64_t d = 0;
  bool resumed = row.ProgressBytes > 0 || longer;
  if (!longer && *have >= 1) {
    d = B * (*have / B);
    if (d > S) d = 0;
    resumed = true;
  }
  if (auto st = history_->beginDownloadHistory(ctx, row, resumed); !st)
    return Fail(Error::Wrap(st.error(), "begin download history"));
  const std::string transferID = history_->downloadTransferID(row);
  rows.reset();

  // What this file still has in flight is withdrawn however it ends.
  struct withdrawOwn {
    Engine* e;
    const Context& ctx;
    BlockWindow& w;
    const std::string& transfer;
    ~withdrawOwn() {
      e->withdrawBlocks(ctx, w.takeIf([this](const std::string& id) { return id == transfer; }));
    }
  } own{this, ctx, window, transferID};

  const int64_t blocks = S == 0 ? 1 : (S + B - 1) / B;
  int64_t asked = d / B;  // the next block this file has not asked for
  for (int64_t i = d / B; i < blocks; i++, d += B) {
    // Block i goes out whatever the window holds; the next ones while they fit.
    for (asked = std::max(asked, i); asked < blocks; asked++) {
      if (window.has(transferID, asked)) continue;
      if (asked > i && !window.fits(std::min(B, S - asked * B))) break;
      auto req = blockRequest(row, transferID, asked, B);
      if (!req) return Fail(req.error());
      if (auto st = sendBlockRequest(ctx, t, peer, window, std::move(*req)); !st) {
        if (asked == i) return Fail(st.error());
        break;
      }
    }
    auto sent = window.take(transferID, i);
    if (!sent) return Fail(Error::Format("block {} was not requested", i));
    const RequestPayload& req = sent->req;
    std::optional<StageTimer> wait(std::in_place, stages_, Stage::Wait);
    auto block = pollBlock(ctx, *relay, sent->group, sent->watch, req.BlockSize);
    wait.reset();
    sent->unwatch();
    sent->unwatch = nullptr;
    if (!block) {
      if (errors::Is(block.error(), errDownloadedContentChanged)) return drop(block.error());
      return Fail(Error::Wrap(block.error(), fmt::format("block {}", i)));
    }
    if (int64_t(block->size()) != req.BlockSize)
      return drop(Error::Detailed(errDownloadedContentChanged, "invalid block size"));
    if (auto st = limiter_->Wait(ctx, roomID_, peerAddrOf(peer), int64_t(block->size())); !st)
      return Fail(Error::Wrap(st.error(), fmt::format("block {} limiter", i)));
    stages_.countBlock();
    {
      StageTimer write(stages_, Stage::PartWrite);
      if (!block->empty()) {
        auto w = part.WriteAt(block->data(), block->size(), d);
        if (!w) return Fail(Error::Wrap(w.error(), fmt::format("write part block {}", i)));
      }
      // The last block is synced by the install, which follows at once; a
      // part left unsynced by a crash before it fails the whole-file check
      // and is fetched again.
      if (i + 1 == blocks) continue;
      if (auto st = part.Sync(); !st) return Fail(Error::Wrap(st.error(), fmt::format("sync part block {}", i)));
    }
    StageTimer progress(stages_, Stage::Rows);
    (void)dlQueue_->UpdateProgress(ctx, row.ID, d + int64_t(block->size()));
  }

  // The final check streams the part file; it is never held whole.
  std::optional<StageTimer> verify(std::in_place, stages_, Stage::Verify);
  auto size = part.Size();
  if (!size) return Fail(Error::Wrap(size.error(), "read part"));
  if (*size != S) return drop(Error::Detailed(errDownloadedContentChanged, "invalid file size"));
  if (!row.ExpectedSHA256.empty()) {
    auto got = part.ContentSHA256();
    if (!got) return Fail(Error::Wrap(got.error(), "read part"));
    if (*got != row.ExpectedSHA256)
      return drop(Error::Detailed(errDownloadedContentChanged,
                                  fmt::format("whole-file sha mismatch: got {} want {}", *got, row.ExpectedSHA256)));
  }
  verify.reset();
  StageTimer install(stages_, Stage::Install);
  auto done = finishDownload(ctx, peer, row, *snap, part);
  // An installed part is no longer there to close.
  if (done) keep = false;
  return done;
}

}  // namespace pelorvane::folder
