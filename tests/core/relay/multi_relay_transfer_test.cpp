/*
 * Sends one small file through relays that share a PG store and checks each stage alone and
 * together. The sender seals the blocks, puts them into one input channel per relay and closes
 * each with a done marker; RelayForward copies a channel's rows to the receiver's channel;
 * MultiRelayReceive opens them into a temporary file that becomes the destination once nothing is
 * missing. The fixture's parameter builders describe the same 4500-byte file, so the stages fit
 * together. Long waits run on a fake clock, pushed forward by a helper thread or by the test
 * itself. The last tests cover planning, opening and writing without a store.
 */
#include "core/relay/multi_relay_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/relay/block_crypto.h"
#include "core/pgrelay/transfer_context.h"
#include "core/pgrelay/pg_transfer_fixture.h"
#include "support/tcp_proxy.h"
#include "support/eventually.h"
#include "support/plaintext_runs.h"
#include "support/recording_relay.h"

namespace pelorvane::core {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using relaypath::RelayBlockAssignment;

constexpr int64_t kBlock = 1000;
constexpr int64_t kSize = 4500;  // five blocks, the last one 500 bytes

// Advances a fake clock by step whenever something waits on it, until stopped.
class ClockDriver {
 public:
  ClockDriver(std::shared_ptr<FakeClock> clock, Duration step) : clock_(std::move(clock)) {
    // Started in the constructor's body, when the flag and the counter the thread uses already
    // exist.
    thread_ = std::thread([this, step] {
      while (!stop_) {
        // Time moves only when something is waiting, so the total is the time really waited for.
        // The 20 ms limit brings the loop back to the stop flag when nobody waits.
        if (clock_->WaitForTimers(1, 20ms)) {
          // Counted first: a waiter woken by the step may read the count.
          advanced_ += step.count();
          clock_->Advance(step);
        }
      }
    });
  }
  ~ClockDriver() { Stop(); }
  void Stop() {
    // Can be called twice: a test stops the driver before it reads the total, and the destructor
    // then finds nothing left to join.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  Duration advanced() const { return Duration(advanced_.load()); }

 private:
  std::shared_ptr<FakeClock> clock_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> advanced_{0};
  std::thread thread_;
};

class MultiRelayTest : public PGTransferTest {
 protected:
  void SetUp() override {
    // Has to run first, as dir_ used below is set up by the base.
    PGTransferTest::SetUp();
    data_ = randomBytes(kSize, 7);
    writeBytes(dir_ / "src", data_);
    key32_ = randomBytes(32, 99);
    // Weights 2 and 1 divide the five blocks into three for A and two for B. Tests ask of() and
    // indices() which ones these are instead of assuming an order.
    plan_ = relaypath::BuildRelayAssignments(kSize, kBlock, {{"A", 2}, {"B", 1}});
    ASSERT_EQ(plan_.size(), 5u);
  }

  MultiRelayUploadParams upload(std::vector<RelayBlockAssignment> blocks) {
    MultiRelayUploadParams p;
    p.PGMgr = mgr_;
    p.GroupKey = key_;
    p.TaskID = "t1";
    p.FilePath = dir_ / "src";
    // Stays the full size whichever blocks are passed, so a test can send a subset or a hand-made
    // plan of the same file.
    p.FileSize = kSize;
    p.Assignments = std::move(blocks);
    p.EncryptionKey = key32_;
    return p;
  }
  RelayForwardParams forward(std::string relay, std::shared_ptr<Clock> clock = nullptr) {
    RelayForwardParams f;
    f.Provider = relayPGProviderOf(mgr_);
    f.GroupKey = key_;
    f.TaskID = "t1";
    f.RelayClientID = std::move(relay);
    f.ReceiverChannel = "file.bin";
    f.IdleTimeout = 60s;
    // Tests that leave the clock out make sure a done marker is waiting, which ends the forward
    // without using up the idle timeout.
    f.clock = std::move(clock);
    return f;
  }
  MultiRelayReceiveParams receive(Context ctx = Context::Background()) {
    MultiRelayReceiveParams p;
    p.Context = std::move(ctx);
    p.PGMgr = mgr_;
    p.GroupKey = key_;
    p.FileName = "file.bin";
    p.DestPath = dir_ / "dest";
    p.FileSize = kSize;
    p.TotalBlocks = 5;
    p.BlockSize = kBlock;
    p.Assignments = plan_;
    p.ExpectedMD5 = md5Of(data_);
    p.EncryptionKey = key32_;
    return p;
  }
  std::vector<RelayBlockAssignment> of(std::string_view relay) const {
    std::vector<RelayBlockAssignment> out;
    for (const auto& a : plan_)
      if (a.RelayClientID == relay) out.push_back(a);
    return out;
  }
  std::vector<int64_t> indices(std::string_view relay) const {
    std::vector<int64_t> out;
    for (const auto& a : of(relay)) out.push_back(a.BlockIndex);
    return out;
  }
  Bytes sealed(int64_t index) const {
    auto plain = chunkOf(data_, index, kBlock);
    // Sealed first, then wrapped, as the sender does it. Each call draws a new nonce, so two
    // results for one block differ in bytes and only their sizes can be compared.
    return relaypath::WrapBlockWithHash(*relaypath::EncryptBlock(key32_, plain));
  }
  bool anyStage() const {
    // The receiver's temporary file lies in the same folder as the destination. Finding one after
    // a run means it was left behind.
    for (auto& e : fs::directory_iterator(dir_.path())) {
      std::string n = e.path().filename().string();
      if (n.starts_with(".pelorvane-relay-") && n.ends_with(".tmp")) return true;
    }
    return false;
  }

  Bytes data_;
  Bytes key32_;
  std::vector<RelayBlockAssignment> plan_;
};

TEST_F(MultiRelayTest, FiveEncryptedBlocksOverTwoRelays) {
  ASSERT_EQ(indices("A").size(), 3u);
  ASSERT_EQ(indices("B").size(), 2u);
  std::atomic<int64_t> lastSent{0};
  auto up = upload(plan_);
  // Keeps the highest value reported, so the check does not depend on the order of the calls.
  up.OnProgress = [&](int64_t b, double) { lastSent = std::max<int64_t>(lastSent, b); };
  auto st = MultiRelayUpload(up);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(lastSent.load(), kSize);
  // Each relay's blocks, sealed and wrapped, then the done marker.
  for (std::string relay : {"A", "B"}) {
    auto got = rows(relayInputChannel("t1", relay));
    ASSERT_EQ(got.size(), indices(relay).size() + 1) << relay;
    for (size_t i = 0; i < indices(relay).size(); i++) {
      int64_t idx = indices(relay)[i];
      EXPECT_EQ(got[i].first, idx);
      // A full block takes 1000 + 28 + 32 = 1060 bytes in the store, and the last one 500 + 60 =
      // 560.
      EXPECT_EQ(got[i].second, int64_t(chunkOf(data_, idx, kBlock).size() + relaypath::kSealOverhead +
                                        relaypath::kBlockTrailerSize));
    }
    EXPECT_EQ(got.back(), (std::pair<int64_t, int64_t>{kRelayDoneMarkerIndex, 0}));
  }

  RelayForwardResult fa, fb;
  // Both relays run beside the receiver, so blocks arrive mixed and while it is already polling.
  std::thread ta([&] { fa = RelayForward(forward("A")); });
  std::thread tb([&] { fb = RelayForward(forward("B")); });
  std::vector<int64_t> progress;
  auto rp = receive();
  rp.OnProgress = [&](int64_t b, double) { progress.push_back(b); };
  auto r = MultiRelayReceive(rp);
  ta.join();
  tb.join();
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_FALSE(fa.err);
  EXPECT_FALSE(fb.err);
  // Relays count what they carry, 4500 + 5 * 60 = 4800 bytes, while the receiver counts the 4500
  // bytes of the file.
  EXPECT_EQ(fa.bytes + fb.bytes, kSize + 5 * int64_t(relaypath::kSealOverhead + relaypath::kBlockTrailerSize));
  EXPECT_EQ(r.bytes, kSize);
  ASSERT_EQ(progress.size(), 5u);
  EXPECT_EQ(progress.back(), kSize);
  EXPECT_TRUE(readBytes(dir_ / "dest") == data_);
  // Delivered blocks and done markers must be gone, or a later transfer on the same channels would
  // meet them.
  EXPECT_TRUE(rows("file.bin").empty());
  EXPECT_TRUE(rows(relayInputChannel("t1", "A")).empty());
  EXPECT_TRUE(rows(relayInputChannel("t1", "B")).empty());
  EXPECT_FALSE(anyStage());
}

TEST_F(MultiRelayTest, SilentRelayLeavesBlocksMissingUntilReassigned) {
  ASSERT_TRUE(MultiRelayUpload(upload(plan_)));
  // Relay A delivers; relay B never runs.
  auto fa = RelayForward(forward("A"));
  ASSERT_FALSE(fa.err);

  auto clock = std::make_shared<FakeClock>();
  // One step per wait equals one empty poll, so the total time tells how many polls went by.
  ClockDriver driver(clock, kRelayReceivePoll);
  std::vector<std::vector<int64_t>> asked;
  bool stageKept = false;
  auto rp = receive(Context::WithClock(clock));
  rp.OnMissingBlocks = [&](const std::vector<int64_t>& missing) {
    asked.push_back(missing);
    // The receiver asks for help only after the full run of empty polls, not at the first gap.
    EXPECT_GE(driver.advanced(), kRelayReceiveEmptyPolls * kRelayReceivePoll);
    // Relay A's blocks must survive the pause; if the temporary file were dropped here, the resent
    // blocks alone could not complete the file.
    stageKept = anyStage();
    // The server hands B's blocks to A; the sender sends them again and A copies them.
    std::vector<RelayBlockAssignment> again;
    for (auto a : of("B")) {
      a.RelayClientID = "A";
      again.push_back(a);
    }
    // This upload ends with a done marker of its own in A's channel, which the first forward had
    // emptied, so the second forward finishes by itself.
    auto st = MultiRelayUpload(upload(again));
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_FALSE(RelayForward(forward("A")).err);
    // True tells the receiver to go on polling for the blocks it reported.
    return true;
  };
  auto r = MultiRelayReceive(rp);
  driver.Stop();
  ASSERT_FALSE(r.err) << r.err.Message();
  // Asked once: after the resend nothing is missing any more.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], indices("B"));
  EXPECT_TRUE(stageKept);
  EXPECT_TRUE(readBytes(dir_ / "dest") == data_);
  EXPECT_TRUE(rows("file.bin").empty());
  EXPECT_FALSE(anyStage());
  // B never ran: its blocks and done marker still wait in its channel.
  (void)mgr_->DeleteFile(key_, relayInputChannel("t1", "B"));
}

TEST_F(MultiRelayTest, GivesUpWithMissingBlocksAfterEmptyPolls) {
  // Put straight into the receiver's channel, without any relay. Block 1 is left out, and with no
  // OnMissingBlocks callback the receiver has to give up by itself.
  for (int64_t i : {0, 2, 3, 4}) ASSERT_TRUE(mgr_->UploadChunk(key_, "file.bin", i, sealed(i)));
  auto clock = std::make_shared<FakeClock>();
  ClockDriver driver(clock, kRelayReceivePoll);
  auto r = MultiRelayReceive(receive(Context::WithClock(clock)));
  driver.Stop();
  ASSERT_TRUE(errors::Is(r.err, ErrMissingRelayBlocks)) << r.err.Message();
  EXPECT_EQ(r.err.Message(), "missing relay blocks: [1]");
  EXPECT_EQ(r.missing, (std::vector<int64_t>{1}));
  // Exact equality: it gives up at the last allowed empty poll and waits no further. The driver is
  // stopped before, so the total cannot change any more.
  EXPECT_EQ(driver.advanced(), kRelayReceiveEmptyPolls * kRelayReceivePoll);
  EXPECT_FALSE(fs::exists(dir_ / "dest"));
  EXPECT_FALSE(anyStage());
}

TEST_F(MultiRelayTest, BadBlocksAreDeletedAndEndUpMissing) {
  struct Case {
    const char* name;
    Bytes chunk;
    bool keyed;
  };
  Bytes broken = sealed(1);
  // Changes the last byte of the hash trailer, so the block already fails before decryption.
  broken.back() ^= 1;
  // The trailer is correct here but the content was never sealed, so this one gets past the hash
  // and fails at the key.
  const Bytes plain = relaypath::WrapBlockWithHash(chunkOf(data_, 1, kBlock));
  const std::vector<Case> cases = {
      {"broken trailer", broken, true},
      {"plain block for a keyed receiver", plain, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int64_t i = 0; i < 5; i++) {
      Bytes chunk = i == 1 ? c.chunk : sealed(i);
      ASSERT_TRUE(mgr_->UploadChunk(key_, "file.bin", i, chunk));
    }
    auto clock = std::make_shared<FakeClock>();
    ClockDriver driver(clock, kRelayReceivePoll);
    auto r = MultiRelayReceive(receive(Context::WithClock(clock)));
    driver.Stop();
    // A bad block is treated like one that never came: it is reported as missing instead of ending
    // the transfer with its own error.
    EXPECT_EQ(r.missing, (std::vector<int64_t>{1})) << r.err.Message();
    // The bad row has to be deleted, or the receiver would keep polling the same one.
    EXPECT_TRUE(rows("file.bin").empty());
    (void)mgr_->DeleteFile(key_, "file.bin");
    EXPECT_FALSE(anyStage());
  }
}

// What the relays carry, with the task's key and after a failed key
// agreement (no key, or one of the wrong length): no 64-byte run of the
// file, on the first plan and on the reassignment of a silent relay's
// blocks. Without a key nothing is uploaded and nothing is received.
TEST_F(MultiRelayTest, RelaysNeverSeeTheFile) {
  const std::string file(data_.begin(), data_.end());
  struct Case {
    const char* name;
    Bytes key;
  };
  const std::vector<Case> cases = {{"task key", key32_}, {"no key", {}}, {"short key", Bytes(16, 1)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool keyed = c.key.size() == 32;
    // Wraps the real store and records what passes through it, so the test can search the bytes a
    // relay handled.
    auto relay = std::make_shared<testing::RecordingRelay>(relayPGProviderOf(mgr_));
    auto fwd = [&](std::string id) {
      auto f = forward(std::move(id));
      f.Provider = relay;
      return RelayForward(f);
    };
    auto up = upload(plan_);
    up.EncryptionKey = c.key;
    // Kept instead of asserted, since two of the three cases must fail here.
    const Status first = MultiRelayUpload(up);
    // Relay A delivers (what was sent); B never runs and its blocks go to A.
    if (first) {
      // Runs only after a successful upload. Without one there is no done marker, and this forward
      // has no fake clock to shorten its 60 s of idling.
      EXPECT_FALSE(fwd("A").err);
    }
    std::vector<RelayBlockAssignment> again;
    for (auto a : of("B")) {
      a.RelayClientID = "A";
      again.push_back(a);
    }
    auto re = upload(again);
    re.EncryptionKey = c.key;
    const Status second = MultiRelayUpload(re);
    if (second) {
      EXPECT_FALSE(fwd("A").err);
    }
    // Covers the first plan and the reassigned blocks, as both forwards have run by now.
    EXPECT_FALSE(testing::HoldsARunOf(relay->seen(), file)) << "file bytes crossed a relay in the clear";

    auto clock = std::make_shared<FakeClock>();
    ClockDriver driver(clock, kRelayReceivePoll);
    auto rp = receive(Context::WithClock(clock));
    rp.EncryptionKey = c.key;
    auto r = MultiRelayReceive(rp);
    driver.Stop();
    if (keyed) {
      EXPECT_TRUE(first && second);
      EXPECT_FALSE(r.err) << r.err.Message();
      EXPECT_TRUE(readBytes(dir_ / "dest") == data_);
    } else {
      for (const Status* st : {&first, &second})
        EXPECT_TRUE(!*st && errors::Is(st->error(), ErrRelayBlockKeyMissing));
      EXPECT_TRUE(relay->seen().empty());
      EXPECT_TRUE(errors::Is(r.err, ErrRelayBlockKeyMissing)) << r.err.Message();
      EXPECT_FALSE(fs::exists(dir_ / "dest"));
    }
    EXPECT_FALSE(anyStage());
    // The cases share one folder and one store, so the destination and the channels are cleared
    // for the next. B never ran, so its channel still holds rows after the keyed case.
    fs::remove(dir_ / "dest");
    for (const char* ch : {"file.bin", "__relay__t1__A", "__relay__t1__B"}) (void)mgr_->DeleteFile(key_, ch);
  }
}

// A receiver without the task's key polls nothing: a planted unsealed
// block stays unread where it is and no temporary file is made.
TEST_F(MultiRelayTest, AReceiverWithoutKeyTakesNoBlock) {
  // A complete set whose trailers are all correct. Nothing about the blocks would stop the
  // receiver; the absent key has to.
  for (int64_t i = 0; i < 5; i++)
    ASSERT_TRUE(mgr_->UploadChunk(key_, "file.bin", i, relaypath::WrapBlockWithHash(chunkOf(data_, i, kBlock))));
  auto rp = receive();
  rp.EncryptionKey.clear();
  auto r = MultiRelayReceive(rp);
  EXPECT_TRUE(errors::Is(r.err, ErrRelayBlockKeyMissing)) << r.err.Message();
  EXPECT_EQ(r.bytes, 0);
  // All five rows are still there, so none was taken or deleted.
  EXPECT_EQ(rows("file.bin").size(), 5u);
  EXPECT_FALSE(fs::exists(dir_ / "dest"));
  EXPECT_FALSE(anyStage());
}

TEST_F(MultiRelayTest, PlantedRowsAboveTheBlockAreDroppedUnread) {
  // A row one byte above a sealed block and a 64 MiB one, lowest first:
  // the receiver drops both without fetching them and takes the blocks.
  plantRow("file.bin", -2, kBlock + int64_t(relaypath::kSealOverhead + relaypath::kBlockTrailerSize) + 1);
  // The limit is 1000 + 60 bytes for this file, so the first planted row has 1061. Indexes -2 and
  // -1 come before block 0, so the receiver meets both rows before any real block.
  plantRow("file.bin", -1, 64 * kMiB);
  for (int64_t i = 0; i < 5; i++) ASSERT_TRUE(mgr_->UploadChunk(key_, "file.bin", i, sealed(i)));
  MultiRelayReceiveResult r;
  const int64_t growth = peakMemoryGrowth([&] { r = MultiRelayReceive(receive()); });
  RecordProperty("peak_memory_growth_bytes", std::to_string(growth));
  // A negative index in an opened block is fatal, as OpenRelayChunk shows, so success here means
  // the rows were dropped by their size before that point.
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(readBytes(dir_ / "dest") == data_);
  EXPECT_TRUE(rows("file.bin").empty()) << "the planted rows are gone";
  // 16 MiB leaves room for normal work and is far below what fetching the large row would add.
  EXPECT_LT(growth, 16 * kMiB) << "the 64 MiB never reached this process";
}

TEST_F(MultiRelayTest, ForwardDropsARowAboveAnyBlockUnread) {
  const std::string in = relayInputChannel("t1", "A");
  // A relay's parameters do not name the block size of the file, so its limit is the largest block
  // allowed plus the 60 bytes of sealing and trailer; this row is one byte above it.
  plantRow(in, 0, kMaxRelayBlockSize + int64_t(relaypath::kSealOverhead + relaypath::kBlockTrailerSize) + 1);
  for (int64_t i : {1, 2}) ASSERT_TRUE(mgr_->UploadChunk(key_, in, i, sealed(i)));
  ASSERT_TRUE(mgr_->UploadChunk(key_, in, kRelayDoneMarkerIndex, {}));
  auto clock = std::make_shared<FakeClock>();
  ClockDriver driver(clock, 100ms);
  RelayForwardResult r;
  const int64_t growth = peakMemoryGrowth([&] { r = RelayForward(forward("A", clock)); });
  driver.Stop();
  EXPECT_FALSE(r.err) << r.err.Message();
  const int64_t block = int64_t(sealed(1).size());
  // The dropped row is not counted and does not stop the two blocks behind it.
  EXPECT_EQ(r.bytes, 2 * block);
  EXPECT_EQ(rows("file.bin"), (std::vector<std::pair<int64_t, int64_t>>{{1, block}, {2, block}}));
  EXPECT_TRUE(rows(in).empty()) << "the planted row is gone";
  EXPECT_LT(growth, 16 * kMiB) << "the planted row never reached this process";
}

TEST_F(MultiRelayTest, BlockIndexAtTotalIsFatal) {
  // Valid indexes are 0 to 4, so 5 is the first one outside. The content is a properly sealed
  // block, which leaves the index as the only thing wrong.
  ASSERT_TRUE(mgr_->UploadChunk(key_, "file.bin", 5, sealed(4)));
  // Runs without a fake clock: the error must come at once and not after the empty polls.
  auto r = MultiRelayReceive(receive());
  EXPECT_TRUE(errors::Is(r.err, ErrRelayBlockOutside)) << r.err.Message();
  EXPECT_EQ(r.err.Message(), "relay block index is outside the file");
  EXPECT_FALSE(anyStage());
}

TEST_F(MultiRelayTest, ForwardCopiesOnlyAllowedBlocks) {
  const std::string in = relayInputChannel("t1", "A");
  for (int64_t i : {1, 2, 3}) ASSERT_TRUE(mgr_->UploadChunk(key_, in, i, sealed(i)));
  ASSERT_TRUE(mgr_->UploadChunk(key_, in, kRelayDoneMarkerIndex, {}));
  auto f = forward("A");
  // Block 2 is not allowed. It is not forwarded and not counted, but it does not stay in the input
  // channel either.
  f.Allowed = std::set<int64_t>{1, 3};
  auto r = RelayForward(f);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.bytes, int64_t(sealed(1).size() + sealed(3).size()));
  auto got = rows("file.bin");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, 1);
  EXPECT_EQ(got[1].first, 3);
  EXPECT_TRUE(rows(in).empty());
}

TEST_F(MultiRelayTest, ForwardIdleEndsAndDeletesItsChannel) {
  const std::string in = relayInputChannel("t1", "A");
  auto clock = std::make_shared<FakeClock>();
  ClockDriver driver(clock, 100ms);
  auto f = forward("A", clock);
  f.IdleTimeout = 10s;
  auto r = RelayForward(f);
  driver.Stop();
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.bytes, 0);
  EXPECT_GE(driver.advanced(), 10s);
  // The upper bound leaves room for the back-off wait that is running when the 10 s pass.
  EXPECT_LE(driver.advanced(), 16s);
  EXPECT_TRUE(rows(in).empty());
}

TEST_F(MultiRelayTest, ForwardKeepsAnUndeliverableBlock) {
  // The receiver's old copy blocks the insert until the receiver takes it.
  const std::string in = relayInputChannel("t1", "A");
  // The receiver's channel already holds a row for block 2, so inserting the same index fails
  // until that row is deleted.
  ASSERT_TRUE(mgr_->UploadChunk(key_, "file.bin", 2, sealed(2)));
  ASSERT_TRUE(mgr_->UploadChunk(key_, in, 2, sealed(2)));
  auto clock = std::make_shared<FakeClock>();
  ClockDriver driver(clock, 100ms);
  auto f = forward("A", clock);
  f.IdleTimeout = 10s;
  RelayForwardResult r;
  std::atomic<bool> ended{false};
  std::thread t([&] {
    r = RelayForward(f);
    ended = true;
  });
  // Three times the idle timeout of 10 s. A relay that still holds an undelivered block must not
  // count as idle, or the block would be lost with its channel.
  ASSERT_TRUE(testing::Eventually([&] { return driver.advanced() >= 30s; }, 120s));
  EXPECT_FALSE(ended);
  EXPECT_EQ(rows(in).size(), 1u);
  // Plays the receiver taking its old copy; the next try then succeeds.
  ASSERT_TRUE(mgr_->DeleteChunk(key_, "file.bin", 2));
  // There is no done marker, so after the delivery the forward ends by idling. The driver must
  // keep running until then, which is why it is stopped after the join.
  t.join();
  driver.Stop();
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.bytes, int64_t(sealed(2).size()));
  EXPECT_TRUE(rows(in).empty());
  EXPECT_EQ(rows("file.bin").size(), 1u);
  (void)mgr_->DeleteFile(key_, "file.bin");
}

// A store whose inserts into the receiver's channel fail a number of times.
class FailingForwardStore : public RelayPGProvider {
 public:
  explicit FailingForwardStore(int failures) : failures_(failures) {}
  Status UploadChunk(std::string_view, std::string_view, int64_t index, ByteView) override {
    std::lock_guard lk(mu_);
    // Counts down on each failed insert, so the block gets through on the first try after the
    // given number.
    if (failures_ > 0) {
      --failures_;
      return Fail("receiver channel unavailable");
    }
    forwarded_.push_back(index);
    return Ok();
  }
  Result<PGChunk> PollAnyChunk(std::string_view, std::string_view) override {
    std::lock_guard lk(mu_);
    if (source_.empty()) return Fail("no rows");
    // Returns the front row without removing it, as a poll does: the row comes back until
    // DeleteChunk is called for it. A relay that deleted too early would lose the block here.
    return PGChunk{source_.front(), Bytes(10, 1)};
  }
  Status DeleteChunk(std::string_view, std::string_view, int64_t index) override {
    std::lock_guard lk(mu_);
    std::erase(source_, index);
    return Ok();
  }
  Status DeleteFile(std::string_view, std::string_view) override {
    std::lock_guard lk(mu_);
    source_.clear();
    return Ok();
  }
  std::vector<int64_t> forwarded() {
    std::lock_guard lk(mu_);
    return forwarded_;
  }

 private:
  std::mutex mu_;
  int failures_;
  // One block, then the done marker that ends the forward once the block is through.
  std::vector<int64_t> source_{3, kRelayDoneMarkerIndex};
  std::vector<int64_t> forwarded_;
};

TEST(MultiRelayForward, ABlockThatCannotBeForwardedIsKeptAndTriedAgainPastTheIdleBound) {
  auto clock = std::make_shared<FakeClock>();
  // 2000 failures at 200 ms each make 400 s, well past the 60 s idle timeout set below.
  auto store = std::make_shared<FailingForwardStore>(2000);  // 400 s of failures at 200 ms
  RelayForwardParams f;
  f.Provider = store;
  f.GroupKey = "g";
  f.TaskID = "t1";
  f.RelayClientID = "A";
  f.ReceiverChannel = "file.bin";
  f.IdleTimeout = 60s;
  f.clock = clock;
  RelayForwardResult r;
  std::atomic<bool> ended{false};
  std::thread t([&] {
    r = RelayForward(f);
    ended = true;
  });
  while (!ended) {
    // Moves time only when the relay waits. The 50 ms limit lets the loop notice that the relay
    // has ended and no timer will come.
    if (clock->WaitForTimers(1, 50ms)) clock->Advance(200ms);
  }
  t.join();
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(store->forwarded(), std::vector<int64_t>{3});
  // The block's 10 bytes count once, however often it was tried, and the done marker adds nothing.
  EXPECT_EQ(r.bytes, 10);
}

TEST_F(MultiRelayTest, ForwardTerminationDuringBackoff) {
  auto clock = std::make_shared<FakeClock>();
  std::atomic<bool> left{false};
  auto f = forward("A", clock);
  // Long enough that the idle timeout cannot end the forward first, which leaves the termination
  // as the only way out.
  f.IdleTimeout = 1h;
  f.IsTerminated = [&] { return left.load(); };
  f.TerminationReason = [] { return std::string("relay_node_left"); };
  ASSERT_TRUE(mgr_->UploadChunk(key_, relayInputChannel("t1", "A"), 4, sealed(4)));
  RelayForwardResult r;
  std::atomic<bool> ended{false};
  std::thread t([&] {
    r = RelayForward(f);
    ended = true;
  });
  // The block has to be copied before the clock moves, so that the empty polls start at time zero.
  ASSERT_TRUE(testing::Eventually([&] { return rows("file.bin").size() == 1; }));
  // 45 empty polls back off from 500 ms to 4.9 s (121.5 s); then the 5 s waits.
  Duration advanced{};
  // 130 s is past the 121.5 s of growing waits, so the relay now sits in one of the 5 s waits.
  while (advanced < 130s) {
    ASSERT_TRUE(clock->WaitForTimers(1));
    clock->Advance(200ms);
    advanced += 200ms;
  }
  // The relay must be asleep before the flag is set. A single 200 ms step follows, so the join
  // returns only if the long wait is cut into slices that look at the flag.
  ASSERT_TRUE(clock->WaitForTimers(1));
  left = true;
  clock->Advance(200ms);
  t.join();
  EXPECT_EQ(r.err.Message(), "relay_node_left");
  EXPECT_EQ(r.bytes, int64_t(sealed(4).size()));
  // A terminated forward clears its input channel just as a finished one does.
  EXPECT_TRUE(rows(relayInputChannel("t1", "A")).empty());
}

TEST_F(MultiRelayTest, ShrunkSourceFailsTheSender) {
  // Shorter than announced when the upload starts.
  ::truncate((dir_ / "src").c_str(), kSize - 100);
  auto st = MultiRelayUpload(upload(of("A")));
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrUploadSourceChanged)) << st.error().Message();
  // The size is checked before the first insert, so not even a done marker is left.
  EXPECT_TRUE(rows(relayInputChannel("t1", "A")).empty());

  // Shrinking under the upload: the block past the new end fails it, and no done marker follows.
  writeBytes(dir_ / "src", data_);
  auto p = upload(plan_);
  // Gives all five blocks to one relay, so a single channel shows how far the upload got.
  for (auto& a : p.Assignments) a.RelayClientID = "A";
  // The first report cuts the file to 2000 bytes. Blocks 0 and 1 still fit, block 2 starts at the
  // new end and fails, which leaves two rows.
  p.OnProgress = [&](int64_t, double) { ::truncate((dir_ / "src").c_str(), 2 * kBlock); };
  st = MultiRelayUpload(p);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "upload source changed during transfer");
  auto got = rows(relayInputChannel("t1", "A"));
  EXPECT_EQ(got.size(), 2u);
  // A done marker would tell the relay that its share is complete.
  for (auto& [idx, len] : got) EXPECT_NE(idx, kRelayDoneMarkerIndex);
}

TEST_F(MultiRelayTest, ABlockReachingPastTheEndOfTheFileIsSentShort) {
  // The last block reaches 500 bytes past the end; one more starts at the end.
  auto st = MultiRelayUpload(upload({{4, 4000, 1000, "A"}, {5, 4500, 1000, "A"}}));
  ASSERT_TRUE(st) << st.error().Message();
  auto got = rows(relayInputChannel("t1", "A"));
  // Block 4 has 4500 - 4000 = 500 bytes left and goes out short. Block 5 starts at 4500 with
  // nothing to send, so it is skipped and not refused.
  ASSERT_EQ(got.size(), 2u);  // block 4 and the done marker
  EXPECT_EQ(got[0].first, 4);
  EXPECT_EQ(got[0].second, int64_t(relaypath::WrapBlockWithHash(*relaypath::EncryptBlock(key32_, Bytes(500, 0))).size()));
  EXPECT_EQ(got[1].first, kRelayDoneMarkerIndex);
}

TEST_F(MultiRelayTest, AStalledStoreEndsTheUploadWhenTheTaskEnds) {
  auto proxy = testing::TcpProxy::Start(server_->port());
  ASSERT_NE(proxy, nullptr);
  // A second manager that reaches the same server through the proxy, while mgr_ keeps its direct
  // connection.
  auto m = std::make_shared<PGManager>(server_->URLForPort(proxy->port()));
  ASSERT_TRUE(m->Connect());
  // Stalled only after connecting, so the upload gets as far as its first insert and hangs there.
  proxy->SetStalled(true);
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto p = upload(of("A"));
  p.PGMgr = m;
  p.Ctx = ctx;
  p.TerminationReason = [] { return std::string("user_cancelled"); };
  Status st;
  std::thread t([&] { st = MultiRelayUpload(p); });
  // The first insert waits on the store that no longer answers, until the task ends.
  std::this_thread::sleep_for(300ms);
  cancel();
  t.join();
  ASSERT_FALSE(st);
  // The task's own reason is reported, not an error of the store.
  EXPECT_EQ(st.error().Message(), "user_cancelled");
  proxy->SetStalled(false);
}

TEST_F(MultiRelayTest, UploadRefusesBadPlans) {
  EXPECT_TRUE(errors::Is(MultiRelayUpload(upload({})).error(), ErrNoRelayAssignments));
  // One fault each: a negative offset, a length of zero, an offset past the end and a negative
  // index. 4501 is the first bad offset, since a block starting exactly at 4500 is accepted and
  // skipped in the test above.
  for (RelayBlockAssignment a : {RelayBlockAssignment{0, -1, 10, "A"}, RelayBlockAssignment{0, 0, 0, "A"},
                                 RelayBlockAssignment{5, 4501, 10, "A"}, RelayBlockAssignment{-1, 0, 10, "A"}}) {
    auto st = MultiRelayUpload(upload({a}));
    EXPECT_TRUE(!st && errors::Is(st.error(), ErrRelayBlockPlan));
  }
  // The plan is checked before anything is sent, so no done marker appears either.
  EXPECT_TRUE(rows(relayInputChannel("t1", "A")).empty());
}

TEST(MultiRelayPlanTest, ComputeMissingBlockIndices) {
  using Plan = std::map<int64_t, RelayBlockAssignment>;
  auto planOf = [](std::initializer_list<int64_t> idx) {
    Plan p;
    for (int64_t i : idx) p[i] = RelayBlockAssignment{i, i * 10, 10, "A"};
    return p;
  };
  // Without a plan the wanted blocks are 0 to total - 1, so with 0 and 2 received 1 and 3 are
  // left.
  EXPECT_EQ(ComputeMissingBlockIndices(4, {0, 2}, {}), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(ComputeMissingBlockIndices(4, {0, 2}, planOf({0, 1, 2, 3})), (std::vector<int64_t>{1, 3}));
  // With a plan the total of 4 no longer matters: the plan wants 0 and 5, so 5 is missing although
  // it is above the total, and 1 and 3 are not asked for.
  EXPECT_EQ(ComputeMissingBlockIndices(4, {0, 2}, planOf({0, 5})), (std::vector<int64_t>{5}));
  EXPECT_TRUE(ComputeMissingBlockIndices(0, {}, {}).empty());
  EXPECT_EQ(MissingRelayBlocksError({3, 5}).Message(), "missing relay blocks: [3 5]");
}

TEST(MultiRelayPlanTest, ReceivePlan) {
  std::vector<RelayBlockAssignment> three = {{0, 0, 4, "A"}, {1, 4, 4, "B"}, {2, 8, 4, "A"}};
  auto p = buildRelayReceivePlan(12, 0, 4, three);
  ASSERT_TRUE(p);
  // A total of 0 means unknown and is taken from the plan's three blocks.
  EXPECT_EQ(p->total, 3);
  // Three blocks of 4 cover 12 bytes and leave the thirteenth without a block. In the next line
  // the given total of 4 contradicts the plan.
  EXPECT_TRUE(errors::Is(buildRelayReceivePlan(13, 0, 4, three).error(), ErrRelayBlockPlan));
  EXPECT_TRUE(errors::Is(buildRelayReceivePlan(12, 4, 4, three).error(), ErrRelayBlockPlan));
  EXPECT_TRUE(errors::Is(buildRelayReceivePlan(0, 1, 4, {}).error(), ErrRelaySizes));
  EXPECT_TRUE(errors::Is(buildRelayReceivePlan(12, 3, 0, {}).error(), ErrRelaySizes));
  // 2^40 blocks of one byte fit the file size exactly, so what is refused is the number of blocks
  // itself.
  EXPECT_TRUE(errors::Is(buildRelayReceivePlan(int64_t(1) << 40, int64_t(1) << 40, 1, {}).error(), ErrRelayBlockPlan));
  auto dup = three;
  // The same block and range under another relay is still a duplicate.
  dup.push_back({1, 4, 4, "C"});
  EXPECT_FALSE(buildRelayReceivePlan(12, 3, 4, dup));
}

TEST(MultiRelayPlanTest, OpenRelayChunk) {
  // 5 bytes in blocks of 4: block 1 carries exactly 1 byte.
  auto plan = *buildRelayReceivePlan(5, 2, 4, {});
  Bytes key(32, 7);
  auto seal = [&](Bytes b) { return relaypath::WrapBlockWithHash(*relaypath::EncryptBlock(key, b)); };
  struct Case {
    const char* name;
    int64_t index;
    Bytes chunk;
    bool keyed;
    Error fatal;  // empty: accepted or discarded
    bool kept;
  };
  Bytes damaged = seal({1});
  // Damages the sealed data and leaves the trailer as it was, so the hash no longer fits.
  damaged[0] ^= 1;
  const std::vector<Case> cases = {
      {"last block of one byte", 1, seal({9}), true, {}, true},
      {"last block too long", 1, seal({9, 9}), true, ErrRelayBlockSize, false},
      {"index at total", 2, seal({9}), true, ErrRelayBlockOutside, false},
      {"negative index", -1, seal({9}), true, ErrRelayBlockOutside, false},
      {"damaged", 1, damaged, true, {}, false},
      {"too short for a trailer", 0, Bytes(5, 0), true, {}, false},
      {"plain for a key", 0, relaypath::WrapBlockWithHash(Bytes{1, 2, 3, 4}), true, {}, false},
      {"plain without key", 0, relaypath::WrapBlockWithHash(Bytes{1, 2, 3, 4}), false, {}, false},
      {"sealed without key", 0, seal({1, 2, 3, 4}), false, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty view stands for having no key.
    auto r = openRelayChunk(plan, c.index, c.chunk, c.keyed ? ByteView(key) : ByteView());
    if (c.fatal) {
      // A block that opens under the key but has the wrong size, or one with an index outside the
      // file, ends the transfer with an error.
      ASSERT_FALSE(r);
      EXPECT_TRUE(errors::Is(r.error(), c.fatal)) << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    // Damaged or unsealed blocks are no error but an empty result: the block is discarded and
    // stays missing. The same goes for any block when there is no key.
    EXPECT_EQ(r->has_value(), c.kept);
  }
  // A plan that does not hold the index, or holds it elsewhere.
  auto planned = *buildRelayReceivePlan(8, 2, 4, {{0, 0, 4, "A"}, {1, 5, 3, "B"}});
  // With blocks of 4, block 1 starts at 4, but the plan puts it at 5. Building the plan accepts
  // this (5 + 3 = 8 fits the file), and opening the chunk is where it fails.
  auto r = openRelayChunk(planned, 1, seal({1, 2, 3, 4}), key);
  EXPECT_TRUE(!r && errors::Is(r.error(), ErrRelayPlanNotCovering));
}

TEST(MultiRelayPlanTest, BlockWriter) {
  testing::TempDir dir;
  auto fd = OpenFile(dir / "f", O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(fd);
  // Takes over the descriptor and sets the file to its full 12 bytes at once, so blocks can be
  // written in any order.
  auto w = newConcurrentWriteAtReceiver(std::move(*fd), 12);
  ASSERT_TRUE(w);
  EXPECT_EQ(fs::file_size(dir / "f"), 12u);
  Bytes five(5, 1);
  // 10 + 5 = 15 runs past the 12 bytes.
  EXPECT_TRUE(errors::Is((*w)->WriteBlock(2, 10, five).error(), ErrInvalidWriteRange));
  EXPECT_TRUE(errors::Is((*w)->WriteBlock(-1, 0, five).error(), ErrInvalidBlockIndex));
  EXPECT_TRUE((*w)->WriteBlock(0, 0, five));
  // A repeated block reports success but its bytes are dropped; the final comparison finds 1 and
  // not 2 in the first five bytes.
  EXPECT_TRUE((*w)->WriteBlock(0, 0, Bytes(5, 2)));  // the first copy wins
  EXPECT_FALSE((*w)->IsComplete(2));
  // 5 + 7 fills the 12 bytes exactly, and two distinct blocks are now written. The repeat of block
  // 0 did not count, as the check before this line shows.
  EXPECT_TRUE((*w)->WriteBlock(1, 5, Bytes(7, 3)));
  EXPECT_TRUE((*w)->IsComplete(2));
  // A total of zero blocks never counts as complete.
  EXPECT_FALSE((*w)->IsComplete(0));
  EXPECT_TRUE((*w)->Close());
  std::string s = testing::ReadText(dir / "f");
  EXPECT_EQ(s, std::string(5, '\1') + std::string(7, '\3'));
}

TEST(MultiRelayPlanTest, CancellableSleepNoticesWithinASlice) {
  auto clock = std::make_shared<FakeClock>();
  std::atomic<bool> end{false};
  std::atomic<bool> result{false};
  std::thread t([&] { result = CancellableSleep(5s, [&] { return end.load(); }, clock); });
  // The 5 s sleep shows up as a timer of 200 ms, so it is cut into slices. Waiting for the timer
  // before each step makes sure the sleeper is not passed by.
  ASSERT_TRUE(clock->WaitForTimerDueIn(200ms));
  clock->Advance(200ms);
  ASSERT_TRUE(clock->WaitForTimerDueIn(200ms));
  // Set while the sleeper waits, so it is seen when this slice ends, 400 ms in and not after 5 s.
  end = true;
  clock->Advance(200ms);
  t.join();
  EXPECT_TRUE(result.load());
  // False means the sleep was not cut short. A zero sleep returns at once, needs no callback and
  // does not wait for the clock, which nobody advances here.
  EXPECT_FALSE(CancellableSleep(0s, nullptr, clock));
  EXPECT_EQ(relayInputChannel("t1", "c2"), "__relay__t1__c2");
}

}  // namespace
}  // namespace pelorvane::core
