/*
 * Moves a file's blocks through the chunk store in three roles that share only channel names,
 * block indices and the block key. Upload groups the assignments by relay and seals and inserts
 * each group in a task of its own. RelayForward polls one input channel and copies rows, still
 * sealed, into the receiver's channel. MultiRelayReceive polls that channel, opens each row
 * through openRelayChunk and hands the plain block to ConcurrentWriteAtReceiver. Throughout, a row
 * is deleted only after its copy or write succeeded, or when it is to be dropped, and the receiver
 * publishes only after the size and digest checks.
 */
#include "core/relay/multi_relay_transfer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "base/crypto.h"
#include "base/diag_log.h"
#include "base/task.h"
#include "core/pgrelay/pg_upload.h"
#include "core/relay/block_crypto.h"
#include "core/pgrelay/transfer_context.h"
#include "core/receive/receive_checks.h"
#include "core/tunnel/speed_limiter.h"

namespace pelorvane::core {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using relaypath::RelayBlockAssignment;

const Error ErrNoRelayAssignments = Error::New("no relay assignments provided");
const Error ErrRelaySizes = Error::New("invalid relay file size or block size");
const Error ErrRelayBlockPlan = Error::New("invalid relay block plan");
const Error ErrRelayBlockOutside = Error::New("relay block index is outside the file");
const Error ErrRelayPlanNotCovering = Error::New("relay block plan does not cover the file");
const Error ErrRelayBlockSize = Error::New("relay block size does not match the file");
const Error ErrRelayFileSizeMismatch = Error::New("received relay file size mismatch");
const Error ErrMissingRelayBlocks = Error::New("missing relay blocks");
const Error ErrReceiverNotInitialized = Error::New("receiver not initialized");
const Error ErrInvalidBlockIndex = Error::New("invalid block index");
const Error ErrInvalidWriteRange = Error::New("invalid write range");
const Error ErrRelayBlockKeyMissing = Error::New("multi-relay blocks need the task's block key");

namespace {

constexpr Duration kSleepSlice = 200ms;

// An empty test means the task has no such end; calling an empty std::function would throw.
bool terminated(const std::function<bool()>& test) { return test && test(); }

// Returns a reference, either to the caller's own pointer or to the one static real clock, so the
// argument must outlive the use of the result.
const std::shared_ptr<Clock>& clockOr(const std::shared_ptr<Clock>& c) {
  static const std::shared_ptr<Clock> real = Clock::Real();
  return c ? c : real;
}

// The largest row a relay block makes: the block sealed, with its trailer.
constexpr int64_t wrappedBlockBound(int64_t blockSize) {
  // Sealing adds 12 + 16 bytes and the trailer 32, so a block of 65,536 bytes makes a row of
  // 65,596.
  return blockSize + int64_t(relaypath::kSealOverhead + relaypath::kBlockTrailerSize);
}
// The largest block, 64 MiB, becomes a row of 67,108,924 bytes. Raising kMaxRelayBlockSize beyond
// what one stored chunk may hold stops the build here instead of failing in uploads.
static_assert(wrappedBlockBound(kMaxRelayBlockSize) <= kPGMaxChunkBytes);

// One store call under its own time bound.
template <class Call>
auto bounded(Call&& call) {
  // The context starts from Background and not from a task, so the clean-up deletes that
  // RelayForward makes after a termination still reach the store. The guard cancels it on every
  // return.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kRelayStoreCallTimeout);
  ScopedCancel guard(cancel);
  return call(ctx);
}

// The real chunk store behind RelayPGProvider. Each method is one bounded call, so a stalled store
// hands control back to RelayForward, which can then test for termination.
class ManagerProvider : public RelayPGProvider {
 public:
  explicit ManagerProvider(std::shared_ptr<PGManager> m) : m_(std::move(m)) {}
  Status UploadChunk(std::string_view g, std::string_view c, int64_t i, ByteView d) override {
    return bounded([&](const Context& ctx) { return m_->UploadChunkContext(ctx, g, c, i, d); });
  }
  // A row larger than any block is never fetched: it is dropped, so the
  // blocks behind it still come through.
  Result<PGChunk> PollAnyChunk(std::string_view g, std::string_view c) override {
    // Receives the index of a row refused for its size; the delete below needs it because no chunk
    // comes back in that case.
    int64_t tooLarge = 0;
    auto chunk = bounded([&](const Context& ctx) {
      return m_->PollAnyChunkContext(ctx, g, c, wrappedBlockBound(kMaxRelayBlockSize), &tooLarge);
    });
    if (!chunk && errors::Is(chunk.error(), ErrPGChunkTooLarge)) {
      DiagnosticLog(fmt::format("[RelayForward] drop block {} of channel {}: {}", tooLarge, c, chunk.error()));
      (void)DeleteChunk(g, c, tooLarge);
    }
    // After a drop the error is still returned, so RelayForward treats it as an empty poll: it
    // waits, and its idle time runs on.
    return chunk;
  }
  Status DeleteChunk(std::string_view g, std::string_view c, int64_t i) override {
    return bounded([&](const Context& ctx) { return m_->DeleteChunkContext(ctx, g, c, i); });
  }
  Status DeleteFile(std::string_view g, std::string_view c) override {
    return bounded([&](const Context& ctx) { return m_->DeleteFileContext(ctx, g, c); });
  }

 private:
  std::shared_ptr<PGManager> m_;
};

// Lets RelayForward use a tunnel limiter through the small interface; the header needs only a
// forward declaration of the limiter's type. The shared pointer keeps the limiter alive as long as
// the adapter.
class SpeedLimiterAdapter : public RelayRateLimiter {
 public:
  explicit SpeedLimiterAdapter(std::shared_ptr<tunnel::SpeedLimiter> l) : l_(std::move(l)) {}
  bool Consume(int64_t bytes, bool block) override { return l_->Consume(bytes, block); }

 private:
  std::shared_ptr<tunnel::SpeedLimiter> l_;
};

// Up to the block's size: out keeps what was read, fewer bytes where the
// file ends.
Status readBlock(int fd, Bytes& out, int64_t offset, int64_t index) {
  auto got = readAtMostAt(fd, out, offset);
  if (!got) return Fail(Error::Wrap(got.error(), fmt::format("read block {} at offset {}", index, offset)));
  out.resize(*got);
  return Ok();
}

// Removes the path when the scope ends, whatever the way out; an empty path removes nothing. Do
// not copy it, as each copy would remove the path again.
struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() {
    if (!path.empty()) (void)RemoveFile(path);
  }
};

// The state of one upload. The relay tasks share the open source file, the byte count and the
// first error, so the object has to live until all of them are joined.
class Upload {
 public:
  explicit Upload(const MultiRelayUploadParams& p) : p_(p) {}

  // Checks the whole plan before the file is opened or a task starts, so a bad assignment leaves
  // no rows behind in the store.
  Status Run() {
    if (p_.Assignments.empty()) return Fail(ErrNoRelayAssignments);
    if (!p_.PGMgr) return Fail(ErrPGManagerNil);
    // Relays see only sealed blocks: without the key nothing is read or sent.
    if (p_.EncryptionKey.size() != relaypath::kBlockKeySize) return Fail(ErrRelayBlockKeyMissing);
    for (const auto& a : p_.Assignments) {
      // The done marker's index is refused for a block, because RelayForward would take such a
      // block for the end of the channel. An offset equal to the file size passes; toRelay then
      // reads nothing and skips the block.
      if (a.BlockIndex < 0 || a.BlockIndex >= kRelayDoneMarkerIndex || a.Offset < 0 || a.Size < 1 ||
          a.Size > kMaxRelayBlockSize || a.Offset > p_.FileSize) {
        return Fail(ErrRelayBlockPlan);
      }
    }
    // By relay, each in list order.
    std::vector<std::pair<std::string, std::vector<RelayBlockAssignment>>> groups;
    // Position of each relay in groups, kept as an index because growing the vector moves its
    // elements. Assignments to relays A, B, A give the groups A with the first and third block and
    // B with the second.
    std::map<std::string, size_t> at;
    for (const auto& a : p_.Assignments) {
      auto [it, fresh] = at.emplace(a.RelayClientID, groups.size());
      if (fresh) groups.emplace_back(a.RelayClientID, std::vector<RelayBlockAssignment>{});
      groups[it->second].second.push_back(a);
    }

    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the check for a regular
    // file then turns it away.
    auto fd = OpenFile(p_.FilePath, O_RDONLY | O_NONBLOCK);
    if (!fd) return Fail(fd.error());
    auto info = statFd(fd->get());
    if (!info) return Fail(info.error());
    // Offsets and the last block's length were planned from FileSize, so a source of another
    // length cannot be sent under this plan.
    if (!info->regular || info->size != p_.FileSize) return Fail(ErrUploadSourceChanged);
    fd_ = std::move(*fd);

    TaskGroup tasks;
    for (const auto& g : groups) {
      // The task holds references to this object and to an element of groups, so groups must not
      // change from here until Join. A task that cannot start makes the upload fail, while the
      // relays already started carry on.
      if (!tasks.Spawn("multi-relay-upload", [this, &g] { record(toRelay(g.first, g.second)); })) {
        record(Fail("cannot start a relay upload"));
      }
    }
    // After the join no task can touch first_, which is why it is read without the lock.
    tasks.Join();
    if (first_) return Fail(first_);
    return Ok();
  }

 private:
  // Keeps the first error and discards later ones; the lock is needed because the relay tasks
  // report at the same time.
  void record(const Status& st) {
    if (st) return;
    std::lock_guard lk(mu_);
    if (!first_) first_ = st.error();
  }

  // Sends one relay's blocks in list order and stops at the first failure. It then returns before
  // the done marker, so the relay never takes a partly filled channel for a finished one.
  Status toRelay(const std::string& relay, const std::vector<RelayBlockAssignment>& blocks) {
    const std::string channel = relayInputChannel(p_.TaskID, relay);
    Bytes buf;
    for (const auto& a : blocks) {
      if (terminated(p_.IsTerminated) || p_.Ctx.Done()) return Fail(TerminationErr(p_.TerminationReason));
      buf.resize(size_t(a.Size));
      if (auto st = readBlock(fd_.get(), buf, a.Offset, a.BlockIndex); !st) return st;
      // A block may reach past the end of the file and is then shorter (none
      // at all past it); a file that ends before its announced size has
      // changed under the upload.
      if (int64_t(buf.size()) < std::min(a.Size, p_.FileSize - a.Offset)) return Fail(ErrUploadSourceChanged);
      if (buf.empty()) continue;
      auto enc = relaypath::EncryptBlock(p_.EncryptionKey, buf);
      if (!enc) return Fail(Error::Wrap(enc.error(), fmt::format("encrypt block {}", a.BlockIndex)));
      const Bytes wrapped = relaypath::WrapBlockWithHash(*enc);
      if (auto st = insert(channel, a.BlockIndex, wrapped); !st) {
        // A store call cut off by the end of the task is reported with the termination reason, not
        // as a store error.
        if (p_.Ctx.Done()) return Fail(TerminationErr(p_.TerminationReason));
        return Fail(Error::Wrap(st.error(), fmt::format("upload block {} to relay {}", a.BlockIndex, relay)));
      }
      const auto read = int64_t(buf.size());
      // Adding read to the value before the addition gives each task a total that includes its own
      // block. Totals from different relays may still reach OnProgress out of order.
      const int64_t total = sent_.fetch_add(read) + read;
      if (p_.OnProgress && p_.FileSize > 0) p_.OnProgress(total, double(total) / double(p_.FileSize) * 100);
      DiagnosticLog(fmt::format("[MultiRelayUpload] block {} -> relay {} (channel={}, offset={}, size={})",
                                a.BlockIndex, relay, channel, a.Offset, read));
    }
    // A lost marker does not fail the upload, since all blocks are in; the relay then ends through
    // its idle time-out instead.
    if (auto st = insert(channel, kRelayDoneMarkerIndex, {}); !st) {
      DiagnosticLog(fmt::format("[MultiRelayUpload] relay done marker failed for {}: {}", relay, st.error()));
    }
    return Ok();
  }

  // One insert under the task's context, bounded in time.
  Status insert(const std::string& channel, int64_t index, ByteView data) {
    auto [ctx, cancel] = WithTimeout(p_.Ctx, kRelayStoreCallTimeout);
    ScopedCancel guard(cancel);
    return p_.PGMgr->UploadChunkContext(ctx, p_.GroupKey, channel, index, data);
  }

  // A reference, not a copy: the parameters must outlive the object, as they do within the single
  // call in MultiRelayUpload.
  const MultiRelayUploadParams& p_;
  UniqueFd fd_;
  // Plain file bytes sent by all relays together, without the sealing overhead, so that the
  // percentage is taken against FileSize.
  std::atomic<int64_t> sent_{0};
  std::mutex mu_;
  Error first_;
};

// Writes minutes whenever there are hours, and always the seconds: 90 s gives 1m30s, 3,600 s gives
// 1h0m0s. Fractions of a second are cut off.
std::string formatDuration(Duration d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  std::string out;
  if (s >= 3600) out += fmt::format("{}h", s / 3600);
  if (s >= 60) out += fmt::format("{}m", s / 60 % 60);
  out += fmt::format("{}s", s % 60);
  return out;
}

}  // namespace

// The sender and the relay each build this name on their own, so a change of format must reach
// both, or the relay polls an empty channel until it goes idle.
std::string relayInputChannel(std::string_view taskID, std::string_view relayClientID) {
  return fmt::format("__relay__{}__{}", taskID, relayClientID);
}

Error MissingRelayBlocksError(const std::vector<int64_t>& blocks) {
  return Error::Detailed(ErrMissingRelayBlocks, fmt::format("[{}]", fmt::join(blocks, " ")));
}

// No manager gives no provider, which RelayForward reports as ErrPGManagerNil.
std::shared_ptr<RelayPGProvider> relayPGProviderOf(std::shared_ptr<PGManager> mgr) {
  if (!mgr) return nullptr;
  return std::make_shared<ManagerProvider>(std::move(mgr));
}

// No limiter gives a null result, on which RelayForward falls back to LimitBytesPerSecond.
std::shared_ptr<RelayRateLimiter> relayRateLimiterOf(std::shared_ptr<tunnel::SpeedLimiter> limiter) {
  if (!limiter) return nullptr;
  return std::make_shared<SpeedLimiterAdapter>(std::move(limiter));
}

Status MultiRelayUpload(const MultiRelayUploadParams& p) { return Upload(p).Run(); }

// The test runs after each slice, not before the first: 450 ms is slept as 200, 200 and 50 with a
// test after each. Without a test the whole time is one sleep and the result is false.
bool CancellableSleep(Duration d, const std::function<bool()>& isTerminated, const std::shared_ptr<Clock>& clock) {
  if (d <= Duration::zero()) return false;
  const Context sleeper = Context::WithClock(clockOr(clock));
  if (!isTerminated) {
    sleeper.Sleep(d);
    return false;
  }
  while (d > Duration::zero()) {
    Duration slice = std::min(d, kSleepSlice);
    sleeper.Sleep(slice);
    d -= slice;
    if (isTerminated()) return true;
  }
  return false;
}

// Holds the average since start, not the momentary rate. With 1,000,000 bytes sent at a limit of
// 500,000 per second the target is 2 s; if 1.5 s have passed it waits 0.5 s. Time spent idle
// earlier therefore counts as credit for later blocks.
void throttleRelayForward(TimePoint start, int64_t sent, int64_t limit, const std::function<bool()>& isTerminated,
                          const std::shared_ptr<Clock>& clock) {
  if (limit < 1 || sent < 1) return;
  const auto& c = clockOr(clock);
  auto target = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(double(sent) / double(limit)));
  Duration wait = target - (c->Now() - start);
  if (wait > Duration::zero()) (void)CancellableSleep(wait, isTerminated, c);
}

RelayForwardResult RelayForward(const RelayForwardParams& p) {
  RelayForwardResult r;
  if (!p.Provider) {
    r.err = ErrPGManagerNil;
    return r;
  }
  const auto& clock = clockOr(p.clock);
  const Duration idle = p.IdleTimeout <= Duration::zero() ? kRelayForwardDefaultIdle : p.IdleTimeout;
  const std::string source = relayInputChannel(p.TaskID, p.RelayClientID);
  const TimePoint start = clock->Now();
  TimePoint lastData = start;
  int64_t emptyPolls = 0;
  uint64_t forwardFailures = 0;

  // Going idle is a normal end: err stays empty and the result carries the bytes copied so far.
  auto idleEnd = [&] {
    auto since = std::chrono::round<std::chrono::seconds>(clock->Now() - lastData);
    DiagnosticLog(fmt::format("[RelayForward] no data for {} (>{}), task={} relay={} assume done",
                              formatDuration(since), formatDuration(idle), p.TaskID, p.RelayClientID));
    (void)p.Provider->DeleteFile(p.GroupKey, source);
    return r;
  };

  for (;;) {
    if (terminated(p.IsTerminated)) {
      DiagnosticLog(fmt::format("[RelayForward] terminated, cleanup channel {}", source));
      (void)p.Provider->DeleteFile(p.GroupKey, source);
      r.err = TerminationErr(p.TerminationReason);
      return r;
    }
    auto chunk = p.Provider->PollAnyChunk(p.GroupKey, source);
    if (!chunk) {
      // Every poll error counts as an empty poll, a failing store included. As lastData begins at
      // start, a relay that never gets a block also ends after the idle time.
      if (clock->Now() - lastData >= idle) return idleEnd();
      // Counted before the wait is worked out, so the waits grow from 500 ms by 100 ms a poll and
      // stay at 5,000 ms from the 46th on.
      emptyPolls++;
      (void)CancellableSleep(std::chrono::milliseconds(std::min<int64_t>(400 + 100 * emptyPolls, 5000)),
                             p.IsTerminated, clock);
      continue;
    }
    emptyPolls = 0;
    // Tested before Allowed, since a set of assigned blocks does not hold the marker and it would
    // be skipped like a foreign block. Its index is above that of any block, so a lowest-first
    // poll yields it last.
    if (chunk->index == kRelayDoneMarkerIndex) {
      (void)p.Provider->DeleteChunk(p.GroupKey, source, chunk->index);
      (void)p.Provider->DeleteFile(p.GroupKey, source);
      return r;
    }
    // No set lets every block through, whereas an empty set lets none through.
    if (!p.Allowed || p.Allowed->contains(chunk->index)) {
      if (auto st = p.Provider->UploadChunk(p.GroupKey, p.ReceiverChannel, chunk->index, chunk->data); !st) {
        // The block stays in the source channel and is tried again for as
        // long as the task lives.
        if (++forwardFailures == 1 || forwardFailures % 100 == 0)
          DiagnosticLog(fmt::format("[RelayForward] forward block {} failed ({} so far): {}", chunk->index,
                                    forwardFailures, st.error()));
        (void)CancellableSleep(kRelayForwardRetryWait, p.IsTerminated, clock);
        continue;
      }
      // The row is deleted from the source only now that the receiver's channel has it. A stop in
      // between can leave a block to be copied twice but not lose it, and the receiver ignores the
      // second copy.
      lastData = clock->Now();
      forwardFailures = 0;
      (void)p.Provider->DeleteChunk(p.GroupKey, source, chunk->index);
      r.bytes += int64_t(chunk->data.size());
      if (p.Limiter) {
        (void)p.Limiter->Consume(int64_t(chunk->data.size()), true);
      } else {
        throttleRelayForward(start, r.bytes, p.LimitBytesPerSecond, p.IsTerminated, clock);
      }
    } else {
      lastData = clock->Now();
      DiagnosticLog(fmt::format("[RelayForward] skip unassigned block {} on relay {}", chunk->index, p.RelayClientID));
      (void)p.Provider->DeleteChunk(p.GroupKey, source, chunk->index);
    }
  }
}

// With a total of 4, blocks 0 and 2 received and no plan, the result is 1 and 3. With a plan its
// keys decide, in ascending order; total then matters only in that a value below 1 gives an empty
// list.
std::vector<int64_t> ComputeMissingBlockIndices(int64_t total, const std::set<int64_t>& received,
                                                const std::map<int64_t, RelayBlockAssignment>& plan) {
  std::vector<int64_t> out;
  if (total < 1) return out;
  if (plan.empty()) {
    for (int64_t i = 0; i < total; i++) {
      if (!received.contains(i)) out.push_back(i);
    }
    return out;
  }
  for (const auto& [i, a] : plan) {
    if (!received.contains(i)) out.push_back(i);
  }
  return out;
}

// Checks counts only; whether each assignment has the right offset and size is tested in
// openRelayChunk when its block arrives.
Result<RelayReceivePlan> buildRelayReceivePlan(int64_t fileSize, int64_t totalBlocks, int64_t blockSize,
                                               const std::vector<RelayBlockAssignment>& assignments) {
  if (fileSize < 1 || blockSize < 1) return Fail(ErrRelaySizes);
  RelayReceivePlan out;
  out.fileSize = fileSize;
  out.blockSize = blockSize;
  for (const auto& a : assignments) {
    if (a.BlockIndex >= 0 && a.Offset >= 0 && a.Size > 0) out.plan[a.BlockIndex] = a;
  }
  out.total = totalBlocks;
  // The plan can stand in for a missing block count. With neither, total stays below 1 and is
  // refused next, because want is at least 1.
  if (out.total < 1 && !out.plan.empty()) out.total = int64_t(out.plan.size());
  // Rounds up without adding to fileSize, which could overflow: 250 bytes in blocks of 100 give 2
  // + 1 = 3.
  const int64_t want = fileSize / blockSize + (fileSize % blockSize != 0 ? 1 : 0);
  if (out.total != want || out.total > kMaxRelayBlocks) return Fail(ErrRelayBlockPlan);
  // Both counts are compared because the map drops invalid entries and merges repeated indices:
  // the indices 0, 1, 1 for three blocks leave only two entries.
  if (!assignments.empty() && (int64_t(assignments.size()) != out.total || int64_t(out.plan.size()) != out.total)) {
    return Fail(ErrRelayBlockPlan);
  }
  return out;
}

Result<std::optional<Bytes>> openRelayChunk(const RelayReceivePlan& plan, int64_t index, ByteView data, ByteView key) {
  // Only a block sealed with the task's key is taken; an unsealed one is
  // dropped like a damaged one.
  if (key.size() != relaypath::kBlockKeySize) return std::optional<Bytes>{};
  auto body = relaypath::UnwrapAndVerifyBlock(data);
  if (!body) return std::optional<Bytes>{};
  auto opened = relaypath::DecryptBlock(key, *body);
  if (!opened) return std::optional<Bytes>{};
  Bytes plain = std::move(*opened);
  // The index is judged only after the block has opened with the key. Tested earlier, an unsealed
  // row with a stray index would end the receive instead of being dropped.
  if (index < 0 || index >= plan.total) return Fail(ErrRelayBlockOutside);
  // Cannot overflow for a plan from buildRelayReceivePlan, as index is below total and the offset
  // so lies inside the file. For 250 bytes in blocks of 100, index 2 gives offset 200 and size 50.
  const int64_t offset = index * plan.blockSize;
  const int64_t size = std::min(plan.fileSize - offset, plan.blockSize);
  if (!plan.plan.empty()) {
    auto it = plan.plan.find(index);
    if (it == plan.plan.end() || it->second.Offset != offset || it->second.Size != size) {
      return Fail(ErrRelayPlanNotCovering);
    }
  }
  if (int64_t(plain.size()) != size) return Fail(ErrRelayBlockSize);
  return std::optional<Bytes>(std::move(plain));
}

Result<std::unique_ptr<ConcurrentWriteAtReceiver>> newConcurrentWriteAtReceiver(UniqueFd fd, int64_t size) {
  if (!fd || size < 0) return Fail(ErrReceiverNotInitialized);
  // Gives the file its full length at once, so blocks may arrive in any order; ranges not yet
  // written read as zeros.
  if (::ftruncate(fd.get(), off_t(size)) != 0) return Fail(PathError("truncate", "temporary file", errno));
  return std::make_unique<ConcurrentWriteAtReceiver>(std::move(fd), size);
}

Status ConcurrentWriteAtReceiver::WriteBlock(int64_t index, int64_t offset, ByteView data) {
  if (!fd_) return Fail(ErrReceiverNotInitialized);
  if (index < 0) return Fail(ErrInvalidBlockIndex);
  // Subtracting from size_ avoids the overflow that offset plus length could have. In a file of
  // 250 bytes, offset 200 takes 50 bytes but not 51.
  if (offset < 0 || offset > size_ || int64_t(data.size()) > size_ - offset) return Fail(ErrInvalidWriteRange);
  {
    std::lock_guard lk(mu_);
    // Claims the index under the lock, so of two copies only one is written and the other returns
    // success. The write itself runs outside the lock, so different blocks do not wait for each
    // other.
    if (!written_.insert(index).second) return Ok();
  }
  return writeReceivedAt(fd_.get(), data, offset);
}

// Compares only the number of distinct indices, so it relies on the caller to write none outside
// the plan; openRelayChunk sees to that for MultiRelayReceive.
bool ConcurrentWriteAtReceiver::IsComplete(int64_t total) {
  if (!fd_ || total <= 0) return false;
  std::lock_guard lk(mu_);
  return int64_t(written_.size()) >= total;
}

bool ConcurrentWriteAtReceiver::Has(int64_t index) {
  std::lock_guard lk(mu_);
  return written_.contains(index);
}

Status ConcurrentWriteAtReceiver::Close() {
  if (!fd_) return Ok();
  return fd_.Close();
}

MultiRelayReceiveResult MultiRelayReceive(MultiRelayReceiveParams p) {
  MultiRelayReceiveResult r;
  // Returns a copy of the result as it stands, so a failed receive still reports the bytes and
  // missing blocks gathered up to then.
  auto fail = [&r](Error e) {
    r.err = std::move(e);
    return r;
  };
  if (p.FileSize < 1 || p.BlockSize < 1) return fail(ErrRelaySizes);
  if (p.EncryptionKey.size() != relaypath::kBlockKeySize) return fail(ErrRelayBlockKeyMissing);
  auto digest = decodeReceiveMD5(p.ExpectedMD5);
  if (!digest) return fail(ErrInvalidFileDigest);
  auto plan = buildRelayReceivePlan(p.FileSize, p.TotalBlocks, p.BlockSize, p.Assignments);
  if (!plan) return fail(plan.error());
  if (!p.PGMgr) return fail(ErrPGManagerNil);
  const Context& ctx = p.Context;
  // A row deleted under the receive's context, as the polls run.
  auto deleteRow = [&](int64_t index) { return p.PGMgr->DeleteChunkContext(ctx, p.GroupKey, p.FileName, index); };

  auto stage = createReceiveStage(p.DestPath, ".pelorvane-relay-", 0600);
  if (!stage) return fail(stage.error());
  RemoveOnExit removeTemp{stage->first};
  auto writer = newConcurrentWriteAtReceiver(std::move(stage->second), p.FileSize);
  if (!writer) return fail(writer.error());
  auto& w = **writer;

  std::set<int64_t> received;
  int64_t sum = 0;
  int emptyPolls = 0;
  // No row is fetched longer than the plan's largest block, sealed.
  const int64_t rowBound = wrappedBlockBound(std::min({plan->blockSize, plan->fileSize, kMaxRelayBlockSize}));
  for (;;) {
    if (ctx.Done()) return fail(ctx.Err());
    if (terminated(p.IsTerminated)) return fail(TerminationErr(p.TerminationReason));
    int64_t tooLarge = 0;
    auto chunk = p.PGMgr->PollAnyChunkContext(ctx, p.GroupKey, p.FileName, rowBound, &tooLarge);
    if (!chunk && errors::Is(chunk.error(), ErrPGChunkTooLarge)) {
      // Like a damaged block: gone, and missing in the end.
      DiagnosticLog(fmt::format("[MultiRelayReceive] drop block {}: {}", tooLarge, chunk.error()));
      // A deleted row counts as activity and restarts the window of empty polls.
      if (deleteRow(tooLarge)) {
        emptyPolls = 0;
        continue;
      }
      // Not deletable: waited for like an empty poll.
    }
    if (!chunk) {
      if (auto st = waitPGTransfer(ctx, kRelayReceivePoll); !st) return fail(st.error());
      // The window is 81 failed polls in a row with 300 ms after each, about 24.3 s plus the time
      // of the polls themselves; any row handled starts it again.
      if (++emptyPolls < kRelayReceiveEmptyPolls) continue;
      if (w.IsComplete(plan->total)) break;
      r.missing = ComputeMissingBlockIndices(plan->total, received, plan->plan);
      // Runs inside the loop with the stage file still open. On true the list is cleared and a
      // full new window begins, so blocks sent again join those already written.
      if (p.OnMissingBlocks && p.OnMissingBlocks(r.missing)) {
        r.missing.clear();
        emptyPolls = 0;
        continue;
      }
      return fail(MissingRelayBlocksError(r.missing));
    }
    auto opened = openRelayChunk(*plan, chunk->index, chunk->data, p.EncryptionKey);
    if (!opened) return fail(opened.error());
    if (!*opened) {
      // Damaged on the way or not sealed with our key: gone, and missing in the end.
      (void)deleteRow(chunk->index);
      emptyPolls = 0;
      continue;
    }
    const Bytes& plain = **opened;
    // Written before its row is deleted, so a failed write does not cost the stored copy.
    if (auto st = w.WriteBlock(chunk->index, chunk->index * plan->blockSize, plain); !st) return fail(st.error());
    (void)deleteRow(chunk->index);
    // A repeated block passes WriteBlock without being written, and this test keeps it out of the
    // sum, which must end exactly at FileSize.
    if (received.insert(chunk->index).second) sum += int64_t(plain.size());
    r.bytes = sum;
    if (p.OnProgress) p.OnProgress(sum, double(sum) / double(p.FileSize) * 100);
    if (w.IsComplete(plan->total)) break;
    emptyPolls = 0;
  }

  // IsComplete has only counted blocks; this compares them with the plan index by index.
  if (!plan->plan.empty()) {
    r.missing = ComputeMissingBlockIndices(plan->total, received, plan->plan);
    if (!r.missing.empty()) return fail(MissingRelayBlocksError(r.missing));
  }
  if (sum != p.FileSize) return fail(ErrRelayFileSizeMismatch);
  // Brings the data to disk before the file is verified and gets its final name. Verification uses
  // the same descriptor, so Close has to come after it.
  if (::fsync(w.fd()) != 0) return fail(PathError("sync", "temporary file", errno));
  auto info = verifyReceiveFile(ctx, w.fd(), p.FileSize, *digest);
  if (!info) return fail(info.error());
  if (auto st = w.Close(); !st) return fail(st.error());
  // The last look at the context before publishing: a receive cancelled during verification ends
  // here without calling Finalize or touching the destination.
  if (ctx.Done()) return fail(ctx.Err());
  Status published = p.Finalize ? p.Finalize(ctx, stage->first, p.DestPath, *info)
                                : publishReceivedFile(stage->first, p.DestPath);
  if (!published) return fail(published.error());
  r.bytes = sum;
  return r;
}

}  // namespace pelorvane::core
