// An ICE agent over a full punch pool with 64 injected candidates (1024
// pairs), on a fake clock: checks leave at the pool's rate, within its
// packet budget, and end with the 8-second window.
#include <gtest/gtest.h>

#include <thread>

#include "core/punch/socket_pool.h"
#include "core/webrtc/ice_agent.h"
#include "support/eventually.h"

namespace pelorvane::core::punch {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using webrtc::IceAgent;
using webrtc::IpAddress;

TEST(PunchWindow, A1024PairWindowChecksAtThePoolRateAndEndsAtEightSeconds) {
  auto clock = std::make_shared<FakeClock>();
  PoolConfig pc;
  pc.IPs = {*IpAddress::Parse("127.0.0.1")};
  pc.clock = clock;
  auto pool = SocketPool::New(pc);
  ASSERT_TRUE(pool) << pool.error().Message();
  const Budget budget = DefaultBudget();
  ASSERT_EQ((*pool)->Addresses().size(), size_t(budget.MaxSockets));

  webrtc::IceAgentConfig cfg;
  cfg.sockets = (*pool)->Mux();
  cfg.includeLoopback = true;
  cfg.clock = clock;
  cfg.timings.checksPerSecond = budget.PacketsPerSecond;
  auto agent = IceAgent::Create(std::move(cfg));
  ASSERT_TRUE(agent);
  std::shared_ptr<IceAgent> a = *agent;
  ASSERT_TRUE(a->GatherCandidates());
  ASSERT_TRUE(Eventually([&] { return a->LocalCandidates().size() == size_t(budget.MaxSockets); }));

  // 64 synthetic targets, nobody answering.
  std::vector<SynthCandidate> targets;
  for (int i = 0; i < 64; i++) targets.push_back({"127.0.0.1", 41000 + i, "spray", uint32_t(999000 - i)});
  auto [ctx, cancel] = WithCancel(Context::WithClock(clock));
  ScopedCancel guard(cancel);
  ASSERT_TRUE((*pool)->Activate(ctx, budget.MaxSockets, targets));
  const TimePoint start = clock->Now();
  ASSERT_EQ((*pool)->Deadline(), start + budget.Window);
  ASSERT_TRUE(a->SetRemoteCredentials({"rmte", "remote-password-0123456789"}));
  for (const auto& t : targets)
    ASSERT_TRUE(a->AddRemoteCandidate(fmt::format("candidate:predicted{} 1 udp {} {} {} typ prflx", t.Port,
                                                  t.Priority, t.IP, t.Port),
                                      "rmte"));
  ASSERT_TRUE(a->Start());

  int64_t sent = 0;
  for (int step = 1; step <= 240; step++) {  // 12 s in 50 ms steps
    clock->Advance(50ms);
    const double elapsed = std::chrono::duration<double>(clock->Now() - start).count();
    // The agent's worker keeps up with the clock before it moves on: at
    // least one check per two steps inside the window (the pace allows ten).
    if (elapsed < 7.0) {
      ASSERT_TRUE(Eventually([&] { return (*pool)->Stats().Packets >= std::min<int64_t>(100, step / 2); }))
          << "step " << step;
    } else {
      std::this_thread::sleep_for(1ms);
    }
    sent = (*pool)->Stats().Packets;
    // Bursts of 10, then 100 a second.
    ASSERT_LE(sent, 10 + int64_t(std::min(elapsed, 8.0) * double(budget.PacketsPerSecond)) + 5) << elapsed;
    ASSERT_LE(sent, budget.MaxPackets);
  }
  // Nothing budgeted leaves after the window; the checks went out in it.
  ASSERT_TRUE(Eventually([&] { return (*pool)->Stats().Packets == sent; }));
  const int64_t afterWindow = (*pool)->Stats().Packets;
  clock->Advance(2s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ((*pool)->Stats().Packets, afterWindow);
  EXPECT_GE(afterWindow, 100);

  // Stopping retires the enhancement sockets; the baseline socket stays.
  (*pool)->Stop();
  EXPECT_EQ((*pool)->Stats().Sockets, 1);
  a->Close();
  EXPECT_TRUE((*pool)->Close());
}

}  // namespace
}  // namespace pelorvane::core::punch
