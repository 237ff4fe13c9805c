// Two ICE agents over two punch pools, and the pool under concurrent use.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "base/chan.h"
#include "core/punch/socket_pool.h"
#include "core/webrtc/ice_agent.h"
#include "core/webrtc/stun.h"
#include "support/eventually.h"
#include "support/stun_fake.h"

namespace pelorvane::core::punch {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using webrtc::IceAgent;
using webrtc::IceCandidate;
using webrtc::IceConnectionState;
using webrtc::IceRole;
using webrtc::IpAddress;

// Creation failure is recorded with EXPECT because gtest's fatal ASSERT macros only work in
// functions that return void; the null result then tells the caller there is no pool.
std::shared_ptr<SocketPool> LoopbackPool(Budget b = {}) {
  PoolConfig cfg;
  cfg.IPs = {*IpAddress::Parse("127.0.0.1")};
  cfg.budget = b;
  auto p = SocketPool::New(cfg);
  EXPECT_TRUE(p) << p.error().Message();
  return p ? *p : nullptr;
}

// One endpoint: a pool, the agent running over that pool's mux, and a channel of received packets.
// The receive callback captures this, so a Side has to stay at one address for as long as its
// agent lives.
struct Side {
  std::shared_ptr<SocketPool> pool = LoopbackPool(Budget{4, 4096, 200, 30s});  // a window no slow machine outlives
  std::shared_ptr<IceAgent> agent;
  Chan<std::vector<uint8_t>> rx{16};
  explicit Side(IceRole role) {
    webrtc::IceAgentConfig cfg;
    cfg.role = role;
    cfg.sockets = pool->Mux();
    cfg.includeLoopback = true;
    agent = *IceAgent::Create(std::move(cfg));
    // The span is only a view of the packet, so its bytes are copied into an owned vector before
    // they are queued for the test thread.
    agent->OnReceive([this](std::span<const uint8_t> d) { rx.TrySend(std::vector<uint8_t>(d.begin(), d.end())); });
  }
  // The agent goes first: it works through the pool's sockets, and its callback still writes to
  // rx.
  ~Side() {
    agent->Close();
    (void)pool->Close();
  }
  // Completed counts as well, because an agent may pass through Connected between two polls.
  bool connected() const {
    auto s = agent->State();
    return s == IceConnectionState::Connected || s == IceConnectionState::Completed;
  }
};

// Forwards candidates one way, so Connect calls it once per direction, before gathering starts.
// The weak pointer keeps the two agents' callbacks from owning each other in a cycle. An empty
// optional, which ends the candidates, is passed on as an empty string.
void Trickle(Side& from, Side& to) {
  std::weak_ptr<IceAgent> peer = to.agent;
  std::string ufrag = from.agent->LocalCredentials().ufrag;
  from.agent->OnCandidate([peer, ufrag](const std::optional<IceCandidate>& c) {
    if (auto p = peer.lock()) (void)p->AddRemoteCandidate(c ? c->ToString() : "", ufrag);
  });
}

// A failed ASSERT here returns from this helper only, so callers must test HasFatalFailure before
// they go on.
void Connect(Side& a, Side& b) {
  Trickle(a, b);
  Trickle(b, a);
  ASSERT_TRUE(a.agent->SetRemoteCredentials(b.agent->LocalCredentials()));
  ASSERT_TRUE(b.agent->SetRemoteCredentials(a.agent->LocalCredentials()));
  for (Side* s : {&a, &b}) {
    ASSERT_TRUE(s->agent->Start());
    ASSERT_TRUE(s->agent->GatherCandidates());
  }
  ASSERT_TRUE(Eventually([&] { return a.connected() && b.connected(); }));
  // The connected state alone is not relied on to imply a selected pair; the tests dereference
  // SelectedPair on both sides.
  ASSERT_TRUE(Eventually([&] { return a.agent->SelectedPair() && b.agent->SelectedPair(); }));
}

TEST(IceOverPool, ConnectsOnTheBaselineSocketsWithEveryRefusedCheckCounted) {
  Side a(IceRole::Controlling), b(IceRole::Controlled);
  Connect(a, b);
  if (HasFatalFailure()) return;
  // Before any activation only socket 0 may check: the selected pair joins both socket 0s.
  EXPECT_EQ(a.agent->SelectedPair()->localBase, a.pool->Addresses()[0]);
  EXPECT_EQ(b.agent->SelectedPair()->localBase, b.pool->Addresses()[0]);
  EXPECT_EQ(a.agent->SelectedPair()->remote.address, b.pool->Addresses()[0].ip.ToString());
  // The enhancement sockets' checks and answers were all refused and counted.
  ASSERT_TRUE(Eventually([&] { return a.pool->Stats().Dropped > 0 && b.pool->Stats().Dropped > 0; }));
  // Checks and answers on socket 0 did flow, yet without an activation nothing is charged to the
  // packet count.
  EXPECT_EQ(a.pool->Stats().Packets, 0);
  EXPECT_EQ(b.pool->Stats().Packets, 0);

  std::vector<uint8_t> hello = {22, 'h', 'i'};
  ASSERT_TRUE(a.agent->Send(hello));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  ScopedCancel guard(cancel);
  auto got = b.rx.Recv(ctx);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, hello);

  // Pinning the selected pair and stopping keeps the connection on socket 0.
  auto pair = *a.agent->SelectedPair();
  a.pool->Pin(pair.localBase.port, b.pool->Addresses()[0]);
  a.pool->Stop();
  // Stop leaves one of the pool's sockets, and the second send below shows that the selected path
  // still carries data.
  EXPECT_EQ(a.pool->Stats().Sockets, 1);
  ASSERT_TRUE(a.agent->Send(hello));
  ASSERT_TRUE(b.rx.Recv(ctx));
}

TEST(IceOverPool, ActivatedPoolsCheckWithinTheBudget) {
  Side a(IceRole::Controlling), b(IceRole::Controlled);
  // Each side's sockets are the other's synthetic targets, all four sockets active.
  auto targets = [](SocketPool& p) {
    std::vector<SynthCandidate> out;
    for (auto& addr : p.Addresses()) out.push_back({addr.ip.ToString(), addr.port, "predict", 1});
    return out;
  };
  // Both pools are activated before the agents connect, so the checks that follow are charged to
  // the budget, which Side sets at 4096 packets.
  ASSERT_TRUE(a.pool->Activate(Context::Background(), 4, targets(*b.pool)));
  ASSERT_TRUE(b.pool->Activate(Context::Background(), 4, targets(*a.pool)));
  Connect(a, b);
  if (HasFatalFailure()) return;
  for (Side* s : {&a, &b}) {
    auto st = s->pool->Stats();
    EXPECT_GT(st.Packets, 0);
    EXPECT_LE(st.Packets, 4096);
  }
}

// Eight threads per round race probes, activations, pinning and Close on one pool. Their results
// are ignored since Close may win at any point; only the state after the joins is certain.
TEST(IceOverPool, ConcurrentProbesActivationsAndClose) {
  auto server = testing::StunFake::Start();
  ASSERT_TRUE(server);
  for (int round = 0; round < 3; round++) {
    auto pool = LoopbackPool();
    ASSERT_TRUE(pool);
    std::vector<std::thread> workers;
    for (int i = 0; i < 3; i++)
      workers.emplace_back([&] { (void)pool->Probe(Context::Background(), {server->hostPort(), server->hostPort()}); });
    for (int i = 0; i < 3; i++)
      workers.emplace_back([&, i] {
        std::vector<SynthCandidate> c;
        // Each worker gets its own eight ports: 20000 to 20007, 20008 to 20015 and 20016 to 20023.
        for (int k = 0; k < 8; k++) c.push_back({"127.0.0.1", 20000 + i * 8 + k, "spray", 1});
        (void)pool->Activate(Context::Background(), 4, c);
        // Close may already have run, in which case the mux has no sockets to give and the worker
        // just leaves.
        auto socks = pool->Mux()->Sockets();
        if (!socks) return;
        auto check = webrtc::stun::Message::Request(webrtc::stun::kBinding)
                         .AddString(webrtc::stun::kUsername, "r:l")
                         .Encode();
        for (auto& s : *socks) (void)s->SendTo(webrtc::SocketAddress{*IpAddress::Parse("127.0.0.1"), 20000}, check);
      });
    workers.emplace_back([&] {
      pool->AllowNativeRemote(pool->Addresses()[0]);
      pool->Pin(pool->Addresses()[2].port, pool->Addresses()[0]);
      // Round 0 races Close with neither call, round 1 adds Stop and round 2 adds KeepOnly.
      if (round == 1) pool->Stop();
      if (round == 2) pool->KeepOnly(pool->Addresses()[0].port);
    });
    workers.emplace_back([&] { (void)pool->Close(); });
    // The workers hold references to this round's locals, so all are joined before the pool is
    // inspected or goes out of scope.
    for (auto& t : workers) t.join();
    EXPECT_EQ(pool->Stats().Sockets, 0);
    EXPECT_TRUE(errors::Is(pool->Probe(Context::Background(), {server->hostPort()}).second, ErrPoolClosed));
  }
}

}  // namespace
}  // namespace pelorvane::core::punch
