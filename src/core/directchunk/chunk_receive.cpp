#include "core/directchunk/chunk_receive.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/crypto.h"
#include "base/files.h"
#include "core/directchunk/chunk_set.h"
#include "core/directchunk/chunk_wire.h"
#include "core/directchunk/run_support.h"
#include "core/resume/resume_window.h"
#include "core/resume/resume_writer.h"
#include "core/receive/receive_verify.h"

namespace pelorvane::core::directchunk {

namespace fs = std::filesystem;

const Error ErrUnusableFileName = Error::New("received file name has no usable last element");
const Error ErrCheckpointChanged = Error::New("receive checkpoint changed before opening");
const Error ErrStallTimeout = Error::New("p2p_stall_timeout");
const Error ErrHashMismatchPersistent = Error::New("hash_mismatch_persistent");
const Error ErrShortWrite = Error::New("short write");

fs::path StagingPath(const fs::path& dest) { return fs::path(dest.string() + ".tmp"); }

namespace {

// How far the in-order part must grow before it is hashed, and one read.
constexpr int64_t kHashStep = 8 << 20;
constexpr size_t kHashRead = 256 << 10;
// What the delivery thread may queue for the run's writer before it waits
// (about 190 chunk messages), and the emptied buffers kept for reuse.
constexpr size_t kInboxBytes = 4 << 20;
constexpr size_t kSpareBuffers = 64;
constexpr size_t kSpareCapacity = 32 << 10;

Status writeAt(int fd, const uint8_t* p, size_t n, int64_t offset) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, off_t(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", "staging file", errno));
    }
    if (w == 0) return Fail(ErrShortWrite);
    p += w;
    n -= size_t(w);
    offset += w;
  }
  return Ok();
}

struct Staging {
  UniqueFd fd;
  fs::path path;
  bool fresh = false;  // a fresh temporary file, not the staging path
};

// Takes over the staging path when resuming is allowed and it is still the
// file that was looked at, creates it when it is missing, and else writes a
// fresh temporary file beside it, leaving the existing entry alone.
Result<Staging> openStaging(const fs::path& staging, bool resumeAllowed) {
  auto s = core::openOnlineDirectStaging(staging, resumeAllowed);
  if (!s) {
    if (errors::Is(s.error(), core::ErrReceiveCheckpointChanged)) return Fail(ErrCheckpointChanged);
    return Fail(s.error());
  }
  return Staging{std::move(s->fd), std::move(s->path), s->temporary};
}

WallTime fromUnixSeconds(int64_t s) { return WallTime(std::chrono::seconds(s)); }
int64_t toUnixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// What the message handler shares with the run; it outlives the run when
// the channel keeps the handler.
struct Shared {
  std::shared_ptr<directchunk::Channel> channel;
  std::shared_ptr<Clock> clock;
  std::function<void(int64_t, bool)> onProgress;
  int64_t fileSize = 0;
  int64_t chunkCount = 0;
  int fd = -1;  // the run's file, used only while active

  // Lock order: handlerMu, then stateMu, then the caller's locks.
  std::mutex handlerMu;  // held for each whole message
  bool active = false;   // under handlerMu

  std::mutex stateMu;
  ChunkSet received;
  int64_t receivedBytes = 0;
  std::map<int64_t, WallTime> lastRequested;
  std::map<int64_t, int64_t> retryCount;
  TimePoint lastActivity{};
  bool dirty = false;          // stored chunks not yet checkpointed
  bool fast = false;           // after the end message or a repair
  std::vector<int64_t> window; // the last request, sorted
  size_t windowLeft = 0;       // its chunks not yet stored
  Error writeErr;

  // The in-order part of the file the run has not hashed yet reached
  // hashWanted: the run hashes it from the file meanwhile.
  int64_t hashWanted = 0;

  Signal done;
  Signal failed;
  Signal refetch;
  Signal hashable;

  // Messages from the delivery thread to the writer, in order: the delivery
  // thread only copies, the writer does what a message asks (store, count,
  // report), so receiving datagrams never waits on the disk.
  std::mutex inMu;
  std::condition_variable inCv;    // the writer waits for messages
  std::condition_variable roomCv;  // the delivery thread waits for room
  std::deque<Bytes> inbox;
  size_t inboxBytes = 0;     // under inMu
  std::vector<Bytes> spare;  // emptied buffers, kept for the next messages
  bool accepting = false;    // under inMu: the run's writer takes messages
  bool writerIdle = false;   // under inMu
  bool senderWaiting = false;  // under inMu

  bool completeLocked() const { return received.Count() == chunkCount && receivedBytes == fileSize; }

  // Marks the chunks as asked for now and as the window to wait for.
  void requestedLocked(const std::vector<int64_t>& w, WallTime now) {
    for (int64_t j : w) {
      lastRequested[j] = now;
      ++retryCount[j];
    }
    window = w;
    std::sort(window.begin(), window.end());
    windowLeft = window.size();
  }

  // The delivery thread: queues a copy, waiting while the writer is behind.
  void enqueue(std::span<const uint8_t> payload) {
    std::unique_lock lk(inMu);
    while (accepting && !inbox.empty() && inboxBytes + payload.size() > kInboxBytes) {
      senderWaiting = true;
      roomCv.wait(lk);
    }
    if (!accepting) return;
    Bytes b;
    if (!spare.empty()) {
      b = std::move(spare.back());
      spare.pop_back();
    }
    b.assign(payload.begin(), payload.end());
    inbox.push_back(std::move(b));
    inboxBytes += payload.size();
    if (writerIdle) inCv.notify_one();
  }

  // The writer's thread: every queued message in order until stopped.
  void writeLoop() {
    std::deque<Bytes> batch;
    std::unique_lock lk(inMu);
    for (;;) {
      while (accepting && inbox.empty()) {
        writerIdle = true;
        inCv.wait(lk);
        writerIdle = false;
      }
      if (!accepting) return;
      batch.swap(inbox);
      inboxBytes = 0;
      if (senderWaiting) {
        senderWaiting = false;
        roomCv.notify_all();
      }
      lk.unlock();
      for (const Bytes& m : batch) handle(std::span<const uint8_t>(m.data(), m.size()));
      lk.lock();
      for (Bytes& m : batch)
        if (spare.size() < kSpareBuffers && m.capacity() <= kSpareCapacity) spare.push_back(std::move(m));
      batch.clear();
    }
  }

  // Ends the writer: queued messages are dropped, later ones refused.
  void stopWriter(std::thread& writer) {
    {
      std::lock_guard lk(inMu);
      accepting = false;
      inbox.clear();
      inboxBytes = 0;
      spare.clear();
      inCv.notify_all();
      roomCv.notify_all();
    }
    if (writer.joinable()) writer.join();
  }

  void handle(std::span<const uint8_t> payload) {
    std::lock_guard lk(handlerMu);
    if (!active || !channel->CheckLink()) return;
    auto m = DecodeMessage(ByteView(payload), chunkCount);
    if (!m) return;
    if (m->end) {
      std::lock_guard s(stateMu);
      if (completeLocked()) {
        done.Raise();
      } else {
        fast = true;
        if (windowLeft == 0) refetch.Raise();
      }
      return;
    }
    if (!m->index) return;
    const int64_t idx = *m->index;
    {
      std::lock_guard s(stateMu);
      if (received.Contains(idx)) return;
      lastRequested.erase(idx);
      retryCount.erase(idx);
    }
    if (int64_t(m->data.size()) != ChunkLength(fileSize, idx)) return;
    if (auto st = writeAt(fd, m->data.data(), m->data.size(), idx * kChunkSize); !st) {
      std::lock_guard s(stateMu);
      if (!writeErr) writeErr = st.error();
      failed.Raise();
      return;
    }
    bool complete = false;
    int64_t bytes = 0;
    {
      std::lock_guard s(stateMu);
      received.Insert(idx);
      lastActivity = clock->Now();
      receivedBytes += int64_t(m->data.size());
      dirty = true;
      if (windowLeft > 0 && std::binary_search(window.begin(), window.end(), idx) && --windowLeft == 0 && fast) {
        refetch.Raise();
      }
      bytes = receivedBytes;
      complete = completeLocked();
      if (hashWanted > 0 && std::min(received.ContiguousPrefix() * kChunkSize, fileSize) >= hashWanted) {
        hashWanted = 0;
        hashable.Raise();
      }
    }
    if (onProgress) onProgress(bytes, true);
    if (complete) done.Raise();
  }
};

class Receive {
 public:
  explicit Receive(const ReceiveParams& p)
      : p_(p),
        clock_(p.Context.clock()),
        link_(clock_),
        request_(clock_),
        stall_(clock_),
        shared_(std::make_shared<Shared>()) {}

  Status Run() {
    Status st = run();
    shared_->stopWriter(writer_);
    {
      // The handler stays with the channel: it keeps nothing of the run alive.
      std::lock_guard lk(shared_->handlerMu);
      shared_->active = false;
      shared_->channel.reset();
      shared_->onProgress = nullptr;
    }
    if (!st) {
      saveCheckpoint(true);
      // The next attempt takes over only a staging file a checkpoint names;
      // any other would stay beside the file it installs.
      const bool named = !staging_.fresh && (tookOver_ || savedOnce_);
      if (!named && !staging_.path.empty()) (void)RemoveFile(staging_.path);
    }
    return st;
  }

 private:
  Status run() {
    const auto& p = p_;
    if (!p.Channel || !p.Finalize || p.FileSize < 0) return Fail("invalid direct receive params");
    const fs::path name = p.DestPath.filename();
    if (name.empty() || name == "." || name == "..") return Fail(ErrUnusableFileName);
    auto md5 = decodeReceiveMD5(p.FileMD5);
    if (!md5) return Fail(md5.error());
    md5_ = *md5;
    const fs::path staging = StagingPath(p.DestPath);
    chunkCount_ = ChunkCount(p.FileSize);

    auto cp = NormalizeResumeStateChunkSize(p.Checkpoint, kChunkSize);
    const bool resumeAllowed = cp && !p.ContentKey.empty() && cp->temp_path == staging.string() &&
                               cp->file_size == p.FileSize && cp->bytes_done >= 0 && cp->bytes_done <= p.FileSize &&
                               cp->content_key == p.ContentKey;
    auto opened = openStaging(staging, resumeAllowed);
    if (!opened) return Fail(opened.error());
    staging_ = std::move(*opened);
    tookOver_ = resumeAllowed && !staging_.fresh;

    Shared& s = *shared_;
    s.channel = p.Channel;
    s.clock = clock_;
    s.onProgress = p.OnProgress;
    s.fileSize = p.FileSize;
    s.chunkCount = chunkCount_;
    s.fd = staging_.fd.get();
    if (resumeAllowed && !staging_.fresh) {
      if (auto st = resumeFrom(*cp); !st) return st;
    }
    if (p.OnProgress) p.OnProgress(s.receivedBytes, false);

    {
      std::lock_guard lk(s.stateMu);
      s.lastActivity = clock_->Now();
      s.hashWanted = kHashStep;
    }
    {
      std::lock_guard lk(s.handlerMu);
      s.active = true;
    }
    link_.Arm(kLinkCheckTick);
    request_.Arm(kRequestInterval);
    stall_.Arm(kStallLimit);
    {
      std::lock_guard lk(s.inMu);
      s.accepting = true;
    }
    writer_ = std::thread([sh = shared_] { sh->writeLoop(); });
    p.Channel->SetOnMessage([sh = shared_](std::span<const uint8_t> m) { sh->enqueue(m); });
    return loop();
  }

  // The checkpoint's chunks that the file still holds, and its requests.
  Status resumeFrom(const ResumeState& cp) {
    auto info = statFd(staging_.fd.get());
    if (!info) return Fail(info.error());
    Shared& s = *shared_;
    std::lock_guard lk(s.stateMu);
    if (cp.chunk_size != kChunkSize) return Ok();
    // Only chunks the file holds in full: [0, usable).
    const int64_t usable = info->size >= p_.FileSize ? chunkCount_ : std::min(chunkCount_, info->size / kChunkSize);
    for (int64_t j : cp.completed_chunks) {
      if (j >= 0 && j < usable) (void)s.received.Insert(j);
    }
    for (const auto& [a, b] : cp.completed_ranges) {
      (void)s.received.InsertRange(std::max<int64_t>(a, 0), std::min(b, usable));
    }
    s.receivedBytes = s.received.Count() * kChunkSize;
    if (chunkCount_ > 0 && s.received.Contains(chunkCount_ - 1)) {
      s.receivedBytes -= kChunkSize - ChunkLength(p_.FileSize, chunkCount_ - 1);
    }
    for (const auto& [j, t] : cp.last_requested) {
      if (t > 0 && j >= 0 && j < chunkCount_ && !s.received.Contains(j)) s.lastRequested[j] = fromUnixSeconds(t);
    }
    for (const auto& [j, n] : cp.retry_count) {
      if (n > 0 && j >= 0 && j < chunkCount_ && !s.received.Contains(j)) s.retryCount[j] = n;
    }
    return Ok();
  }

  Status loop() {
    Shared& s = *shared_;
    for (;;) {
      const int i = Select(p_.Context, {s.failed.selectable(), s.done.selectable(), s.refetch.selectable(),
                                        link_.selectable(), request_.selectable(), stall_.selectable(),
                                        s.hashable.selectable()});
      if (i < 0) return Fail(p_.Context.Err());
      switch (i) {
        case 0: {
          (void)s.failed.Take();
          std::lock_guard lk(s.stateMu);
          return Fail(s.writeErr);
        }
        case 1: {
          (void)s.done.Take();
          auto r = completion();
          if (!r) return Fail(r.error());
          if (*r) return finish();
          break;
        }
        case 2:
          (void)s.refetch.Take();
          requestWindow(true);
          break;
        case 3:
          (void)link_.Take();
          if (auto st = p_.Channel->CheckLink(); !st) return st;
          saveCheckpoint(false);
          link_.Arm(kLinkCheckTick);
          break;
        case 4:
          (void)request_.Take();
          requestWindow(false);
          request_.Arm(kRequestInterval);
          break;
        case 5: {
          (void)stall_.Take();
          TimePoint last;
          {
            std::lock_guard lk(s.stateMu);
            last = s.lastActivity;
          }
          const Duration idle = clock_->Now() - last;
          if (idle >= kStallLimit) return Fail(ErrStallTimeout);
          stall_.Arm(kStallLimit - idle);
          break;
        }
        case 6:
          (void)s.hashable.Take();
          if (auto st = hashAhead(); !st) return st;
          break;
      }
    }
  }

  // Asks for the next window; a fast request only once the last one is in.
  void requestWindow(bool fast) {
    Shared& s = *shared_;
    std::vector<int64_t> w;
    {
      std::lock_guard lk(s.stateMu);
      if (fast && (!s.fast || s.windowLeft > 0)) return;
      const WallTime now = clock_->WallNow();
      w = MissingChunkWindow(s.received, chunkCount_, ResumeWindowSize(), now, s.lastRequested, s.retryCount);
      if (w.empty()) return;
      s.requestedLocked(w, now);
    }
    sendMissing(w, false);
  }

  void sendMissing(const std::vector<int64_t>& w, bool repair) {
    if (!p_.Channel->CheckLink()) return;
    const std::string text = EncodeMissing(w, repair);
    (void)p_.Channel->Send(ByteView(text).span());
  }

  // True when the file is complete and verified; after a mismatch the
  // repair has been asked for and the answer is false.
  Result<bool> completion() {
    Shared& s = *shared_;
    {
      std::lock_guard lk(s.stateMu);
      if (!s.completeLocked()) return false;
    }
    stage("verifying");
    const int fd = staging_.fd.get();
    if (::ftruncate(fd, off_t(p_.FileSize)) != 0) return Fail(PathError("truncate", staging_.path, errno));
    if (::fsync(fd) != 0) return Fail(PathError("sync", staging_.path, errno));
    if (!md5_) return true;
    // The rest of the file, after what was hashed while chunks came.
    if (auto st = hashFile(p_.FileSize); !st) return Fail(st.error());
    if (hasher_.Final() == *md5_) return true;
    resetHash();
    if (repairs_ >= kMaxRepairs) return Fail(ErrHashMismatchPersistent);
    ++repairs_;
    if (p_.Log)
      p_.Log("[download] " + p_.FileName + ": the received file does not match its digest; fetching it again (" +
             std::to_string(repairs_) + "/" + std::to_string(kMaxRepairs) + ")");
    repair();
    return false;
  }

  // Everything is fetched again; the old bytes are overwritten as chunks come.
  void repair() {
    Shared& s = *shared_;
    std::vector<int64_t> w;
    {
      std::lock_guard h(s.handlerMu);
      {
        std::lock_guard lk(s.stateMu);
        s.received.Clear();
        s.receivedBytes = 0;
        s.lastRequested.clear();
        s.retryCount.clear();
        const WallTime now = clock_->WallNow();
        w = MissingChunkWindow(s.received, chunkCount_, ResumeWindowSize(), now, s.lastRequested, s.retryCount);
        s.requestedLocked(w, now);
        s.fast = true;
        s.dirty = true;
        s.hashWanted = kHashStep;
      }
      // Under the handler lock, so that no chunk stored after the reset reports first.
      if (p_.OnProgress) p_.OnProgress(0, false);
    }
    resetHash();
    saveCheckpoint(true);
    stage("transferring");
    if (!w.empty()) sendMissing(w, true);
  }

  Status finish() {
    {
      std::lock_guard lk(shared_->handlerMu);
      shared_->active = false;
    }
    auto info = statFd(staging_.fd.get());
    if (!info) return Fail(info.error());
    if (auto st = staging_.fd.Close(); !st) return st;
    stage("saving");
    if (auto st = p_.Finalize(p_.Context, staging_.path, p_.DestPath, *info); !st) return st;
    if (p_.Channel->CheckLink()) {
      const std::string text = EncodeAllReceived();
      (void)p_.Channel->Send(ByteView(text).span());
    }
    return Ok();
  }

  void saveCheckpoint(bool force) {
    if (!p_.Writer || staging_.fresh || !staging_.fd) return;
    Shared& s = *shared_;
    const TimePoint now = clock_->Now();
    if (!force && savedOnce_ && now - savedAt_ < kCheckpointInterval) return;
    ResumeState st = TaskCheckpoint(p_, "download", p_.DestPath);
    {
      std::lock_guard lk(s.stateMu);
      if (!s.dirty) return;
      s.dirty = false;
      st.bytes_done = s.receivedBytes;
      st.chunk_idx_done = s.received.ContiguousPrefix();
      st.completed_ranges = s.received.Runs();
      for (const auto& [j, t] : s.lastRequested) st.last_requested[j] = toUnixSeconds(t);
      st.retry_count = s.retryCount;
    }
    st.temp_path = StagingPath(p_.DestPath).string();
    p_.Writer->Save(p_.DataRoot, st);
    savedAt_ = now;
    savedOnce_ = true;
  }

  // The whole file's digest is taken from the file, in order: the part
  // received without a gap while later chunks still come, the rest once all
  // are in. A repair starts it again.
  Status hashAhead() {
    Shared& s = *shared_;
    int64_t prefix;
    {
      std::lock_guard lk(s.stateMu);
      prefix = std::min(s.received.ContiguousPrefix() * kChunkSize, p_.FileSize);
    }
    if (auto st = hashFile(prefix); !st) return st;
    startWriteback(hashed_);
    // A file shorter than its chunks (cut meanwhile) is left to the check
    // at the end, not read again at once.
    const bool caughtUp = hashed_ >= prefix;
    std::lock_guard lk(s.stateMu);
    // Asked again once another step is in; at once when it already is.
    s.hashWanted = std::min(hashed_ + kHashStep, p_.FileSize);
    if (caughtUp && s.hashWanted > 0 &&
        std::min(s.received.ContiguousPrefix() * kChunkSize, p_.FileSize) >= s.hashWanted && hashed_ < p_.FileSize) {
      s.hashWanted = 0;
      s.hashable.Raise();
    }
    return Ok();
  }

  // Hashes the file's bytes [hashed_, end) as they are on disk.
  Status hashFile(int64_t end) {
    if (!md5_ || hashed_ >= end) return Ok();
    if (hashBuf_.empty()) hashBuf_.resize(kHashRead);
    while (hashed_ < end) {
      if (p_.Context.Done()) return Fail(p_.Context.Cause());
      const size_t want = size_t(std::min<int64_t>(end - hashed_, int64_t(hashBuf_.size())));
      ssize_t n = ::pread(staging_.fd.get(), hashBuf_.data(), want, off_t(hashed_));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(PathError("read", "received file", errno));
      }
      if (n == 0) break;  // shorter than it should be: the digest tells
      hasher_.Update(ByteView(hashBuf_.data(), size_t(n)));
      hashed_ += n;
    }
    return Ok();
  }

  void resetHash() {
    hasher_ = Md5Hasher();
    hashed_ = 0;
    writtenBack_ = 0;
  }

  // Starts writing [writtenBack_, end) to disk without waiting, so that the
  // sync before the check finds little left to write. Only a hint: the
  // sync at the end is what counts.
  void startWriteback(int64_t end) {
    if (end - writtenBack_ < kHashStep) return;
    (void)::sync_file_range(staging_.fd.get(), off_t(writtenBack_), off_t(end - writtenBack_), SYNC_FILE_RANGE_WRITE);
    writtenBack_ = end;
  }

  void stage(std::string_view s) {
    if (p_.SetStage) p_.SetStage(s);
  }

  const ReceiveParams& p_;
  std::shared_ptr<Clock> clock_;
  TimerSignal link_;
  TimerSignal request_;
  TimerSignal stall_;
  std::shared_ptr<Shared> shared_;
  std::thread writer_;
  Staging staging_;
  std::optional<Md5Digest> md5_;
  Md5Hasher hasher_;
  int64_t hashed_ = 0;  // bytes of the file from 0 in hasher_
  int64_t writtenBack_ = 0;  // bytes from 0 whose writing to disk was started
  Bytes hashBuf_;
  int64_t chunkCount_ = 0;
  int repairs_ = 0;
  TimePoint savedAt_{};
  bool savedOnce_ = false;
  bool tookOver_ = false;  // the staging file under the checkpoint it came with
};

}  // namespace

Status ReceiveFile(const ReceiveParams& p) { return Receive(p).Run(); }

}  // namespace pelorvane::core::directchunk
