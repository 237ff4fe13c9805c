// Hole punching between two peer sessions behind NATs of network
// namespaces: coturn on the wan answers STUN on three addresses and relays
// TURN, each client sits behind a cone, linear or random NAT, and the room's
// signals go between the two through the test. Each client's calls run on a
// thread inside its own namespace, so every socket is made there.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>

#include "base/chan.h"
#include "core/p2p/p2p_manager.h"
#include "core/punch/socket_pool.h"
#include "support/coturn_server.h"
#include "support/eventually.h"
#include "support/nat_lab.h"
#include "support/p2p_loopback_room.h"

namespace pelorvane::core {
namespace {

using namespace std::chrono_literals;
using pelorvane::testing::CoturnOptions;
using pelorvane::testing::CoturnServer;
using pelorvane::testing::Eventually;
using pelorvane::testing::NatLab;
using pelorvane::testing::PunchLab;
using Nat = PunchLab::Nat;

// A thread inside a namespace that runs what it is given, in order.
class NsThread {
 public:
  // The thread starts in the initialiser list and uses the name and the queue at once, so t_ has
  // to stay the last member.
  explicit NsThread(std::string ns) : ns_(std::move(ns)), t_([this] { loop(); }) {}
  ~NsThread() {
    jobs_.Close();
    t_.join();
  }
  // Runs fn there and waits for it.
  template <class F>
  auto call(F fn) -> decltype(fn()) {
    // The promise and fn live on the caller's stack and the job holds references to them, which
    // works because get() blocks until the job has set the result. Calling this from a job on the
    // same thread would deadlock: the new job would wait behind the one that is waiting for it.
    std::promise<decltype(fn())> p;
    auto f = p.get_future();
    post([&] {
      // A void result cannot be passed to set_value, so that case runs fn first and then signals
      // completion.
      if constexpr (std::is_void_v<decltype(fn())>) {
        fn();
        p.set_value();
      } else {
        p.set_value(fn());
      }
    });
    return f.get();
  }
  // Returns without waiting for the job, so a client that sends a signal is not held up by the
  // receiver's work.
  void post(std::function<void()> fn) { (void)jobs_.TrySend(std::move(fn)); }

 private:
  // The whole loop runs inside one RunIn, so each job finds the thread already in the namespace.
  // It ends when Recv yields nothing, which closing the queue brings about.
  void loop() {
    (void)NatLab::RunIn(ns_, [this] {
      while (auto job = jobs_.Recv()) (*job)();
    });
  }
  std::string ns_;
  Chan<std::function<void()>> jobs_{4096};
  std::thread t_;
};

struct Client;

// The room between the two: each signal is carried out on the receiver's thread.
class Wire : public SignalTextConn {
 public:
  // Null until both clients exist and again during teardown; signals written meanwhile are
  // dropped. Atomic because the test thread sets it while other threads may be writing.
  std::atomic<Client*> to{nullptr};
  Status WriteText(std::string_view text) override;
};

struct Client {
  std::string id;
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  std::shared_ptr<P2PManager> m;
  pelorvane::testing::Inbox inbox;
  NsThread thread;  // ends first: what it still runs sees the manager

  Client(std::string id_, const std::string& ns, const CoturnServer& turn) : id(std::move(id_)), thread(ns) {
    P2PManagerOptions o;
    o.stunServers = std::vector<std::string>{"stun:" + stun(0, turn)};
    // An empty environment keeps TURN variables of the host machine out of the lab.
    o.env = [](std::string_view) { return std::string(); };
    o.stdOut = [](std::string_view) {};
    m = P2PManager::Create(wire, id, "lab-room", common::TURNServerConfig{{turn.UdpUrl()}, turn.user(), turn.password()},
                           o);
    m->SetOnMessage(inbox.handler());
  }
  ~Client() {
    // Closing is queued like any other job, so it runs after the signals already waiting, and
    // call() holds the destructor until it is done.
    thread.call([&] { (void)m->Close(); });
  }
  static std::string stun(int i, const CoturnServer& turn) {
    return std::string(PunchLab::kStunIps[i]) + ":" + std::to_string(turn.port());
  }
  // What the read loop does with each kind.
  void receive(const common::SignalMessage& msg) {
    auto pc = m->PeerConnection();
    if (!pc) return;
    // The order matters: the remote offer must be set before an answer can be created, and the
    // answer is set locally before it is sent. A failure at any step ends without an answer.
    if (msg.type == "offer") {
      auto d = ParseSessionDescriptionPayload(msg.payload);
      if (!d || !pc->SetRemoteDescription(*d)) return;
      auto answer = pc->CreateAnswer();
      if (!answer || !pc->SetLocalDescription(*answer)) return;
      (void)m->SendSignal({"answer", "lab-room", id,
                           common::JsonValue(nlohmann::json(webrtc::SessionDescriptionToJson(*answer)))});
    } else if (msg.type == "answer") {
      if (auto d = ParseSessionDescriptionPayload(msg.payload)) (void)pc->SetRemoteDescription(*d);
    } else if (msg.type == "candidate") {
      // The punch side is told of a candidate only after the connection has accepted it.
      auto c = ParseICECandidatePayload(msg.payload);
      if (c && pc->AddIceCandidate(*c)) (void)m->AllowPunchCandidate(*c);
    }
  }
};

Status Wire::WriteText(std::string_view text) {
  // A text that does not parse is an error for the sender, but a missing receiver still counts as
  // success. The message is copied into the job, because the text is a view that may be gone when
  // the job runs.
  auto msg = common::ParseSignalMessage(text);
  if (!msg) return Fail(msg.error());
  Client* c = to.load();
  if (c) c->thread.post([c, m = *msg] { c->receive(m); });
  return Ok();
}

struct Lab {
  std::unique_ptr<PunchLab> lab;
  std::unique_ptr<CoturnServer> coturn;
  std::unique_ptr<Client> a, b;
  std::string skip;

  // Each early return leaves the clients null and a reason in skip, so a test has to look at skip
  // before it touches a or b.
  Lab(Nat na, Nat nb) {
    lab = PunchLab::Create(na, nb, &skip);
    if (!lab) return;
    if (!CoturnServer::Available()) {
      skip = "coturn is not installed";
      return;
    }
    CoturnOptions o;
    o.netns = lab->wanNs();
    o.listeningIps = {PunchLab::kStunIps[0], PunchLab::kStunIps[1], PunchLab::kStunIps[2]};
    std::string why;
    coturn = CoturnServer::Start(o, &why);
    if (!coturn) {
      skip = "coturn did not start in the wan namespace: " + why;
      return;
    }
    a = std::make_unique<Client>("a", lab->clientNs(0), *coturn);
    b = std::make_unique<Client>("b", lab->clientNs(1), *coturn);
    // Linked only once both clients exist, since a signal is posted straight to the other one's
    // thread.
    a->wire->to = b.get();
    b->wire->to = a.get();
  }
  ~Lab() {
    // Both wires are cut before either client goes, so that no new signal is posted to a destroyed
    // client. The rest is then taken down in the reverse of the order it was built, with the
    // namespaces last.
    if (a && b) {
      a->wire->to = nullptr;
      b->wire->to = nullptr;
    }
    a.reset();
    b.reset();
    coturn.reset();
    lab.reset();
  }
  std::vector<std::string> stunServers() const {
    // Probing uses three addresses to see how the NAT maps one client towards different
    // destinations; the managers' own ICE is given just the first.
    return {Client::stun(0, *coturn), Client::stun(1, *coturn), Client::stun(2, *coturn)};
  }
  // Both started; a offers (the downloading side).
  void offer() {
    ASSERT_TRUE(a->thread.call([&] { return bool(a->m->Start()); }));
    // b has to be up before a offers, because receive() drops an offer when there is no peer
    // connection.
    ASSERT_TRUE(b->thread.call([&] { return bool(b->m->Start()); }));
    // The data channel comes first so that the offer describes it.
    ASSERT_TRUE(a->thread.call([&] { return bool(a->m->CreateDataChannel()) && bool(a->m->SendOffer()); }));
    // SendOffer returns before the answer has travelled through both threads, so this waits until
    // a knows the remote ufrag.
    ASSERT_TRUE(Eventually([&] { return !a->m->PunchSession().remoteUfrag.empty(); }, 30s));
  }
  punch::NATProfile probe(Client& c) {
    return c.thread.call([&] { return c.m->PunchProfile(Context::Background(), stunServers()).first; });
  }
  // Each side applies the other's profile once its proof has come; the decisions.
  std::pair<PunchPlanResult, PunchPlanResult> exchange(const punch::NATProfile& pa, const punch::NATProfile& pb,
                                                       const Context& ctx) {
    // The payloads cross over: a is given b's profile with b's session, and the reverse.
    auto forA = PunchProfilePayload(pb, b->m->PunchSession(), "b", "a");
    auto forB = PunchProfilePayload(pa, a->m->PunchSession(), "a", "b");
    PunchPlanResult ra, rb;
    EXPECT_TRUE(Eventually([&] {
      // A side is asked again only while it has no strategy or an error, so a plan that was
      // applied is not applied twice while the other side catches up.
      if (ra.decision.Strategy.empty() || ra.err) ra = a->thread.call([&] { return a->m->ApplyPunchPlan(ctx, forA); });
      if (rb.decision.Strategy.empty() || rb.err) rb = b->thread.call([&] { return b->m->ApplyPunchPlan(ctx, forB); });
      return !ra.err && !rb.err;
    }, 5s)) << ra.err.Message() << " / " << rb.err.Message();
    return {ra, rb};
  }
  bool ready(std::chrono::milliseconds limit) {
    return Eventually([&] { return a->m->IsReady() && b->m->IsReady(); }, limit);
  }
};

// A macro and not a function, because the skip and the return must leave the test body itself. A
// failed assertion inside offer() returns from offer() alone, hence the check after it.
#define LAB_OR_SKIP(lab)                     \
  if (!(lab).skip.empty()) GTEST_SKIP() << (lab).skip; \
  (lab).offer();                             \
  if (HasFatalFailure()) return

TEST(PunchLab, ConeToConeConnectsByPlainICEOnOneSocket) {
  Lab lab(Nat::Cone, Nat::Cone);
  LAB_OR_SKIP(lab);
  auto pa = lab.probe(*lab.a), pb = lab.probe(*lab.b);
  EXPECT_EQ(pa.Class, "cone");
  EXPECT_EQ(pb.Class, "cone");
  EXPECT_EQ(pa.PublicIP, PunchLab::kNatOutsideIps[0]);
  auto [ra, rb] = lab.exchange(pa, pb, Context::Background());
  EXPECT_EQ(ra.decision.Strategy, "ConeToCone");
  EXPECT_EQ(rb.decision.Strategy, "ConeToCone");
  // Two cones need no predicted candidates, so neither side may add one.
  EXPECT_EQ(ra.injected + rb.injected, 0);
  ASSERT_TRUE(lab.ready(30s));
  for (Client* c : {lab.a.get(), lab.b.get()}) {
    ASSERT_TRUE(Eventually([&] { return c->m->RefreshPathState().Route == "p2p"; }));
    c->thread.call([&] { c->m->StopPunch(); });
  }
  // Each keeps one socket once the pair is nominated.
  for (Client* c : {lab.a.get(), lab.b.get()})
    EXPECT_TRUE(Eventually([&] { return c->m->PunchPool()->Stats().Sockets == 1; }));
  ASSERT_TRUE(lab.a->m->Send(std::vector<uint8_t>{'o', 'k'}));
}

TEST(PunchLab, LinearWithConeConnectsThroughAPredictedCandidate) {
  Lab lab(Nat::Linear, Nat::Cone);
  LAB_OR_SKIP(lab);
  auto pa = lab.probe(*lab.a), pb = lab.probe(*lab.b);
  ASSERT_EQ(pa.Class, "linear");
  EXPECT_EQ(pa.Step, 4);
  // With a step of 4, three probed addresses fit the ports base, base + 4 and base + 8, and the
  // profile keeps the last. The next mapping is then base + 12, which is the remote port checked
  // further down.
  EXPECT_EQ(pa.BasePort, PunchLab::kLinearBasePort + 8);
  ASSERT_EQ(pb.Class, "cone");
  auto [ctx, cancel] = WithTimeout(Context::Background(), 8s);
  // Cancels the window even when a failed assertion leaves the test early.
  ScopedCancel guard(cancel);
  auto [ra, rb] = lab.exchange(pa, pb, ctx);
  EXPECT_EQ(ra.decision.Strategy, "LinearToCone");
  EXPECT_EQ(rb.decision.Strategy, "ConeToLinear");
  // The cone side does the injecting, as it is the one that must guess the port of the linear
  // side.
  EXPECT_EQ(rb.injected, 12);
  ASSERT_TRUE(lab.ready(30s));
  // b reaches a on the port a's NAT gives towards b: the first predicted one.
  auto sel = lab.b->m->PeerConnection()->SelectedCandidatePair();
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->remote.address, PunchLab::kNatOutsideIps[0]);
  EXPECT_EQ(sel->remote.port, PunchLab::kLinearBasePort + 12);

  // As the app does once connected: the window closes, then each end stops
  // on the nominated pair and keeps only its socket.
  cancel();
  for (Client* c : {lab.a.get(), lab.b.get()}) c->thread.call([&] { c->m->StopPunch(); });
  for (Client* c : {lab.a.get(), lab.b.get()}) {
    EXPECT_TRUE(Eventually([&] {
      // There may be no selected pair at a given moment, so that counts as not yet and is polled
      // again.
      auto s = c->m->PeerConnection()->SelectedCandidatePair();
      return s && s->nominated;
    }));
    EXPECT_TRUE(Eventually([&] { return c->m->PunchPool()->Stats().Sockets == 1; }));
  }
  ASSERT_TRUE(lab.a->m->Send(std::vector<uint8_t>{'t', 'o', ' ', 'b'}));
  ASSERT_TRUE(lab.b->m->Send(std::vector<uint8_t>{'t', 'o', ' ', 'a'}));
  // Comparing the whole inbox also catches a message that arrives twice or at the wrong end.
  EXPECT_TRUE(Eventually([&] { return lab.a->inbox.all() == std::vector<std::string>{"to a"}; }));
  EXPECT_TRUE(Eventually([&] { return lab.b->inbox.all() == std::vector<std::string>{"to b"}; }));
}

TEST(PunchLab, LinearWithConeFailsWithoutPunching) {
  // Switched off before the lab creates its managers. The guard is declared ahead of the lab, so
  // punching comes back on after the lab is gone, also when the test skips or fails early.
  punch::SetPunchEnabledForTest(false);
  struct Restore {
    ~Restore() { punch::SetPunchEnabledForTest(true); }
  } restore;
  Lab lab(Nat::Linear, Nat::Cone);
  LAB_OR_SKIP(lab);
  EXPECT_EQ(lab.a->m->PunchPool(), nullptr);
  // The handshake time-out of a direct attempt.
  std::this_thread::sleep_for(8s);
  // The same NAT pair connects in the test above, so this shows that the connection there is owed
  // to punching.
  EXPECT_FALSE(lab.a->m->IsReady() && lab.b->m->IsReady());
}

TEST(PunchLab, RandomPairsSprayWithinTheBudgetThenRelay) {
  const std::vector<std::tuple<Nat, Nat, std::string, std::string>> cases = {
      {Nat::Random, Nat::Cone, "RandomToCone", "ConeToRandom"},
      {Nat::Random, Nat::Random, "BothRandom", "BothRandom"},
  };
  // Each round builds a fresh lab; a skip or fatal failure in one ends the whole test, not just
  // that round.
  for (const auto& [na, nb, wantA, wantB] : cases) {
    SCOPED_TRACE(wantA);
    Lab lab(na, nb);
    LAB_OR_SKIP(lab);
    auto pa = lab.probe(*lab.a), pb = lab.probe(*lab.b);
    ASSERT_EQ(pa.Class, "random");
    auto [ctx, cancel] = WithTimeout(Context::Background(), 8s);
    ScopedCancel guard(cancel);
    auto [ra, rb] = lab.exchange(pa, pb, ctx);
    EXPECT_EQ(ra.decision.Strategy, wantA);
    EXPECT_EQ(rb.decision.Strategy, wantB);
    // The window: at most 1024 budgeted checks, 100 a second, none after 8 s.
    auto poolA = lab.a->m->PunchPool(), poolB = lab.b->m->PunchPool();
    ASSERT_TRUE(poolA && poolB);
    // One second longer than the window, so the counters read next should be final.
    std::this_thread::sleep_for(9s);
    const int64_t sentA = poolA->Stats().Packets, sentB = poolB->Stats().Packets;
    for (int64_t n : {sentA, sentB}) {
      EXPECT_LE(n, punch::DefaultBudget().MaxPackets);
      // At 100 a second this allows 10 + 8 * 100 = 810 packets, which is tighter than the total of
      // 1024 checked before it.
      EXPECT_LE(n, 10 + 8 * punch::DefaultBudget().PacketsPerSecond);
    }
    std::this_thread::sleep_for(1s);
    // Equal counts after another second show that sending has stopped, not merely slowed.
    EXPECT_EQ(poolA->Stats().Packets, sentA);
    EXPECT_EQ(poolB->Stats().Packets, sentB);
    // Then the TURN relay: relay-only on both, through coturn.
    lab.a->thread.call([&] { lab.a->m->SetRelayOnly(true); });
    // Both sides change policy before the new offer, so the next negotiation is relay-only at each
    // end.
    lab.b->thread.call([&] { lab.b->m->SetRelayOnly(true); });
    EXPECT_EQ(lab.a->m->PunchPool(), nullptr);
    // The connection is negotiated again from a's side, with a new data channel and a new offer.
    ASSERT_TRUE(lab.a->thread.call([&] { return bool(lab.a->m->CreateDataChannel()) && bool(lab.a->m->SendOffer()); }));
    ASSERT_TRUE(lab.ready(30s));
    ASSERT_TRUE(Eventually([&] { return lab.a->m->RefreshPathState().Route == "relay"; }));
  }
}

}  // namespace
}  // namespace pelorvane::core
