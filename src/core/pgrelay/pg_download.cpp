#include "core/pgrelay/pg_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>

#include "base/crypto.h"
#include "base/task.h"
#include "core/pgrelay/pg_manager.h"
#include "core/pgrelay/pg_upload.h"
#include "core/pgrelay/stream_owner.h"
#include "core/pgrelay/transfer_context.h"

namespace pelorvane::core {

const Error ErrDownloadCheckpoint = Error::New("invalid download checkpoint");
const Error ErrTempCheckpointMismatch = Error::New("temporary file does not match download checkpoint");
const Error ErrTempChangedOpening = Error::New("temporary file changed while opening checkpoint");
const Error ErrDownloadChunkMismatch = Error::New("download chunk does not match checkpoint");

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr Duration kDefaultIdle = 30s;
constexpr Duration kMonitorPeriod = 5s;
constexpr size_t kWriteBuffer = 4096;
constexpr Duration kClearLimit = 5s;

// Writes through a small buffer; a piece at least as large as the buffer
// goes straight to the file when nothing is buffered.
class BufferedWriter {
 public:
  explicit BufferedWriter(int fd) : fd_(fd) { buf_.reserve(kWriteBuffer); }
  Status Write(ByteView data) {
    const uint8_t* p = data.data();
    size_t n = data.size();
    while (n > 0) {
      if (buf_.empty() && n >= kWriteBuffer) return writeAll(p, n);
      size_t take = std::min(n, kWriteBuffer - buf_.size());
      buf_.insert(buf_.end(), p, p + take);
      p += take;
      n -= take;
      if (buf_.size() == kWriteBuffer) {
        if (auto f = Flush(); !f) return f;
      }
    }
    return Ok();
  }
  Status Flush() {
    if (buf_.empty()) return Ok();
    auto r = writeAll(buf_.data(), buf_.size());
    buf_.clear();
    return r;
  }

 private:
  Status writeAll(const uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(PathError("write", "temporary file", errno));
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    return Ok();
  }
  int fd_;
  std::vector<uint8_t> buf_;
};

Status syncFd(int fd) {
  if (::fsync(fd) != 0) return Fail(PathError("sync", "temporary file", errno));
  return Ok();
}

class Download {
 public:
  explicit Download(const DownloadParams& p) : p_(p), mgr_(p.PGMgr.get()) {}

  PGDownloadResult Run() {
    PGDownloadResult r;
    run(r);
    // A call the task's end cut short fails with the task's reason.
    if (r.err && terminated()) failEmpty(r, TerminationErr(p_.TerminationReason));
    stopTransfer();
    fd_.reset();
    if (p_.FreshStage && !temp_.empty()) (void)RemoveFile(temp_);
    return r;
  }

 private:
  // Ends the transfer context and waits for the backlog monitor.
  void stopTransfer() {
    if (stopped_) return;
    stopped_ = true;
    tc_.stop();
    tasks_.Join();
  }
  bool terminated() const { return p_.IsTerminated && p_.IsTerminated(); }
  // Fails with the count and samples reached so far.
  void failReached(PGDownloadResult& r, Error e) {
    r.bytes = offset_;
    r.samples = samples_;
    r.err = std::move(e);
  }
  static void failEmpty(PGDownloadResult& r, Error e) { r = PGDownloadResult{.err = std::move(e)}; }

  void run(PGDownloadResult& r) {
    if (p_.OriginalSizeLimit > 0 && (p_.FileSize < 0 || p_.FileSize >= p_.OriginalSizeLimit)) {
      stopped_ = true;
      return failEmpty(r, ErrPGSizeLimit);
    }
    tc_ = newPGTransferContext(p_.Context, p_.IdleTimeout < 1ns ? kDefaultIdle : p_.IdleTimeout);
    const Context& ctx = tc_.ctx;
    if (ctx.Done()) return failEmpty(r, ctx.Cause());
    auto digest = decodeReceiveMD5(p_.ExpectedMD5);
    if (!digest || (p_.PreservePartial && !*digest)) return failEmpty(r, ErrInvalidFileDigest);
    if (p_.FileSize < 0 || p_.ResumeBytes < 0 || p_.ResumeBytes > p_.FileSize || (p_.FreshStage && p_.ResumeBytes != 0)) {
      return failEmpty(r, ErrDownloadCheckpoint);
    }
    const int64_t chunk = p_.ChunkSize < 1 ? kPGDefaultChunkSize : p_.ChunkSize;
    if (p_.PreservePartial) {
      bool onGrid = p_.ResumeChunkIdx >= 0 && p_.ResumeChunkIdx == (p_.ResumeBytes + chunk - 1) / chunk &&
                    (p_.ResumeBytes % chunk == 0 || p_.ResumeBytes == p_.FileSize);
      if (!onGrid) return failEmpty(r, ErrDownloadCheckpoint);
    }
    tasks_.Spawn("pg-download-monitor", [this] { monitor(); });
    if (mgr_ && UsableStreamOwnerTask(p_.OwnerTask)) {
      owner_ = std::make_unique<StreamOwner>(p_.PGMgr, p_.GroupKey, p_.FileName, p_.OwnerTask);
      tasks_.Spawn("pg-download-owner", [this] {
        while (tc_.ctx.Sleep(kStreamOwnerBeat)) (void)owner_->Beat(tc_.ctx);
      });
    }

    if (p_.FreshStage) {
      auto fresh = createReceiveStage(p_.DestPath, ".pelorvane-pg-", 0644);
      if (!fresh) return failEmpty(r, fresh.error());
      temp_ = fresh->first;
      fd_ = std::move(fresh->second);
    } else {
      temp_ = p_.DestPath.string() + ".tmp";
      auto kept = openPreservedPGDownload(temp_, p_.ResumeBytes, p_.FileSize, p_.UncommittedTail);
      if (!kept) return failEmpty(r, kept.error());
      fd_ = std::move(*kept);
    }
    BufferedWriter out(fd_.get());
    const bool syncEach = p_.PreservePartial || (p_.Finalize && !p_.FreshStage);

    offset_ = p_.ResumeBytes;
    int64_t last = std::max<int64_t>(p_.ResumeChunkIdx - 1, -1);
    int64_t emptyPolls = 0;
    auto& clock = *ctx.clock();
    TimePoint markAt = clock.Now();
    int64_t markBytes = offset_;
    bool receivedLast = false;
    bool heldLogged = false;

    for (;;) {
      if (ctx.Done()) return failReached(r, ctx.Cause());
      if (terminated()) {
        fd_.reset();
        return failEmpty(r, TerminationErr(p_.TerminationReason));
      }
      if (offset_ == p_.FileSize) break;  // a checkpoint at the end: nothing left to poll
      TimePoint now = clock.Now();
      if (now - markAt >= 1s) {
        double secs = std::chrono::duration<double>(now - markAt).count();
        samples_.push_back(static_cast<double>(offset_ - markBytes) / 1'048'576 / secs);
        markAt = now;
        markBytes = offset_;
      }
      if (!mgr_) return failEmpty(r, ErrPGManagerNil);
      // No row is fetched longer than the sender's chunk.
      auto row = mgr_->PollChunkContext(ctx, p_.GroupKey, p_.FileName, last, chunk);
      if (!row && errors::Is(row.error(), ErrPGChunkTooLarge)) {
        return failReached(r, Error::Detailed(ErrDownloadChunkMismatch, row.error().Message()));
      }
      // Looked at after the poll: a row another transfer's mark holds is
      // left where it is. A mark that cannot be read stops nothing.
      if (owner_) {
        auto look = owner_->Read(ctx);
        if (ctx.Done()) return failReached(r, ctx.Cause());
        if (look && look->holder == StreamOwner::Holder::Other) {
          if (!heldLogged) logTransfer(p_.OnLog, kPGLogStreamHeld, p_.FileName);
          heldLogged = true;
          if (look->live) tc_.touch();
          if (auto w = waitPGTransfer(ctx, pgPollBackoff(++emptyPolls)); !w) return failReached(r, w.error());
          continue;
        }
      }
      if (!row) {
        // Nothing there yet, or the store is unreachable for now.
        if (ctx.Done()) return failReached(r, ctx.Cause());
        if (auto w = waitPGTransfer(ctx, pgPollBackoff(++emptyPolls)); !w) return failReached(r, w.error());
        continue;
      }
      int64_t remaining = p_.FileSize - offset_;
      int64_t len = static_cast<int64_t>(row->data.size());
      if (!pgChunkFits(last, remaining, chunk, p_.PreservePartial, row->index, len)) {
        return failReached(r, ErrDownloadChunkMismatch);
      }
      if (auto w = out.Write(row->data); !w) return failEmpty(r, w.error());
      if (auto f = out.Flush(); !f) return failReached(r, f.error());
      if (syncEach) {
        if (auto s = syncFd(fd_.get()); !s) return failReached(r, s.error());
      }
      tc_.touch();
      consumed_ = true;
      int64_t newOffset = offset_ + len;
      if (p_.OnProgress) {
        p_.OnProgress(newOffset, p_.FileSize > 0 ? static_cast<double>(newOffset) / p_.FileSize * 100 : 100);
      }
      last = row->index;
      if (newOffset < p_.FileSize) {
        if (auto d = mgr_->DeleteChunkContext(ctx, p_.GroupKey, p_.FileName, row->index); !d) {
          if (ctx.Done()) return failReached(r, ctx.Cause());
          StdErrLog(fmt::format(fmt::runtime(kPGLogDeleteChunkFailed), row->index, d.error()));
        }
        offset_ = newOffset;
        emptyPolls = 0;
        continue;
      }
      offset_ = newOffset;
      receivedLast = true;
      break;
    }

    // Completion: verification and publication run under the caller's
    // context when a kept file or a caller's publication is involved.
    Context done = ctx;
    if (p_.PreservePartial || p_.Finalize) {
      stopTransfer();
      done = p_.Context;
    }
    if (done.Done()) return failReached(r, done.Cause());
    if (auto f = out.Flush(); !f) return failEmpty(r, f.error());
    if (auto s = syncFd(fd_.get()); !s) return failEmpty(r, s.error());
    auto info = verifyReceiveFile(done, fd_.get(), p_.FileSize, *digest);
    if (!info) return failReached(r, info.error());
    if (auto c = fd_.Close(); !c) return failEmpty(r, c.error());
    if (done.Done()) return failReached(r, done.Cause());
    Status published = p_.Finalize ? p_.Finalize(done, temp_, p_.DestPath, *info) : publishReceivedFile(temp_, p_.DestPath);
    if (!published) return failEmpty(r, Error::Wrap(published.error(), "failed to rename temp file"));
    if (receivedLast || owner_) {
      // With a mark: every row of this task's stream holds bytes this side
      // has (a sender that started over may have written rows this run
      // never read). The mark goes with them.
      auto [tidy, cancel] = WithTimeout(done, owner_ ? kClearLimit : 1s);
      auto cleared = owner_ ? owner_->ClearUnlessOther(tidy) : Result<bool>(false);
      if (receivedLast && !(cleared && *cleared)) (void)mgr_->DeleteChunkContext(tidy, p_.GroupKey, p_.FileName, last);
      cancel();
    }
    r.bytes = p_.FileSize;
    r.samples = samples_;
  }

  // Every 5 s once a chunk was consumed: the rows still waiting.
  void monitor() {
    const Context& ctx = tc_.ctx;
    const int max = p_.FlowControlMax < 1 ? 20 : p_.FlowControlMax;
    while (ctx.Sleep(kMonitorPeriod)) {
      if (!consumed_ || !mgr_) continue;
      auto n = mgr_->GetChunkCountContext(ctx, p_.GroupKey, p_.FileName);
      if (!n) continue;
      logTransfer(p_.OnLog, kPGLogDownloadPending, *n, max);
      if (p_.OnPGPendingCount) p_.OnPGPendingCount(static_cast<int>(*n), max);
    }
  }

  const DownloadParams& p_;
  PGManager* mgr_;
  PGTransferContext tc_;
  bool stopped_ = false;
  UniqueFd fd_;
  fs::path temp_;
  int64_t offset_ = 0;
  std::vector<double> samples_;
  std::atomic<bool> consumed_{false};
  std::unique_ptr<StreamOwner> owner_;
  TaskGroup tasks_;
};

}  // namespace

PGDownloadResult PGDownload(const DownloadParams& params) { return Download(params).Run(); }

bool pgChunkFits(int64_t last, int64_t remaining, int64_t chunkSize, bool exact, int64_t index, int64_t length) {
  if (last == std::numeric_limits<int64_t>::max() || index != last + 1) return false;
  if (length < 1 || length > remaining) return false;
  return !exact || length == std::min(chunkSize, remaining);
}

Duration pgPollBackoff(int64_t n) {
  if (n <= 120) return 500ms;
  return std::min<Duration>(std::chrono::seconds(n - 120) + 500ms, 10s);
}

Result<UniqueFd> openPreservedPGDownload(const fs::path& path, int64_t resumeBytes, int64_t fileSize,
                                         bool uncommittedTail) {
  auto seen = lstatPath(path);
  if (!seen && errors::Is(seen.error(), ErrNotExist) && resumeBytes == 0) {
    // Created exclusively and never through a link: a name planted since
    // the check fails instead of being followed.
    auto fd = OpenFile(path, O_RDWR | O_CREAT | O_EXCL, 0644);
    if (!fd) return Fail(errors::Is(fd.error(), ErrExist) ? ErrTempChangedOpening : fd.error());
    return fd;
  }
  if (!seen || !seen->regular ||
      !(seen->size == resumeBytes || (uncommittedTail && seen->size >= resumeBytes && seen->size <= fileSize))) {
    return Fail(ErrTempCheckpointMismatch);
  }
  auto fd = OpenFile(path, O_RDWR);
  if (!fd) {
    if (errors::Is(fd.error(), ErrIsSymlink)) return Fail(ErrTempChangedOpening);
    return Fail(fd.error());
  }
  auto now = statFd(fd->get());
  if (!now || !now->SameFile(*seen) || now->size != seen->size) return Fail(ErrTempChangedOpening);
  if (::lseek(fd->get(), resumeBytes, SEEK_SET) < 0) return Fail(PathError("seek", path, errno));
  return fd;
}

}  // namespace pelorvane::core
