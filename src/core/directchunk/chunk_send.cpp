#include "core/directchunk/chunk_send.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <set>

#include "base/files.h"
#include "core/directchunk/chunk_wire.h"
#include "core/directchunk/run_support.h"
#include "core/resume/resume_writer.h"

namespace pelorvane::core::directchunk {

const Error ErrUploadNotConfirmed = Error::New("the receiver did not confirm the file");
const Error ErrUploadStalled = Error::New("the receiver took nothing from the channel for 300 s");
const Error ErrReceiverSilent = Error::New("the receiver acknowledged nothing for 30 s while others wait");

namespace {

// Chunks handed to the channel in one go at most.
constexpr size_t kSendBatch = 32;

// Up to n bytes at offset; fewer only at the end of the file.
Result<size_t> readAt(int fd, uint8_t* out, size_t n, int64_t offset) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out + got, n - got, off_t(offset + int64_t(got)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", "upload source", errno));
    }
    if (r == 0) break;
    got += size_t(r);
  }
  return got;
}

// Equal ignoring ASCII letter case.
bool sameDigest(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) {
           return lower(x) == lower(y);
         });
}

// What the message handler shares with the run; it outlives the run when
// the channel keeps the handler.
struct Shared {
  std::shared_ptr<directchunk::Channel> channel;
  int64_t chunkCount = 0;
  std::mutex handlerMu;  // held for each whole message
  bool active = false;   // under handlerMu
  Signal done;
  Signal repairReady;
  std::mutex repairMu;
  std::deque<int64_t> repairs;  // in request order
  std::set<int64_t> queued;     // the same indexes
  std::function<void()> onRequest;
  std::shared_ptr<Clock> clock;
  std::atomic<int64_t> heardAt{0};  // the receiver's last message, on clock
  void handle(std::span<const uint8_t> payload) {
    std::lock_guard lk(handlerMu);
    if (!active || !channel->CheckLink()) return;
    auto m = DecodeMessage(ByteView(payload), chunkCount);
    if (!m) return;
    if (m->allReceived || m->missing) heardAt = clock->Now().time_since_epoch().count();
    if (m->allReceived) {
      done.Raise();
      return;
    }
    if (!m->missing) return;
    if (onRequest) onRequest();
    if (m->missing->empty()) return;
    {
      std::lock_guard r(repairMu);
      for (int64_t idx : *m->missing) {
        if (queued.size() >= kMaxQueuedRepairs) break;
        if (queued.insert(idx).second) repairs.push_back(idx);
      }
    }
    repairReady.Raise();
  }

  std::optional<int64_t> nextRepair() {
    std::lock_guard r(repairMu);
    if (repairs.empty()) return std::nullopt;
    const int64_t idx = repairs.front();
    repairs.pop_front();
    queued.erase(idx);
    return idx;
  }
};

class Send {
 public:
  explicit Send(const SendParams& p)
      : p_(p),
        clock_(p.Context.clock()),
        link_(clock_),
        endTimer_(clock_),
        deadline_(clock_),
        shared_(std::make_shared<Shared>()) {}

  Status Run() {
    Status st = run();
    {
      // The handler stays with the channel: it keeps no reference back to it.
      std::lock_guard lk(shared_->handlerMu);
      shared_->active = false;
      shared_->channel.reset();
    }
    if (!st && !confirmed_) saveCheckpoint(true);
    return st;
  }

 private:
  Status run() {
    const auto& p = p_;
    if (!p.Channel || p.FileSize < 0 || p.Path.empty()) return Fail("invalid direct send params");
    chunkCount_ = ChunkCount(p.FileSize);
    auto fd = OpenFile(p.Path, O_RDONLY);
    if (!fd) return Fail(fd.error());
    fd_ = std::move(*fd);

    start_ = SendStartOffset(p);
    startIdx_ = start_ / kChunkSize;
    bytes_ = start_;
    next_ = startIdx_;
    if (start_ > 0) {
      if (p.OnProgress) p.OnProgress(start_, false);
      if (p.Log) {
        p.Log(fmt::format("P2P send resume: file={} bytes={}/{} chunks={}", p.FileName, start_, p.FileSize,
                          startIdx_));
      }
    }

    shared_->channel = p.Channel;
    shared_->chunkCount = chunkCount_;
    shared_->onRequest = p.OnRequest;
    shared_->clock = clock_;
    shared_->heardAt = clock_->Now().time_since_epoch().count();
    {
      std::lock_guard lk(shared_->handlerMu);
      shared_->active = true;
    }
    p.Channel->SetOnBufferedAmountLow(p.LowWater, low_.Raiser());
    p.Channel->SetOnMessage([s = shared_](std::span<const uint8_t> m) { s->handle(m); });
    link_.Arm(kLinkCheckTick);

    buf_.resize(size_t(kChunkSize));
    for (bool more = true; more;) {
      if (auto st = p.Channel->CheckLink(); !st) return st;
      if (auto st = checkHeard(); !st) return st;
      if (auto st = serveRepairs(); !st) return st;
      if (next_ >= chunkCount_) break;
      if (auto st = waitForRoom(); !st) return st;
      // The chunks the channel has room for below the high mark (one at
      // least), handed over together.
      const size_t buffered = p.Channel->BufferedAmount();
      size_t room = p.HighWater > buffered ? p.HighWater - buffered : 0;
      // The message buffers stay from batch to batch.
      size_t count = 0;
      lengths_.clear();
      while (next_ + int64_t(count) < chunkCount_ && count < kSendBatch) {
        const int64_t idx = next_ + int64_t(count);
        auto n = readAt(fd_.get(), buf_.data(), size_t(ChunkLength(p.FileSize, idx)), idx * kChunkSize);
        if (!n) {
          if (count == 0) return Fail(n.error());
          break;  // the chunks before it go; the error comes again next round
        }
        if (*n == 0) {
          more = false;
          break;
        }
        if (batch_.size() <= count) batch_.emplace_back();
        EncodeChunkInto(batch_[count], idx, ByteView(buf_.data(), *n));
        lengths_.push_back(*n);
        const size_t size = batch_[count++].size();
        if (size >= room) break;
        room -= size;
      }
      if (count == 0) break;
      spans_.clear();
      for (size_t i = 0; i < count; ++i)
        spans_.emplace_back(reinterpret_cast<const uint8_t*>(batch_[i].data()), batch_[i].size());
      auto [taken, st] = p.Channel->SendMany(spans_);
      for (size_t i = 0; i < taken; ++i) {
        bytes_ += int64_t(lengths_[i]);
        ++next_;
        if (p.OnProgress) p.OnProgress(bytes_, true);
      }
      saveCheckpoint(false);
      if (!st) return Fail(Error::Wrap(st.error(), "P2P send error"));
    }
    saveCheckpoint(true);
    if (auto st = sendMessage(EncodeEnd()); !st) return st;
    return confirm();
  }

  // Resends the end and serves requests until the receiver confirms or 300 s
  // went by (a receiver may verify a large file for minutes in silence).
  Status confirm() {
    if (p_.SetStage) p_.SetStage("confirming");
    endTimer_.Arm(kEndResendInterval);
    deadline_.Arm(kSenderWaitLimit);
    for (;;) {
      if (shared_->done.Take()) {
        confirmed_ = true;
        if (p_.Writer) p_.Writer->Clear(p_.DataRoot, p_.TaskID);
        return Ok();
      }
      const int i = Select(p_.Context, {shared_->done.selectable(), shared_->repairReady.selectable(),
                                        link_.selectable(), endTimer_.selectable(), deadline_.selectable()});
      if (i < 0) return Fail(p_.Context.Err());
      if (i == 4) {
        // A confirmation already here wins over the deadline.
        if (shared_->done.Take()) {
          shared_->done.Raise();
          continue;
        }
        if (auto st = p_.Channel->CheckLink(); !st) return st;
        return Fail(ErrUploadNotConfirmed);
      }
      if (i == 1) {
        (void)shared_->repairReady.Take();
        if (auto st = serveRepairs(); !st) return st;
      } else if (i == 2) {
        if (auto st = tick(); !st) return st;
      } else if (i == 3) {
        (void)endTimer_.Take();
        if (auto st = p_.Channel->CheckLink(); !st) return st;
        if (auto st = p_.Channel->Send(ByteView(EncodeEnd()).span()); !st) return st;
        endTimer_.Arm(kEndResendInterval);
      }
    }
  }

  Status tick() {
    (void)link_.Take();
    if (auto st = p_.Channel->CheckLink(); !st) return st;
    if (auto st = checkHeard(); !st) return st;
    link_.Arm(kLinkCheckTick);
    return Ok();
  }

  // While others wait, a receiver silent for the quiet limit holds the
  // sender no longer.
  Status checkHeard() {
    if (!p_.OthersWait) return Ok();
    const Duration silent = clock_->Now().time_since_epoch() - Duration(shared_->heardAt.load());
    if (silent >= kQuietLimit && p_.OthersWait()) return Fail(ErrReceiverSilent);
    return Ok();
  }

  // Link check, then the channel's send.
  Status sendMessage(const std::string& text) {
    if (auto st = p_.Channel->CheckLink(); !st) return st;
    return p_.Channel->Send(ByteView(text).span());
  }

  // Waits while the channel holds more than the high mark; a receiver that
  // takes nothing for the sender's wait limit ends the upload.
  Status waitForRoom() {
    size_t lowest = SIZE_MAX;
    TimePoint drained = clock_->Now();
    for (size_t b; (b = p_.Channel->BufferedAmount()) > p_.HighWater;) {
      if (b < lowest) {
        lowest = b;
        drained = clock_->Now();
      } else if (clock_->Now() - drained >= kSenderWaitLimit) {
        return Fail(ErrUploadStalled);
      }
      const int i = Select(p_.Context, {low_.selectable(), link_.selectable()});
      if (i < 0) return Fail(p_.Context.Err());
      if (i == 0) {
        (void)low_.Take();
      } else if (auto st = tick(); !st) {
        return st;
      }
    }
    return Ok();
  }

  // Every chunk asked for so far, under the pacing bound; send errors are
  // left to the link check.
  Status serveRepairs() {
    (void)shared_->repairReady.Take();
    while (auto idx = shared_->nextRepair()) {
      if (auto st = waitForRoom(); !st) return st;
      auto n = readAt(fd_.get(), buf_.data(), size_t(ChunkLength(p_.FileSize, *idx)), *idx * kChunkSize);
      if (!n || *n == 0) continue;
      (void)sendMessage(EncodeChunk(*idx, ByteView(buf_.data(), *n)));
    }
    return Ok();
  }

  void saveCheckpoint(bool force) {
    if (!p_.Writer || bytes_ == savedBytes_) return;
    const TimePoint now = clock_->Now();
    if (!force && savedOnce_ && now - savedAt_ < kCheckpointInterval) return;
    ResumeState s = TaskCheckpoint(p_, "upload", p_.Path);
    s.bytes_done = bytes_;
    s.chunk_idx_done = next_;
    if (next_ > startIdx_) s.completed_ranges.emplace_back(startIdx_, next_);
    p_.Writer->Save(p_.DataRoot, s);
    savedBytes_ = bytes_;
    savedAt_ = now;
    savedOnce_ = true;
  }

  const SendParams& p_;
  std::shared_ptr<Clock> clock_;
  TimerSignal link_;
  TimerSignal endTimer_;
  TimerSignal deadline_;
  Signal low_;
  std::shared_ptr<Shared> shared_;
  UniqueFd fd_;
  Bytes buf_;
  std::vector<std::string> batch_;
  std::vector<size_t> lengths_;
  std::vector<std::span<const uint8_t>> spans_;
  int64_t chunkCount_ = 0;
  int64_t start_ = 0;
  int64_t startIdx_ = 0;
  int64_t bytes_ = 0;
  int64_t next_ = 0;
  int64_t savedBytes_ = -1;
  TimePoint savedAt_{};
  bool savedOnce_ = false;
  bool confirmed_ = false;
};

}  // namespace

int64_t SendStartOffset(const SendParams& p) {
  auto cp = NormalizeResumeStateChunkSize(p.Checkpoint, kChunkSize);
  if (cp && cp->local_path == p.Path.string() && cp->file_size == p.FileSize && sameDigest(cp->file_md5, p.FileMD5) &&
      cp->bytes_done >= 0 && cp->bytes_done < p.FileSize && cp->bytes_done % kChunkSize == 0) {
    return cp->bytes_done;
  }
  if (p.ResumeBytes > 0 && p.ResumeBytes < p.FileSize && p.ResumeBytes % kChunkSize == 0) return p.ResumeBytes;
  return 0;
}

Status SendFile(const SendParams& p) { return Send(p).Run(); }

}  // namespace pelorvane::core::directchunk
