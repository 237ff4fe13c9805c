// The database stage between two sides over the real chunk store: each side
// prepares as the App does (task checks, resume point, connection) and runs
// the chunk store's upload or download with its checkpoints.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "core/pgrelay/transfer_context.h"
#include "online/pg_stage_pair.h"
#include "support/eventually.h"

namespace pelorvane::online {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Pair;
using testing::pattern;
using testing::readAll;

constexpr int64_t MiB = 1048576;

std::string errText(const PGStageResult& r) { return r.status ? "" : r.status.error().Message(); }

TEST(OnlinePGTransfer, SixtyFourMiBMoveAndBothSidesConfirm) {
  // An exact multiple of the 2 MiB chunk, so the last of the 32 chunks is a full one.
  Pair p("pgstage64", 64 * MiB);
  ASSERT_NE(p.pg, nullptr);
  auto [up, down] = p.attempt("online-0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(up.done) << errText(up);
  EXPECT_TRUE(down.done) << errText(down);
  EXPECT_EQ(errText(up), "");
  EXPECT_EQ(errText(down), "");
  // Compared inside EXPECT_TRUE so that a mismatch does not print 64 MiB of data twice.
  EXPECT_TRUE(readAll(p.down.dest()) == p.data);
  EXPECT_EQ(p.up.final, "pg-committed");
  EXPECT_EQ(p.down.final, "pg-complete");
  EXPECT_EQ(p.up.started, 0);
  // A checkpoint at the start and at every whole chunk below the size.
  ASSERT_FALSE(p.down.checkpoints.empty());
  EXPECT_EQ(p.down.checkpoints.front(), 0);
  for (int64_t b : p.down.checkpoints) EXPECT_EQ(b % kPGStageChunk, 0) << b;
  // The 32nd chunk ends at the size itself and gets no checkpoint, so the last one is after chunk
  // 31: 31 * 2 MiB = 62 MiB.
  EXPECT_EQ(p.down.checkpoints.back(), 62 * MiB);
  auto rows = p.pg->ChunkRows(p.room, "online-0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(rows);
  // The chunks only pass through the table: once both sides have confirmed, no row of this part
  // may be left.
  EXPECT_TRUE(rows->empty());
}

// The receiver is torn down mid-file; the next attempt starts at the saved
// 2 MiB boundary, the sender at its chunk, and the file verifies.
TEST(OnlinePGTransfer, AnInterruptedReceiverResumesAtAChunkBoundary) {
  // Ten whole chunks and a short eleventh, so resuming also has to get the partial last chunk
  // right.
  Pair p("pgstageresume", 20 * MiB + 12345);
  ASSERT_NE(p.pg, nullptr);
  std::atomic<bool> cut{false};
  auto [up1, down1] = p.attempt("part-a", [&](CancelFunc cancel) {
    // The cancel function is captured by value because the parameter is gone when this setup
    // function returns, long before the progress calls come. The flag lives in the test and can be
    // taken by reference.
    p.down.onProgress = [&, cancel](int64_t bytes) {
      // Progress keeps coming after the threshold; exchange() returns the old value, so the cancel
      // happens at the first report of 8 MiB or more and only then.
      if (bytes >= 8 * MiB && !cut.exchange(true)) cancel();
    };
  });
  ASSERT_TRUE(cut);
  // Nothing may stand under the final name before the file is whole.
  EXPECT_FALSE(fs::exists(p.down.dest()));
  EXPECT_EQ(errText(down1), "context canceled");
  p.down.onProgress = {};
  {
    // The same two sides are used again, so what the first attempt recorded has to go: the old
    // final phase would otherwise be carried into part-b, and the old checkpoints would mix with
    // the new ones.
    std::lock_guard lk(p.down.mu);
    p.down.final.clear();
    p.down.checkpoints.clear();
  }
  p.up.final.clear();
  auto [up2, down2] = p.attempt("part-b");
  EXPECT_TRUE(up2.done && up2.status) << errText(up2);
  EXPECT_TRUE(down2.done && down2.status) << errText(down2);
  ASSERT_TRUE(p.down.announced);
  // The cut came after at least four chunks, but another may have been saved before the cancel
  // took effect, so the test accepts any chunk boundary from 8 MiB up to below the size.
  EXPECT_GE(*p.down.announced, 8 * MiB);
  EXPECT_LT(*p.down.announced, p.down.size);
  EXPECT_EQ(*p.down.announced % kPGStageChunk, 0);
  // The sender keeps no resume point here; it begins where the receiver said. For an announced 8
  // MiB that is chunk 4.
  EXPECT_EQ(p.up.started, p.down.announced);
  EXPECT_TRUE(readAll(p.down.dest()) == p.data);
}

// A second attempt of a receiver that already holds the file moves nothing.
TEST(OnlinePGTransfer, AVerifiedCopyMovesNoChunk) {
  Pair p("pgstagecopy", 5 * MiB + 1);
  ASSERT_NE(p.pg, nullptr);
  // The temporary stream is closed at the end of this statement, so the whole file is on disk
  // before the attempt looks at it.
  std::ofstream(p.down.dest(), std::ios::binary).write(p.data.data(), std::streamsize(p.data.size()));
  auto [up, down] = p.attempt("part-c");
  EXPECT_TRUE(up.done && up.status) << errText(up);
  EXPECT_TRUE(down.done && down.status) << errText(down);
  EXPECT_EQ(p.down.announced, p.down.size);
  // The start equals the size, which leaves the sender no chunk to write, and the table stays
  // empty.
  EXPECT_EQ(p.up.started, p.down.size);
  auto rows = p.pg->ChunkRows(p.room, "part-c");
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  EXPECT_TRUE(p.down.checkpoints.empty());
}

// Preparation refuses a task it cannot move, before any connection.
TEST(OnlinePGTransfer, PreparationErrors) {
  pelorvane::testing::TempDir dir;
  const fs::path src = dir.path() / "src.bin";
  std::ofstream(src, std::ios::binary) << std::string(1000, 'x');
  const std::string md5 = "0123456789abcdef0123456789abcdef";
  auto disabled = testing::ValidPolicy();
  disabled.resources = std::vector<common::TransferResourcePolicy>{{"pg-default", "pg", false}};
  auto tiny = testing::ValidPolicy();
  // The same 1000 bytes as the source file. The expected refusal shows that the limit is
  // exclusive: a file has to be smaller than it.
  tiny.pg_size_limit_bytes = 1000;
  struct Case {
    std::string name;
    std::optional<common::TransferPolicy> policy;
    // The first value is true for a sender. Only a sender's path is looked at, and a size that
    // differs by one byte counts as a changed source, just like a missing file.
    PGStageTask task;
    // The expected text, empty for success. A missing policy, a disabled resource and a file that
    // is too large share one error, so a caller cannot tell them apart by it.
    std::string want;
  } cases[] = {
      {"no policy", std::nullopt, {true, "a.bin", md5, src.string(), 1000}, core::ErrPGSizeLimit.Message()},
      {"resource disabled", disabled, {true, "a.bin", md5, src.string(), 1000}, core::ErrPGSizeLimit.Message()},
      {"file at the size limit", tiny, {true, "a.bin", md5, src.string(), 1000}, core::ErrPGSizeLimit.Message()},
      {"short MD5", testing::ValidPolicy(), {true, "a.bin", "0123", src.string(), 1000}, "file verification unavailable"},
      {"MD5 not hexadecimal", testing::ValidPolicy(), {true, "a.bin", std::string(32, 'g'), src.string(), 1000},
       "file verification unavailable"},
      {"empty name", testing::ValidPolicy(), {true, "", md5, src.string(), 1000}, "invalid file name"},
      {"a path", testing::ValidPolicy(), {true, "d/a.bin", md5, src.string(), 1000}, "invalid file name"},
      {"a backslash", testing::ValidPolicy(), {true, "d\\a.bin", md5, src.string(), 1000}, "invalid file name"},
      {"a colon", testing::ValidPolicy(), {true, "c:a.bin", md5, src.string(), 1000}, "invalid file name"},
      {"the parent", testing::ValidPolicy(), {true, "..", md5, src.string(), 1000}, "invalid file name"},
      {"changed source", testing::ValidPolicy(), {true, "a.bin", md5, src.string(), 999}, "source changed"},
      {"missing source", testing::ValidPolicy(), {true, "a.bin", md5, (dir.path() / "gone").string(), 1000},
       "source changed"},
      {"a receiver needs no source", testing::ValidPolicy(), {false, "a.bin", md5, "", 1000}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without a policy is passed as a null pointer, which has to be refused and not
    // dereferenced.
    Status st = CheckPGStageTask(c.policy ? &*c.policy : nullptr, c.task);
    EXPECT_EQ(st ? "" : st.error().Message(), c.want);
  }
}

// The receiver's resume point from its temporary file and resume state.
TEST(OnlinePGTransfer, ReceivePoints) {
  const int64_t size = 5 * MiB;
  const std::string data = pattern(size, 4);
  const std::string md5 = Md5Hex(ByteView(data));
  struct Case {
    std::string name;
    std::optional<int64_t> tempBytes;  // none: no temporary file
    bool tempIsDir;
    // The bytes the saved state vouches for, which may be fewer than the temporary file holds.
    int64_t prefix;
    bool withState;
    // Without a state a partial file is worth nothing, since no record says which content it
    // belongs to. A file of the full size is accepted without one, as its MD5 can be compared with
    // the expected one.
    std::string stateKey;
    std::string want;
    int64_t resume;
    // Set when the temporary file goes past the vouched prefix. With 3 MiB on disk and 2 MiB
    // vouched for, the receiver resumes at 2 MiB and the last 1 MiB does not count.
    bool tail;
  } cases[] = {
      {"nothing yet", std::nullopt, false, 0, false, "", "", 0, false},
      {"the vouched prefix", 2 * MiB, false, 2 * MiB, true, "k", "", 2 * MiB, false},
      {"a whole temporary file", size, false, 0, false, "", "", size, false},
      {"a tail its state names", 3 * MiB, false, 2 * MiB, true, "k", "", 2 * MiB, true},
      {"a tail without a state", 3 * MiB, false, 0, false, "", "saved checkpoint requires another route", 0, false},
      {"a tail of another content", 3 * MiB, false, 2 * MiB, true, "other",
       "saved checkpoint requires another route", 0, false},
      {"a temporary file of another kind", std::nullopt, true, 0, false, "", "saved checkpoint requires another route",
       0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pelorvane::testing::TempDir dir;
    PGReceiveLookup in;
    in.dest = dir.path() / "file.bin";
    in.temp = dir.path() / "file.bin.tmp";
    in.size = size;
    in.md5 = md5;
    in.prefix = c.prefix;
    in.contentKey = "k";
    if (c.tempBytes) std::ofstream(in.temp, std::ios::binary) << data.substr(0, size_t(*c.tempBytes));
    if (c.tempIsDir) fs::create_directories(in.temp);
    // The key is compared with contentKey, "k" in each case, so a state saved under "other" cannot
    // vouch for this file.
    if (c.withState) in.state = PGReceiveCheckpoint{in.temp.string(), size, c.prefix, c.stateKey};
    auto got = FindPGReceivePoint(Context::Background(), in);
    EXPECT_EQ(got ? "" : got.error().Message(), c.want);
    if (!got) continue;
    EXPECT_EQ(got->resume, c.resume);
    EXPECT_EQ(got->tail, c.tail);
    // No case creates the destination file, so there is no finished copy to report.
    EXPECT_TRUE(got->verified.empty());
  }
}

// The grant: stale answers are dropped, only "granted" goes on.
TEST(OnlinePGTransfer, GrantAnswers) {
  struct Case {
    std::string name;
    std::vector<std::string> stale;
    std::optional<std::string> answer;
    std::string want;
  } cases[] = {
      {"granted", {}, "granted", ""},
      {"denied", {}, "denied", "cloud resource unavailable"},
      {"any other text", {}, "token_granted", "cloud resource unavailable"},
      {"a stale grant is not this one's", {"granted", "granted"}, "denied", "cloud resource unavailable"},
      {"no answer in time", {}, std::nullopt, "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<FakeClock>();
    auto [ctx, cancel] = WithTimeout(Context::WithClock(clock), 15s);
    Chan<std::string> tokens(10);
    // Left over from an earlier request, and placed before the ask, as a late answer would be.
    for (const auto& s : c.stale) tokens.TrySend(s);
    int asked = 0;
    Status st = AwaitPGGrant(ctx, tokens, [&]() -> Status {
      ++asked;
      // The channel must be empty by the time the request goes out. An old "granted" still in it
      // would be taken for the answer to this request, and the denied case would pass as granted.
      EXPECT_EQ(tokens.Size(), 0u);
      // Silence is played by moving the clock over the deadline inside the request, so the wait
      // that follows ends without any real time passing.
      if (c.answer) tokens.TrySend(*c.answer);
      else clock->Advance(15s);
      return Ok();
    });
    cancel();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(st ? "" : st.error().Message(), c.want);
  }
}

// The grant around the connection: asked unless reserved, held by the
// heartbeat, given back on release and on any failure after the ask.
TEST(OnlinePGTransfer, GrantHeartbeatAndRelease) {
  std::string why;
  auto* pg = pelorvane::testing::SharedPgServer(&why);
  ASSERT_NE(pg, nullptr) << why;
  struct Case {
    std::string name;
    // With a reserved grant this side never asks, and so never gives back either: only the
    // heartbeat is sent. Without one, each request is followed by a rel_token, even when the
    // answer was a refusal or did not come.
    bool reserved;
    std::optional<std::string> answer;  // none: the server stays silent
    bool goodDSN;
    std::string want;
    std::vector<std::string> signals;  // up to the release (heartbeat included when connected)
  } cases[] = {
      {"granted", false, "granted", true, "", {"req_token", "token_heartbeat", "rel_token"}},
      {"reserved by the server", true, std::nullopt, true, "", {"token_heartbeat"}},
      {"denied", false, "denied", true, "cloud resource unavailable", {"req_token", "rel_token"}},
      {"no answer in 15 s", false, std::nullopt, true, "context deadline exceeded", {"req_token", "rel_token"}},
      {"no database", false, "granted", false, "传输连接暂不可用", {"req_token", "rel_token"}},
      {"reserved, no database", true, std::nullopt, false, "传输连接暂不可用", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<FakeClock>();
    const Context ctx = Context::WithClock(clock);
    std::mutex mu;
    std::vector<std::string> signals;
    PGConnectParams p;
    p.reserved = c.reserved;
    // The second address points to a port where no database is expected, which makes the
    // connection fail after the grant was obtained.
    p.dsn = c.goodDSN ? pg->URL() : pg->URLForPort(1);
    p.tokens = std::make_shared<Chan<std::string>>(10);
    p.life = ctx;
    p.clock = clock;
    p.signal = [&](const Context&, std::string_view kind) -> Status {
      {
        // The heartbeat does not come from the test's own flow, so the list is shared and needs
        // the lock. It is released before the answer is sent.
        std::lock_guard lk(mu);
        signals.emplace_back(kind);
      }
      if (kind == "req_token") {
        if (c.answer) p.tokens->TrySend(*c.answer);
        else clock->Advance(kPGPrepareLimit);
      }
      return Ok();
    };
    auto got = ConnectPGStage(ctx, p);
    EXPECT_EQ(got ? "" : got.error().Message(), c.want);
    if (got) {
      // The clock may move only after the heartbeat has set its timer; an earlier step would pass
      // unnoticed, and no heartbeat would follow.
      ASSERT_TRUE(clock->WaitForTimerDueIn(kPGHeartbeat));
      clock->Advance(kPGHeartbeat);
      // Moving the clock only makes the heartbeat due. The signal itself arrives a little later,
      // so the list is polled, and the release waits for it to keep the order of signals fixed.
      EXPECT_TRUE(pelorvane::testing::Eventually([&] {
        std::lock_guard lk(mu);
        return std::find(signals.begin(), signals.end(), "token_heartbeat") != signals.end();
      }));
      got->release();
      auto n = got->mgr->Close();
      (void)n;
    }
    std::lock_guard lk(mu);
    // The order and the number both count: the clock moved by one period, so there is exactly one
    // heartbeat, and the grant is given back once.
    EXPECT_EQ(signals, c.signals);
  }
}

}  // namespace
}  // namespace pelorvane::online
