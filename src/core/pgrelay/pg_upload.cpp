#include "core/pgrelay/pg_upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "base/chan.h"
#include "base/files.h"
#include "base/task.h"
#include "core/pgrelay/pg_manager.h"
#include "core/pgrelay/stream_owner.h"
#include "core/pgrelay/transfer_context.h"
#include "core/receive/receive_checks.h"

namespace pelorvane::core {

const Error ErrUploadSourceSize = Error::New("upload source size changed");
const Error ErrUploadCheckpoint = Error::New("invalid upload checkpoint");
const Error ErrUploadSourceChanged = Error::New("upload source changed during transfer");
const Error ErrShortBuffer = Error::New("short buffer");

namespace {

using namespace std::chrono_literals;

constexpr size_t kPrefetchChunks = 10;
constexpr Duration kHandOverLimit = 120s;
constexpr Duration kMonitorPeriod = 5s;
constexpr Duration kFlowPause = 1s;
constexpr Duration kOwnerLook = 1s;

struct PrefetchedChunk {
  int64_t idx = 0;
  Bytes data;
  bool isLast = false;
};

// Reads exactly out.size() bytes.
Status readFull(int fd, Bytes& out) {
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", "upload source", errno));
    }
    if (n == 0) return Fail(ErrUnexpectedEOF);
    got += static_cast<size_t>(n);
  }
  return Ok();
}

class Upload {
 public:
  explicit Upload(const UploadParams& p) : p_(p), mgr_(p.PGMgr.get()) {}

  PGUploadResult Run() {
    tc_ = newPGTransferContext(p_.Context, p_.IdleTimeout);
    PGUploadResult r;
    auto done = run(r);
    tc_.stop();
    if (chunks_) chunks_->Close();  // releases a reader waiting to hand over
    tasks_.Join();
    fd_.reset();
    // A call the task's end cut short fails with the task's reason.
    if (!done) return {.err = terminated() ? TerminationErr(p_.TerminationReason) : done.error()};
    return r;
  }

 private:
  Status cause() const { return Fail(tc_.ctx.Cause()); }
  bool terminated() const { return p_.IsTerminated && p_.IsTerminated(); }

  Status run(PGUploadResult& out) {
    const Context& ctx = tc_.ctx;
    if (ctx.Done()) return cause();
    int64_t limit = p_.OriginalSizeLimit < 1 ? kPGDefaultSizeLimit : p_.OriginalSizeLimit;
    if (p_.FileSize < 0 || p_.FileSize >= limit) return Fail(ErrPGSizeLimit);

    // Not a link and never waiting on a pipe: the kind is checked next.
    auto fd = OpenFile(p_.FilePath, O_RDONLY | O_NONBLOCK);
    if (!fd) return Fail(fd.error());
    fd_ = std::move(*fd);
    auto opened = statFd(fd_.get());
    if (!opened || !opened->regular || opened->size != p_.FileSize) return Fail(ErrUploadSourceSize);
    ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) & ~O_NONBLOCK);
    if (p_.ResumeBytes < 0 || p_.ResumeBytes > p_.FileSize) return Fail(ErrUploadCheckpoint);
    chunkSize_ = p_.ChunkSize < 1 ? kPGDefaultChunkSize : p_.ChunkSize;
    max_ = p_.FlowControlMax < 1 ? 60 : p_.FlowControlMax;
    const int every = p_.FlowControlCheckEvery < 1 ? 20 : p_.FlowControlCheckEvery;

    if (mgr_ && UsableStreamOwnerTask(p_.OwnerTask)) {
      owner_ = std::make_unique<StreamOwner>(p_.PGMgr, p_.GroupKey, p_.FileName, p_.OwnerTask);
      if (auto held = claimStream(); !held) return held;
      tasks_.Spawn("pg-upload-owner", [this] {
        while (tc_.ctx.Sleep(kStreamOwnerBeat)) (void)owner_->Beat(tc_.ctx);
      });
    }

    bool stale = false;
    if (p_.ResumeBytes > 0 && mgr_) {
      auto above = mgr_->HasChunkAtOrAboveContext(ctx, p_.GroupKey, p_.FileName, p_.ResumeChunkIdx);
      if (ctx.Done()) return cause();
      if (!above) {
        logTransfer(p_.OnLog, kPGLogResumeCheckFailed, above.error());
      } else if (*above) {
        logTransfer(p_.OnLog, kPGLogStaleChunks, p_.ResumeChunkIdx);
        stale = true;
      }
    }
    if (p_.ResumeBytes < 1 || stale) {
      // A stream this upload marked keeps its mark.
      Status cleared = !mgr_    ? Fail(ErrPGManagerNil)
                       : owner_ ? mgr_->DeleteChunksContext(ctx, p_.GroupKey, p_.FileName)
                                : mgr_->DeleteFileContext(ctx, p_.GroupKey, p_.FileName);
      if (!cleared) {
        if (ctx.Done()) return cause();
        logTransfer(p_.OnLog, kPGLogCleanupFailed, cleared.error());
      }
    }

    const TimePoint start = ctx.clock()->Now();
    int64_t next = p_.ResumeChunkIdx > 0 && !stale ? p_.ResumeChunkIdx : 0;
    int64_t offset = stale ? 0 : p_.ResumeBytes;
    if (offset > 0 && ::lseek(fd_.get(), offset, SEEK_SET) < 0) return Fail(PathError("seek", p_.FilePath, errno));

    chunks_ = std::make_shared<Chan<PrefetchedChunk>>(kPrefetchChunks);
    auto readerResult = std::make_shared<Chan<Error>>(1);
    tasks_.Spawn("pg-upload-monitor", [this] { monitor(); });
    tasks_.Spawn("pg-upload-reader", [this, readerResult, offset, next] {
      readerResult->TrySend(read(offset, next));
      chunks_->Close();
    });

    for (;;) {
      std::optional<PrefetchedChunk> chunk = chunks_->Recv(ctx);
      if (ctx.Done()) return cause();
      if (!chunk) break;
      if (terminated()) return Fail(TerminationErr(p_.TerminationReason));
      if (chunk->idx % every == 0) {
        if (auto fc = flowControl(); !fc) return fc;
      }
      auto t0 = std::chrono::steady_clock::now();
      Status inserted = mgr_ ? mgr_->UploadChunkContext(ctx, p_.GroupKey, p_.FileName, chunk->idx, chunk->data)
                             : Fail(ErrPGManagerNil);
      if (!inserted) {
        if (ctx.Done()) return cause();
        return inserted;
      }
      tc_.touch();
      insertNanos_ += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
      insertCount_++;
      next = chunk->idx + 1;
      offset += static_cast<int64_t>(chunk->data.size());
      if (p_.OnProgress) p_.OnProgress(offset, p_.FileSize > 0 ? static_cast<double>(offset) / p_.FileSize * 100 : 100);
      if (chunk->isLast) break;
    }
    if (auto readErr = readerResult->Recv(); readErr && *readErr) return Fail(*readErr);
    if (ctx.Done()) return cause();

    auto nowOpen = statFd(fd_.get());
    auto nowPath = lstatPath(p_.FilePath);
    if (!nowOpen || !nowPath || !nowPath->regular || nowOpen->size != p_.FileSize || nowPath->size != p_.FileSize ||
        !nowPath->SameFile(*opened) || nowOpen->mtimeNs != opened->mtimeNs) {
      return Fail(ErrUploadSourceChanged);
    }
    double seconds = std::chrono::duration<double>(ctx.clock()->Now() - start).count();
    out.bytes = offset;
    out.seconds = seconds;
    out.mibPerSecond = seconds > 0 ? static_cast<double>(offset) / 1'048'576 / seconds : 0;
    return Ok();
  }

  // Marks the stream as this upload's; while another transfer's live mark
  // holds it, waits (the wait is not idle: the other transfer runs).
  Status claimStream() {
    const Context& ctx = tc_.ctx;
    bool logged = false;
    for (;;) {
      if (terminated()) return Fail(TerminationErr(p_.TerminationReason));
      auto look = owner_->TryClaim(ctx);
      if (ctx.Done()) return cause();
      if (!look) return Fail(look.error());
      if (look->holder == StreamOwner::Holder::Mine) {
        if (logged) logTransfer(p_.OnLog, kPGLogStreamFree, p_.FileName);
        return Ok();
      }
      if (!logged) logTransfer(p_.OnLog, kPGLogStreamHeld, p_.FileName);
      logged = true;
      if (look->live) tc_.touch();
      if (auto w = waitPGTransfer(ctx, kOwnerLook); !w) return w;
    }
  }

  // Before a chunk: while more rows than allowed wait, pause a second.
  Status flowControl() {
    const Context& ctx = tc_.ctx;
    int64_t earlier = -1;
    for (;;) {
      auto count = mgr_ ? mgr_->GetChunkCountContext(ctx, p_.GroupKey, p_.FileName) : Result<int64_t>(Fail(ErrPGManagerNil));
      if (ctx.Done()) return cause();
      if (!count || *count <= max_) return Ok();
      if (earlier > *count) tc_.touch();  // the receiver is consuming
      earlier = *count;
      logTransfer(p_.OnLog, kPGLogFlowControl, *count, max_);
      if (p_.OnPGPendingCount) p_.OnPGPendingCount(static_cast<int>(*count), max_);
      if (auto w = waitPGTransfer(ctx, kFlowPause); !w) return w;
      if (terminated()) return Fail(TerminationErr(p_.TerminationReason));
    }
  }

  // The reader task: its result (empty on success).
  Error read(int64_t offset, int64_t index) {
    const Context& ctx = tc_.ctx;
    int64_t remaining = p_.FileSize - offset;
    while (remaining > 0) {
      if (ctx.Done()) return ctx.Cause();
      if (terminated()) return TerminationErr(p_.TerminationReason);
      PrefetchedChunk c;
      c.idx = index;
      c.data.resize(static_cast<size_t>(std::min<int64_t>(remaining, chunkSize_)));
      if (auto r = readFull(fd_.get(), c.data); !r) return r.error();
      c.isLast = static_cast<int64_t>(c.data.size()) == remaining;
      int64_t len = static_cast<int64_t>(c.data.size());
      auto [handOver, cancel] = WithTimeout(ctx, kHandOverLimit);
      bool sent = chunks_->Send(handOver, std::move(c));
      cancel();
      if (!sent) {
        if (ctx.Done()) return ctx.Cause();
        return ErrShortBuffer;
      }
      index++;
      remaining -= len;
    }
    return {};
  }

  // Every 5 s: the prefetch queue, the rows waiting and the insert time.
  void monitor() {
    const Context& ctx = tc_.ctx;
    while (ctx.Sleep(kMonitorPeriod)) {
      int64_t pending = -1;
      if (mgr_) {
        if (auto n = mgr_->GetChunkCountContext(ctx, p_.GroupKey, p_.FileName)) pending = *n;
      }
      int64_t sum = insertNanos_.exchange(0);
      int64_t count = insertCount_.exchange(0);
      double avgMs = count < 1 ? 0 : static_cast<double>(sum) / static_cast<double>(count) / 1'000'000;
      size_t queued = chunks_->Size();
      if (pending >= 0) {
        logTransfer(p_.OnLog, kPGLogUploadMonitor, queued, kPrefetchChunks, pending, max_, avgMs, count);
        if (p_.OnPGPendingCount) p_.OnPGPendingCount(static_cast<int>(pending), max_);
      } else {
        logTransfer(p_.OnLog, kPGLogUploadMonitorUnknown, queued, kPrefetchChunks, max_, avgMs, count);
      }
    }
  }

  const UploadParams& p_;
  PGManager* mgr_;
  PGTransferContext tc_;
  UniqueFd fd_;
  int chunkSize_ = kPGDefaultChunkSize;
  int max_ = 60;
  std::shared_ptr<Chan<PrefetchedChunk>> chunks_;
  std::unique_ptr<StreamOwner> owner_;
  std::atomic<int64_t> insertNanos_{0}, insertCount_{0};
  TaskGroup tasks_;
};

}  // namespace

PGUploadResult PGUpload(const UploadParams& params) { return Upload(params).Run(); }

}  // namespace pelorvane::core
