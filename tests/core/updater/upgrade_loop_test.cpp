/*
 * Checks when upgrade cycles run and when the loop stops, then the two name and version rules in
 * tables. RunUpgradeLoop takes its time from the context's clock, so a fake clock stands in for
 * hours of waiting. The back-off test runs the loop on a second thread and steps it from the test
 * thread: wait for the timer, check the cycle count, advance.
 */
#include "core/updater/upgrade_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

namespace pelorvane::core::updater {
namespace {

using std::chrono::seconds;

// Failures in a row, on the fake clock: the waits between cycles.
TEST(UpgradeLoopTest, BackoffTable) {
  struct Case {
    int intervalSec;
    std::vector<int> failed;  // 1: the cycle fails
    std::vector<int> waits;   // seconds before each next cycle
  };
  // The wait starts at 60 s and doubles up to 900 s or the interval, whichever is less: with 300 s
  // the fourth wait would be 480 and becomes 300. An interval of 0 is replaced by 3600.
  const Case cases[] = {
      {3600, {1, 1, 1, 1, 1, 1, 1}, {60, 120, 240, 480, 900, 900, 900}},
      {300, {1, 1, 1, 1, 1}, {60, 120, 240, 300, 300}},
      // A success resets the back-off and waits the interval.
      {3600, {1, 1, 0, 1}, {60, 120, 3600, 60}},
      {0, {0, 0}, {3600, 3600}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.intervalSec);
    auto clock = std::make_shared<FakeClock>();
    auto [ctx, cancel] = WithCancel(Context::WithClock(clock));
    // Atomic because the loop's thread increments it while the test thread reads it.
    std::atomic<size_t> cycles{0};
    auto loop = std::async(std::launch::async, [&, ctx = ctx] {
      RunUpgradeLoop(ctx, UpgradeCheckInterval(c.intervalSec), kUpgradeBackoffBase, [&](const Context& cycleCtx) {
        EXPECT_TRUE(cycleCtx.Deadline().has_value());
        size_t n = cycles++;
        // The last Advance can start one cycle more than the table lists; the bounds check lets it
        // count as a success.
        return n < c.failed.size() && c.failed[n] == 1;
      }, nullptr);
    });
    for (size_t i = 0; i < c.waits.size(); ++i) {
      // Returns once the loop has set its timer, hence after the cycle has finished. Without this
      // wait, Advance could come before there is a timer to fire and the count could be read too
      // early.
      ASSERT_TRUE(clock->WaitForTimerDueIn(seconds(c.waits[i]))) << "wait " << i;
      EXPECT_EQ(cycles.load(), i + 1);
      clock->Advance(seconds(c.waits[i]));
    }
    cancel();
    // Joins the thread before the locals it refers to go out of scope.
    loop.get();
  }
}

// The first cycle returns false, a success, and ready then holds. The loop runs on this thread and
// nobody advances the clock, so setting a timer would block the test.
TEST(UpgradeLoopTest, ReadyEndsTheLoop) {
  auto clock = std::make_shared<FakeClock>();
  int cycles = 0;
  RunUpgradeLoop(Context::WithClock(clock), seconds(300), kUpgradeBackoffBase,
                 [&](const Context&) { return ++cycles != 1; }, [&] { return cycles == 1; });
  EXPECT_EQ(cycles, 1);
  EXPECT_EQ(clock->PendingTimers(), 0u);
}

// The file name must end in "-dev", optionally followed by one ".exe", with case respected. For
// "a-dev.exe.exe", removing one ".exe" leaves "a-dev.exe", which does not match.
TEST(UpgradeLoopTest, DevBuildNamesTable) {
  struct Case {
    const char* path;
    bool dev;
  };
  const Case cases[] = {
      {"/x/Pelorvane-Client-dev", true}, {"/x/Pelorvane-Client-dev.exe", true}, {"/x/-dev", true},
      {"/x/-dev.exe", true},             {"/x/dev", false},                     {"/x/Pelorvane-Client-DEV.exe", false},
      {"/x/Pelorvane-Client-dev.EXE", false}, {"/x/Pelorvane-Client", false}, {"/x/a-dev.exe.exe", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsDevBuildName(c.path), c.dev) << c.path;
}

TEST(UpgradeLoopTest, NewerVersionTable) {
  struct Case {
    const char* running;
    const char* candidate;
    bool newer;
  };
  // Numbers compare as numbers, so 2.11.3 is below 2.11.29 and alpha.2 below alpha.10. A
  // pre-release ranks under its release, text after "+" is ignored and "2" reads as 2.0.0. If
  // either side does not parse, as with "unknown" or four parts, the answer is false and no
  // upgrade starts.
  const Case cases[] = {
      {"2.11.29", "2.12.0", true},     {"2.11.29", "2.11.29", false},  {"2.11.29", "2.11.3", false},
      {"2.11.29", "v2.11.30", true},   {" v2.9.0 ", "2.10.0", true},   {"1.0.0-beta", "1.0.0", true},
      {"1.0.0", "1.0.0-beta", false},  {"1.0.0-alpha.2", "1.0.0-alpha.10", true},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", true}, {"1.0.0-alpha", "1.0.0-alpha.1", true},
      {"1.0.0+a", "1.0.0+b", false},   {"2", "2.0.1", true},          {"unknown", "9.9.9", false},
      {"", "1.0.0", false},            {"1.0.0", "1.0.0.1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isNewerAutomaticUpgradeVersion(c.running, c.candidate), c.newer) << c.running << " " << c.candidate;
}

}  // namespace
}  // namespace pelorvane::core::updater
