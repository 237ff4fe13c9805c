/*
 * Runs a socket pool on loopback addresses and checks what its sockets may send, how it learns the
 * public mapping, and how it ends. The fixture builds the pool on a fake clock and keeps its
 * sockets, so a test sends a check through one of them and then reads the pool's counters.
 * Activation registers synthetic targets and opens a limited window for checks to them; pinning,
 * stopping and closing narrow what may still go out. Probes ask STUN fakes for their view of a
 * socket and run on a second thread where the test has to move time or close the pool meanwhile.
 */
#include "core/punch/socket_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/clock.h"
#include "core/webrtc/stun.h"
#include "support/eventually.h"
#include "support/stun_fake.h"

namespace pelorvane::core::punch {
namespace {

using testing::Eventually;
using testing::StunFake;
using testing::StunRequest;
using webrtc::IpAddress;
using webrtc::PacketSocket;
using webrtc::SocketAddress;
namespace stunwire = testing::stunwire;
namespace stun = webrtc::stun;

// Dereferences the parse result without a check, so the text must be a valid address literal.
IpAddress Ip(const char* text) { return *IpAddress::Parse(text); }

// Builds the kind of datagram the pool holds back: a STUN binding request with a username. The raw
// bytes sent in RanksOverThreeInterfaces are not such a message and leave through a socket that
// refuses this one.
std::vector<uint8_t> IceCheck() {
  return stun::Message::Request(stun::kBinding).AddString(stun::kUsername, "remote:local").Encode();
}

struct PoolFixture : ::testing::Test {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  // Built from clock, so clock has to be declared first. Sharing it puts context deadlines and the
  // pool's window on the same time, which lets the tests compare them exactly.
  Context ctx = Context::WithClock(clock);
  std::shared_ptr<SocketPool> pool;
  // Copied once in Make, so a socket can still be tried by its index after the pool has retired
  // it. The tests rely on this order matching that of Addresses().
  std::vector<std::shared_ptr<PacketSocket>> socks;
  // Port 0 lets the system pick a free one. The sink serves as a real destination, as a sender the
  // pool does not know, and as a port that is already taken.
  std::shared_ptr<webrtc::UdpSocket> sink = *webrtc::UdpSocket::Bind(SocketAddress{Ip("127.0.0.1"), 0});

  // gtest's ASSERT macros fit only functions returning void, so the pool is left in the fixture
  // instead of being returned.
  void Make(std::vector<IpAddress> ips = {Ip("127.0.0.1")}, Budget b = {}, StunResolver resolver = nullptr) {
    PoolConfig cfg;
    cfg.IPs = std::move(ips);
    cfg.budget = b;
    cfg.clock = clock;
    cfg.resolver = std::move(resolver);
    auto p = SocketPool::New(cfg);
    ASSERT_TRUE(p) << p.error().Message();
    pool = *p;
    socks = *pool->Mux()->Sockets();
  }
  // A synthetic target on the sink's IP with the given port.
  SynthCandidate Target(int64_t port) { return SynthCandidate{"127.0.0.1", port, "predict", 1}; }
  SocketAddress SinkAt(int64_t port) { return SocketAddress{Ip("127.0.0.1"), uint16_t(port)}; }
  // True means the pool let the check out, not that anything received it; several tests send to
  // port 9 without binding a listener there.
  bool Check(size_t socket, const SocketAddress& to) { return socks[socket]->SendTo(to, IceCheck()).has_value(); }
  void TearDown() override {
    // The pool is null in a test that never calls Make. Where a test has already closed it, this
    // is a second Close, which must succeed as well.
    if (pool) {
      EXPECT_TRUE(pool->Close());
    }
    sink->Close();
  }
};

TEST_F(PoolFixture, BudgetsAndCreationErrors) {
  struct Case {
    const char* name;
    std::vector<IpAddress> ips;
    Budget budget;
    // An empty error means creation must succeed, and only then is the socket count compared.
    Error want;
    size_t sockets;
  };
  // The budget values are sockets, packets, packets per second and window. The row with 0 sockets
  // is over in its other three values (5000, 300, 40 s) and still works, because a socket count of
  // 0 swaps the whole budget for the default before the limits are checked. Each refused budget
  // breaks one limit, as 65 sockets or 201 packets a second do.
  const std::vector<Case> cases = {
      {"empty budget is the default", {Ip("127.0.0.1")}, {}, {}, 16},
      {"replaced whole when MaxSockets is 0", {Ip("127.0.0.1")}, {0, 5000, 300, std::chrono::seconds(40)}, {}, 16},
      {"valid", {Ip("127.0.0.1")}, {2, 10, 10, std::chrono::seconds(1)}, {}, 2},
      {"too many sockets", {Ip("127.0.0.1")}, {65, 10, 10, std::chrono::seconds(1)}, ErrInvalidBudget, 0},
      {"too many packets", {Ip("127.0.0.1")}, {2, 4097, 10, std::chrono::seconds(1)}, ErrInvalidBudget, 0},
      {"too fast", {Ip("127.0.0.1")}, {2, 10, 201, std::chrono::seconds(1)}, ErrInvalidBudget, 0},
      {"too long", {Ip("127.0.0.1")}, {2, 10, 10, std::chrono::seconds(31)}, ErrInvalidBudget, 0},
      {"no window", {Ip("127.0.0.1")}, {2, 10, 10, Duration::zero()}, ErrInvalidBudget, 0},
      {"no interfaces", {}, {}, ErrNoInterfaces, 0},
      {"unspecified", {Ip("127.0.0.1"), Ip("0.0.0.0")}, {}, ErrConcreteInterface, 0},
      {"missing", {IpAddress()}, {}, ErrConcreteInterface, 0},
  };
  for (const auto& c : cases) {
    PoolConfig cfg;
    cfg.IPs = c.ips;
    cfg.budget = c.budget;
    auto p = SocketPool::New(cfg);
    if (c.want) {
      ASSERT_FALSE(p) << c.name;
      EXPECT_TRUE(errors::Is(p.error(), c.want)) << c.name << ": " << p.error().Message();
      continue;
    }
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ((*p)->Addresses().size(), c.sockets) << c.name;
    EXPECT_EQ((*p)->String(), fmt::format("punch socket pool ({} sockets)", c.sockets));
  }
  // A port already taken fails the pool with the socket's error.
  PoolConfig taken;
  taken.IPs = {Ip("127.0.0.1")};
  // The second port is held by the fixture's sink, so one bind fails. The pool must then fail as a
  // whole instead of starting with fewer sockets.
  taken.LocalPorts = {0, sink->LocalAddress().port};
  EXPECT_FALSE(SocketPool::New(taken));
}

TEST_F(PoolFixture, RanksOverThreeInterfaces) {
  Make({Ip("127.0.0.1"), Ip("127.0.0.2"), Ip("127.0.0.3")});
  auto addrs = pool->Addresses();
  // Each interface first gets one socket, in the order given; the other 13 of the default 16 go to
  // the first interface.
  ASSERT_EQ(addrs.size(), 16u);
  EXPECT_EQ(addrs[0].ip, Ip("127.0.0.1"));
  EXPECT_EQ(addrs[1].ip, Ip("127.0.0.2"));
  EXPECT_EQ(addrs[2].ip, Ip("127.0.0.3"));
  for (size_t i = 3; i < 16; i++) EXPECT_EQ(addrs[i].ip, Ip("127.0.0.1")) << i;
  // Socket 0 and the 13 extra sockets 3 to 15 make 14. The first sockets of the second and third
  // interface do not count, which is why ranks 0 to 3 below are sockets 0, 3, 4 and 5.
  EXPECT_EQ(pool->EnhancementCapacity(), 14);

  const uint16_t port = sink->LocalAddress().port;
  // Before activation: no enhancement check at all; baseline sockets reach
  // anything that is not a synthetic target.
  for (size_t i = 3; i < 16; i++) EXPECT_FALSE(Check(i, SinkAt(port))) << i;
  EXPECT_TRUE(Check(0, SinkAt(port)));
  // The address is no target yet, so socket 1 may reach it. Once Activate has registered the same
  // address, socket 1 is refused.
  EXPECT_TRUE(Check(1, SinkAt(port)));
  // Non-check datagrams are never held back.
  std::vector<uint8_t> dtls = {22, 254, 253, 0, 0};
  EXPECT_TRUE(socks[5]->SendTo(SinkAt(port), dtls));

  // Four active sockets: ranks 0..3 (sockets 0, 3, 4, 5) may check targets.
  ASSERT_TRUE(pool->Activate(ctx, 4, {Target(port)}));
  for (size_t i : {0, 3, 4, 5}) EXPECT_TRUE(Check(i, SinkAt(port))) << i;
  for (size_t i : {1, 2, 6, 15}) EXPECT_FALSE(Check(i, SinkAt(port))) << i;
  auto st = pool->Stats();
  // Only checks to a registered target count as packets: the four after activation, not the two
  // that sockets 0 and 1 sent before. Dropped adds the 13 early refusals to the four later ones.
  EXPECT_EQ(st.Packets, 4);
  EXPECT_EQ(st.Dropped, 13 + 4);
  EXPECT_EQ(st.Sockets, 16);
}

TEST_F(PoolFixture, TokenBucketPacketCapAndWindow) {
  Make({Ip("127.0.0.1")}, Budget{2, 12, 100, std::chrono::seconds(8)});
  ASSERT_TRUE(pool->Activate(ctx, 2, {Target(9)}));
  // The clock stands still, so these ten use up what may go out at once; the packet cap of 12 is
  // not reached yet.
  for (int i = 0; i < 10; i++) EXPECT_TRUE(Check(0, SinkAt(9))) << i;
  EXPECT_FALSE(Check(0, SinkAt(9)));  // the eleventh in the same instant
  clock->Advance(std::chrono::milliseconds(10));
  EXPECT_TRUE(Check(1, SinkAt(9)));   // one token at 100 per second
  EXPECT_FALSE(Check(1, SinkAt(9)));
  // 100 ms at 100 per second would allow ten more checks, but 10 + 1 packets are spent, so just
  // one is left under the cap of 12. The refusal after it therefore comes from the cap and not
  // from the rate.
  clock->Advance(std::chrono::milliseconds(100));
  EXPECT_TRUE(Check(0, SinkAt(9)));   // the twelfth packet: the cap
  EXPECT_FALSE(Check(0, SinkAt(9)));
  EXPECT_EQ(pool->Stats().Packets, 12);
  // The eleventh check, the second one after 10 ms and the one beyond the cap.
  EXPECT_EQ(pool->Stats().Dropped, 3);
}

TEST_F(PoolFixture, WindowEnds) {
  Make({Ip("127.0.0.1")}, Budget{2, 100, 100, std::chrono::seconds(8)});
  EXPECT_FALSE(pool->Deadline());
  ASSERT_TRUE(pool->Activate(ctx, 2, {Target(9)}));
  EXPECT_EQ(*pool->Deadline(), clock->Now() + std::chrono::seconds(8));
  // A caller's earlier deadline pulls the window in.
  auto [short_ctx, cancel] = WithTimeout(ctx, std::chrono::seconds(3));
  // An empty target list adds nothing and drops nothing: port 9 stays a target and only the
  // deadline moves, from 8 s to 3 s.
  ASSERT_TRUE(pool->Activate(short_ctx, 2, {}));
  EXPECT_EQ(*pool->Deadline(), clock->Now() + std::chrono::seconds(3));
  EXPECT_TRUE(Check(1, SinkAt(9)));
  // This lands exactly on the deadline, where checks are already refused.
  clock->Advance(std::chrono::seconds(3));
  EXPECT_FALSE(Check(1, SinkAt(9)));
  // An ended window cannot be opened again, even with a context that has no deadline of its own.
  EXPECT_TRUE(errors::Is(pool->Activate(ctx, 2, {}).error(), ErrBudgetExhausted));
  cancel();
}

TEST_F(PoolFixture, ActivationErrorsAndTargetLimit) {
  Make();
  auto [done, cancel] = WithCancel(ctx);
  cancel();
  // The canceled call uses nothing up; the activation with 30 targets below still succeeds.
  EXPECT_TRUE(errors::Is(pool->Activate(done, 2, {}).error(), ErrCanceled));
  std::vector<SynthCandidate> first, second;
  for (int i = 0; i < 30; i++) first.push_back(Target(20000 + i));
  for (int i = 0; i < 40; i++) second.push_back(Target(30000 + i));
  ASSERT_TRUE(pool->Activate(ctx, 1, first));
  // The list is taken whole or not at all. 30 + 40 targets are too many, and so even the first of
  // the second list, port 30000, is not registered.
  EXPECT_TRUE(errors::Is(pool->Activate(ctx, 1, second).error(), ErrBudgetExhausted));
  // The first 30 stay budgeted targets; the refused 40 are ordinary traffic of socket 0.
  EXPECT_TRUE(Check(0, SinkAt(20000)));
  EXPECT_EQ(pool->Stats().Packets, 1);
  EXPECT_TRUE(Check(0, SinkAt(30000)));
  EXPECT_EQ(pool->Stats().Packets, 1);
  // A target proven by a real candidate is ordinary traffic too.
  pool->AllowNativeRemote(SinkAt(20001));
  EXPECT_TRUE(Check(0, SinkAt(20001)));
  EXPECT_EQ(pool->Stats().Packets, 1);
  pool->Stop();
  // Stop is final for activation. The same error comes back after Close, whereas Probe on a closed
  // pool reports ErrPoolClosed.
  EXPECT_TRUE(errors::Is(pool->Activate(ctx, 1, {}).error(), ErrBudgetExhausted));
  ASSERT_TRUE(pool->Close());
  EXPECT_TRUE(errors::Is(pool->Activate(ctx, 1, {}).error(), ErrBudgetExhausted));
  EXPECT_FALSE(Check(0, SinkAt(40000)));  // a closed pool refuses every check
}

TEST_F(PoolFixture, PinAndStopLeaveThePinnedSocket) {
  Make();
  ASSERT_TRUE(pool->Activate(ctx, 16, {Target(9), Target(10)}));
  const uint16_t pinnedPort = pool->Addresses()[5].port;
  pool->Pin(pinnedPort, SinkAt(9));
  // Pin has to come before Stop, which retires the sockets that are neither the baseline one nor
  // pinned. Without the pin, socket 5 would be gone too.
  pool->Stop();
  EXPECT_EQ(pool->Stats().Sockets, 2);  // socket 0 and the pinned one
  EXPECT_EQ(pool->EnhancementCapacity(), 2);
  EXPECT_TRUE(Check(5, SinkAt(9)));
  // The pin opens one destination only. Port 10 is still a synthetic target, so after Stop neither
  // the pinned socket nor socket 0 may check it.
  EXPECT_FALSE(Check(5, SinkAt(10)));
  EXPECT_FALSE(Check(0, SinkAt(10)));
  // The check to the pinned peer went out but is not charged to the budget.
  EXPECT_EQ(pool->Stats().Packets, 0);
  // A fresh provider hands out only the live sockets.
  EXPECT_EQ(pool->Mux()->Sockets()->size(), 2u);
  // Unlike Stop, this retires socket 0 as well. Addresses() still lists all 16, so indexes stay
  // valid after sockets retire.
  pool->KeepOnly(pinnedPort);
  EXPECT_EQ(pool->Stats().Sockets, 1);
  EXPECT_EQ(pool->Addresses().size(), 16u);
}

// A STUN server that maps every request to 203.0.113.7 and the given port.
std::unique_ptr<StunFake> MappingServer(const char* host, uint16_t mappedPort) {
  auto f = StunFake::Start(StunFake::Options{host, nullptr});
  // The port is captured by value because the responder runs after this function has returned. The
  // answer repeats the request's transaction id, by which a STUN client matches answers to
  // requests.
  f->SetResponder([mappedPort](const StunRequest& r) {
    return std::vector<testing::Bytes>{
        stunwire::Message(0x0101, r.tid(), {stunwire::XorMapped({203, 0, 113, 7}, mappedPort, r.tid())})};
  });
  return f;
}

TEST_F(PoolFixture, ProbeClassifiesAndCaches) {
  Make();
  auto a = MappingServer("127.0.0.1", 40000), b = MappingServer("127.0.0.2", 40004),
       c = MappingServer("127.0.0.3", 40008);
  // The mapped ports 40000, 40004 and 40008 rise by a steady 4, which makes the class linear with
  // step 4; the base is the last port seen.
  auto [p, err] = pool->Probe(ctx, {a->hostPort(), b->hostPort(), c->hostPort()});
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(p.Class, "linear");
  EXPECT_EQ(p.Step, 4);
  EXPECT_EQ(p.BasePort, 40008);
  EXPECT_EQ(p.PublicIP, "203.0.113.7");
  EXPECT_EQ(p.LocalPort, pool->Addresses()[0].port);
  EXPECT_EQ(p.SampleCount, 3);
  EXPECT_EQ(p.ProbedAt, clock->UnixSeconds());

  // 59 s after the probe the profile is still served from the cache, although the server list
  // differs, so server a has seen one request.
  clock->Advance(std::chrono::seconds(59));
  auto [cached, err2] = pool->Probe(ctx, {a->hostPort()});
  EXPECT_FALSE(err2);
  EXPECT_EQ(cached, p);
  EXPECT_EQ(a->Requests(), 1u);
  // At 60 s the cached profile has run out and the server is asked again, this time for a single
  // sample.
  clock->Advance(std::chrono::seconds(1));
  auto [again, err3] = pool->Probe(ctx, {a->hostPort()});
  EXPECT_EQ(a->Requests(), 2u);
  EXPECT_EQ(again.SampleCount, 1);

  // The public port maps back to the probed socket.
  pool->Pin(uint16_t(40000), SinkAt(9));
  // 40000 is the port a server saw, not a local one, so the pool has to look it up in what the
  // probe learned. If that failed, no socket would match and the count would be 0, as in
  // ProbeErrors.
  pool->KeepOnly(uint16_t(40000));
  EXPECT_EQ(pool->Stats().Sockets, 1);
  EXPECT_EQ(pool->Addresses()[0].port, p.LocalPort);
}

TEST_F(PoolFixture, ProbeResolvesOncePerAddress) {
  auto server = StunFake::Start();
  std::atomic<int> lookups{0};
  Make({Ip("127.0.0.1")}, Budget{}, [&](const Context&, const std::string& host) -> Result<std::vector<IpAddress>> {
    lookups++;
    if (host == "v6only") return std::vector<IpAddress>{Ip("::1")};
    if (host == "broken") return Fail("lookup failed");
    // The IPv6 address comes first on purpose: the pool's sockets are IPv4, so it has to pass over
    // it and take the second.
    return std::vector<IpAddress>{Ip("::1"), Ip("127.0.0.1")};
  });
  const std::string port = std::to_string(server->port());
  auto [p, err] = pool->Probe(ctx, {"stun:x", "a:0", "a:99999", "a:1x", "v6only:" + port, "broken:" + port, "a:" + port,
                                    "b:" + port, "c:" + port});
  EXPECT_FALSE(err);
  // a, b and c resolve to the same address and port, which is asked once. The IPv6-only host and
  // the failed lookup add no request and do not fail the probe.
  EXPECT_EQ(server->Requests(), 1u);
  EXPECT_EQ(p.SampleCount, 1);
  EXPECT_EQ(p.Class, "unknown");
  // The first four entries have no usable port and never reach the resolver; the five lookups are
  // v6only, broken, a, b and c.
  EXPECT_EQ(lookups.load(), 5);
}

TEST_F(PoolFixture, SlowServersGiveAPartialProfileAndTheDeadline) {
  Make();
  auto fast1 = StunFake::Start(StunFake::Options{"127.0.0.1", nullptr});
  auto fast2 = StunFake::Start(StunFake::Options{"127.0.0.2", nullptr});
  std::vector<std::unique_ptr<StunFake>> silent;
  std::vector<std::string> servers = {fast1->hostPort(), fast2->hostPort()};
  for (int i = 0; i < 6; i++) {
    silent.push_back(StunFake::Start(StunFake::Options{"127.0.0.3", nullptr}));
    silent.back()->SetResponder([](const StunRequest&) { return std::vector<testing::Bytes>{}; });
    servers.push_back(silent.back()->hostPort());
  }
  // Probe waits on the fake clock, so it needs its own thread while this one moves the time.
  auto probe = std::async(std::launch::async, [&] { return pool->Probe(ctx, servers); });
  // Both fast answers are in once the first silent server is asked (no time passed).
  ASSERT_TRUE(silent[0]->WaitForRequests(1, std::chrono::milliseconds(60000)));
  // Time moves only from here on. Advancing earlier could run out the wait for the two fast
  // answers before they were read.
  ASSERT_TRUE(Eventually([&] {
    if (probe.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) return true;
    clock->Advance(std::chrono::milliseconds(100));
    return false;
  }));
  auto [p, err] = probe.get();
  // The error comes together with a usable profile made of the two answers that arrived.
  EXPECT_TRUE(errors::Is(err, ErrDeadlineExceeded)) << err.Message();
  EXPECT_EQ(p.SampleCount, 2);
  EXPECT_EQ(p.Class, "public");
  // The profile is kept all the same.
  auto [cached, err2] = pool->Probe(ctx, servers);
  // The cache keeps the profile but not the deadline error.
  EXPECT_FALSE(err2);
  EXPECT_EQ(cached, p);
}

TEST_F(PoolFixture, ForeignAnswerGoesToIce) {
  Make();
  auto silent = StunFake::Start();
  std::promise<StunRequest> seen;
  std::atomic<bool> once{false};
  silent->SetResponder([&](const StunRequest& r) {
    // A request may be sent again, and setting a promise twice throws, so only the first one is
    // passed on.
    if (!once.exchange(true)) seen.set_value(r);
    return std::vector<testing::Bytes>{};
  });
  auto probe = std::async(std::launch::async, [&] { return pool->Probe(ctx, {silent->hostPort()}); });
  StunRequest req = seen.get_future().get();
  // The right transaction from the wrong address is no probe answer.
  auto answer = stunwire::BindingSuccess(req);
  // The transaction id is the real one, but the sink's address is not the server's, so the source
  // address alone must rule the answer out.
  ASSERT_TRUE(sink->SendTo(pool->Addresses()[0], answer));
  std::vector<uint8_t> buf(1500);
  SocketAddress from;
  auto n = socks[0]->RecvFrom(Context::Background(), buf, &from);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + *n), answer);
  EXPECT_EQ(from, sink->LocalAddress());
  // No valid answer came, so the probe ends only when its time on the fake clock runs out.
  clock->Advance(std::chrono::seconds(2));
  auto [p, err] = probe.get();
  EXPECT_EQ(p.SampleCount, 0);
}

// While the agent reads a socket itself (in batches), a probe on it still
// gets its answer, the agent gets everything else in order and nothing
// twice; once the agent is gone the pool's reader answers the next probe.
TEST_F(PoolFixture, ProbesAnsweredWhileTheAgentReads) {
  Make();
  auto server = MappingServer("127.0.0.1", 40000);
  std::atomic<bool> reading{true};
  std::mutex mu;
  std::vector<std::vector<uint8_t>> got;
  std::thread agent([&] {
    std::vector<uint8_t> mem(4 * 65536);
    webrtc::RecvSlot slots[4];
    for (size_t i = 0; i < 4; ++i) slots[i].buf = std::span<uint8_t>(mem.data() + i * 65536, 65536);
    while (reading) {
      // The short timeout brings the loop back to the reading flag when nothing arrives; otherwise
      // the join below might never return.
      auto [c, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(50));
      auto n = socks[0]->RecvMany(c, slots);
      cancel();
      if (!n) continue;
      std::lock_guard lk(mu);
      for (size_t i = 0; i < *n; ++i)
        webrtc::ForEachDatagram(slots[i], [&](std::span<const uint8_t> d) { got.emplace_back(d.begin(), d.end()); });
    }
  });
  std::vector<std::vector<uint8_t>> sent;
  // Lengths run from 100 to 149 and fill bytes from 0x80 to 0xB1, so a lost, repeated or swapped
  // datagram shows up in the comparison.
  for (int i = 0; i < 50; ++i) sent.push_back(std::vector<uint8_t>(100 + size_t(i), uint8_t(0x80 + i)));
  for (auto& d : sent) ASSERT_TRUE(sink->SendTo(pool->Addresses()[0], d));
  // The server's answer arrives on the socket the agent is reading. It must reach the probe and
  // stay out of got.
  auto [p, err] = pool->Probe(ctx, {server->hostPort()});
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(p.SampleCount, 1);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return got.size() >= sent.size();
  }));
  // The agent has to be gone before the next probe, which tests the pool's own reader.
  reading = false;
  agent.join();
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(got, sent);
  }
  // 61 s is past the 60 s cache time, so the second probe really goes out; the server's count of 2
  // confirms it.
  clock->Advance(std::chrono::seconds(61));
  auto [again, err2] = pool->Probe(ctx, {server->hostPort()});
  EXPECT_FALSE(err2) << err2.Message();
  EXPECT_EQ(again.SampleCount, 1);
  EXPECT_EQ(server->Requests(), 2u);
}

TEST_F(PoolFixture, ProbeErrors) {
  Make();
  auto server = StunFake::Start();
  auto [done, cancel] = WithCancel(ctx);
  cancel();
  EXPECT_TRUE(errors::Is(pool->Probe(done, {server->hostPort()}).second, ErrCanceled));
  pool->KeepOnly(1);  // no socket on port 1: every socket retires
  EXPECT_TRUE(errors::Is(pool->Probe(ctx, {server->hostPort()}).second, ErrNoActiveSocket));
  ASSERT_TRUE(pool->Close());
  auto [p, err] = pool->Probe(ctx, {server->hostPort()});
  EXPECT_TRUE(errors::Is(err, ErrPoolClosed));
  // A failed probe still hands back a profile, the unknown one.
  EXPECT_EQ(p, UnknownProfile());
  EXPECT_EQ(pool->Mux()->Sockets().error().Message(), "punch pool closed");
}

TEST_F(PoolFixture, CloseEndsARunningProbe) {
  Make();
  auto silent = StunFake::Start();
  silent->SetResponder([](const StunRequest&) { return std::vector<testing::Bytes>{}; });
  auto probe = std::async(std::launch::async, [&] { return pool->Probe(ctx, {silent->hostPort()}); });
  // Close must meet a probe that is already waiting. The clock is never advanced here, so Close is
  // what ends it.
  ASSERT_TRUE(silent->WaitForRequests(1, std::chrono::milliseconds(60000)));
  ASSERT_TRUE(pool->Close());
  auto [p, err] = probe.get();
  EXPECT_TRUE(errors::Is(err, ErrPoolClosed)) << err.Message();
  EXPECT_EQ(pool->Stats().Sockets, 0);
}

}  // namespace
}  // namespace pelorvane::core::punch
