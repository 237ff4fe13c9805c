#include "base/task.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace pelorvane {
namespace {

using namespace std::chrono_literals;

size_t threadCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

size_t mapCount() {
  std::ifstream f("/proc/self/maps");
  size_t n = 0;
  for (std::string line; std::getline(f, line);) ++n;
  return n;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

TEST(TaskGroup, EndedTasksLeaveNoThreadOrMapping) {
  TaskGroup g;
  // Warm the thread stack cache first.
  for (int i = 0; i < 8; ++i) g.Spawn("warm", [] {});
  g.Join();
  const size_t threads = threadCount(), maps = mapCount();
  std::atomic<int> ran{0};
  for (int i = 0; i < 5000; ++i) g.Spawn("short", [&] { ran++; });
  // No Join: what ended must be gone without one (a kept thread keeps its
  // stack mapped until joined).
  ASSERT_TRUE(eventually([&] { return g.Running() == 0; }));
  EXPECT_EQ(ran.load(), 5000);
  // Threads already counted down may still be on their way out.
  EXPECT_TRUE(eventually([&] { return threadCount() <= threads; })) << threadCount() << " > " << threads;
  // 5,000 kept stacks would add thousands of mappings; the allocator (more
  // so under ASan) maps regions of its own as threads come and go, and more
  // of them the more threads ran at once on a busy machine.
  EXPECT_LT(mapCount(), maps + 1000) << "before " << maps;
}

TEST(TaskGroup, LimitDropsAndCounts) {
  TaskGroup g(2);
  Signal release;
  EXPECT_TRUE(g.Spawn("a", [&] { release.Wait(Context::Background()); }));
  EXPECT_TRUE(g.Spawn("b", [&] { release.Wait(Context::Background()); }));
  bool ran = false;
  EXPECT_FALSE(g.Spawn("c", [&] { ran = true; }));
  EXPECT_EQ(g.Dropped(), 1u);
  EXPECT_EQ(g.Running(), 2u);
  release.Fire();
  g.Join();
  EXPECT_FALSE(ran);
  // Room again once they ended.
  EXPECT_TRUE(g.Spawn("d", [] {}));
  g.Join();
}

TEST(TaskGroup, JoinFromOwnTaskWaitsForTheOthers) {
  TaskGroup g;
  Signal release;
  std::atomic<bool> otherDone{false};
  g.Spawn("other", [&] {
    release.Wait(Context::Background());
    otherDone = true;
  });
  std::atomic<bool> joined{false};
  g.Spawn("joiner", [&] {
    g.Join();
    joined = otherDone.load();
  });
  std::this_thread::sleep_for(20ms);
  release.Fire();
  g.Join();
  EXPECT_TRUE(joined);
}

TEST(Executor, BoundedJobsAreDroppedAndCounted) {
  Executor ex("test", 2, 4);
  Signal release;
  std::atomic<int> ran{0};
  int accepted = 0;
  for (int i = 0; i < 10; ++i) {
    if (ex.Post([&] {
          release.Wait(Context::Background());
          ran++;
        }))
      ++accepted;
  }
  EXPECT_EQ(accepted, 4);
  EXPECT_EQ(ex.Dropped(), 6u);
  EXPECT_FALSE(ex.WaitIdle(10ms));
  release.Fire();
  EXPECT_TRUE(ex.WaitIdle(10s));
  EXPECT_EQ(ran.load(), 4);
  EXPECT_TRUE(ex.Post([] { throw std::runtime_error("boom"); }));
  EXPECT_TRUE(ex.WaitIdle(10s));
  EXPECT_EQ(ex.Failures(), 1u);
  // Join runs what is queued, then refuses more.
  EXPECT_TRUE(ex.Post([&] { ran++; }));
  ex.Join();
  EXPECT_EQ(ran.load(), 5);
  EXPECT_FALSE(ex.Post([&] { ran++; }));
}

TEST(Executor, DestroyedByItsOwnJobRunsWhatIsQueuedAndLeavesNoThread) {
  struct Owner {
    Executor ex{"test", 2, 8};
  };
  (void)Clock::Real();  // its thread stays
  const size_t threads = threadCount();
  auto owner = std::make_shared<Owner>();
  std::weak_ptr<Owner> weak = owner;
  Signal go;
  std::atomic<int> ran{0};
  // The job holds the last reference to what owns its executor.
  ASSERT_TRUE(owner->ex.Post([keep = owner, &go, &ran]() mutable {
    go.Wait(Context::Background());
    keep.reset();
    ran++;
  }));
  ASSERT_TRUE(owner->ex.Post([&] {
    go.Wait(Context::Background());
    ran++;
  }));
  owner.reset();
  go.Fire();
  ASSERT_TRUE(eventually([&] { return weak.expired() && ran.load() == 2; }));
  EXPECT_TRUE(eventually([&] { return threadCount() <= threads; })) << threadCount() << " > " << threads;
}

TEST(Throttle, AtMostOneRunPerIntervalAlwaysTheLatest) {
  auto clock = std::make_shared<FakeClock>();
  Executor ex("test", 1, 16);
  std::mutex mu;
  std::vector<int> runs;
  std::atomic<int> state{0};
  Throttle t(ex, clock, 100ms, [&] {
    std::lock_guard lk(mu);
    runs.push_back(state.load());
  });
  auto got = [&] {
    std::lock_guard lk(mu);
    return runs;
  };
  // The first notice runs at once, on the notifying thread.
  state = 1;
  t.Notify();
  EXPECT_EQ(got(), std::vector<int>{1});
  // A burst within the interval: one run at its end, with the last state.
  for (int i = 2; i <= 500; ++i) {
    state = i;
    t.Notify();
  }
  EXPECT_EQ(got().size(), 1u);
  clock->Advance(99ms);
  EXPECT_EQ(got().size(), 1u);
  clock->Advance(1ms);
  ASSERT_TRUE(eventually([&] { return got().size() == 2; }));
  EXPECT_EQ(got().back(), 500);
  // The next interval passes quietly; a later notice runs at once again.
  clock->Advance(100ms);
  ASSERT_TRUE(ex.WaitIdle(10s));
  EXPECT_EQ(got().size(), 2u);
  state = 501;
  t.Notify();
  EXPECT_EQ(got(), (std::vector<int>{1, 500, 501}));
  // A stopped throttle runs nothing pending.
  t.Notify();
  t.Stop();
  clock->Advance(1s);
  ASSERT_TRUE(ex.WaitIdle(10s));
  EXPECT_EQ(got().size(), 3u);
}

TEST(Throttle, FirstRunOnTheExecutor) {
  auto clock = std::make_shared<FakeClock>();
  Executor ex("test", 1, 16);
  Signal release;
  std::atomic<int> runs{0};
  std::thread::id ranOn;
  Throttle t(
      ex, clock, 1s,
      [&] {
        ranOn = std::this_thread::get_id();
        release.Wait(Context::Background());
        runs++;
      },
      Throttle::First::OnExecutor);
  t.Notify();  // returns while the run waits
  for (int i = 0; i < 100; ++i) t.Notify();
  release.Fire();
  ASSERT_TRUE(ex.WaitIdle(10s));
  EXPECT_EQ(runs.load(), 1);
  EXPECT_NE(ranOn, std::this_thread::get_id());
  clock->Advance(1s);
  ASSERT_TRUE(eventually([&] { return runs.load() == 2; }));
}

}  // namespace
}  // namespace pelorvane
