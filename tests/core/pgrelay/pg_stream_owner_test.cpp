// Transfers of files with the same name in one room share one stream of the
// room's table; its owner mark keeps them apart on the real PostgreSQL.
#include <future>
#include <thread>

#include "core/pgrelay/pg_transfer_fixture.h"
#include "core/pgrelay/stream_owner.h"
#include "core/pgrelay/transfer_context.h"
#include "support/eventually.h"

namespace pelorvane::core {
namespace {

using namespace std::chrono_literals;

constexpr int kChunk = 256 * 1024;

Bytes textBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

class StreamOwnerTest : public PGTransferTest {
 protected:
  void plantMark(std::string_view stream, std::string_view data) {
    auto st = server_->Exec(fmt::format("INSERT INTO \"transfer_{}\" (file_name, chunk_idx, data) VALUES ('{}', -1, "
                                        "convert_to('{}', 'UTF8'))",
                                        key_, stream, data));
    ASSERT_TRUE(st) << st.error().Message();
  }
  // One transfer's two sides on the stream "same.bin", at chunk size kChunk.
  struct Side {
    UploadParams up;
    DownloadParams down;
    Bytes content;
    std::filesystem::path dest;
  };
  Side side(const std::string& task, int64_t size, uint64_t seed) {
    Side s;
    s.content = randomBytes(size, seed);
    const auto src = dir_.path() / (task + ".src");
    writeBytes(src, s.content);
    std::filesystem::create_directories(dir_.path() / task);
    s.dest = dir_.path() / task / "same.bin";
    s.up = upload(src, size, "same.bin");
    s.up.ChunkSize = kChunk;
    s.up.FlowControlMax = 4;
    s.up.FlowControlCheckEvery = 1;
    s.up.OwnerTask = task;
    s.down = download(s.dest, size, md5Of(s.content), "same.bin");
    s.down.ChunkSize = kChunk;
    s.down.OwnerTask = task;
    return s;
  }
};

// The statements of the mark: placed once, replaced only from what it held,
// and the stream cleared unless another task's mark holds it.
TEST_F(StreamOwnerTest, MarkStatements) {
  const Bytes mine = textBytes("pelorvane-owner:t1\n"), theirs = textBytes("pelorvane-owner:t2\nx:1");
  ASSERT_TRUE(*mgr_->ClaimStreamOwnerContext(Context::Background(), key_, "a.bin", theirs));
  EXPECT_FALSE(*mgr_->ClaimStreamOwnerContext(Context::Background(), key_, "a.bin", mine));
  EXPECT_EQ(*mgr_->ReadStreamOwnerContext(Context::Background(), key_, "a.bin", 512), theirs);
  EXPECT_FALSE(*mgr_->ReplaceStreamOwnerContext(Context::Background(), key_, "a.bin", mine, mine));
  // Readers never see the mark; the stream's own delete keeps it.
  ASSERT_TRUE(mgr_->UploadChunk(key_, "a.bin", 0, textBytes("zero")));
  auto first = mgr_->PollChunk(key_, "a.bin", -1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->index, 0);
  ASSERT_TRUE(mgr_->DeleteChunksContext(Context::Background(), key_, "a.bin"));
  EXPECT_EQ(rows("a.bin"), (std::vector<std::pair<int64_t, int64_t>>{{-1, int64_t(theirs.size())}}));

  struct Case {
    const char* name;
    std::string mark;  // "" none
    bool cleared;
  } cases[] = {
      {"no mark", "", true},
      {"this task's", "pelorvane-owner:t1\nab:3", true},
      {"another task's", "pelorvane-owner:t10\nab:3", false},
      {"another program's", "something else", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server_->Exec(fmt::format("DELETE FROM \"transfer_{}\"", key_)));
    if (!c.mark.empty()) plantMark("b.bin", c.mark);
    for (int64_t i : {0, 1, 2}) ASSERT_TRUE(mgr_->UploadChunk(key_, "b.bin", i, textBytes("row")));
    ASSERT_TRUE(mgr_->UploadChunk(key_, "other.bin", 0, textBytes("row")));
    auto cleared = mgr_->ClearStreamUnlessOwnedContext(Context::Background(), key_, "b.bin", mine);
    ASSERT_TRUE(cleared) << cleared.error().Message();
    EXPECT_EQ(*cleared, c.cleared);
    EXPECT_EQ(rows("b.bin").size(), c.cleared ? 0u : 4u);
    EXPECT_EQ(rows("other.bin").size(), 1u);
  }
}

// Two transfers of different files named alike, started together in one
// room: the second waits for the first instead of deleting its rows or
// reading them, both files arrive whole and the stream is left empty.
TEST_F(StreamOwnerTest, TwoTransfersOfOneNameInOneRoom) {
  Side a = side("taskA", 9 * kChunk + 77, 11), b = side("taskB", 6 * kChunk + 5, 12);
  std::vector<std::string> waited;
  std::mutex mu;
  for (Side* s : {&a, &b}) {
    s->up.OnLog = s->down.OnLog = [&, name = s->up.OwnerTask](const TransferLogLine& l) {
      if (l.format != kPGLogStreamHeld) return;
      std::lock_guard lk(mu);
      waited.push_back(name);
    };
  }
  auto run = [](auto f) { return std::async(std::launch::async, std::move(f)); };
  auto downA = run([&] { return PGDownload(a.down); });
  auto downB = run([&] { return PGDownload(b.down); });
  auto upA = run([&] { return PGUpload(a.up); });
  auto upB = run([&] { return PGUpload(b.up); });
  for (auto* f : {&upA, &upB}) {
    auto r = f->get();
    EXPECT_FALSE(r.err) << r.err.Message();
  }
  for (auto [f, s] : {std::pair{&downA, &a}, std::pair{&downB, &b}}) {
    auto r = f->get();
    EXPECT_FALSE(r.err) << s->up.OwnerTask << ": " << r.err.Message();
    EXPECT_EQ(readBytes(s->dest), s->content) << s->up.OwnerTask;
  }
  EXPECT_TRUE(rows("same.bin").empty());
  // One of the pair went first; the other's two sides waited for it.
  std::lock_guard lk(mu);
  EXPECT_GE(waited.size(), 2u);
  if (!waited.empty()) {
    EXPECT_TRUE(std::all_of(waited.begin(), waited.end(), [&](const std::string& n) { return n == waited[0]; }));
  }
}

// A mark nobody refreshes any more (its transfer stopped) holds the stream
// for the stale limit on the waiter's clock, then the upload takes it over;
// a download under another's mark leaves the rows alone meanwhile.
TEST_F(StreamOwnerTest, AStaleMarkIsTakenOver) {
  plantMark("same.bin", "pelorvane-owner:gone\nab:7");
  ASSERT_TRUE(mgr_->UploadChunk(key_, "same.bin", 0, textBytes("old")));
  Side s = side("taskC", 2 * kChunk, 13);
  auto clock = std::make_shared<FakeClock>();
  auto [ctx, cancel] = WithCancel(Context::WithClock(clock));
  s.up.Context = ctx;
  auto up = std::async(std::launch::async, [&] { return PGUpload(s.up); });
  // Each look waits a second on the fake clock.
  TimePoint start = clock->Now();
  while (clock->Now() - start < kStreamOwnerStale - 2s) {
    ASSERT_TRUE(clock->WaitForTimers(1, 10s));
    clock->Advance(1s);
  }
  EXPECT_NE(up.wait_for(50ms), std::future_status::ready);
  EXPECT_EQ(rows("same.bin").size(), 2u) << "the stale transfer's row and mark";
  ASSERT_TRUE(testing::Eventually([&] {
    if (up.wait_for(0s) == std::future_status::ready) return true;
    if (clock->WaitForTimers(1, 5ms)) clock->Advance(1s);
    return false;
  }, 30s));
  auto r = up.get();
  ASSERT_FALSE(r.err) << r.err.Message();
  auto now = rows("same.bin");
  ASSERT_EQ(now.size(), 3u);  // the mark and two chunks of this upload
  EXPECT_EQ(now[0].first, -1);
  EXPECT_EQ(now[1].second, kChunk);
  auto mark = mgr_->ReadStreamOwnerContext(Context::Background(), key_, "same.bin", 512);
  ASSERT_TRUE(mark);
  EXPECT_EQ(std::string(mark->begin(), mark->begin() + 22), "pelorvane-owner:taskC\n");
  cancel();
}

}  // namespace
}  // namespace pelorvane::core
