#include "core/resume/resume_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/temp_dir.h"

namespace pelorvane::core {
namespace {

namespace fs = std::filesystem;
using pelorvane::testing::TempDir;
using namespace std::chrono_literals;

ResumeState stateOf(std::string id, int64_t bytes) {
  ResumeState s;
  s.task_id = std::move(id);
  s.bytes_done = bytes;
  return s;
}

// Records every write; a write of the held task waits until it is let go.
struct Recording {
  std::mutex mu;
  std::vector<std::pair<std::string, int64_t>> writes;
  std::string holdTask;
  Signal entered, release;

  ResumeWriterOptions options() {
    ResumeWriterOptions o;
    o.save = [this](const fs::path& base, const ResumeState& s) {
      if (s.task_id == holdTask) {
        entered.Fire();
        EXPECT_TRUE(release.WaitFor(30s));
      }
      {
        std::lock_guard lk(mu);
        writes.emplace_back(s.task_id, s.bytes_done);
      }
      return SaveResumeState(base, s);
    };
    return o;
  }
  std::vector<std::pair<std::string, int64_t>> taken() {
    std::lock_guard lk(mu);
    return writes;
  }
};

// A writer whose worker is in the middle of writing the held task's state.
struct BusyWriter {
  TempDir t;
  Recording rec;
  std::shared_ptr<ResumeWriter> w;
  explicit BusyWriter(std::string hold) {
    rec.holdTask = hold;
    w = NewResumeWriter(rec.options());
    w->Save(t.path(), stateOf(hold, 1));
    EXPECT_TRUE(rec.entered.WaitFor(30s));
  }
  ~BusyWriter() { rec.release.Fire(); }
  // Clears the task on a thread of its own; true when the clear is still
  // waiting for the write in flight a moment later.
  bool clearWaits(std::thread& clearer, std::atomic<bool>& cleared, const std::string& task) {
    clearer = std::thread([&, task] {
      w->Clear(t.path(), task);
      cleared = true;
    });
    std::this_thread::sleep_for(50ms);
    return !cleared.load();
  }
};

TEST(ResumeWriter, ABurstOfSavesIsWrittenOnceWithTheLatestState) {
  BusyWriter b("B");
  b.w->Save(b.t.path(), stateOf("A", 1));
  b.w->Save(b.t.path(), stateOf("A", 2));
  b.rec.release.Fire();
  b.w->Close();
  EXPECT_EQ(b.rec.taken(), (std::vector<std::pair<std::string, int64_t>>{{"B", 1}, {"A", 2}}));
  EXPECT_EQ(LoadResumeState(b.t.path(), "A")->bytes_done, 2);
}

TEST(ResumeWriter, ClearWaitsForTheBatchInFlight) {
  BusyWriter b("A");
  std::thread clearer;
  std::atomic<bool> cleared{false};
  EXPECT_TRUE(b.clearWaits(clearer, cleared, "A"));
  b.rec.release.Fire();
  clearer.join();
  EXPECT_FALSE(fs::exists(b.t / ".pelorvane/resume/A.json"));
  // A later save writes the file again.
  b.w->Save(b.t.path(), stateOf("A", 8));
  b.w->Close();
  EXPECT_EQ(LoadResumeState(b.t.path(), "A")->bytes_done, 8);
}

TEST(ResumeWriter, ClearDropsAPendingSave) {
  BusyWriter b("B");
  b.w->Save(b.t.path(), stateOf("A", 1));
  std::thread clearer;
  std::atomic<bool> cleared{false};
  EXPECT_TRUE(b.clearWaits(clearer, cleared, "A"));
  b.rec.release.Fire();
  clearer.join();
  b.w->Close();
  EXPECT_FALSE(fs::exists(b.t / ".pelorvane/resume/A.json"));
  for (auto& [id, bytes] : b.rec.taken()) EXPECT_NE(id, "A");
}

TEST(ResumeWriter, CloseWritesWhatIsPendingAndIgnoresLaterSaves) {
  TempDir t;
  Recording rec;
  auto w = NewResumeWriter(rec.options());
  w->Save(t.path(), stateOf("  ", 1));       // blank id
  w->Save(t.path(), stateOf("../../x", 1));  // cannot name a file
  for (int i = 0; i < 100; ++i) w->Save(t.path(), stateOf("task_" + std::to_string(i % 3), i));
  w->Close();
  EXPECT_TRUE(w->Closed());
  const int64_t last[3] = {99, 97, 98};  // the last save of each task
  for (int i = 0; i < 3; ++i) {
    auto s = LoadResumeState(t.path(), "task_" + std::to_string(i));
    ASSERT_TRUE(s) << i;
    EXPECT_EQ(s->bytes_done, last[i]);
  }
  const size_t written = rec.taken().size();
  EXPECT_LE(written, 100u);
  w->Save(t.path(), stateOf("late", 1));
  w->Close();  // a second close returns at once
  EXPECT_EQ(rec.taken().size(), written);
  EXPECT_FALSE(fs::exists(t / ".pelorvane/resume/late.json"));
  EXPECT_FALSE(fs::exists(t / "x.json"));
}

TEST(ResumeWriter, DefaultSaveUsesTheGivenClock) {
  TempDir t;
  auto clock = std::make_shared<FakeClock>(WallTime(1234s));
  ResumeWriterOptions o;
  o.clock = clock;
  {
    ResumeWriter w(o);
    w.Save(t.path(), stateOf("task_1", 5));
  }  // the destructor closes and writes
  auto s = LoadResumeState(t.path(), "task_1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->updated_at, 1234);
}

}  // namespace
}  // namespace pelorvane::core
