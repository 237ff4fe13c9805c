#include "core/relay/tunnel_relay_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/task.h"
#include "core/pgrelay/pg_upload.h"
#include "core/relay/relay_plan.h"
#include "core/relay/tunnel_block.h"
#include "core/pgrelay/transfer_context.h"
#include "core/tunnel/relay_tunnel.h"

namespace pelorvane::core {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using relaypath::kTunnelBlockHeaderSize;

const Error ErrTunnelUploadParams = Error::New("invalid tunnel relay upload params");
const Error ErrTunnelReceiveParams = Error::New("invalid tunnel relay receive params");
const Error ErrTunnelFileDigest = Error::New("invalid tunnel file digest");
const Error ErrNoTunnelEndpoints = Error::New("no tunnel relay endpoints ready");
const Error ErrEmptyTunnelAssignments = Error::New("empty tunnel relay assignments");
const Error ErrTunnelCheckpointChanged = Error::New("tunnel receive checkpoint changed");
const Error ErrTunnelBlockOutside = Error::New("received block is outside the expected file");
const Error ErrInconsistentTunnelBlock = Error::New("inconsistent tunnel relay block");
const Error ErrOverlappingTunnelBlocks = Error::New("overlapping tunnel relay blocks");
const Error ErrTunnelMissingBlocks = Error::New("tunnel relay file contains missing blocks");
const Error ErrTunnelFileSize = Error::New("tunnel relay file size does not match");
const Error ErrTunnelFileChanged = Error::New("verified tunnel relay file changed");
const Error ErrTunnelBlockKey = Error::New("tunnel relay block key must be 32 bytes");
const Error ErrTunnelBlockKeyMissing = Error::New("no relay block key for the task");

namespace {

constexpr Duration kReadPoll = 500ms;
// The in-order part of the file is hashed in steps of this size while later
// blocks still come, read from the file in pieces of kHashRead.
constexpr int64_t kHashStep = 8 * 1024 * 1024;
constexpr size_t kHashRead = 1024 * 1024;
// Blocks an upload reads and digests ahead of the one on the wire.
constexpr size_t kUploadBlocksAhead = 2;
// Checked blocks waiting for the file writer, over all tunnels of a run: the
// readers go on receiving while a block is written.
constexpr size_t kWriteQueueBlocks = 4;

// In list order, named, with a tunnel and a peer tunnel; the first of an id wins.
std::vector<TunnelRelayEndpoint> usableEndpoints(const std::vector<TunnelRelayEndpoint>& all) {
  std::vector<TunnelRelayEndpoint> out;
  std::set<std::string_view> seen;
  for (const auto& e : all) {
    if (e.RelayClientID.empty() || !e.Tunnel || e.PeerTunnelID == 0) continue;
    if (!seen.insert(e.RelayClientID).second) continue;
    out.push_back(e);
  }
  return out;
}

// The run error, then what a later step added to it.
Error joinErrors(Error first, const Error& then) {
  if (!then) return first;
  if (!first) return then;
  return Error(first.Message() + "\n" + then.Message(), first);
}

double percentOf(int64_t bytes, int64_t size) { return size > 0 ? double(bytes) * 100 / double(size) : 0; }

Status syncFile(int fd) {
  if (::fsync(fd) != 0) return Fail(PathError("sync", "temporary file", errno));
  return Ok();
}

// The checkpoint a contiguous prefix vouches for: on the grid, short of the end.
int64_t checkpointCandidate(int64_t contiguous, int64_t fileSize) {
  int64_t c = std::min(fileSize - 1, contiguous);
  return c - c % kTunnelCheckpointGrid;
}

// Removes the arrangement of closeTunnelEndpointsOnCancel on scope exit.
struct StopGuard {
  std::function<void()> stop;
  ~StopGuard() {
    if (stop) stop();
  }
};

class Receive {
 public:
  explicit Receive(const TunnelRelayReceiveParams& p) : p_(p), ctx_(p.Context) {}
  ~Receive() { stopHashing(); }

  TunnelRelayReceiveResult Run() {
    TunnelRelayReceiveResult r;
    r.err = run();
    r.bytes = received_;
    return r;
  }

 private:
  Error run() {
    const auto& p = p_;
    if (p.FileSize < 1 || p.DestPath.empty() || p.ResumeBytes < 0 || p.ResumeBytes > p.FileSize ||
        (p.ResumeBytes > 0 && !p.ExistingTemp)) {
      return ErrTunnelReceiveParams;
    }
    if (ctx_.Done()) return ctx_.Err();
    if (!p.BlockKey.empty() && p.BlockKey.size() != kTunnelBlockKeySize) return ErrTunnelBlockKey;
    if (!p.ExpectedMD5.empty() || p.Checkpoint || p.ResumeBytes > 0) {
      auto raw = HexDecode(p.ExpectedMD5);
      if (!raw || raw->size() != kMd5Size) return ErrTunnelFileDigest;
      Md5Digest d;
      std::copy(raw->begin(), raw->end(), d.begin());
      digest_ = d;
    }
    endpoints_ = usableEndpoints(p.Endpoints);
    if (endpoints_.empty() && p.ResumeBytes != p.FileSize) return ErrNoTunnelEndpoints;
    StopGuard stop{closeTunnelEndpointsOnCancel(ctx_, endpoints_)};

    temp_ = p.TempPath.empty() ? fs::path(p.DestPath.string() + ".tmp") : p.TempPath;
    auto fd = p.ExistingTemp ? OpenFile(temp_, O_RDWR) : OpenFile(temp_, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!fd) return fd.error();
    fd_ = std::move(*fd);
    if (!p.ExistingTemp && p.Checkpoint) {
      if (auto st = p.Checkpoint(0); !st) return st.error();
    }
    if (p.ExistingTemp) {
      auto info = statFd(fd_.get());
      if (!info || !sameTunnelFile(*info, p.ExistingTemp) || info->size < p.ResumeBytes) {
        return ErrTunnelCheckpointChanged;
      }
      if (info->size > p.ResumeBytes && ::ftruncate(fd_.get(), off_t(p.ResumeBytes)) != 0) {
        return PathError("truncate", temp_, errno);
      }
    }
    contiguous_ = lastCheckpoint_ = p.ResumeBytes;
    expectedTotal_ = p.TotalBlocks > 0 ? p.TotalBlocks : 0;
    startHashing();

    if (p.ResumeBytes == p.FileSize) {
      signalDone();
    } else if (!writer_.Spawn("tunnel-relay-write", [this] { writeLoop(); })) {
      fail(Error::New("cannot start the tunnel file writer"));
    } else {
      for (auto& e : endpoints_) {
        if (!readers_.Spawn("tunnel-relay-read", [this, &e] { readLoop(e); })) {
          fail(Error::New("cannot start a tunnel reader"));
        }
      }
    }
    readers_.Join();
    writer_.Join();
    if (p.OnNetworkDone) p.OnNetworkDone();

    Error err = ctx_.Done() ? ctx_.Err() : firstErr_;
    if (!err) {
      if (contiguous_ == p.FileSize && p.ResumeBytes + received_ == p.FileSize) return complete();
      err = ErrTunnelMissingBlocks;
    }
    stopHashing();
    return joinErrors(err, checkpointOnTheWayOut());
  }

  Error complete() {
    const auto& p = p_;
    // The hashing goes on to the end of the file while it is synced.
    finishHashing();
    Status synced = syncFile(fd_.get());
    hashing_.Join();
    if (!synced) return synced.error();
    auto info = statFd(fd_.get());
    if (!info) return info.error();
    if (!info->regular || info->size != p.FileSize) return ErrTunnelFileSize;
    if (digest_) {
      // What the hashing left (all of it after a read error), from the file.
      Status st = hashFile(p.FileSize);
      if (st && hasher_.Final() != *digest_) {
        st = Fail(Error::Detailed(ErrReceivedFileIntegrity, "download content digest does not match"));
      }
      if (!st) {
        Error reset;
        if (!ctx_.Done() && p.Checkpoint) {
          if (auto c = p.Checkpoint(0); !c) reset = c.error();
          lastCheckpoint_ = 0;
        }
        return joinErrors(st.error(), reset);
      }
    }
    if (p.Checkpoint && lastCheckpoint_ != p.FileSize) {
      if (auto st = syncFile(fd_.get()); !st) return st.error();
      if (auto st = p.Checkpoint(p.FileSize); !st) return st.error();
      lastCheckpoint_ = p.FileSize;
    }
    if (auto st = fd_.Close(); !st) return st.error();
    if (ctx_.Done()) return ctx_.Err();
    if (p.Finalize) {
      auto st = p.Finalize(ctx_, temp_, p.DestPath, *info);
      return st ? Error() : st.error();
    }
    auto now = lstatPath(temp_);
    if (!now || !sameTunnelFile(*now, *info)) return ErrTunnelFileChanged;
    auto st = publishReceivedFile(temp_, p.DestPath);
    return st ? Error() : st.error();
  }

  Error checkpointOnTheWayOut() {
    std::lock_guard lk(mu_);
    if (!p_.Checkpoint || !fd_) return {};
    const int64_t c = checkpointCandidate(contiguous_, p_.FileSize);
    if (c <= lastCheckpoint_) return {};
    if (auto st = syncFile(fd_.get()); !st) return st.error();
    if (auto st = p_.Checkpoint(c); !st) return st.error();
    lastCheckpoint_ = c;
    return {};
  }

  void readLoop(const TunnelRelayEndpoint& e) {
    std::optional<AesGcm> gcm;
    if (!p_.BlockKey.empty()) {
      auto made = AesGcm::New(p_.BlockKey);
      if (!made) {
        fail(made.error());
        return;
      }
      gcm.emplace(std::move(*made));
    }
    while (!done_.load()) {
      if (p_.IsTerminated && p_.IsTerminated()) {
        fail(TerminationErr(p_.TerminationReason));
        return;
      }
      auto frame = e.Tunnel->ReadDirectData(kReadPoll);
      if (!frame) {
        if (errors::Is(frame.error(), tunnel::ErrRelayTunnelReadTimeout)) continue;
        fail(frame.error());
        return;
      }
      // A sealed block opens where it lies, on this reader's thread.
      auto block = gcm ? relaypath::OpenTunnelRelayBlockInPlace(*gcm, frame->span())
                       : relaypath::DecodeTunnelRelayBlockView(frame->span());
      if (!block) {
        fail(block.error());
        return;
      }
      // The view points into the frame's buffer, which moves along with it.
      std::unique_lock lk(queueMu_);
      queueRoom_.wait(lk, [this] { return done_.load() || queue_.size() < kWriteQueueBlocks; });
      if (done_.load()) return;
      const uint32_t index = block->index, total = block->total;
      queue_.push_back(Arrived{std::move(*frame), *block});
      queueReady_.notify_one();
      // Once every block of the run is on its way to the writer no more are
      // read: this reader waits for the run's end rather than for its next
      // poll time-out. A set the writer refuses ends the run as well.
      if (queuedAll(index, total)) {
        queueRoom_.wait(lk, [this] { return done_.load(); });
        return;
      }
    }
  }

  // Under queueMu_: notes a queued block; true once the blocks queued cover
  // every index of the run.
  bool queuedAll(uint32_t index, uint32_t total) {
    if (queueTotal_ == 0) queueTotal_ = p_.TotalBlocks > 0 ? p_.TotalBlocks : total;
    if (int64_t(total) != queueTotal_ || int64_t(index) >= queueTotal_) return false;
    queuedIndexes_.insert(index);
    return int64_t(queuedIndexes_.size()) == queueTotal_;
  }

  // Takes the checked blocks in arrival order until the run ends; what is
  // still queued then is dropped.
  void writeLoop() {
    int64_t writtenOut = p_.ResumeBytes;  // the write-out of the file below here has started
    for (;;) {
      Arrived a;
      {
        std::unique_lock lk(queueMu_);
        queueReady_.wait(lk, [this] { return done_.load() || !queue_.empty(); });
        if (done_.load()) return;
        a = std::move(queue_.front());
        queue_.pop_front();
        queueRoom_.notify_all();
      }
      int64_t contiguous = 0;
      if (Error err = take(a.block, contiguous); err) {
        fail(err);
        return;
      }
      // The in-order part is written out as it grows, in file order and off
      // the hashing thread, so that the sync at the end finds little left.
      if (contiguous > writtenOut) {
        (void)::sync_file_range(fd_.get(), off_t(writtenOut), off_t(contiguous - writtenOut), SYNC_FILE_RANGE_WRITE);
        writtenOut = contiguous;
      }
    }
  }

  // Checks and writes one decoded block; nothing when it is a duplicate.
  // Leaves the contiguous end in contiguous.
  Error take(const relaypath::TunnelBlockView& b, int64_t& contiguous) {
    const auto& p = p_;
    const int64_t len = int64_t(b.payload.size());
    if (b.offset < uint64_t(p.ResumeBytes) || b.offset >= uint64_t(p.FileSize) || len == 0 ||
        len > p.FileSize - int64_t(b.offset)) {
      return ErrTunnelBlockOutside;
    }
    // A sender whose block size is known sends no larger payload.
    if (p.BlockSize > 0 && len > p.BlockSize) return relaypath::ErrTunnelBlockLength;
    const int64_t offset = int64_t(b.offset);
    int64_t progress = 0;
    bool complete = false;
    // Taken before the run lock is let go, so that reports leave in the order of their counts.
    std::unique_lock<std::mutex> reporting;
    {
      std::lock_guard lk(mu_);
      contiguous = contiguous_;
      if (done_.load()) return {};
      if (expectedTotal_ == 0) expectedTotal_ = b.total;
      if (int64_t(b.total) != expectedTotal_ || int64_t(b.index) >= expectedTotal_ || b.total > maxTotal()) {
        return Error::Format("invalid tunnel relay block index {}", b.index);
      }
      if (auto it = blocks_.find(b.index); it != blocks_.end()) {
        if (it->second == std::pair{offset, len}) return {};  // the same block through another relay
        return ErrInconsistentTunnelBlock;
      }
      if (offset < contiguous_ || overlapsPending(offset, len) ||
          p.FileSize - p.ResumeBytes - received_ < len) {
        return ErrOverlappingTunnelBlocks;
      }
      if (auto st = writeReceivedAt(fd_.get(), b.payload, offset); !st) return st.error();
      blocks_.emplace(b.index, std::pair{offset, len});
      pending_.emplace(offset, len);
      for (auto it = pending_.find(contiguous_); it != pending_.end(); it = pending_.find(contiguous_)) {
        contiguous_ += it->second;
        pending_.erase(it);
      }
      contiguous = contiguous_;
      received_ += len;
      if (digest_ && (contiguous_ - hashOffered_ >= kHashStep || contiguous_ == p.FileSize) &&
          contiguous_ > hashOffered_) {
        offerHash(contiguous_);
      }
      const int64_t c = checkpointCandidate(contiguous_, p.FileSize);
      if (p.Checkpoint && c - lastCheckpoint_ >= kTunnelCheckpointSpacing) {
        if (auto st = syncFile(fd_.get()); !st) return st.error();
        if (auto st = p.Checkpoint(c); !st) return st.error();
        lastCheckpoint_ = c;
      }
      progress = p.ResumeBytes + received_;
      complete = int64_t(blocks_.size()) == expectedTotal_;
      if (p.OnProgress) reporting = std::unique_lock(progressMu_);
    }
    if (p.OnProgress) p.OnProgress(progress, percentOf(progress, p.FileSize));
    reporting = {};
    if (complete) signalDone();
    return {};
  }

  // With the sender's block size known, the blocks the rest of the file
  // takes: a relay claiming more could make the tables grow with the file.
  uint32_t maxTotal() const {
    if (p_.BlockSize <= 0) return UINT32_MAX;
    const int64_t rest = p_.FileSize - p_.ResumeBytes;
    return uint32_t(std::min<int64_t>(UINT32_MAX, (rest + p_.BlockSize - 1) / p_.BlockSize));
  }

  // A written block beyond the contiguous end that shares a byte with [offset, offset + len).
  bool overlapsPending(int64_t offset, int64_t len) const {
    auto next = pending_.lower_bound(offset);
    if (next != pending_.end() && next->first < offset + len) return true;
    if (next == pending_.begin()) return false;
    auto prev = std::prev(next);
    return prev->first + prev->second > offset;
  }

  // The whole file's digest is taken from the file, in order, by one thread:
  // the part received without a gap while later blocks still come, the rest
  // once all are in. Nothing below the contiguous end is written again.
  void startHashing() {
    if (!digest_) return;
    hashOffered_ = contiguous_;
    {
      std::lock_guard lk(hashMu_);
      hashUpTo_ = contiguous_;
    }
    // Without the thread everything is hashed at the end.
    if (!hashing_.Spawn("tunnel-relay-hash", [this] { hashLoop(); })) return;
  }

  // Called under mu_: the file is complete up to end.
  void offerHash(int64_t end) {
    hashOffered_ = end;
    {
      std::lock_guard lk(hashMu_);
      hashUpTo_ = end;
    }
    hashCv_.notify_one();
  }

  // The file is complete: hash up to its end, then stop.
  void finishHashing() {
    {
      std::lock_guard lk(hashMu_);
      hashUpTo_ = p_.FileSize;
      hashFinal_ = true;
    }
    hashCv_.notify_one();
  }

  void stopHashing() {
    {
      std::lock_guard lk(hashMu_);
      hashStop_ = true;
    }
    hashCv_.notify_one();
    hashing_.Join();
  }

  void hashLoop() {
    std::unique_lock lk(hashMu_);
    for (;;) {
      hashCv_.wait(lk, [this] { return hashStop_.load() || hashFinal_ || hashUpTo_ > hashed_; });
      if (hashStop_.load()) return;
      const int64_t end = hashUpTo_;
      const bool last = hashFinal_;
      lk.unlock();
      // A read that fails or ends early leaves the rest to the check at the end.
      const bool caughtUp = hashFile(end) && hashed_ >= end;
      lk.lock();
      if (!caughtUp || (last && end == hashUpTo_)) return;
    }
  }

  // Hashes the file's bytes [hashed_, end) as they are on disk; only one
  // thread at a time, the hashing thread until it is joined.
  Status hashFile(int64_t end) {
    if (!digest_ || hashed_ >= end) return Ok();
    if (hashBuf_.empty()) hashBuf_.resize(kHashRead);
    while (hashed_ < end) {
      if (ctx_.Done()) return Fail(ctx_.Cause());
      if (hashStop_.load()) return Fail(ErrTunnelMissingBlocks);
      const size_t want = size_t(std::min<int64_t>(end - hashed_, int64_t(hashBuf_.size())));
      ssize_t n = ::pread(fd_.get(), hashBuf_.data(), want, off_t(hashed_));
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

  void fail(Error err) {
    {
      std::lock_guard lk(mu_);
      if (done_.load()) return;
      firstErr_ = std::move(err);
    }
    signalDone();
  }
  void signalDone() {
    {
      std::lock_guard lk(queueMu_);
      done_.store(true);
    }
    queueReady_.notify_all();
    queueRoom_.notify_all();
  }

  const TunnelRelayReceiveParams& p_;
  const Context ctx_;
  std::vector<TunnelRelayEndpoint> endpoints_;
  std::optional<Md5Digest> digest_;
  fs::path temp_;
  UniqueFd fd_;
  TaskGroup readers_;
  TaskGroup writer_;
  std::atomic<bool> done_{false};  // set under queueMu_

  // A checked block and the frame buffer its payload points into.
  struct Arrived {
    tunnel::FrameBody frame;
    relaypath::TunnelBlockView block;
  };
  std::mutex queueMu_;  // never held while taking another lock
  std::condition_variable queueReady_, queueRoom_;
  std::deque<Arrived> queue_;  // at most kWriteQueueBlocks
  int64_t queueTotal_ = 0;     // the run's block count, from the first queued block
  std::set<uint32_t> queuedIndexes_;  // one per index queued: the blocks_ table and the queue at most

  std::mutex mu_;  // the run lock: file writes, tables, counters, checkpoints
  std::mutex progressMu_;  // held around one progress report; taken only under mu_
  Error firstErr_;
  int64_t contiguous_ = 0;
  int64_t lastCheckpoint_ = 0;
  int64_t received_ = 0;
  int64_t expectedTotal_ = 0;
  std::map<uint32_t, std::pair<int64_t, int64_t>> blocks_;  // index -> offset, length
  std::map<int64_t, int64_t> pending_;                       // offset -> length, beyond the contiguous end
  int64_t hashOffered_ = 0;  // under mu_: the last end handed to the hashing

  std::mutex hashMu_;  // taken under mu_, never the other way
  std::condition_variable hashCv_;
  int64_t hashUpTo_ = 0;  // under hashMu_: the file is complete up to here
  bool hashFinal_ = false;  // under hashMu_: hash to hashUpTo_, then end
  std::atomic<bool> hashStop_{false};  // set under hashMu_
  Md5Hasher hasher_;
  int64_t hashed_ = 0;  // bytes of the file from 0 in hasher_
  Bytes hashBuf_;
  TaskGroup hashing_;
};

// Reads the plan's blocks from the file and frames them (header with the
// payload's digest) on a thread of its own, up to kUploadBlocksAhead ahead of
// the sender; buffers go round between the two.
class BlockSource {
 public:
  BlockSource(int fd, int64_t resumeOffset, const std::vector<relaypath::RelayBlockAssignment>& plan, ByteView key)
      : fd_(fd), resumeOffset_(resumeOffset), plan_(plan), key_(key) {
    for (size_t i = 0; i < kUploadBlocksAhead + 1; i++) free_.emplace_back();
    if (!worker_.Spawn("tunnel-relay-block-read", [this] { run(); })) {
      std::lock_guard lk(mu_);
      startErr_ = Error::New("cannot start the tunnel block reader");
    }
  }
  ~BlockSource() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.Join();
  }

  // The framed block of the plan's next entry, in plan order; valid until
  // the next call.
  Result<ByteView> Next() {
    std::unique_lock lk(mu_);
    if (current_) {
      free_.push_back(std::move(*current_));
      current_.reset();
      cv_.notify_all();
    }
    cv_.wait(lk, [this] { return startErr_ || !ready_.empty(); });
    if (ready_.empty()) return Fail(startErr_);
    Ready r = std::move(ready_.front());
    ready_.pop_front();
    if (r.err) return Fail(r.err);
    current_ = std::move(r.frame);
    return ByteView(*current_);
  }

 private:
  struct Ready {
    Bytes frame;
    Error err;
  };

  void run() {
    std::optional<AesGcm> gcm;
    if (!key_.empty()) {
      auto made = AesGcm::New(key_);
      if (!made) {
        std::lock_guard lk(mu_);
        ready_.push_back(Ready{{}, made.error()});
        cv_.notify_all();
        return;
      }
      gcm.emplace(std::move(*made));
    }
    for (const auto& a : plan_) {
      Bytes frame;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return stop_ || !free_.empty(); });
        if (stop_) return;
        frame = std::move(free_.front());
        free_.pop_front();
      }
      const int64_t offset = resumeOffset_ + a.Offset;
      const size_t at = gcm ? relaypath::kSealedTunnelBlockPlainAt : kTunnelBlockHeaderSize;
      frame.resize(kTunnelBlockHeaderSize + size_t(a.Size) + (gcm ? relaypath::kSealedTunnelBlockOverhead : 0));
      uint8_t* payload = frame.data() + at;
      Error err;
      if (auto st = readExactlyAt(fd_, std::span(payload, size_t(a.Size)), offset); !st) {
        err = st.error();
      } else if (gcm) {
        if (auto sealed = relaypath::SealTunnelRelayBlockInPlace(*gcm, std::span<uint8_t>(frame),
                                                                 uint32_t(a.BlockIndex), uint64_t(offset),
                                                                 uint32_t(plan_.size()));
            !sealed)
          err = sealed.error();
      } else {
        relaypath::PutTunnelRelayBlockHeader(frame.data(), uint32_t(a.BlockIndex), uint64_t(offset),
                                             uint32_t(plan_.size()), ByteView(payload, size_t(a.Size)));
      }
      {
        std::lock_guard lk(mu_);
        ready_.push_back(Ready{std::move(frame), err});
      }
      cv_.notify_all();
      if (err) return;  // the sender stops at this block
    }
  }

  const int fd_;
  const int64_t resumeOffset_;
  const std::vector<relaypath::RelayBlockAssignment>& plan_;
  const ByteView key_;  // empty: blocks go unsealed
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> free_;   // buffers to fill
  std::deque<Ready> ready_;  // filled, in plan order
  std::optional<Bytes> current_;  // handed out by the last Next
  Error startErr_;
  bool stop_ = false;
  TaskGroup worker_;  // last: joined before the rest goes
};

}  // namespace

std::function<void()> closeTunnelEndpointsOnCancel(const Context& ctx,
                                                   const std::vector<TunnelRelayEndpoint>& endpoints) {
  std::vector<std::shared_ptr<tunnel::RelayTunnel>> tunnels;
  for (const auto& e : endpoints) {
    if (e.Tunnel) tunnels.push_back(e.Tunnel);
  }
  const uint64_t id = ctx.OnDone([tunnels] {
    for (const auto& t : tunnels) (void)t->Close();
  });
  // Removing the callback waits for it when it is running.
  return [ctx, id] { ctx.RemoveOnDone(id); };
}

bool sameTunnelFile(const std::optional<ReceivedFileInfo>& a, const std::optional<ReceivedFileInfo>& b) {
  return a && b && a->regular && a->SameFile(*b) && a->size == b->size && a->mtimeNs == b->mtimeNs;
}

TunnelRelayUploadResult TunnelRelayUpload(const Context& ctx, const fs::path& path, int64_t fileSize,
                                          int64_t resumeOffset, int64_t blockSize,
                                          const std::vector<TunnelRelayEndpoint>& endpoints,
                                          const std::function<bool()>& isTerminated,
                                          const std::function<std::string()>& terminationReason,
                                          const TunnelProgressFunc& onProgress, ByteView blockKey) {
  if (fileSize <= 0 || path.empty() || resumeOffset < 0 || resumeOffset > fileSize) {
    return {.err = ErrTunnelUploadParams};
  }
  if (!blockKey.empty() && blockKey.size() != kTunnelBlockKeySize) return {.err = ErrTunnelBlockKey};
  if (resumeOffset == fileSize) return {};
  if (blockSize < 1) blockSize = kTunnelRelayBlockSize;
  const std::vector<TunnelRelayEndpoint> kept = usableEndpoints(endpoints);
  if (kept.empty()) return {.err = ErrNoTunnelEndpoints};
  StopGuard stop{closeTunnelEndpointsOnCancel(ctx, kept)};
  auto fd = OpenFile(path, O_RDONLY);
  if (!fd) return {.err = fd.error()};

  std::vector<relaypath::RelayTunnelInfo> relays;
  std::map<std::string_view, const TunnelRelayEndpoint*> byID;
  for (const auto& e : kept) {
    relays.push_back({e.RelayClientID, e.ThroughputMBps <= 0 ? 1.0 : e.ThroughputMBps});
    byID.emplace(e.RelayClientID, &e);
  }
  const auto plan = relaypath::BuildRelayAssignments(fileSize - resumeOffset, blockSize, relays);
  if (plan.empty()) return {.err = ErrEmptyTunnelAssignments};

  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  TunnelRelayUploadResult r;
  BlockSource blocks(fd->get(), resumeOffset, plan, blockKey);
  for (const auto& a : plan) {
    if (ctx.Done()) return {r.bytes, 0, ctx.Err()};
    if (isTerminated && isTerminated()) return {r.bytes, elapsed(), TerminationErr(terminationReason)};
    auto ep = byID.find(a.RelayClientID);
    if (ep == byID.end()) return {r.bytes, elapsed(), Error::Format("tunnel endpoint {} unavailable", a.RelayClientID)};
    auto frame = blocks.Next();
    if (!frame) return {r.bytes, elapsed(), frame.error()};
    if (auto st = ep->second->Tunnel->WriteRelayData(ep->second->PeerTunnelID, frame->span()); !st) {
      return {r.bytes, elapsed(), st.error()};
    }
    // Each block counts its own length: the last one is often shorter.
    r.bytes += a.Size;
    if (onProgress) onProgress(resumeOffset + r.bytes, percentOf(resumeOffset + r.bytes, fileSize));
  }
  r.seconds = elapsed();
  return r;
}

TunnelRelayReceiveResult TunnelRelayReceive(const TunnelRelayReceiveParams& p) { return Receive(p).Run(); }

}  // namespace pelorvane::core
