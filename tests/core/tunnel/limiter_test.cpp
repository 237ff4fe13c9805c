#include "core/tunnel/speed_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/tunnel/relay_node.h"

namespace pelorvane::core::tunnel {
namespace {

using namespace std::chrono_literals;

TEST(SpeedLimiter, StartsFullAndSleepsOffADeficit) {
  auto clock = std::make_shared<FakeClock>();
  SpeedLimiter l(1000, 2, clock);
  EXPECT_EQ(l.Available(), 2000);

  // A non-blocking take beyond what is there takes nothing.
  EXPECT_FALSE(l.Consume(3000, false));
  EXPECT_EQ(l.Available(), 2000);

  // A blocking one goes 1,000 bytes into debt and sleeps 1,000 ms.
  std::atomic<bool> done{false};
  std::thread t([&] {
    EXPECT_TRUE(l.Consume(3000, true));
    done = true;
  });
  ASSERT_TRUE(clock->WaitForTimers(1, 30s));
  clock->Advance(999ms);
  EXPECT_EQ(clock->PendingTimers(), 1u);
  EXPECT_FALSE(done);
  clock->Advance(1ms);
  t.join();
  // The sleep paid the debt back.
  EXPECT_EQ(l.Available(), 0);
}

TEST(SpeedLimiter, RefillsUpToItsCapacity) {
  auto clock = std::make_shared<FakeClock>();
  SpeedLimiter l(1000, 2, clock);
  EXPECT_TRUE(l.Consume(2000, false));
  clock->Advance(1500ms);
  EXPECT_EQ(l.Available(), 1500);
  clock->Advance(1h);
  EXPECT_EQ(l.Available(), 2000);
  EXPECT_TRUE(l.Consume(2000, false));
  EXPECT_FALSE(l.Consume(1, false));
}

TEST(SpeedLimiter, SetSpeedCutsToTheNewCapacity) {
  auto clock = std::make_shared<FakeClock>();
  SpeedLimiter l(1000, 2, clock);
  l.SetSpeed(400);
  EXPECT_EQ(l.Available(), 800);
  EXPECT_TRUE(l.Consume(800, false));
  clock->Advance(1s);  // credited at the new rate
  EXPECT_EQ(l.Available(), 400);

  // 0 or less is unlimited, and precision below 1 becomes 1.
  l.SetSpeed(0);
  EXPECT_TRUE(l.Consume(1'000'000'000, false));
  SpeedLimiter shallow(100, 0, clock);
  EXPECT_EQ(shallow.Available(), 100);
  SpeedLimiter none(-5, 3, clock);
  EXPECT_TRUE(none.Consume(int64_t(1) << 40, true));
  EXPECT_EQ(clock->PendingTimers(), 0u);
}

// Every consumer of one bucket waits behind a sleeping one.
TEST(SpeedLimiter, ConsumersWaitBehindASleeper) {
  auto clock = std::make_shared<FakeClock>();
  SpeedLimiter l(1000, 1, clock);
  std::atomic<int> done{0};
  std::thread first([&] {
    l.Consume(2000, true);  // 1 s of debt
    done++;
  });
  ASSERT_TRUE(clock->WaitForTimers(1, 30s));
  std::thread second([&] {
    l.Consume(1, false);  // waits for the lock, then finds the bucket empty
    done++;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(done.load(), 0);
  clock->Advance(1s);
  first.join();
  second.join();
  EXPECT_EQ(done.load(), 2);
}

TEST(SpeedLimiter, NodeRateInMegabits) {
  EXPECT_FALSE(NewRelayNode(0, 1)->Limiter());
  EXPECT_FALSE(NewRelayNode(-3, 1)->Limiter());
  auto clock = std::make_shared<FakeClock>();
  auto n = NewRelayNode(8, 0, {WithRelayClock(clock)});
  ASSERT_TRUE(n->Limiter());
  EXPECT_EQ(n->Limiter()->Available(), 2'000'000);  // 1,000,000 bytes/s, 2 s deep
  EXPECT_EQ(n->MaxSlots(), 1);
}

}  // namespace
}  // namespace pelorvane::core::tunnel
