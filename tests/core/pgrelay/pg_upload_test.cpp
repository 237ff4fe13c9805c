#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/pgrelay/transfer_context.h"
#include "core/pgrelay/pg_transfer_fixture.h"
#include "support/eventually.h"

namespace pelorvane::core {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST_F(PGTransferTest, UploadCutsChunksAndResumes) {
  const Bytes data = randomBytes(5 * kMiB);
  writeBytes(dir_ / "src", data);

  // Fresh: old rows of the stream go first; chunks 0, 1, 2 of 2, 2 and 1 MiB.
  ASSERT_TRUE(mgr_->UploadChunk(key_, "file.bin", 7, Bytes{1}));
  std::vector<int64_t> progress;
  auto p = upload(dir_ / "src", 5 * kMiB);
  p.OnProgress = [&](int64_t b, double) { progress.push_back(b); };
  auto r = PGUpload(p);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.bytes, 5 * kMiB);
  EXPECT_EQ(rows(), (std::vector<std::pair<int64_t, int64_t>>{{0, 2 * kMiB}, {1, 2 * kMiB}, {2, kMiB}}));
  EXPECT_EQ(progress, (std::vector<int64_t>{2 * kMiB, 4 * kMiB, 5 * kMiB}));
  EXPECT_EQ(mgr_->PollChunk(key_, "file.bin", 1).value().data, chunkOf(data, 2, 2 * kMiB));

  // Resume at 4 MiB, chunk 2, no row at or above 2: nothing deleted, chunk 2 from byte 4 MiB.
  ASSERT_TRUE(mgr_->DeleteChunk(key_, "file.bin", 2));
  progress.clear();
  std::vector<std::string> logged;
  p.ResumeBytes = 4 * kMiB;
  p.ResumeChunkIdx = 2;
  p.OnLog = [&](const TransferLogLine& l) { logged.push_back(l.text); };
  r = PGUpload(p);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(rows().size(), 3u);
  EXPECT_EQ(progress, (std::vector<int64_t>{5 * kMiB}));
  EXPECT_EQ(mgr_->PollChunk(key_, "file.bin", 1).value().data, chunkOf(data, 2, 2 * kMiB));

  // The same resume with rows of an earlier run at or above chunk 2: stale, start over.
  ASSERT_TRUE(mgr_->DeleteFile(key_, "file.bin"));
  for (int64_t i : {0, 3}) ASSERT_TRUE(mgr_->UploadChunk(key_, "file.bin", i, Bytes{9}));
  progress.clear();
  logged.clear();
  r = PGUpload(p);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(logged.front(), "[PGUpload] stale chunks detected at idx>=2 \u2014 resetting to 0");
  EXPECT_EQ(rows(), (std::vector<std::pair<int64_t, int64_t>>{{0, 2 * kMiB}, {1, 2 * kMiB}, {2, kMiB}}));
  EXPECT_EQ(mgr_->PollAnyChunk(key_, "file.bin").value().data, chunkOf(data, 0, 2 * kMiB));
  EXPECT_EQ(progress.front(), 2 * kMiB);

  // Resume at the end: nothing to send, the source check still runs.
  p.ResumeBytes = 5 * kMiB;
  p.ResumeChunkIdx = 3;
  ASSERT_TRUE(mgr_->DeleteFile(key_, "file.bin"));
  r = PGUpload(p);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.bytes, 5 * kMiB);
  EXPECT_TRUE(rows().empty());
}

TEST_F(PGTransferTest, UploadRefusals) {
  writeBytes(dir_ / "empty", {});
  ASSERT_TRUE(mgr_->UploadChunk(key_, "file.bin", 0, Bytes{1}));
  auto empty = PGUpload(upload(dir_ / "empty", 0));
  ASSERT_FALSE(empty.err) << empty.err.Message();
  EXPECT_EQ(empty.bytes, 0);
  EXPECT_EQ(empty.mibPerSecond, 0);
  EXPECT_TRUE(rows().empty()) << "an empty file clears the stream and inserts nothing";

  // The size limit: 500 MiB by default (sparse files), or the caller's.
  auto sized = [&](const char* name, int64_t size) {
    fs::path p = dir_ / name;
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return p;
  };
  auto stop = [] { return true; };
  auto reason = [] { return std::string("stop_here"); };
  auto big = upload(sized("big", kPGDefaultSizeLimit), kPGDefaultSizeLimit);
  EXPECT_TRUE(errors::Is(PGUpload(big).err, ErrPGSizeLimit));
  auto under = upload(sized("under", kPGDefaultSizeLimit - 1), kPGDefaultSizeLimit - 1);
  under.IsTerminated = stop;
  under.TerminationReason = reason;
  EXPECT_EQ(PGUpload(under).err.Message(), "stop_here") << "accepted, then terminated before the first chunk";
  auto small = upload(sized("999", 999), 999);
  small.OriginalSizeLimit = 1000;
  EXPECT_FALSE(PGUpload(small).err);
  auto limit = upload(sized("1000", 1000), 1000);
  limit.OriginalSizeLimit = 1000;
  EXPECT_TRUE(errors::Is(PGUpload(limit).err, ErrPGSizeLimit));

  // The source must be a regular file of the stated size; the checkpoint inside it.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir_ / "folder");
  fs::create_symlink(dir_ / "999", dir_ / "link");
  struct Case {
    const char* rule;
    fs::path path;
    int64_t size, resume;
    std::string want;
  } cases[] = {
      {"wrong size", dir_ / "999", 998, 0, "upload source size changed"},
      {"a pipe", dir_ / "fifo", 0, 0, "upload source size changed"},
      {"a folder", dir_ / "folder", 0, 0, "upload source size changed"},
      {"resume past the end", dir_ / "999", 999, 1000, "invalid upload checkpoint"},
      {"negative resume", dir_ / "999", 999, -1, "invalid upload checkpoint"},
  };
  for (const auto& c : cases) {
    auto p = upload(c.path, c.size);
    p.ResumeBytes = c.resume;
    auto r = PGUpload(p);
    EXPECT_EQ(r.err ? r.err.Message() : "", c.want) << c.rule;
    EXPECT_EQ(r.bytes, 0) << c.rule;
  }
  EXPECT_TRUE(PGUpload(upload(dir_ / "link", 999)).err) << "a link is not followed";
  EXPECT_TRUE(PGUpload(upload(dir_ / "missing", 1)).err);
}

TEST_F(PGTransferTest, UploadNoticesASourceThatChanged) {
  struct Case {
    const char* rule;
    std::function<void(const fs::path&)> change;
  } cases[] = {
      {"a byte appended", [](const fs::path& p) { std::ofstream(p, std::ios::app) << 'x'; }},
      {"replaced by a file of the same size",
       [](const fs::path& p) {
         writeBytes(p.string() + ".new", randomBytes(3 * kMiB, 7));
         fs::rename(p.string() + ".new", p);
       }},
      {"written in place (a new modification time)",
       [](const fs::path& p) {
         timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
         ::utimensat(AT_FDCWD, p.c_str(), times, 0);
       }},
  };
  for (const auto& c : cases) {
    writeBytes(dir_ / "src", randomBytes(3 * kMiB));
    auto p = upload(dir_ / "src", 3 * kMiB);
    bool changed = false;
    p.OnProgress = [&](int64_t, double) {
      if (!std::exchange(changed, true)) c.change(dir_ / "src");
    };
    auto r = PGUpload(p);
    EXPECT_TRUE(errors::Is(r.err, ErrUploadSourceChanged)) << c.rule << ": " << r.err.Message();
    EXPECT_EQ(r.bytes, 0);
  }
}

TEST_F(PGTransferTest, FlowControlPausesAboveTheMaximum) {
  // 21 chunks of 1 KiB resumed at chunk 20: the backlog is counted before it.
  const int64_t chunk = 1024;
  writeBytes(dir_ / "src", randomBytes(21 * chunk));
  for (int waiting : {60, 61}) {
    SCOPED_TRACE(waiting);
    ASSERT_TRUE(mgr_->DeleteFile(key_, "file.bin"));
    for (int i = 0; i < waiting; i++) ASSERT_TRUE(mgr_->UploadChunk(key_, "file.bin", -1 - i, Bytes{1}));
    auto clock = std::make_shared<FakeClock>();
    auto p = upload(dir_ / "src", 21 * chunk);
    p.Context = Context::WithClock(clock);
    p.ChunkSize = chunk;
    p.ResumeBytes = 20 * chunk;
    p.ResumeChunkIdx = 20;
    std::mutex mu;
    std::vector<std::pair<int, int>> reports;
    std::vector<std::string> flowLines;
    p.OnPGPendingCount = [&](int n, int max) {
      std::lock_guard lk(mu);
      reports.emplace_back(n, max);
    };
    p.OnLog = [&](const TransferLogLine& l) {
      std::lock_guard lk(mu);
      if (l.format == kPGLogFlowControl) flowLines.push_back(l.text);
    };
    PGUploadResult r;
    std::thread t([&] { r = PGUpload(p); });
    if (waiting == 61) {
      ASSERT_TRUE(testing::Eventually([&] {
        std::lock_guard lk(mu);
        return !reports.empty();
      }));
      ASSERT_TRUE(clock->WaitForTimers(2));  // the pause and the monitor
      EXPECT_EQ(mgr_->GetChunkCount(key_, "file.bin").value(), 61) << "nothing sent while paused";
      ASSERT_TRUE(mgr_->DeleteChunk(key_, "file.bin", -1));  // the receiver consumed one
      clock->Advance(1s);
    }
    t.join();
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(mgr_->GetChunkCount(key_, "file.bin").value(), 61);
    if (waiting == 61) {
      EXPECT_EQ(reports, (std::vector<std::pair<int, int>>{{61, 60}}));
      EXPECT_EQ(flowLines,
                std::vector<std::string>{"Flow Control: 61 chunks pending (max=60). Pausing 1s for receiver to catch up..."});
    } else {
      EXPECT_TRUE(reports.empty());
      EXPECT_TRUE(flowLines.empty());
    }
  }
}

TEST_F(PGTransferTest, StalledSenderEndsTheReaderWithShortBuffer) {
  // An insert held up by another session's lock: the reader fills its ten
  // places, waits 120 s to hand over the next chunk and gives up; the loop
  // still sends what was queued, then reports the reader's error.
  const int64_t chunk = 1024;
  writeBytes(dir_ / "src", randomBytes(40 * chunk));
  auto lock = server_->Session();
  ASSERT_TRUE(lock);
  ASSERT_TRUE((*lock)->Exec("BEGIN; LOCK TABLE \"transfer_" + key_ + "\" IN EXCLUSIVE MODE"));
  auto clock = std::make_shared<FakeClock>();
  auto p = upload(dir_ / "src", 40 * chunk);
  p.Context = Context::WithClock(clock);
  p.ChunkSize = chunk;
  p.ResumeBytes = 20 * chunk;  // a resume deletes nothing, so only the first insert waits
  p.ResumeChunkIdx = 20;
  std::mutex mu;
  std::vector<std::string> monitorLines;
  p.OnLog = [&](const TransferLogLine& l) {
    std::lock_guard lk(mu);
    if (l.format == kPGLogUploadMonitor) monitorLines.push_back(l.text);
  };
  PGUploadResult r;
  std::atomic<bool> returned{false};
  std::thread t([&] {
    r = PGUpload(p);
    returned = true;
  });
  struct Unlock {
    testing::PgSession* s;
    std::thread& t;
    ~Unlock() {
      (void)s->Exec("ROLLBACK");
      t.join();
    }
  } unlock{lock->get(), t};
  auto blocked = [&] {
    auto n = server_->Scalar(
        "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE 'INSERT%'");
    return n && *n == "1";
  };
  ASSERT_TRUE(testing::Eventually(blocked));
  // Five seconds at a time until the monitor reports a full queue.
  size_t seen = 0;
  bool full = false;
  for (int step = 0; !full; step++) {
    ASSERT_LT(step, 200);
    ASSERT_TRUE(clock->WaitForTimers(1));
    clock->Advance(5s);
    (void)testing::Eventually(
        [&] {
          std::lock_guard lk(mu);
          return monitorLines.size() > seen;
        },
        2s);
    std::lock_guard lk(mu);
    seen = monitorLines.size();
    full = seen > 0 && monitorLines.back().starts_with("[cloudpUpload] prefetch buffer: 10/10 used");
  }
  // With the queue full the only timers are the monitor's and the reader's
  // wait on its next hand-over (none of the pool's runs on this clock).
  ASSERT_TRUE(testing::Eventually([&] { return clock->PendingTimers() >= 2; }));
  // The reader's end shows as one thread fewer: only then may the loop go on,
  // or it could make room for the reader first.
  auto threads = [] {
    size_t n = 0;
    for (auto& e : fs::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
    return n;
  };
  const size_t before = threads();
  clock->Advance(120s);
  ASSERT_TRUE(testing::Eventually([&] { return threads() < before; })) << "the reader gave up";
  EXPECT_FALSE(returned.load()) << "the loop is still in its insert";
  ASSERT_TRUE((*lock)->Exec("ROLLBACK"));
  ASSERT_TRUE(testing::Eventually([&] { return returned.load(); }));
  EXPECT_TRUE(errors::Is(r.err, ErrShortBuffer)) << r.err.Message();
  EXPECT_EQ(r.bytes, 0);
  auto sent = rows();
  ASSERT_EQ(sent.size(), 11u) << "chunk 20 and the ten queued ones";
  EXPECT_EQ(sent.front().first, 20);
  EXPECT_EQ(sent.back().first, 30);
}

}  // namespace
}  // namespace pelorvane::core
