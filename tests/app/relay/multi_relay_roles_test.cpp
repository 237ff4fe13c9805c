/*
 * Runs the receiver, relay and sender roles of a multi-relay transfer against a real PostgreSQL
 * chunk table and a fake clock. Assignments name the blocks of a file: a relay takes its blocks
 * from an input channel and puts them into the file's stream, from which the receiver collects
 * them. The tests plant blocks or leave them out, start a role, and then check the table rows, the
 * sent messages, the log and the saved file. Roles that wait run on their own threads while the
 * test's thread moves the clock, so those threads must be joined before their locals go.
 */
#include <random>
#include <thread>

#include "app/transfer/transfer_fixture.h"
#include "base/crypto.h"
#include "core/relay/multi_relay_transfer.h"
#include "core/pgrelay/pg_manager.h"
#include "core/pgrelay/pg_upload.h"
#include "core/relay/block_crypto.h"
#include "support/eventually.h"
#include "support/pg_server.h"
#include "support/plaintext_runs.h"
#include "support/recording_relay.h"

namespace pelorvane::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Relay contribution as the roles see it: the chunk store of the test's
// PostgreSQL, a budget, a block key and what the roles report.
class MultiRelayServices : public RecordingTransferServices {
 public:
  std::string dsn;
  // Atomic because forwards on several threads read it. The value 4 is the limit that the test
  // with five forwards runs into.
  std::atomic<int64_t> budget{4};
  Bytes key;
  std::vector<common::RelayTunnelAssignPayload> leases;  // under mu
  // Each call opens and connects a new manager, so tests close the ones they hold when done.
  Result<std::shared_ptr<core::PGManager>> OpenRelayPGManager() override {
    auto m = std::make_shared<core::PGManager>(dsn);
    if (auto st = m->Connect(); !st) return Fail(st.error());
    return m;
  }
  int64_t RelayForwardConcurrentBudget() override { return budget; }
  // Left unset, a forward goes by its plan. A set replaces the plan: with blocks 7 and 9 leased, a
  // plan naming block 0 still moves 7 and 9.
  std::optional<std::set<int64_t>> leased;  // set before the forward starts
  std::optional<std::set<int64_t>> RelayLeaseAllowedBlocks(std::string_view) override { return leased; }
  Bytes RelayTaskEncryptionKey(std::string_view) override { return key; }
  void RecordRelayTunnelLease(const common::RelayTunnelAssignPayload& l) override {
    std::lock_guard lk(mu);
    leases.push_back(l);
  }
  void ReportContribution(int64_t bytes, std::string_view role) override {
    rec.add(fmt::format("contribution {} {}", bytes, role));
  }
};

// Reports the client as able to relay, so that the forwards are not turned away on that ground.
class RelayCapableSignals : public TransferSignalServices {
 public:
  bool CanActAsRelay() override { return true; }
};

// A plain struct that each test creates for itself, not a gtest fixture class. Call setUp first:
// it makes the table and joins the room that the other helpers depend on.
struct MultiRelayRoles : TransferFixture {
  std::shared_ptr<MultiRelayServices> relay;
  testing::PgServer* server = nullptr;
  std::string key;  // room key and chunk table

  // The base is initialised before the member relay, so r is copied into the base first and moved
  // from afterwards. Both then point to the same services object.
  explicit MultiRelayRoles(std::shared_ptr<MultiRelayServices> r = std::make_shared<MultiRelayServices>())
      : TransferFixture(r, std::make_shared<RelayCapableSignals>()), relay(std::move(r)) {}

  // An ASSERT in here only leaves this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well. The database server is shared, so each test
  // passes a room name of its own.
  void setUp(std::string room) {
    std::string why;
    server = testing::SharedPgServer(&why);
    ASSERT_NE(server, nullptr) << why;
    key = std::move(room);
    auto st = server->CreateChunkTable(key);
    ASSERT_TRUE(st) << st.error().Message();
    relay->dsn = server->URL();
    app->setCurrentGroup(key);
  }
  ~MultiRelayRoles() {
    // The server is null when setUp failed to get one. Otherwise the table is dropped here, since
    // the shared server outlives the test.
    if (server) (void)server->DropChunkTable(key);
  }
  // Pairs of block index and stored size. A failed query is reported as a test failure and gives
  // an empty list, so the test can go on to its own clean-up.
  std::vector<std::pair<int64_t, int64_t>> rows(std::string_view stream) {
    auto r = server->ChunkRows(key, stream);
    EXPECT_TRUE(r) << r.error().Message();
    return r.value_or(std::vector<std::pair<int64_t, int64_t>>{});
  }
  // Counts places where the text occurs, not whole log lines, so a fragment such as "task big"
  // works too.
  size_t logCount(std::string_view line) {
    std::string text = logText();
    size_t n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) n++;
    return n;
  }
  // The active download "t1" of 3,000 random bytes into a downloads folder, with the task's block key set.
  std::string startDownload(uint32_t seed, std::shared_ptr<TransferTask>& task) {
    // Random bytes from a fixed seed: the same in each run, and different between tests that pass
    // different seeds.
    std::string content(3000, '\0');
    std::mt19937 rng(seed);
    for (auto& c : content) c = char(rng());
    const fs::path downloads = dir.path() / "downloads";
    fs::create_directories(downloads);
    AppTestAccess::setStoragePath(*app, downloads);
    task = makeTask("t1", "transferring", "download", 3000);
    task->Transport = "PGRelay";
    // Taken over the whole content, so the checksum on the task fits the file that the download
    // should produce.
    task->FileMD5 = Md5Hex(content);
    AppTestAccess::setActiveTask(*app, task);
    // The 32-byte key is the default for downloads; the test of a missing key clears it again.
    relay->key = Bytes(32, 9);
    return content;
  }
};

TEST(MultiRelayRolesTest, FifthForwardIsRefusedAndLeavingTheRoomEndsForwards) {
  MultiRelayRoles f;
  ASSERT_NO_FATAL_FAILURE(f.setUp("mrforwards"));
  // The plan holds two blocks, but only block 0 is assigned to this client.
  const std::vector<core::relaypath::RelayBlockAssignment> plan = {{0, 0, 1000, f.me}, {1, 1000, 1000, "other"}};
  // Refusals that take no slot.
  f.app->runRelayForward("big", "file.bin", 524'288'000, plan);
  f.app->runRelayForward("none", "file.bin", 2000, {{1, 1000, 1000, "other"}});
  EXPECT_EQ(f.logCount("relay forward skipped: no assigned blocks for relay " + f.me + " task none"), 1u);
  EXPECT_EQ(f.logCount("task big"), 0u);
  // Both calls have returned by now, and neither may leave a slot taken, or the four forwards
  // below would not all fit.
  EXPECT_EQ(TransferTestAccess::relayForwardActive(*f.app), 0);

  std::vector<std::thread> forwards;
  for (int i = 0; i < 4; i++) {
    // The number is captured by value because the loop changes it. The plan is captured by
    // reference and lives until the threads have been joined.
    forwards.emplace_back([&f, &plan, i] { f.app->runRelayForward("t" + std::to_string(i), "file.bin", 2000, plan); });
  }
  // Not an assertion: the forwards' threads are joined below either way.
  EXPECT_TRUE(testing::Eventually([&] { return TransferTestAccess::relayForwardActive(*f.app) == 4; }));
  // Nobody uploads block 0, so the four forwards keep waiting and hold their slots. The fifth is
  // refused at once and can run on the test's own thread.
  f.app->runRelayForward("t4", "file.bin", 2000, plan);
  EXPECT_EQ(f.logCount("relay forward rejected: concurrent budget exhausted (active=4 budget=4) task=t4"), 1u);
  EXPECT_EQ(TransferTestAccess::relayForwardActive(*f.app), 4);

  f.app->setCurrentGroup("");
  std::atomic<bool> ended{false};
  // The forwards wait on the fake clock, so a join on the test's thread would stop the clock and
  // never return. A helper thread joins them while the test's thread moves the time on.
  std::thread joiner([&] {
    for (auto& t : forwards) t.join();
    ended = true;
  });
  EXPECT_TRUE(advanceUntil(*f.clock, [&] { return ended.load(); }, 200ms, 240s));
  joiner.join();
  EXPECT_EQ(f.logCount("relay forward failed: relay_node_left"), 4u);
  EXPECT_EQ(TransferTestAccess::relayForwardActive(*f.app), 0);
  // The forwards ended without leaving rows in their input channels.
  for (int i = 0; i < 4; i++) EXPECT_TRUE(f.rows(core::relayInputChannel("t" + std::to_string(i), f.me)).empty());
}

TEST(MultiRelayRolesTest, RelayExhaustedDuringTheWaitRunsTheDatabaseFallback) {
  MultiRelayRoles f;
  ASSERT_NO_FATAL_FAILURE(f.setUp("mrfallback"));
  std::shared_ptr<TransferTask> task;
  const std::string content = f.startDownload(5, task);
  const fs::path downloads = f.dir.path() / "downloads";

  // Two relays that never deliver.
  const std::vector<core::relaypath::RelayBlockAssignment> plan = {{0, 0, 2000, "A"}, {1, 2000, 1000, "B"}};
  // Written by the receiver thread and read after the join; done is the atomic flag that the test
  // may look at in between.
  Status result = Fail("not run");
  std::atomic<bool> done{false};
  std::thread receiver([&] {
    // 3000 bytes in blocks of 2000 make 2 blocks: bytes 0 to 1999 from relay A and 2000 to 2999
    // from relay B.
    result = f.app->runMultiRelayDownload("t1", "file.bin", 3000, 2000, 2, plan);
    done = true;
  });
  // Stops at the report of missing blocks, or when the download has already ended, so that an
  // early failure does not use up the whole limit.
  EXPECT_TRUE(advanceUntil(*f.clock, [&] { return !f.peer->sent("relay_missing_blocks").empty() || done; }, 300ms, 240s))
      << f.logText();
  auto sent = f.peer->sent("relay_missing_blocks");
  // A failed ASSERT returns from the test, and destroying a thread that is still joinable ends the
  // process. The receiver is therefore run to its end and joined before the check below.
  if (sent.size() != 1u) {
    advanceUntil(*f.clock, [&] { return done.load(); }, 300ms, 240s);
    receiver.join();
  }
  ASSERT_EQ(sent.size(), 1u) << f.logText();
  EXPECT_EQ(sent[0].group_key, f.key);
  EXPECT_EQ(sent[0].sender_id, f.me);
  const json& p = *sent[0].payload;
  EXPECT_EQ(p["task_id"], "t1");
  EXPECT_EQ(p["file_name"], "file.bin");
  EXPECT_EQ(p["reporter_id"], f.me);
  // Neither relay delivered, so both block numbers are listed in the payload and again in the
  // reason text.
  EXPECT_EQ(p["missing_blocks"], json::array({0, 1}));
  EXPECT_EQ(p["reason"], "missing relay blocks: [0 1]");

  // The sender falls back to the database relay; the server says the pool is exhausted.
  const fs::path src = f.dir.path() / "src";
  testing::WriteText(src, content);
  auto mgr = *f.relay->OpenRelayPGManager();
  core::UploadParams up;
  up.PGMgr = mgr;
  up.GroupKey = f.key;
  up.FileName = "file.bin";
  up.FilePath = src;
  up.FileSize = 3000;
  up.OnLog = [](const core::TransferLogLine&) {};
  ASSERT_FALSE(core::PGUpload(up).err);
  mgr->Close();
  // The fallback upload stores the 3000 bytes as a single chunk, not as the two blocks of the
  // relay plan.
  ASSERT_EQ(f.rows("file.bin").size(), 1u);
  common::RelayExhaustedPayload ex;
  ex.task_id = "t1";
  ex.reason = "relay pool exhausted";
  f.app->handleRelayExhausted(ex);

  // The wait sees the mark at its next tick, or at once when the mark came first; the clock
  // moves only until the fallback starts (the database download's idle limit must not be run
  // down while it reads).
  EXPECT_TRUE(advanceUntil(*f.clock, [&] { return f.logCount("running PG fallback download") > 0 || done; }, 200ms,
                           240s));
  // From here the test waits in real time and leaves the fake clock alone while the database is
  // read.
  EXPECT_TRUE(testing::Eventually([&] { return done.load(); }));
  receiver.join();
  EXPECT_EQ(f.rows("file.bin").size(), 0u);
  ASSERT_TRUE(result) << result.error().Message() << f.logText();
  EXPECT_EQ(testing::ReadText(downloads / "file.bin"), content);
  EXPECT_EQ(f.logCount("relay pool exhausted for task=t1 \u2014 running PG fallback download"), 1u);
  EXPECT_EQ(f.logCount("PG fallback download completed: task=t1 transferred=3000 bytes"), 1u);
  TransferTestAccess::read(*f.app, [&] {
    // The fallback leaves the task in "transferring" with its progress at 100, unlike the resumed
    // relay download in the next test, which sets "completed".
    EXPECT_EQ(task->Status, "transferring") << "the transfer task completes it";
    EXPECT_TRUE(task->FallbackToPG);
    EXPECT_EQ(task->Progress, 100);
  });
  EXPECT_TRUE(f.rows("file.bin").empty());
}

TEST(MultiRelayRolesTest, ReceiverReassignResumesTheReceive) {
  MultiRelayRoles f;
  ASSERT_NO_FATAL_FAILURE(f.setUp("mrresume"));
  std::shared_ptr<TransferTask> task;
  const std::string content = f.startDownload(6, task);
  const fs::path downloads = f.dir.path() / "downloads";
  // Builds a block as a relay would deliver it: encrypted with the task key first, then wrapped
  // with a hash over the encrypted bytes.
  auto sealed = [&](int64_t from, int64_t size) {
    Bytes plain(content.begin() + from, content.begin() + from + size);
    return core::relaypath::WrapBlockWithHash(*core::relaypath::EncryptBlock(f.relay->key, plain));
  };
  auto mgr = *f.relay->OpenRelayPGManager();
  // Block 0 is there before the download starts, so the report below must name block 1 alone.
  ASSERT_TRUE(mgr->UploadChunk(f.key, "file.bin", 0, sealed(0, 2000)));

  const std::vector<core::relaypath::RelayBlockAssignment> plan = {{0, 0, 2000, "A"}, {1, 2000, 1000, "B"}};
  Status result = Fail("not run");
  std::atomic<bool> done{false};
  std::thread receiver([&] {
    result = f.app->runMultiRelayDownload("t1", "file.bin", 3000, 2000, 2, plan);
    done = true;
  });
  EXPECT_TRUE(advanceUntil(*f.clock, [&] { return !f.peer->sent("relay_missing_blocks").empty() || done; }, 300ms, 240s));
  auto sent = f.peer->sent("relay_missing_blocks");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ((*sent[0].payload)["missing_blocks"], json::array({1}));

  // The server hands block 1 to another relay, which delivers it; the receiver hears of it.
  ASSERT_TRUE(mgr->UploadChunk(f.key, "file.bin", 1, sealed(2000, 1000)));
  mgr->Close();
  common::RelayReassignPayload r;
  r.task_id = "t1";
  r.target_role = "receiver";
  // Only the missing block is named and no assignments are set, which gives the "missing=[1]
  // assignments=0" checked in the log.
  r.missing_blocks = {1};
  f.app->handleRelayReassign(r);
  EXPECT_TRUE(advanceUntil(*f.clock, [&] { return done.load(); }, 200ms, 240s));
  receiver.join();
  ASSERT_TRUE(result) << result.error().Message() << f.logText();
  EXPECT_EQ(testing::ReadText(downloads / "file.bin"), content);
  EXPECT_EQ(f.logCount("relay reassign received: task=t1 missing=[1] assignments=0"), 1u);
  // The count is still the one from before: the resumed receive finished without reporting missing
  // blocks again.
  EXPECT_EQ(f.peer->sent("relay_missing_blocks").size(), 1u);
  TransferTestAccess::read(*f.app, [&] { EXPECT_EQ(task->Status, "completed"); });
  EXPECT_TRUE(f.rows("file.bin").empty());
}

// A receiver whose key agreement failed takes no relayed block: a planted
// unsealed one stays unread and nothing is saved.
TEST(MultiRelayRolesTest, AReceiverWithoutTheBlockKeyRefusesTheRelayPlan) {
  MultiRelayRoles f;
  ASSERT_NO_FATAL_FAILURE(f.setUp("mrnokey"));
  std::shared_ptr<TransferTask> task;
  const std::string content = f.startDownload(8, task);
  // Takes back the key that startDownload set, which leaves this receiver with no key for the
  // task.
  f.relay->key.clear();
  auto mgr = *f.relay->OpenRelayPGManager();
  for (int64_t i = 0; i < 2; i++) {
    // The second end is cut to the file size: block 0 covers bytes 0 to 2000, and block 1 covers
    // 2000 to min(3000, 4000), which is 1000 bytes.
    Bytes plain(content.begin() + i * 2000, content.begin() + std::min<int64_t>(3000, (i + 1) * 2000));
    // The hash wrapper is in place and only the encryption is absent, so a refusal cannot be
    // blamed on a broken hash.
    ASSERT_TRUE(mgr->UploadChunk(f.key, "file.bin", i, core::relaypath::WrapBlockWithHash(plain)));
  }
  mgr->Close();
  // Runs on the test's thread with nobody moving the clock, so the refusal has to come before any
  // wait for blocks.
  const Status st =
      f.app->runMultiRelayDownload("t1", "file.bin", 3000, 2000, 2, {{0, 0, 2000, "A"}, {1, 2000, 1000, "B"}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), core::ErrRelayBlockKeyMissing)) << st.error().Message();
  // Both planted rows are still there, which shows that the receiver did not consume them.
  EXPECT_EQ(f.rows("file.bin").size(), 2u);
  EXPECT_FALSE(fs::exists(f.dir.path() / "downloads" / "file.bin"));
  EXPECT_TRUE(f.peer->sent("relay_missing_blocks").empty());
}

TEST(MultiRelayRolesTest, ReassignLeasesAndRefusals) {
  MultiRelayRoles f;
  ASSERT_NO_FATAL_FAILURE(f.setUp("mrreassign"));
  common::RelayReassignPayload r;
  r.task_id = "t9";
  r.group_key = f.key;
  r.target_role = "relay";
  r.expire_ts = 1700000300;
  common::RelayAssignmentPayload mine, other;
  mine.relay_client_id = f.me;
  mine.relay_token = "tok";
  // A block is given as index, offset, size and relay: block 7 starts at byte 7000 and holds 1000
  // bytes.
  mine.blocks = {{7, 7000, 1000, ""}, {9, 9000, 1000, ""}};
  other.relay_client_id = "someone";
  other.blocks = {{3, 3000, 1000, ""}};
  r.assignments = {mine, other};
  f.app->handleRelayReassign(r);
  {
    std::lock_guard lk(f.relay->mu);
    // The message carries two assignments, but only the one addressed to this client is recorded
    // as a lease.
    ASSERT_EQ(f.relay->leases.size(), 1u);
    EXPECT_EQ(f.relay->leases[0].target_role, "relay");
    EXPECT_EQ(f.relay->leases[0].relay_token, "tok");
    EXPECT_EQ(f.relay->leases[0].blocks.size(), 2u);
  }
  // The same message is now aimed at the sender. No upload is active for t9 yet, so it is skipped
  // and nothing reaches the relay's channel.
  r.target_role = "sender";
  f.app->handleRelayReassign(r);
  EXPECT_EQ(f.logCount("relay reassign skipped: sender task not active task=t9"), 1u);
  EXPECT_TRUE(f.rows(core::relayInputChannel("t9", f.me)).empty());

  // A sender without the task's block key (its key agreement failed) sends
  // nothing again; with one it seals the blocks, and the relay's channel
  // holds no run of the file.
  auto task = makeTask("t9", "transferring", "upload", 10000);
  task->Transport = "PGRelay";
  task->Path = (f.dir.path() / "up.bin").string();
  std::string content(10000, '\0');
  std::mt19937 rng(11);
  for (auto& c : content) c = char(rng());
  testing::WriteText(task->Path, content);
  AppTestAccess::setActiveTask(*f.app, task);
  const std::string in9 = core::relayInputChannel("t9", f.me);
  // An empty key and a 16-byte key both count as no block key; only the pass with 32 bytes uploads
  // anything.
  for (size_t keyBytes : {size_t(0), size_t(16), size_t(32)}) {
    SCOPED_TRACE(keyBytes);
    // Empties the table, so the rows found in a pass were written in that pass.
    ASSERT_TRUE(f.server->Exec("DELETE FROM transfer_" + f.key));
    f.relay->key = Bytes(keyBytes, 4);
    f.app->handleRelayReassign(r);
    if (keyBytes != 32) {
      EXPECT_TRUE(f.rows(in9).empty());
      continue;
    }
    // One line from each of the two passes without a usable key; the pass with 32 bytes adds none.
    EXPECT_EQ(f.logCount("relay reassign skipped: no block key for task=t9"), 2u);
    // These three are blocks 7 and 9 for this client and block 3 for the other one. The three rows
    // checked next are different: 7, 9 and the done marker, since block 3 goes into the other
    // relay's channel.
    EXPECT_EQ(f.logCount("relay reassign upload complete: task=t9 blocks=3"), 1u);
    auto got = f.rows(in9);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].first, 7);
    EXPECT_EQ(got[1].first, 9);
    EXPECT_EQ(got[2].first, core::kRelayDoneMarkerIndex);
    // The stored size is the 1000 plain bytes plus the trailer and the overhead of sealing, so an
    // unsealed block would be too short.
    EXPECT_EQ(got[0].second, 1000 + int64_t(core::relaypath::kBlockTrailerSize + core::relaypath::kSealOverhead));
    auto relayView = std::make_shared<testing::RecordingRelay>(core::relayPGProviderOf(*f.relay->OpenRelayPGManager()));
    // Each chunk is deleted after it is polled so that the next poll brings another one. Three
    // rounds take both blocks and the marker.
    for (int i = 0; i < 3; i++) {
      auto chunk = relayView->PollAnyChunk(f.key, in9);
      ASSERT_TRUE(chunk);
      ASSERT_TRUE(relayView->DeleteChunk(f.key, in9, chunk->index));
    }
    // Looks through everything the relay has seen for a stretch of the file's plain content.
    EXPECT_FALSE(testing::HoldsARunOf(relayView->seen(), content));
  }

  // A later forward of the task carries only its leased blocks 7 and 9.
  f.relay->leased = std::set<int64_t>{7, 9};
  ASSERT_TRUE(f.server->Exec("DELETE FROM transfer_" + f.key));
  auto mgr = *f.relay->OpenRelayPGManager();
  const std::string in = core::relayInputChannel("t9", f.me);
  // Block 0 is planted beside the leased ones, so the test can tell whether the forward goes by
  // the plan or by the lease.
  for (int64_t i : {0, 7, 9}) ASSERT_TRUE(mgr->UploadChunk(f.key, in, i, Bytes(10, uint8_t(i))));
  // The marker tells the forward that the sender has finished. With all the input already present,
  // the call below returns without the clock being moved.
  ASSERT_TRUE(mgr->UploadChunk(f.key, in, core::kRelayDoneMarkerIndex, {}));
  mgr->Close();
  // The plan names only block 0, while the lease names 7 and 9, and the lease decides what is
  // forwarded.
  f.app->runRelayForward("t9", "file.bin", 10000, {{0, 0, 1000, f.me}});
  auto got = f.rows("file.bin");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, 7);
  EXPECT_EQ(got[1].first, 9);
  // The input channel ends up empty, so block 0 and the marker are cleared away too although they
  // were not forwarded.
  EXPECT_TRUE(f.rows(in).empty());
}

}  // namespace
}  // namespace pelorvane::app
