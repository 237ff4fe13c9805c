/*
 * A profile offer is passed to the App, which starts, keeps, replaces or stops its relay listener
 * to match and writes the resulting address back into the profile. The tests follow that listener
 * through bind failures, withdrawals, live tunnels and router port mappings, and then check the
 * limits on forwarded traffic. Share, slots and capability in the offer decide whether a listener
 * runs, and a change of share or slots replaces it. Mapping runs in the background, so its effects
 * are polled for, and repeated mapping is driven by the fake clock. The bandwidth limiter runs on
 * real time.
 */
#include <condition_variable>
#include <cstdlib>

#include "app/transfer/transfer_fixture.h"
#include "core/netinfo/network_profile.h"
#include "core/netinfo/public_ip.h"
#include "core/relay/relay_runtime.h"
#include "core/tunnel/client.h"
#include "core/tunnel/speed_limiter.h"

namespace pelorvane::app {
namespace {

using namespace std::chrono_literals;

// An App in a room that contributes: both switches on.
struct RuntimeFixture : TransferFixture {
  std::shared_ptr<AppTransferServices> steps = std::make_shared<AppTransferServices>();
  RuntimeFixture() {
    steps->Bind(app.get());
    config::RelayContributionSettings s;
    s.CanRelay = s.ShareBandwidth = true;
    s.MaxSlots = 2;
    EXPECT_TRUE(app->relayContribution().SaveRelayContributionSettings(s).has_value());
  }
  // This body runs before the base class is torn down, so the listener stops while the App still
  // exists.
  ~RuntimeFixture() { app->relayContribution().stopRelayListener(); }
  // A policy-applied profile as the senders hand it over.
  static core::NetworkProfile offer(int64_t share, int64_t slots, bool canRelay = true) {
    core::NetworkProfile p;
    p.Relay.CanRelay = canRelay;
    p.Relay.ShareBandwidthMbps = share;
    p.Relay.MaxSlots = slots;
    p.Network.PublicIP = "203.0.113.5";
    return p;
  }
  // The runtime step edits the profile in place, so a copy is taken and its relay part returned;
  // the caller's offer stays as it was.
  core::RelayProfile pass(core::NetworkProfile p) {
    app->relayContribution().applyRelayRuntime(p);
    return p.Relay;
  }
  std::string bound() { return TransferTestAccess::relayListener(*app).first; }
  std::string advertised() { return TransferTestAccess::relayListener(*app).second; }
  // The text after the last colon is the port. Without a colon, rfind gives npos, adding 1 wraps
  // to 0, and the whole string comes back.
  static std::string port(const std::string& addr) { return addr.substr(addr.rfind(':') + 1); }
  size_t logCount(std::string_view line) {
    const std::string text = logText();
    size_t n = 0;
    // The search resumes one character after each hit and ends at npos, so text that is not in the
    // log counts as 0.
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) n++;
    return n;
  }
};

// The expected address is worked out from this machine's own local IP, so the test does not depend
// on the host it runs on.
std::string lanAddr(const std::string& port) {
  return core::relaypath::RelayAddrFromListenAddr("0.0.0.0:" + port, "", core::GetLocalIP());
}

TEST(RelayRuntime, TheListenerFollowsEachPass) {
  RuntimeFixture f;
  struct Step {
    const char* rule;
    core::NetworkProfile profile;
    bool running;
    // The value counts only if the step before left a listener running; after a stop there is no
    // address to compare with.
    bool newPort;  // compared with the step before
  };
  // The order matters, because each row is judged against the listener left by the row before it.
  const std::vector<Step> steps = {
      {"first pass starts one", RuntimeFixture::offer(20, 2), true, true},
      {"same share and slots keep it", RuntimeFixture::offer(20, 2), true, false},
      {"idle to active share: a new port", RuntimeFixture::offer(10, 2), true, true},
      {"new slots: a new port", RuntimeFixture::offer(10, 3), true, true},
      {"no slots stops it", RuntimeFixture::offer(10, 0), false, false},
      {"back on", RuntimeFixture::offer(10, 3), true, true},
      {"no share stops it", RuntimeFixture::offer(0, 3), false, false},
      {"back on", RuntimeFixture::offer(10, 3), true, true},
      {"not capable stops it", RuntimeFixture::offer(10, 3, false), false, false},
  };
  std::string last;
  for (const Step& s : steps) {
    const core::RelayProfile r = f.pass(s.profile);
    const std::string b = f.bound();
    EXPECT_EQ(!b.empty(), s.running) << s.rule;
    if (!s.running) {
      EXPECT_EQ(r.RelayListenAddr, "") << s.rule;
      EXPECT_EQ(r.UsedSlots, 0) << s.rule;
      // Forgetting the address makes the next start count as a first one.
      last.clear();
      continue;
    }
    EXPECT_TRUE(r.CanRelay) << s.rule;
    // The wildcard bind is advertised as the LAN address with the bound port.
    EXPECT_EQ(b.rfind("0.0.0.0:", 0), 0u) << b;
    EXPECT_EQ(r.RelayListenAddr, lanAddr(RuntimeFixture::port(b))) << s.rule;
    if (!last.empty()) {
      EXPECT_EQ(b != last, s.newPort) << s.rule;
    }
    last = b;
  }
  // The five starts are the first pass, the new share, the new slots and the two rows that switch
  // relaying back on. The pass that keeps the listener logs no start.
  EXPECT_EQ(f.logCount("relay listener started: listen="), 5u);
}

TEST(RelayRuntime, BindFailureAndLateWithdrawalLeaveNoListener) {
  RuntimeFixture f;
  // The port cannot be bound: logged, the profile goes out without relaying.
  TransferTestAccess::setRelayListenAddress(*f.app, "256.1.1.1:0");
  core::RelayProfile r = f.pass(RuntimeFixture::offer(20, 2));
  EXPECT_FALSE(r.CanRelay);
  EXPECT_EQ(r.RelayListenAddr, "");
  EXPECT_EQ(f.bound(), "");
  EXPECT_EQ(f.logCount("relay listener start failed: "), 1u);
  // The address can be bound again, so an empty listener in the two cases below comes from the
  // withdrawal and not from the bind.
  TransferTestAccess::setRelayListenAddress(*f.app, "127.0.0.1:0");

  // The role went to the background service after the policy pass.
  TransferTestAccess::setRelayDelegated(*f.app, true);
  // The offer still says CanRelay, as one built before the change would. The runtime step has to
  // check the role again itself.
  r = f.pass(RuntimeFixture::offer(20, 2));
  EXPECT_FALSE(r.CanRelay);
  EXPECT_EQ(f.bound(), "");
  TransferTestAccess::setRelayDelegated(*f.app, false);

  // A save withdrew the contribution after the policy pass.
  config::RelayContributionSettings off;
  // Turning off one of the two switches is enough to withdraw the contribution.
  off.CanRelay = false;
  off.ShareBandwidth = true;
  ASSERT_TRUE(f.app->relayContribution().SaveRelayContributionSettings(off).has_value());
  r = f.pass(RuntimeFixture::offer(20, 2));
  EXPECT_FALSE(r.CanRelay);
  EXPECT_EQ(r.RelayListenAddr, "");
  EXPECT_EQ(f.bound(), "");
}

TEST(RelayRuntime, UsedSlotsCountRegisteredTunnelPairs) {
  RuntimeFixture f;
  TransferTestAccess::setRelayListenAddress(*f.app, "127.0.0.1:0");
  ASSERT_TRUE(f.pass(RuntimeFixture::offer(20, 2)).CanRelay);
  const std::string at = f.bound();
  common::RelayTunnelAssignPayload lease;
  lease.task_id = "t1";
  lease.relay_client_id = f.me;
  // The token names the task, this relay and a time 3600 s ahead of the fake clock. Both ends
  // present the same one.
  lease.relay_token = fmt::format("t1|{}|{}|sig", f.me, f.clock->UnixSeconds() + 3600);
  lease.sender_tunnel_id = 1;  // the two tunnels the lease admits
  lease.recv_tunnel_id = 2;
  f.steps->RecordRelayTunnelLease(lease);
  core::tunnel::HandshakeReq req;
  req.client_id = "sender";
  req.tunnel_id = 1;
  req.peer_tunnel = 2;
  req.token = lease.relay_token;
  req.task_id = "t1";
  // The two handshakes mirror each other: tunnel 1 names 2 as its peer, and tunnel 2 names 1.
  auto a = core::tunnel::DialRelayNode(at, req);
  req.client_id = "receiver";
  req.tunnel_id = 2;
  req.peer_tunnel = 1;
  auto b = core::tunnel::DialRelayNode(at, req);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  // A foreign token is refused by the App's check.
  req.token = "t1|someone-else|9999999999|sig";
  req.tunnel_id = 3;
  EXPECT_FALSE(core::tunnel::DialRelayNode(at, req).has_value());
  // Two tunnels are registered but they form one pair, so one slot is in use. The offer is
  // unchanged, so this pass also keeps the listener and its address.
  EXPECT_EQ(f.pass(RuntimeFixture::offer(20, 2)).UsedSlots, 1);
  EXPECT_EQ(f.bound(), at);

  // Stopping closes the listener only: the accepted tunnels still carry data.
  f.app->relayContribution().stopRelayListener();
  EXPECT_FALSE(core::tunnel::DialRelayNode(at, req).has_value());
  const std::string hello = "still relayed";
  // The data is written on the sender's tunnel for tunnel 2 and read on the receiver's, so it has
  // to cross the relay after the listener has gone.
  ASSERT_TRUE((*a)->WriteRelayData(2, {reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}));
  auto got = (*b)->ReadDirectData(10s);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->data()), got->size()), hello);
  (*a)->Close();
  (*b)->Close();
}

// The outcome holds one successful TCP mapping and no failures, which is what a router that grants
// the request would produce.
core::PortMappingOutcome mapped(int external) {
  core::PortMappingOutcome out;
  core::PortMappingResult m;
  m.Protocol = "TCP";
  m.External = external;
  m.Method = "NAT-PMP";
  out.mappings.push_back(m);
  return out;
}

TEST(RelayRuntime, TheRouterMappingIsAdvertisedAndAskedAgainWhileCurrent) {
  RuntimeFixture f;
  f.fakes.direct->setRelayMapping([](std::string_view) { return mapped(40000); });
  ASSERT_TRUE(f.pass(RuntimeFixture::offer(20, 2)).CanRelay);
  // The mapping may finish after the pass has returned, so the public address is waited for. The
  // next pass with the same offer then reports it without a new listener.
  ASSERT_TRUE(eventuallyTrue([&] { return f.advertised() == "203.0.113.5:40000"; }));
  EXPECT_EQ(f.pass(RuntimeFixture::offer(20, 2)).RelayListenAddr, "203.0.113.5:40000");
  ASSERT_TRUE(eventuallyTrue([&] { return f.logCount("relay listener mapped: ") == 1; }));

  // The lease lapses after two hours: asked again every hour (the next ask
  // is set before the mapping is logged).
  for (int n = 2; n <= 3; n++) {
    // The refresh timer has to be armed before the clock moves. Advancing too early would leave
    // the timer due an hour later, and the expected ask would not come.
    ASSERT_TRUE(f.clock->WaitForTimerDueIn(core::relaypath::kRelayPortMappingRefresh));
    f.clock->Advance(core::relaypath::kRelayPortMappingRefresh);
    ASSERT_TRUE(eventuallyTrue([&] { return f.logCount("relay listener mapped: ") == size_t(n); })) << n;
    EXPECT_EQ(f.fakes.direct->relayMappings.load(), n);
  }
  // Stopped: its mapping goes and is not asked for again.
  const int releases = f.fakes.direct->relayReleases.load();
  f.app->relayContribution().stopRelayListener();
  EXPECT_EQ(f.fakes.direct->relayReleases.load(), releases + 1);
  f.clock->Advance(2 * core::relaypath::kRelayPortMappingRefresh);
  // The short real wait gives an unwanted background ask time to show up; the count must stay at
  // 3.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.fakes.direct->relayMappings.load(), 3);

  // Mapping failures are logged; the LAN address stays.
  f.fakes.direct->setRelayMapping([](std::string_view) {
    core::PortMappingOutcome out;
    out.failures = {"natpmp: no gateway", "no UPnP IGD available"};
    return out;
  });
  // The listener was stopped, so this pass starts a new one and asks the router again. Both
  // failures end up in one log line, joined by a semicolon.
  core::RelayProfile r = f.pass(RuntimeFixture::offer(20, 2));
  ASSERT_TRUE(eventuallyTrue(
      [&] { return f.logCount("relay listener port mapping skipped: natpmp: no gateway; no UPnP IGD available") == 1; }));
  EXPECT_EQ(f.advertised(), r.RelayListenAddr);
}

TEST(RelayRuntime, AMappingOfAReplacedListenerChangesNothing) {
  RuntimeFixture f;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::string firstAddr;
  // The first ask is held until the test releases it, and later asks return an outcome without
  // mappings. Waiting on the condition variable gives up the mutex, so the second listener's ask
  // can enter meanwhile.
  f.fakes.direct->setRelayMapping([&](std::string_view addr) {
    std::unique_lock lk(mu);
    if (firstAddr.empty()) {
      firstAddr = std::string(addr);
      cv.wait(lk, [&] { return release; });
      return mapped(41000);
    }
    return core::PortMappingOutcome{};
  });
  ASSERT_TRUE(f.pass(RuntimeFixture::offer(20, 2)).CanRelay);
  // The first ask must be under way before the listener is replaced, or there would be no late
  // result to discard.
  ASSERT_TRUE(eventuallyTrue([&] {
    std::lock_guard lk(mu);
    return !firstAddr.empty();
  }));
  const core::RelayProfile r = f.pass(RuntimeFixture::offer(10, 2));  // a new listener meanwhile
  {
    // The flag is set under the mutex that the waiting ask checks it with, so the wake-up cannot
    // be missed.
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventuallyTrue([&] { return f.fakes.direct->relayMappings.load() == 2; }));
  // The released result gets time to arrive. It belongs to the old listener, so port 41000 must
  // not show up as the advertised address.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.advertised(), r.RelayListenAddr);
  EXPECT_NE(f.advertised(), "203.0.113.5:41000");
}

TEST(RelayForwardLimits, BudgetTimeoutAndTheSharedLimiter) {
  RuntimeFixture f;
  EXPECT_EQ(f.steps->RelayForwardConcurrentBudget(), 4);  // 2 slots
  config::RelayContributionSettings s = f.app->relayContribution().GetRelayContributionSettings();
  s.MaxSlots = 16;
  s.IdleBandwidthMbps = 80;
  s.ActiveBandwidthMbps = 8;
  ASSERT_TRUE(f.app->relayContribution().SaveRelayContributionSettings(s).has_value());
  // The budget is twice the slots in both cases: 2 give 4, and 16 give 32.
  EXPECT_EQ(f.steps->RelayForwardConcurrentBudget(), 32);
  // 80 Mbps is 80,000,000 bits per second, and divided by 8 that makes 10,000,000 bytes.
  EXPECT_EQ(f.steps->RelayForwardLimitBytesPerSecond(), 10'000'000);
  auto limiter = f.app->relayContribution().relayForwardSharedLimiter();
  ASSERT_NE(limiter, nullptr);
  EXPECT_EQ(f.app->relayContribution().relayForwardSharedLimiter(), limiter);  // one for every forward
  // The bucket is emptied first, so what is available next has come from refilling. At 10,000,000
  // bytes per second, 4,000,000 takes about 0.4 s.
  limiter->Consume(limiter->Available(), false);
  // The limiter runs on real time: its bucket refills within 2 s.
  ASSERT_TRUE(eventuallyTrue([&] { return limiter->Available() > 4'000'000; }));
  EXPECT_LE(limiter->Available(), 20'000'000);  // 2 s deep

  // A save that lowers the idle share lowers rate and capacity at once.
  s.IdleBandwidthMbps = 16;
  ASSERT_TRUE(f.app->relayContribution().SaveRelayContributionSettings(s).has_value());
  // 16 Mbps is 2,000,000 bytes per second, so a bucket 2 s deep holds 4,000,000. It held more than
  // that before the save, so the surplus is cut and not left to drain.
  EXPECT_LE(limiter->Available(), 4'000'000);
  EXPECT_EQ(f.steps->RelayForwardLimitBytesPerSecond(), 2'000'000);

  // While this client transfers, the active share counts.
  TransferTestAccess::setRunner(*f.app, makeTask("mine", "transferring"));
  // The active share of 8 Mbps gives 1,000,000 bytes per second. Clearing the runner afterwards
  // ends the simulated transfer.
  EXPECT_EQ(f.steps->RelayForwardLimitBytesPerSecond(), 1'000'000);
  TransferTestAccess::setRunner(*f.app, nullptr);

  // The variable is read in seconds: 1000 is capped at 600, and a negative value falls back to 90.
  setenv(std::string(core::relaypath::kRelayForwardIdleTimeoutVar).c_str(), "1000", 1);
  EXPECT_EQ(f.steps->RelayForwardIdleTimeout(), 600s);
  setenv(std::string(core::relaypath::kRelayForwardIdleTimeoutVar).c_str(), "-5", 1);
  EXPECT_EQ(f.steps->RelayForwardIdleTimeout(), 90s);
  // The environment belongs to the whole process, so the variable is removed to keep it from
  // reaching tests that run later.
  unsetenv(std::string(core::relaypath::kRelayForwardIdleTimeoutVar).c_str());
}

}  // namespace
}  // namespace pelorvane::app
