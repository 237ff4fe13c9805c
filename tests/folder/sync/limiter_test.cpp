// The bandwidth limiter on a fake clock: bursts, waits, blocks above the
// burst paid back as debt, cancellation, and the local-network table.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/clock.h"
#include "folder/store/folder_records.h"
#include "folder/sync/limiter.h"

namespace pelorvane::folder {
namespace {

using namespace std::chrono_literals;

// Runs waits of n bytes on another task while the test moves the clock in
// steps; gives the clock's time at which each wait passed.
std::vector<Duration> passTimes(FakeClock& clock, Limiter& l, int64_t n, int count, Duration step) {
  std::atomic<int> passed{0};
  std::vector<Duration> at(count);
  const TimePoint start = clock.Now();
  auto ctx = Context::Background();
  auto run = std::async(std::launch::async, [&] {
    for (int i = 0; i < count; i++) {
      EXPECT_TRUE(l.Wait(ctx, "room", "", n));
      at[i] = clock.Now() - start;
      passed.store(i + 1);
    }
  });
  while (passed.load() < count) {
    if (clock.PendingTimers() > 0) clock.Advance(step);
    else std::this_thread::sleep_for(1ms);
  }
  run.get();
  return at;
}

TEST(Limiter, UnlimitedZeroCountAndBurst) {
  auto clock = std::make_shared<FakeClock>();
  Limiter open(LimiterConfig{}, clock);
  EXPECT_TRUE(open.Wait(Context::Background(), "room", "", int64_t{1} << 40));

  // bandwidth_kbps 1000: 125,000 B/s, burst 250,000; set after creation,
  // the bucket starts empty and fills from its creation time.
  Limiter l(LimiterConfig{}, clock);
  l.SetDeviceRate(ParseDeviceBandwidthBps(R"({"bandwidth_kbps":1000})"));
  EXPECT_EQ(l.deviceBucket().level().rate, 125000);
  EXPECT_EQ(l.deviceBucket().level().burst, 250000);
  EXPECT_EQ(l.deviceBucket().level().tokens, 0);
  EXPECT_TRUE(l.Wait(Context::Background(), "room", "", 0));  // count 0 passes on an empty bucket
  clock->Advance(2s);
  auto at = passTimes(*clock, l, 100000, 3, 1ms);
  EXPECT_EQ(at[0], 0ms);
  EXPECT_EQ(at[1], 0ms);
  // 50,000 left, 50,000 missing at 125,000 B/s.
  EXPECT_GE(at[2], 400ms);
  EXPECT_LE(at[2], 420ms);
}

TEST(Limiter, BlocksAboveTheBurstPassAtTheLongRunRate) {
  // bandwidth_kbps 100: 12,500 B/s, burst 25,000; a 128 KiB block can never
  // be met whole.
  auto clock = std::make_shared<FakeClock>();
  LimiterConfig cfg;
  cfg.DeviceBps = 12500;
  Limiter l(cfg, clock);
  const int64_t block = 128 * 1024;
  const int n = 6;
  auto at = passTimes(*clock, l, block, n, 20ms);
  EXPECT_EQ(at[0], 0ms);  // a full bucket lets it through into debt
  for (int i = 1; i < n; i++) {
    // The debt and a full bucket again: block / rate seconds per block.
    const double want = double(block) * i / 12500.0;
    const double got = std::chrono::duration<double>(at[i]).count();
    EXPECT_GE(got, want - 0.2) << i;
    EXPECT_LE(got, want + 0.5) << i;
  }
}

TEST(Limiter, CancelTakesNoTokensAndLANBypasses) {
  auto clock = std::make_shared<FakeClock>();
  LimiterConfig cfg;
  cfg.DeviceBps = 1000;
  Limiter l(cfg, clock);
  EXPECT_TRUE(l.Wait(Context::Background(), "room", "", 2000));  // the burst
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto waiting = std::async(std::launch::async, [&, c = ctx] { return l.Wait(c, "room", "", 500); });
  ASSERT_TRUE(clock->WaitForTimers(1));
  cancel();
  auto st = waiting.get();
  ASSERT_FALSE(st);
  EXPECT_EQ(l.deviceBucket().level().tokens, 0);
  // A local peer is not metered; with the bypass off it is.
  EXPECT_TRUE(l.Wait(Context::Background(), "room", "192.168.1.20:443", 1 << 20));
  cfg.BypassLAN = false;
  Limiter strict(cfg, clock);
  EXPECT_TRUE(strict.Wait(Context::Background(), "room", "", 2000));
  auto [ctx2, cancel2] = WithTimeout(Context::Background(), 50ms);
  EXPECT_FALSE(strict.Wait(ctx2, "room", "10.0.0.1", 1));
  cancel2();
}

TEST(Limiter, IsLANAddr) {
  struct Case {
    const char* addr;
    bool lan;
  } cases[] = {
      {"192.168.1.20:443", true}, {"10.1.2.3", true},      {"172.31.0.1", true},   {"[fe80::1%eth0]:80", true},
      {"fd12::1", true},          {"127.0.0.1", true},     {"::1", true},          {"169.254.3.4:9", true},
      {"::ffff:10.0.0.1", true},  {"[::ffff:192.168.0.1]:5", true},
      {"172.32.0.1", false},      {"100.64.0.1", false},   {"8.8.8.8:53", false},  {"example.lan", false},
      {"", false},                {"2001:db8::1", false},  {"[fd00::1", false},   {"::ffff:8.8.8.8", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLANAddr(c.addr), c.lan) << c.addr;
}

}  // namespace
}  // namespace pelorvane::folder
