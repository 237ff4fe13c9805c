/*
 * Runs ICE agents against each other over loopback sockets, an in-memory network and a coturn
 * relay, and checks their states, selected pairs and delivered datagrams. A peer bundles one agent
 * with what its callbacks recorded; two of them are then wired so that credentials are exchanged
 * first, both agents start, and candidates gathered on one side flow straight into the other.
 * Callbacks and test bodies share that record through a mutex, atomics and a channel. Some tests
 * poll in real time, while the timing and consent tests step a fake clock and give the agents real
 * time to react between steps.
 */
#include "core/webrtc/ice_agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/chan.h"
#include "core/webrtc/stun.h"
#include "support/coturn_server.h"
#include "support/coturn_suite.h"
#include "support/private_network.h"
#include "mem_net.h"

namespace pelorvane::core::webrtc {
namespace {

using namespace std::chrono_literals;
using pelorvane::testing::CoturnServer;

// Hands out sockets the test opened, as a hole-punching pool would.
class FixedSockets : public SocketProvider {
 public:
  explicit FixedSockets(std::vector<std::string> addrs) {
    for (auto& a : addrs) socks.push_back(*UdpSocket::Bind(*SocketAddress::Parse(a)));
  }
  // Closes the sockets even if someone else still holds a pointer to them, since the provider
  // shares ownership with whoever called Sockets().
  ~FixedSockets() override {
    for (auto& s : socks) s->Close();
  }
  // Copies the pointers into a vector of the base type. The test keeps its own handles to the same
  // sockets, so it can read their addresses or close one under the agent.
  Result<std::vector<std::shared_ptr<PacketSocket>>> Sockets() override {
    return std::vector<std::shared_ptr<PacketSocket>>(socks.begin(), socks.end());
  }
  // In the order of the addresses given to the constructor, which tests rely on when they index
  // it.
  std::vector<std::shared_ptr<UdpSocket>> socks;
};

// One agent and the record of its callbacks. The mutex guards states, candidates and
// endOfCandidates; rx, refuse and requests are used without it.
struct Peer {
  // Stays null when the config brings its own provider, as in ConsentRig, so only tests that let
  // makePeer bind the sockets may look in here.
  std::shared_ptr<FixedSockets> sockets;
  std::shared_ptr<IceAgent> agent;
  std::mutex mu;
  std::vector<IceConnectionState> states;
  std::vector<IceCandidate> candidates;
  bool endOfCandidates = false;
  Chan<std::vector<uint8_t>> rx{64};
  std::atomic<bool> refuse{false};
  std::atomic<int> requests{0};  // binding requests it let out

  // The agent's handlers point here: stop them before the members go.
  ~Peer() {
    if (agent) agent->Close();
  }

  // Searches the whole history, so a state the agent held only briefly between two polls is still
  // found.
  bool sawState(IceConnectionState s) {
    std::lock_guard lk(mu);
    return std::find(states.begin(), states.end(), s) != states.end();
  }
  // Completed counts too: a controlling agent may have moved on from Connected before the next
  // poll.
  bool connected() {
    auto s = agent->State();
    return s == IceConnectionState::Connected || s == IceConnectionState::Completed;
  }
};

// Port 0 lets the system choose a free port, so the real address has to be read back from the
// socket. The addresses are ignored if the config already has a provider.
std::shared_ptr<Peer> makePeer(IceAgentConfig cfg, std::vector<std::string> addrs = {"127.0.0.1:0"}) {
  auto p = std::make_shared<Peer>();
  if (!cfg.sockets) {
    p->sockets = std::make_shared<FixedSockets>(addrs);
    cfg.sockets = p->sockets;
  }
  cfg.includeLoopback = true;
  // The handlers take a raw pointer because a shared one would close a cycle: the peer owns the
  // agent, the agent its handlers, and they would own the peer, whose destructor would then never
  // run.
  Peer* raw = p.get();
  cfg.admit = [raw](const PacketSocket&, const SocketAddress&, std::span<const uint8_t> d) {
    // Tested before the counter, so a refused request is not counted as let out.
    if (raw->refuse) return false;
    // A STUN header is 20 bytes and a binding request has type 0x0001. A success response, type
    // 0x0101, begins with 1 and is not counted, nor is a payload from dtlsLike, which begins with
    // 22.
    if (d.size() >= 20 && d[0] == 0 && d[1] == 1) raw->requests++;
    return true;
  };
  auto a = IceAgent::Create(std::move(cfg));
  EXPECT_TRUE(a) << a.error().Message();
  p->agent = *a;
  // Both handlers are set before the peer is returned, and so before wire can start the agent; no
  // early state is missed.
  p->agent->OnStateChange([raw](IceConnectionState s) {
    std::lock_guard lk(raw->mu);
    raw->states.push_back(s);
  });
  // The result of TrySend is dropped, so a datagram that finds no room in the channel is lost
  // without a test failure.
  p->agent->OnReceive([raw](std::span<const uint8_t> d) { raw->rx.TrySend(std::vector<uint8_t>(d.begin(), d.end())); });
  return p;
}

// Trickles each side's candidates to the other, as signalling would.
void wire(Peer& a, Peer& b) {
  auto link = [](Peer& from, Peer& to) {
    // Weak, so that the two agents do not keep each other alive through their candidate handlers.
    // Once the other agent is gone, candidates are still recorded but no longer passed on.
    std::weak_ptr<IceAgent> peer = to.agent;
    // Copied once and sent along with each candidate, so the receiver can match it against the
    // remote credentials it was given.
    std::string ufrag = from.agent->LocalCredentials().ufrag;
    from.agent->OnCandidate([&from, peer, ufrag](const std::optional<IceCandidate>& c) {
      auto to = peer.lock();
      std::lock_guard lk(from.mu);
      // An empty optional marks the end of gathering. It travels to the other agent as an empty
      // candidate string.
      if (!c) from.endOfCandidates = true;
      else from.candidates.push_back(*c);
      if (!to) return;
      auto st = to->AddRemoteCandidate(c ? c->ToString() : "", ufrag);
      EXPECT_TRUE(st) << st.error().Message();
    });
  };
  link(a, b);
  link(b, a);
  // The order matters: handlers, then credentials on both sides, then both starts, and gathering
  // last. A candidate from the first agent may reach the second before that one gathers, and finds
  // it ready. A failed ASSERT returns from wire only, not from the test that called it.
  ASSERT_TRUE(a.agent->SetRemoteCredentials(b.agent->LocalCredentials()));
  ASSERT_TRUE(b.agent->SetRemoteCredentials(a.agent->LocalCredentials()));
  ASSERT_TRUE(a.agent->Start());
  ASSERT_TRUE(b.agent->Start());
  ASSERT_TRUE(a.agent->GatherCandidates());
  ASSERT_TRUE(b.agent->GatherCandidates());
}

// Polls every 5 ms of real time and leaves it to the caller to report a failure. It does not move
// a fake clock.
template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look, so a condition that came true during the final sleep still counts.
  return f();
}

// Puts one byte of value 22 before the text, so "hello" becomes six bytes. That value lies in the
// range 20 to 63 which marks DTLS where it shares a socket with STUN, so the agent takes the
// datagram for payload.
std::vector<uint8_t> dtlsLike(std::string_view text) {
  std::vector<uint8_t> d(text.size() + 1, 22);
  std::copy(text.begin(), text.end(), d.begin() + 1);
  return d;
}

// Expects both receive channels to be empty on entry, as a leftover datagram would be compared
// with the message first.
void expectDatagramsBothWays(Peer& a, Peer& b) {
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    auto msg = dtlsLike("hello");
    ASSERT_TRUE(from->agent->Send(msg));
    auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
    // Releases the context on every way out, also when an ASSERT below returns early.
    ScopedCancel g(cancel);
    auto got = to->rx.Recv(ctx);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, msg);
  }
}

IceAgentConfig config(IceRole role) {
  IceAgentConfig c;
  c.role = role;
  return c;
}

TEST(IceAgentLoopback, ConnectsNominatesAndCarriesDatagrams) {
  auto a = makePeer(config(IceRole::Controlling));
  auto b = makePeer(config(IceRole::Controlled));
  // Garbage at the controlled side's socket before and during the checks.
  auto noise = *UdpSocket::Bind(*SocketAddress::Parse("127.0.0.1:0"));
  // A bare 20-byte STUN header: type binding request, the magic cookie and a 12-byte transaction
  // ID. Its length field announces 8 bytes of attributes that do not follow.
  std::vector<uint8_t> junk = {0x00, 0x01, 0x00, 0x08, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  wire(*a, *b);
  ASSERT_TRUE(eventually([&] { return a->connected() && b->connected(); })) << "a " << IceConnectionStateName(a->agent->State());
  for (int i = 0; i < 20; i++) (void)noise->SendTo(b->sockets->socks[0]->LocalAddress(), junk);
  ASSERT_TRUE(eventually([&] { return a->agent->State() == IceConnectionState::Completed; }));
  // Waited for separately, because the controlled side learns of the nomination only from a check
  // that arrives over the network.
  ASSERT_TRUE(eventually([&] { auto p = b->agent->SelectedPair(); return p && p->nominated; }));
  EXPECT_TRUE(a->sawState(IceConnectionState::Checking));
  auto pair = a->agent->SelectedPair();
  ASSERT_TRUE(pair);
  EXPECT_TRUE(pair->nominated);
  EXPECT_EQ(pair->local.type, CandidateType::Host);
  EXPECT_EQ(pair->remote.type, CandidateType::Host);
  EXPECT_EQ(pair->local.protocol, "udp");
  // There is a single local socket, so the base can be no other.
  EXPECT_EQ(pair->localBase, a->sockets->socks[0]->LocalAddress());
  EXPECT_GT(pair->responsesReceived, 0u);
  EXPECT_TRUE(pair->currentRoundTripTime);
  expectDatagramsBothWays(*a, *b);
  EXPECT_TRUE(a->endOfCandidates);
  EXPECT_EQ(a->candidates.size(), 1u);
  EXPECT_EQ(a->candidates[0].ufrag, a->agent->LocalCredentials().ufrag);
  // Only datagrams of the layer above reach the receive handler.
  EXPECT_TRUE(a->agent->Send(std::vector<uint8_t>{0x80, 1, 2, 3}));
  a->agent->Close();
  EXPECT_EQ(a->agent->State(), IceConnectionState::Closed);
  EXPECT_TRUE(a->sawState(IceConnectionState::Closed));
  // The datagram above was sent without error, but its first byte, 0x80, is 128 and outside the
  // DTLS range, so nothing may have come up on the other side. The earlier exchanges took their
  // own datagrams out of the channel.
  EXPECT_FALSE(b->rx.TryRecv());
  EXPECT_TRUE(errors::Is(a->agent->Send(dtlsLike("x")).error(), ErrAgentClosed));
}

// Runs with both agents controlling and then with both controlled. Either way the tie-breakers 100
// and 200 must leave the first agent controlled and the second controlling.
TEST(IceAgentLoopback, RoleConflictIsResolvedByTieBreaker) {
  for (IceRole role : {IceRole::Controlling, IceRole::Controlled}) {
    SCOPED_TRACE(role == IceRole::Controlling ? "both controlling" : "both controlled");
    auto ca = config(role);
    auto cb = config(role);
    ca.tieBreaker = 100;
    cb.tieBreaker = 200;
    auto a = makePeer(ca);
    auto b = makePeer(cb);
    wire(*a, *b);
    ASSERT_TRUE(eventually([&] { return a->connected() && b->connected(); }));
    // The larger tie-breaker controls.
    EXPECT_EQ(a->agent->Role(), IceRole::Controlled);
    EXPECT_EQ(b->agent->Role(), IceRole::Controlling);
    // Asked of the agent that ended up controlled, so it shows that the new controlling side went
    // on to nominate.
    ASSERT_TRUE(eventually([&] { auto p = a->agent->SelectedPair(); return p && p->nominated; }));
    expectDatagramsBothWays(*a, *b);
  }
}

TEST(IceAgentLoopback, ClosingAnotherPoolSocketLeavesTheSelectedPairRunning) {
  auto a = makePeer(config(IceRole::Controlling), {"127.0.0.1:0", "127.0.0.2:0"});
  auto b = makePeer(config(IceRole::Controlled));
  wire(*a, *b);
  ASSERT_TRUE(eventually([&] { return a->agent->State() == IceConnectionState::Completed && b->connected(); }));
  auto before = a->agent->SelectedPair();
  ASSERT_TRUE(before);
  // Picks whichever of the two sockets the selected pair does not use; which one was selected is
  // not fixed.
  auto& other = before->localBase == a->sockets->socks[0]->LocalAddress() ? a->sockets->socks[1] : a->sockets->socks[0];
  other->Close();
  // That nothing happens cannot be polled for, so the agent gets a fixed time to react to the
  // closed socket.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(a->agent->State(), IceConnectionState::Completed);
  auto after = a->agent->SelectedPair();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->localBase, before->localBase);
  expectDatagramsBothWays(*a, *b);
}

// A check over a pair the agent will not form (a loopback address against a
// routable host candidate) gets no answer: a success would let a controlling
// peer move its data to that path, where every datagram is dropped.
TEST(IceAgentChecks, AChecksPairThatIsNotFormedIsNotAnswered) {
  std::string why;
  auto net = pelorvane::testing::PrivateNetwork::Enter(&why);
  if (!net) GTEST_SKIP() << why;
  auto a = makePeer(config(IceRole::Controlled), {std::string(pelorvane::testing::PrivateNetwork::kAddress) + ":0"});
  // There is no second agent here: the test plays the far end by hand. The fragment and password
  // meet the ICE minimum of 4 and 22 characters.
  IceCredentials far{"farU", "farPassword0123456789012"};
  ASSERT_TRUE(a->agent->SetRemoteCredentials(far));
  ASSERT_TRUE(a->agent->Start());
  ASSERT_TRUE(a->agent->GatherCandidates());
  SocketAddress to = a->sockets->socks[0]->LocalAddress();
  // Builds the check as a remote agent would: the user name is the receiver's fragment, a colon
  // and the sender's, and the key comes from the receiver's password. It claims the controlling
  // role, which fits the controlled agent and raises no role conflict.
  auto check = [&] {
    auto m = stun::Message::Request(stun::kBinding);
    m.AddString(stun::kUsername, a->agent->LocalCredentials().ufrag + ":" + far.ufrag);
    m.AddU32(stun::kPriority, 1000);
    m.AddU64(stun::kIceControlling, 42);
    return m.Encode(stun::ShortTermKey(a->agent->LocalCredentials().pwd), true);
  };
  // Gives nothing both when the time runs out and when what arrived does not decode as STUN.
  auto answer = [](UdpSocket& s, std::chrono::milliseconds limit) -> std::optional<stun::Message> {
    auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
    ScopedCancel g(cancel);
    std::vector<uint8_t> buf(1500);
    SocketAddress from;
    auto n = s.RecvFrom(ctx, buf, &from);
    if (!n) return std::nullopt;
    auto m = stun::Message::Decode(std::span<const uint8_t>(buf.data(), *n));
    return m ? std::optional(*m) : std::nullopt;
  };
  auto loop = *UdpSocket::Bind(*SocketAddress::Parse("127.0.0.1:0"));
  auto routable = *UdpSocket::Bind(*SocketAddress::Parse(std::string(pelorvane::testing::PrivateNetwork::kAddress) + ":0"));
  // Both reach the agent's one socket, the loopback one first: by the time
  // the second is answered, the first was handled.
  ASSERT_TRUE(loop->SendTo(to, check()));
  ASSERT_TRUE(routable->SendTo(to, check()));
  auto ok = answer(*routable, 10s);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->cls(), stun::kSuccess);
  EXPECT_FALSE(answer(*loop, 200ms));
  // Data over the answered pair reaches the layer above.
  auto msg = dtlsLike("over the answered pair");
  ASSERT_TRUE(routable->SendTo(to, msg));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  ScopedCancel g(cancel);
  auto got = a->rx.Recv(ctx);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, msg);
  loop->Close();
  routable->Close();
  a.reset();
}

// The first check leaves as soon as there is a pair, not at the next tick;
// after it the checks keep their interval.
TEST(IceAgentChecks, TheFirstCheckLeavesAtOnceAndTheNextAnIntervalLater) {
  auto clock = std::make_shared<FakeClock>();
  auto ca = config(IceRole::Controlling);
  auto cb = config(IceRole::Controlled);
  ca.clock = cb.clock = clock;
  // Three sockets: pairs wait behind the first one.
  auto a = makePeer(ca, {"127.0.0.1:0", "127.0.0.1:0", "127.0.0.1:0"});
  auto b = makePeer(cb);
  auto settle = [&] {
    // What the agents do with a clock that stands still ends in real time.
    std::this_thread::sleep_for(100ms);
  };
  clock->Advance(30ms);  // the ticks armed at creation are due at 50 ms
  wire(*a, *b);
  ASSERT_TRUE(eventually([&] { return a->connected() && b->connected(); }));
  settle();
  // The clock reads 30 ms here, when the first check left, so the next is due at 80 ms. The steps
  // below stop at 50 ms, the old tick, and at 79 ms, where the count must still be 1; the last
  // millisecond releases the second check.
  EXPECT_EQ(a->requests.load(), 1);
  // The next check is due an interval after the first: not at the tick of 50 ms.
  clock->Advance(20ms);
  settle();
  clock->Advance(29ms);
  settle();
  EXPECT_EQ(a->requests.load(), 1);
  clock->Advance(1ms);
  EXPECT_TRUE(eventually([&] { return a->requests.load() >= 2; }));
}

// Walks one pair through its life on a fake clock: connected, kept up by consent checks,
// disconnected when answers stop, then failed.
TEST(IceAgentConsent, LossOfConsentDisconnectsThenFails) {
  auto clock = std::make_shared<FakeClock>();
  auto ca = config(IceRole::Controlling);
  auto cb = config(IceRole::Controlled);
  ca.clock = cb.clock = clock;
  auto a = makePeer(ca);
  auto b = makePeer(cb);
  wire(*a, *b);
  // The real pause after each step lets the agents act on the new time before the clock moves
  // again.
  auto step = [&](Duration d, std::chrono::milliseconds pause) {
    clock->Advance(d);
    std::this_thread::sleep_for(pause);
  };
  for (int i = 0; i < 400 && !(a->connected() && b->connected()); i++) step(50ms, 2ms);
  ASSERT_TRUE(a->connected() && b->connected());
  // Consent checks keep a live pair up for well past the time-out.
  for (int i = 0; i < 40; i++) step(1s, 3ms);
  EXPECT_TRUE(a->connected());
  // The peer's admission hook now drops everything it would send: silently.
  b->refuse = true;
  // Send reports success although the hook drops the datagram, so the sender gets no hint of it.
  EXPECT_TRUE(b->agent->Send(dtlsLike("dropped")));
  // Steps of one second with a test before each, so the clock does not run past Disconnected and
  // on into Failed.
  for (int i = 0; i < 15 && a->agent->State() != IceConnectionState::Disconnected; i++) step(1s, 3ms);
  EXPECT_EQ(a->agent->State(), IceConnectionState::Disconnected);
  for (int i = 0; i < 30 && a->agent->State() != IceConnectionState::Failed; i++) step(1s, 3ms);
  EXPECT_EQ(a->agent->State(), IceConnectionState::Failed);
  EXPECT_FALSE(a->agent->SelectedPair());
  // A failed agent has lost its pair but is not closed, hence a different error from the one after
  // Close.
  EXPECT_TRUE(errors::Is(a->agent->Send(dtlsLike("x")).error(), ErrNoSelectedPair));
}

// Two agents on the in-memory network and a fake clock that moves only once
// what was sent has been taken and both agents have run their tick.
struct ConsentRig {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<testing::MemNet> net = std::make_shared<testing::MemNet>();
  // These initializers use net, so it has to be declared before them.
  std::shared_ptr<testing::MemNet::Socket> sa = net->Bind(11), sb = net->Bind(12);
  std::shared_ptr<Peer> a, b;
  // Number of timers pending once both agents are connected. Zero means not yet known, which is
  // how step tells that the rig is still being set up.
  size_t timers = 0;

  ConsentRig() {
    auto ca = config(IceRole::Controlling), cb = config(IceRole::Controlled);
    ca.clock = cb.clock = clock;
    ca.sockets = std::make_shared<testing::MemNet::Provider>(sa);
    cb.sockets = std::make_shared<testing::MemNet::Provider>(sb);
    a = makePeer(ca);
    b = makePeer(cb);
    wire(*a, *b);
    auto up = [&] { return a->agent->State() == IceConnectionState::Completed && b->connected(); };
    for (int i = 0; i < 400 && !up(); i++) step(50ms);
    EXPECT_TRUE(up()) << IceConnectionStateName(a->agent->State()) << " " << IceConnectionStateName(b->agent->State());
    // Taken last, as the timers of a connected pair are the baseline that settled compares with.
    timers = clock->PendingTimers();
  }
  ~ConsentRig() {
    a->agent->Close();
    b->agent->Close();
  }
  // Fewer timers than the baseline means that a tick has fired and is not armed again yet. The
  // queue is looked at twice, 200 us apart, because a datagram just taken from it may bring forth
  // an answer.
  bool settled() {
    if (net->Queued() != 0 || clock->PendingTimers() < timers) return false;
    std::this_thread::sleep_for(200us);
    return net->Queued() == 0;
  }
  void step(Duration d) {
    clock->Advance(d);
    // Without a baseline there is nothing to wait for, so a short fixed sleep has to do.
    if (!timers) return std::this_thread::sleep_for(2ms);
    // Bounds the wait in real time, so an agent that does not settle slows the test but cannot
    // hang it.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!settled() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100us);
  }
  // Runs the clock on for `total` in 250 ms steps; stops early once `until` holds.
  void run(Duration total, const std::function<bool()>& until = [] { return false; }) {
    // The condition is tested before each step, so a total of zero runs nothing. A total that is
    // no multiple of 250 ms is rounded up: 600 ms takes three steps.
    for (Duration t{}; t < total && !until(); t += 250ms) step(250ms);
  }
};

TEST(IceAgentConsent, FivePercentLossBothWaysForTenMinutesNeverDisconnects) {
  ConsentRig r;
  r.sa->SetLoss(500);
  r.sb->SetLoss(500);
  r.run(10min);
  // Looks through the recorded history, so a short disconnect anywhere in the ten minutes would
  // show, not just one at the end.
  EXPECT_FALSE(r.a->sawState(IceConnectionState::Disconnected));
  EXPECT_FALSE(r.b->sawState(IceConnectionState::Disconnected));
  EXPECT_TRUE(r.a->connected() && r.b->connected());
  // Checks and answers were lost on the way, and lost checks sent again.
  EXPECT_GT(r.sa->Dropped(), 10u);
  EXPECT_GT(r.sb->Dropped(), 10u);
  auto pair = r.a->agent->SelectedPair();
  ASSERT_TRUE(pair);
  // A lost check is a request without a response. Only half the drops are asked for, since this
  // socket also lost answers to the other side's checks: with 40 dropped, requests must exceed
  // responses by more than 20.
  EXPECT_GT(pair->requestsSent, pair->responsesReceived + r.sa->Dropped() / 2);
}

TEST(IceAgentConsent, DisconnectedOnlyAfterAWholeIntervalOfFailedChecks) {
  struct Case {
    const char* name;
    Duration silence;
    bool disconnects;
  };
  // A fresh rig for each case keeps the state history of one out of the other.
  for (const Case& c : {Case{"a few lost checks", 4s, false}, Case{"a quiet far end", 15s, true}}) {
    SCOPED_TRACE(c.name);
    ConsentRig r;
    r.run(20s);
    const uint64_t sentBefore = r.sa->Sent();
    r.sb->SetSilent(true);
    // Measured on the fake clock, so the durations below do not depend on how fast the test runs.
    TimePoint quiet = r.clock->Now();
    r.run(c.silence, [&] { return r.a->agent->State() == IceConnectionState::Disconnected; });
    if (c.disconnects) {
      ASSERT_EQ(r.a->agent->State(), IceConnectionState::Disconnected);
      // Not before a check went unanswered for a whole interval, sent four times.
      EXPECT_GE(r.clock->Now() - quiet, 5s);
      EXPECT_GE(r.sa->Sent() - sentBefore, 4u);
    }
    // Sits out the rest of the silence. If the agent disconnected after 6 of 15 seconds, 9 remain;
    // in the short case the full 4 seconds have passed and this does nothing.
    r.run(c.silence - (r.clock->Now() - quiet));
    r.sb->SetSilent(false);
    // Once the far end speaks again the agent must come back by itself, with no new credentials or
    // candidates, and without having passed through Failed.
    r.run(10s, [&] { return r.a->connected(); });
    EXPECT_TRUE(r.a->connected());
    EXPECT_EQ(r.a->sawState(IceConnectionState::Disconnected), c.disconnects);
    EXPECT_FALSE(r.a->sawState(IceConnectionState::Failed));
  }
}

// The agent is neither started nor gathering here: only the accepting and refusing of candidates
// is tested.
TEST(IceAgentRemoteCandidates, UfragOnlyCandidatesAndGenerations) {
  auto a = makePeer(config(IceRole::Controlling));
  const std::string text = "candidate:1 1 udp 2122260223 127.0.0.1 40000 typ host generation 0";
  // Before the remote credentials: kept, whatever the fragment.
  EXPECT_TRUE(a->agent->AddRemoteCandidate(text, "early"));
  ASSERT_TRUE(a->agent->SetRemoteCredentials({"rfrag", "0123456789012345678901"}));
  EXPECT_TRUE(a->agent->AddRemoteCandidate(text, "rfrag"));
  EXPECT_TRUE(a->agent->AddRemoteCandidate(text));  // no fragment at all
  EXPECT_TRUE(errors::Is(a->agent->AddRemoteCandidate(text, "other").error(), ErrCandidateUfrag));
  // The fragment inside the candidate line counts as well: the argument matches, yet the line is
  // refused.
  EXPECT_TRUE(errors::Is(a->agent->AddRemoteCandidate(text + " ufrag mine", "rfrag").error(), ErrCandidateUfrag));
  EXPECT_TRUE(a->agent->AddRemoteCandidate("", "rfrag"));  // end of candidates
  // The end marker is held to the same fragment rule as a candidate.
  EXPECT_TRUE(errors::Is(a->agent->AddRemoteCandidate("", "other").error(), ErrCandidateUfrag));
  EXPECT_FALSE(a->agent->AddRemoteCandidate("candidate:garbage"));
  // TCP and host-name candidates are accepted and ignored.
  EXPECT_TRUE(a->agent->AddRemoteCandidate("candidate:2 1 tcp 1518280447 127.0.0.1 9 typ host tcptype active"));
  EXPECT_TRUE(a->agent->AddRemoteCandidate("candidate:3 1 udp 2122260223 abc.local 40001 typ host"));
  EXPECT_FALSE(a->agent->SetRemoteCredentials({"x", ""}));
}

class IceAgentRelay : public pelorvane::testing::CoturnSuite {};

// Repeats the connection for each way of reaching the relay, with both sides allowed relay
// candidates only.
TEST_F(IceAgentRelay, RelayOnlyConnectsThroughCoturnOverEveryTransport) {
  struct Case {
    std::string url;
    const char* relayProtocol;
  };
  const Case cases[] = {{server_->UdpUrl(), "udp"}, {server_->TcpUrl(), "tcp"}, {server_->TlsUrl(), "tls"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto cfg = [&](IceRole role) {
      IceAgentConfig x = config(role);
      x.policy = IceTransportPolicy::Relay;
      // The STUN server is listed too, although the policy is relay only, so a candidate of
      // another type reported in spite of the policy would be caught below.
      x.iceServers = {IceServer{{server_->StunUrl(), c.url}, server_->user(), server_->password()}};
      x.dialer = std::make_shared<NetDialer>(NetDialerOptions{server_->certFile()});
      return x;
    };
    auto a = makePeer(cfg(IceRole::Controlling));
    auto b = makePeer(cfg(IceRole::Controlled));
    wire(*a, *b);
    ASSERT_TRUE(eventually([&] { return a->connected() && b->connected(); }, 15s))
        << IceConnectionStateName(a->agent->State()) << " " << IceConnectionStateName(b->agent->State());
    {
      // Gathering may still be going on after the agents connect, so the list can grow while it is
      // read.
      std::lock_guard lk(a->mu);
      ASSERT_FALSE(a->candidates.empty());
      for (auto& cand : a->candidates) {
        EXPECT_EQ(cand.type, CandidateType::Relay) << cand.ToString();
        // This host's address stays out of what the peer is told.
        EXPECT_NE(cand.ToString().find(" raddr 0.0.0.0 rport 0"), std::string::npos) << cand.ToString();
      }
    }
    auto pair = a->agent->SelectedPair();
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->local.type, CandidateType::Relay);
    // This is the transport between the agent and the relay server, so it differs per case,
    // whereas the candidate type does not.
    EXPECT_EQ(pair->local.relayProtocol, c.relayProtocol);
    EXPECT_EQ(pair->remote.type, CandidateType::Relay);
    expectDatagramsBothWays(*a, *b);
  }
}

}  // namespace
}  // namespace pelorvane::core::webrtc
