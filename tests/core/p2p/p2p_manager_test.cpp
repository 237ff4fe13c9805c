#include "core/p2p/p2p_manager.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "common/peer_frames.h"
#include "core/punch/socket_pool.h"
#include "support/coturn_server.h"
#include "support/eventually.h"
#include "support/p2p_loopback_room.h"
#include "support/stun_fake.h"

namespace pelorvane::core {
namespace {

using namespace std::chrono_literals;
using pelorvane::testing::Eventually;
using webrtc::CandidateType;
using webrtc::PeerConnectionState;
using pelorvane::testing::Inbox;
using pelorvane::testing::Paths;
using pelorvane::testing::Room;
using pelorvane::testing::RoomPipe;
using pelorvane::testing::loopback;

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(P2PManager, TwoManagersOnLoopbackConnectSignalAndObserveTheirPath) {
  Room room;
  room.connect();
  ASSERT_TRUE(room.a->Send(bytes("hello")));
  ASSERT_TRUE(room.a->SendChunk(7, bytes("xyz")));
  ASSERT_TRUE(Eventually([&] { return room.inboxB.all().size() == 2; }));
  EXPECT_EQ(room.inboxB.all()[0], "hello");
  EXPECT_EQ(room.inboxB.all()[1], R"({"idx":7,"data":"eHl6"})");
  EXPECT_EQ(room.b->DataChannel()->Label(), "file-transfer");
  EXPECT_EQ(room.connectedA.load(), 1);

  // The offer and the candidates are JSON texts, sent to the room from a.
  auto offers = room.toB->of("offer");
  ASSERT_EQ(offers.size(), 1u);
  EXPECT_EQ(offers[0].group_key, "room-1");
  EXPECT_EQ(offers[0].sender_id, "a");
  ASSERT_TRUE(offers[0].payload.IsString());
  auto offer = nlohmann::json::parse(offers[0].payload->get<std::string>());
  EXPECT_EQ(offer["type"], "offer");
  auto cands = room.toB->of("candidate");
  ASSERT_FALSE(cands.empty());
  auto c = nlohmann::json::parse(cands[0].payload->get<std::string>());
  EXPECT_TRUE(c["candidate"].get<std::string>().starts_with("candidate:"));
  EXPECT_TRUE(c.contains("sdpMid") && c.contains("sdpMLineIndex") && c.contains("usernameFragment"));

  // Both ends see the direct path; the first state of each is revision 1.
  for (auto* m : {room.a.get(), room.b.get()}) {
    ASSERT_TRUE(Eventually([&] { return m->RefreshPathState().Route == "p2p"; }));
    P2PPathState p = m->PathState();
    EXPECT_EQ(p.Phase, "active");
    EXPECT_EQ(p.Protocol, "udp");
    EXPECT_EQ(p.LocalCandidateType, "host");
    EXPECT_EQ(p.Source, "ice-selected-pair");
  }
  auto seenA = room.pathsA.all();
  ASSERT_FALSE(seenA.empty());
  EXPECT_EQ(seenA[0].Revision, 1u);
  EXPECT_EQ(seenA[0].Route, "unknown");
  EXPECT_EQ(seenA[0].Phase, "connecting");
  for (size_t i = 1; i < seenA.size(); ++i) {
    EXPECT_EQ(seenA[i].Revision, seenA[i - 1].Revision + 1);
    EXPECT_FALSE(seenA[i] == seenA[i - 1]);
  }
}

TEST(P2PManager, AReplacedChannelsMessagesAreDroppedAndAnyLabelIsAdopted) {
  Room room;
  room.connect();
  auto first = room.a->DataChannel();
  auto second = room.a->PeerConnection()->CreateDataChannel("other");
  ASSERT_TRUE(second);
  ASSERT_TRUE(Eventually([&] { return room.b->DataChannel() && room.b->DataChannel()->Label() == "other"; }));
  ASSERT_TRUE(Eventually([&] { return (*second)->State() == webrtc::DataChannelState::Open; }));
  ASSERT_TRUE(first->Send(bytes("stale")));
  ASSERT_TRUE((*second)->Send(bytes("fresh")));
  ASSERT_TRUE(Eventually([&] { return !room.inboxB.all().empty(); }));
  // Ordered per channel but not across them: wait a little longer for a stray one.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(room.inboxB.all(), std::vector<std::string>{"fresh"});
}

TEST(P2PManager, LifecycleKeepsLiveLinksAndRebuildsOnSwitch) {
  common::TURNServerConfig turn{{"turn:127.0.0.1:3478"}, "u", "p"};
  Room room(loopback(), loopback(), turn);
  EXPECT_TRUE(errors::Is(room.a->SendOffer().error(), ErrPeerConnectionNotInitialized));
  EXPECT_TRUE(errors::Is(room.a->CreateDataChannel().error(), ErrPeerConnectionNotInitialized));
  EXPECT_TRUE(errors::Is(room.a->Send(bytes("x")).error(), ErrP2PNotReady));
  room.connect();
  auto pc = room.a->PeerConnection();
  const uint64_t gen = room.a->PathState().Generation;

  ASSERT_TRUE(room.a->Start());  // a live connection is kept
  room.a->SetRelayOnly(false);   // unchanged: nothing
  // Equal after normalising: nothing.
  ASSERT_TRUE(room.a->ApplyTURNConfig({{" turn:127.0.0.1:3478 ", "", " "}, " u", "p "}));
  // New servers while connected: the link stays, the next build uses them.
  ASSERT_TRUE(room.a->ApplyTURNConfig({{"turn:127.0.0.2:3478"}, "u2", "p2"}));
  EXPECT_EQ(room.a->PeerConnection(), pc);
  EXPECT_TRUE(room.a->IsReady());
  EXPECT_EQ(room.a->TURNConfig().urls, std::vector<std::string>{"turn:127.0.0.2:3478"});

  room.a->SetRelayOnly(true);  // a switch drops connection and channel
  auto rebuilt = room.a->PeerConnection();
  ASSERT_TRUE(rebuilt);
  EXPECT_NE(rebuilt, pc);
  EXPECT_EQ(room.a->DataChannel(), nullptr);
  EXPECT_FALSE(room.a->IsReady());
  EXPECT_GT(room.a->PathState().Generation, gen);
  EXPECT_EQ(room.a->PathState().Revision, 1u);

  ASSERT_TRUE(room.a->Close());
  EXPECT_EQ(room.a->PeerConnection(), nullptr);
  ASSERT_TRUE(room.a->Start());  // a closed manager starts again
  EXPECT_NE(room.a->PeerConnection(), nullptr);
}

TEST(P2PManager, SignalsWithoutSocketOrThroughTheirOwnWriter) {
  auto bare = P2PManager::Create(nullptr, "a", "r", std::nullopt, loopback());
  EXPECT_TRUE(errors::Is(bare->SendSignal({"offer", "r", "a", {}}).error(), ErrP2PNilConn));
  std::vector<common::SignalMessage> got;
  auto o = loopback();
  o.signalWriter = [&](const common::SignalMessage& m) {
    got.push_back(m);
    return Ok();
  };
  auto isolated = P2PManager::Create(nullptr, "a", "r", std::nullopt, o);
  ASSERT_TRUE(isolated->SendSignal({"x", "r", "a", {}}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type, "x");
}

// A session's own offer and candidates name its peer, also the candidates
// that come after the task ended; with no peer named yet nothing is sent to
// the room.
TEST(P2PManager, SignalsNameTheSessionPeerAndNeverTheWholeRoom) {
  std::mutex mu;
  std::string target = "b";
  auto o = loopback();
  o.signalTarget = [&] {
    std::lock_guard lk(mu);
    return target;
  };
  Room room(o);
  room.connect();
  {
    std::lock_guard lk(mu);
    target.clear();  // the task is over
  }
  const common::SignalMessage late{"candidate", "room-1", "a",
                                   common::JsonValue(nlohmann::json(R"({"candidate":"candidate:9 1 udp 1 127.0.0.1 9 typ host"})"))};
  ASSERT_TRUE(room.a->SendSignal(late));
  auto texts = room.toB->written();
  ASSERT_GE(texts.size(), 3u);  // the offer, at least one candidate, the late one
  size_t offers = 0, candidates = 0;
  for (const auto& t : texts) {
    auto v = nlohmann::json::parse(t);
    EXPECT_EQ(v.value(std::string(common::kTargetKey), ""), "b") << t;
    offers += v["type"] == "offer";
    candidates += v["type"] == "candidate";
  }
  EXPECT_EQ(offers, 1u);
  EXPECT_GE(candidates, 2u);

  // A session that never had a peer sends nothing at all.
  auto pipe = std::make_shared<RoomPipe>();
  auto none = loopback();
  none.signalTarget = [] { return std::string(); };
  auto lone = P2PManager::Create(pipe, "a", "room-1", std::nullopt, none);
  ASSERT_TRUE(lone->Start());
  ASSERT_TRUE(lone->CreateDataChannel());
  auto offered = lone->SendOffer();
  ASSERT_FALSE(offered);
  EXPECT_TRUE(errors::Is(offered.error(), ErrP2PNoSignalPeer)) << offered.error().Message();
  EXPECT_TRUE(errors::Is(lone->SendSignal(late).error(), ErrP2PNoSignalPeer));
  std::this_thread::sleep_for(200ms);  // candidates gathered meanwhile
  EXPECT_TRUE(pipe->written().empty());
  (void)lone->Close();
}

// Relay-only through coturn on each transport to the server.
TEST(P2PManager, RelayOnlyThroughCoturn) {
  if (!pelorvane::testing::CoturnServer::Available()) GTEST_SKIP() << "coturn not installed";
  std::string why;
  auto turn = pelorvane::testing::CoturnServer::Start({}, &why);
  ASSERT_TRUE(turn) << why;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {turn->UdpUrl(), "udp"}, {turn->TcpUrl(), "tcp"}, {turn->TlsUrl(), "tls"}};
  for (const auto& [url, protocol] : cases) {
    SCOPED_TRACE(url);
    auto opts = [&] {
      auto o = loopback();
      o.iceProxyDialer = std::make_shared<webrtc::NetDialer>(webrtc::NetDialerOptions{turn->certFile()});
      return o;
    };
    Room room(opts(), opts(), common::TURNServerConfig{{url}, turn->user(), turn->password()});
    room.a->SetRelayOnly(true);
    room.b->SetRelayOnly(true);
    room.connect();
    ASSERT_TRUE(Eventually([&] { return room.a->RefreshPathState().Route == "relay"; }));
    P2PPathState p = room.a->PathState();
    EXPECT_EQ(p.Phase, "active");
    EXPECT_EQ(p.LocalCandidateType, "relay");
    EXPECT_EQ(p.RelayProtocol, protocol);
    EXPECT_EQ(p.Protocol, protocol);
  }
}

// The answering side gets an offer of a new session from a peer that has
// moved on to the relay rung, before or after its own switch there; either
// way the two meet on the relay.
TEST(P2PManager, APeersNewSessionMeetsTheAnsweringSideOnTheRelay) {
  if (!pelorvane::testing::CoturnServer::Available()) GTEST_SKIP() << "coturn not installed";
  std::string why;
  auto turn = pelorvane::testing::CoturnServer::Start({}, &why);
  ASSERT_TRUE(turn) << why;
  for (const bool offerFirst : {true, false}) {
    SCOPED_TRACE(offerFirst ? "offer before the switch" : "offer after the switch");
    Room room(loopback(), loopback(), common::TURNServerConfig{{turn->UdpUrl()}, turn->user(), turn->password()});
    room.connect();  // the direct session
    const auto direct = room.b->PeerConnection();
    if (!offerFirst) room.b->SetRelayOnly(true);
    room.a->SetRelayOnly(true);
    ASSERT_TRUE(room.a->CreateDataChannel());
    ASSERT_TRUE(room.a->SendOffer());
    const auto answering = room.b->PeerConnection();
    EXPECT_NE(answering, direct);
    EXPECT_EQ(ICEUfragOf(answering->RemoteDescription()), ICEUfragOf(room.a->PeerConnection()->LocalDescription()));
    room.b->SetRelayOnly(true);
    EXPECT_EQ(room.b->PeerConnection(), answering);  // kept, or no change
    EXPECT_TRUE(room.b->RelayOnly());
    ASSERT_TRUE(Eventually([&] { return room.a->IsReady() && room.b->IsReady(); }, 60s));
    for (auto* m : {room.a.get(), room.b.get()})
      EXPECT_TRUE(Eventually([&] { return m->RefreshPathState().Route == "relay"; }));
    ASSERT_TRUE(room.a->Send(bytes("relayed")));
    ASSERT_TRUE(Eventually([&] { return room.inboxB.all() == std::vector<std::string>{"relayed"}; }));

    // Leaving relay-only rebuilds even that connection.
    room.b->SetRelayOnly(false);
    EXPECT_NE(room.b->PeerConnection(), answering);
  }
}

// The offering side reached the relay before its own switch (its direct
// offer met a peer already relay-only): the switch keeps that connection,
// over which the peer may already be sending.
TEST(P2PManager, ASwitchToRelayOnlyKeepsAConnectionUpOnARelayPair) {
  if (!pelorvane::testing::CoturnServer::Available()) GTEST_SKIP() << "coturn not installed";
  std::string why;
  auto turn = pelorvane::testing::CoturnServer::Start({}, &why);
  ASSERT_TRUE(turn) << why;
  Room room(loopback(), loopback(), common::TURNServerConfig{{turn->UdpUrl()}, turn->user(), turn->password()});
  room.b->SetRelayOnly(true);
  room.connect();
  ASSERT_TRUE(Eventually([&] { return room.a->IsReady() && room.a->RefreshPathState().Route == "relay"; }, 60s));
  const auto up = room.a->PeerConnection();
  room.a->SetRelayOnly(true);
  EXPECT_EQ(room.a->PeerConnection(), up);
  EXPECT_TRUE(room.a->RelayOnly());
  ASSERT_TRUE(room.a->Send(bytes("kept")));
  ASSERT_TRUE(Eventually([&] { return room.inboxB.all() == std::vector<std::string>{"kept"}; }));
  // Off relay-only it is rebuilt.
  room.a->SetRelayOnly(false);
  EXPECT_NE(room.a->PeerConnection(), up);
}

// Which connection takes an offer: a repeat of the held session stays on
// its connection, another session gets a fresh one at most once a second
// (a refused one is turned down by the held connection); a switch to
// relay-only keeps the last of them once, and rebuilds the manager's own.
TEST(P2PManager, OffersOfNewSessionsGetFreshConnectionsAtMostOnceASecond) {
  auto clock = std::make_shared<FakeClock>();
  auto ob = loopback();
  ob.clock = clock;
  Room room(loopback(), ob);
  room.signal();
  auto offerAgain = [&](bool reset) {
    if (reset) {
      ASSERT_TRUE(room.a->ResetConnection());
    }
    ASSERT_TRUE(room.a->CreateDataChannel());
    ASSERT_TRUE(room.a->SendOffer());
  };
  auto held = [&] { return ICEUfragOf(room.b->PeerConnection()->RemoteDescription()); };
  auto offered = [&] { return ICEUfragOf(room.a->PeerConnection()->LocalDescription()); };
  const auto first = room.b->PeerConnection();
  ASSERT_EQ(held(), offered());

  offerAgain(false);  // the same session again
  EXPECT_EQ(room.b->PeerConnection(), first);

  offerAgain(true);  // a new session
  const auto second = room.b->PeerConnection();
  EXPECT_NE(second, first);
  EXPECT_EQ(held(), offered());

  offerAgain(true);  // another within the second: turned down
  EXPECT_EQ(room.b->PeerConnection(), second);
  EXPECT_NE(held(), offered());

  clock->Advance(1s);
  offerAgain(true);
  const auto third = room.b->PeerConnection();
  EXPECT_NE(third, second);
  EXPECT_EQ(held(), offered());

  room.b->SetRelayOnly(true);  // kept: built for the peer's new session
  EXPECT_EQ(room.b->PeerConnection(), third);
  room.b->SetRelayOnly(false);
  room.b->SetRelayOnly(true);  // a connection of the manager's own: rebuilt
  EXPECT_NE(room.b->PeerConnection(), third);
}

// ---- hole punching ----

using webrtc::IpAddress;
namespace stunwire = pelorvane::testing::stunwire;

// Managers whose connections run on punch pools over 127.0.0.1 (changeable).
struct PunchNet {
  std::mutex mu;
  std::vector<IpAddress> ips{*IpAddress::Parse("127.0.0.1")};
  P2PManagerOptions options(std::shared_ptr<Clock> clock = nullptr) {
    P2PManagerOptions o = loopback();
    o.sockets = nullptr;
    o.includeLoopback = false;  // the pool's loopback address turns it on
    o.punchIPs = [this] {
      std::lock_guard lk(mu);
      return ips;
    };
    o.clock = std::move(clock);
    return o;
  }
};

WallTime wallNow() { return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()); }
int64_t unixNow() { return std::chrono::duration_cast<std::chrono::seconds>(wallNow().time_since_epoch()).count(); }

// What b would send a for the current ICE session.
common::NATProfilePayload peerProfile(const P2PManager& a, std::string type, int64_t basePort = 40008) {
  auto s = a.PunchSession();
  common::NATProfilePayload p;
  p.sender_id = "b";
  p.nat_type = std::move(type);
  p.base_port = basePort;
  p.step = p.nat_type == "linear" ? 4 : 0;
  p.public_ip = "198.51.100.7";
  p.probed_at = unixNow();
  p.session_id = s.remoteUfrag;
  p.target_session_id = s.localUfrag;
  p.sample_count = 3;
  p.confidence = "high";
  return p;
}

// Two STUN servers that both see this client as 203.0.113.10:45000: a cone.
struct ConeServers {
  std::unique_ptr<pelorvane::testing::StunFake> s1 = pelorvane::testing::StunFake::Start(),
                                                s2 = pelorvane::testing::StunFake::Start();
  ConeServers() {
    for (auto* s : {s1.get(), s2.get()})
      s->SetResponder([](const pelorvane::testing::StunRequest& r) {
        return std::vector<pelorvane::testing::Bytes>{
            stunwire::Message(0x0101, r.tid(), {stunwire::XorMapped({203, 0, 113, 10}, 45000, r.tid())})};
      });
  }
  std::vector<std::string> list() const { return {s1->hostPort(), s2->hostPort()}; }
};

webrtc::IceCandidateInit cand(std::string text, std::optional<std::string> ufrag = std::nullopt) {
  return webrtc::IceCandidateInit{std::move(text), std::nullopt, std::nullopt, std::move(ufrag)};
}

TEST(P2PPunch, NetworkOrderKeyAndUfrag) {
  auto ip = [](const char* s) { return *IpAddress::Parse(s); };
  // Wi-Fi and Ethernet IPv4 and a global IPv6: the default-route source first.
  auto got = OrderPunchIPs({ip("2001:db8::5"), ip("192.168.1.20"), ip("10.0.0.7")}, ip("192.168.1.20"));
  EXPECT_EQ(PunchNetworkKey(got), "192.168.1.20|10.0.0.7|2001:db8::5");
  std::vector<IpAddress> many;
  for (int i = 1; i <= 10; i++) many.push_back(ip(fmt::format("10.0.0.{}", i).c_str()));
  EXPECT_EQ(OrderPunchIPs(many, std::nullopt).size(), 8u);
  EXPECT_EQ(ICEUfragOf(webrtc::SessionDescription{"offer", "v=0\r\na=ice-pwd:x\r\na=ice-ufrag: abcd \r\na=ice-ufrag:z\r\n"}),
            "abcd");
  EXPECT_EQ(ICEUfragOf(webrtc::SessionDescription{"offer", "v=0\r\n"}), "");
  EXPECT_EQ(ICEUfragOf(std::nullopt), "");
}

TEST(P2PPunch, ConnectsOverThePoolAndKeepsTheSelectedSocket) {
  PunchNet net;
  Room room(net.options(), net.options());
  room.connect();
  if (HasFatalFailure()) return;
  auto pool = room.a->PunchPool();
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->Stats().Sockets, punch::DefaultBudget().MaxSockets);
  auto s = room.a->PunchSession();
  EXPECT_FALSE(s.localUfrag.empty());
  EXPECT_EQ(s.remoteUfrag, room.b->PunchSession().localUfrag);
  EXPECT_EQ(s.generation, room.a->PathState().Generation);
  EXPECT_FALSE(room.a->PunchNetworkChanged());

  // Each end keeps the socket of the nominated pair; both directions still flow.
  room.a->StopPunch();
  room.b->StopPunch();
  ASSERT_TRUE(Eventually([&] { return pool->Stats().Sockets == 1 && room.b->PunchPool()->Stats().Sockets == 1; }));
  ASSERT_TRUE(room.a->Send(bytes("after stop")));
  ASSERT_TRUE(room.b->Send(bytes("back")));
  ASSERT_TRUE(Eventually([&] { return room.inboxB.all() == std::vector<std::string>{"after stop"}; }));
  ASSERT_TRUE(Eventually([&] { return room.inboxA.all() == std::vector<std::string>{"back"}; }));

  ASSERT_TRUE(room.a->Close());
  EXPECT_EQ(room.a->PunchPool(), nullptr);
  EXPECT_EQ(pool->Stats().Sockets, 0);
}

TEST(P2PPunch, AStopBeforeNominationWaitsForThePairThePeerNominates) {
  // a, the controlling side, checks only as its fake clock moves: b finds
  // valid pairs by its own checks, and none is nominated yet.
  PunchNet net;
  auto clock = std::make_shared<FakeClock>(wallNow());
  Room room(net.options(clock), net.options());
  room.signal();
  if (HasFatalFailure()) return;
  auto pool = room.b->PunchPool();
  ASSERT_TRUE(pool);
  auto selected = [&] { return room.b->PeerConnection()->SelectedCandidatePair(); };
  ASSERT_TRUE(Eventually([&] { return selected().has_value(); }));
  ASSERT_FALSE(selected()->nominated);

  room.b->StopPunch();
  EXPECT_EQ(pool->Stats().Sockets, punch::DefaultBudget().MaxSockets);

  ASSERT_TRUE(Eventually([&] {
    clock->Advance(50ms);
    return pool->Stats().Sockets == 1;
  }));
  auto sel = selected();
  ASSERT_TRUE(sel && sel->nominated);
  const uint16_t port = sel->local.relatedPort ? sel->local.relatedPort : sel->localBase.port;
  auto socks = pool->Mux()->Sockets();
  ASSERT_TRUE(socks);
  ASSERT_EQ(socks->size(), 1u);
  EXPECT_EQ((*socks)[0]->LocalAddress().port, port);
}

TEST(P2PPunch, RelayOnlyOrCallerSocketsGetNoPool) {
  PunchNet net;
  auto o = net.options();
  auto relay = P2PManager::Create(nullptr, "a", "r", std::nullopt, o);
  relay->SetRelayOnly(true);
  ASSERT_TRUE(relay->Start());
  EXPECT_EQ(relay->PunchPool(), nullptr);
  EXPECT_FALSE(relay->PunchNetworkChanged());
  EXPECT_TRUE(errors::Is(relay->PunchProfile(Context::Background(), {}).second, ErrPunchPoolUnavailable));
  auto own = P2PManager::Create(nullptr, "a", "r", std::nullopt, loopback());
  ASSERT_TRUE(own->Start());
  EXPECT_EQ(own->PunchPool(), nullptr);
}

TEST(P2PPunch, CandidateProofRules) {
  PunchNet net;
  auto clock = std::make_shared<FakeClock>();
  Room room(net.options(clock), net.options(clock));
  room.signal();
  if (HasFatalFailure()) return;
  const std::string peer = room.a->PunchSession().remoteUfrag;
  ASSERT_FALSE(peer.empty());
  const std::vector<std::pair<webrtc::IceCandidateInit, bool>> cases = {
      {cand("candidate:1 1 udp 2130706431 198.51.100.7 5000 typ host", peer), true},
      {cand("1 1 udp 2130706431 198.51.100.8 5000 typ host"), true},
      {cand("candidate:2 1 udp 100 198.51.100.9 5000 typ relay raddr 0.0.0.0 rport 0"), false},
      {cand("candidate:3 1 udp 2130706431 5d1f-peer.local 5000 typ host"), false},
      {cand("candidate:4 1 udp 2130706431 198.51.100.10 5000 typ host", "other"), false},
      {cand("candidate:5 1 udp 2130706431 0.0.0.0 5000 typ host"), false},
      {cand("candidate:6 1 udp 2130706431 224.0.0.1 5000 typ host"), false},
      {cand("not a candidate"), false},
  };
  for (const auto& [c, want] : cases) EXPECT_EQ(room.a->AllowPunchCandidate(c), want) << c.candidate;
  // 64 distinct addresses at most; a known one is still admitted.
  for (int i = 0; i < 62; i++)
    ASSERT_TRUE(room.a->AllowPunchCandidate(cand(fmt::format("candidate:9 1 udp 1 203.0.113.{} 1 typ host", i + 1))));
  EXPECT_FALSE(room.a->AllowPunchCandidate(cand("candidate:9 1 udp 1 203.0.113.200 1 typ host")));
  EXPECT_TRUE(room.a->AllowPunchCandidate(cand("candidate:9 1 udp 1 198.51.100.7 6000 typ srflx raddr 10.0.0.2 rport 6000")));
}

// Two signalled managers on a fake clock, with cone STUN servers for a's probe.
class P2PPunchPlan : public ::testing::Test {
 protected:
  void SetUp() override { room.signal(); }
  PunchNet net;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(wallNow());
  Room room{net.options(clock), net.options(clock)};
  ConeServers stun;
  const Context ctx = Context::Background();
};

TEST_F(P2PPunchPlan, NeedsProofAndProfileThenInjectsOnceAndStopsAtTheWindow) {

  // Without an own profile, then without proof of the peer's address.
  auto linear = peerProfile(*room.a, "linear");
  EXPECT_TRUE(errors::Is(room.a->ApplyPunchPlan(ctx, linear).err, ErrPunchNoCandidateProof));
  ASSERT_TRUE(room.a->AllowPunchCandidate(cand("candidate:1 1 udp 1 198.51.100.7 40008 typ srflx raddr 10.0.0.2 rport 5")));
  EXPECT_TRUE(errors::Is(room.a->ApplyPunchPlan(ctx, linear).err, ErrPunchProfileNotReady));

  auto [profile, err] = room.a->PunchProfile(ctx, stun.list());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(profile.Class, "cone");
  auto pool = room.a->PunchPool();
  ASSERT_TRUE(pool);
  // The probed socket goes to the room as a server-reflexive candidate.
  const std::string announced = fmt::format("candidate:punch{0} 1 udp 1686052607 203.0.113.10 45000 typ srflx raddr "
                                            "127.0.0.1 rport {0}",
                                            profile.LocalPort);
  ASSERT_TRUE(Eventually([&] {
    for (const auto& m : room.toB->of("candidate")) {
      auto c = ParseICECandidatePayload(m.payload);
      if (c && c->candidate == announced) return c->usernameFragment == room.a->PunchSession().localUfrag;
    }
    return false;
  }));

  // Misaddressed: another session, or meant for another fragment.
  auto wrong = linear;
  wrong.session_id = "nope";
  EXPECT_TRUE(errors::Is(room.a->ApplyPunchPlan(ctx, wrong).err, ErrPunchSessionMismatch));
  wrong = linear;
  wrong.target_session_id = "nope";
  EXPECT_TRUE(errors::Is(room.a->ApplyPunchPlan(ctx, wrong).err, ErrPunchSessionMismatch));

  // Cone against a linear peer: its next 12 ports, injected once.
  auto first = room.a->ApplyPunchPlan(ctx, linear);
  ASSERT_FALSE(first.err) << first.err.Message();
  EXPECT_EQ(first.decision.Strategy, "ConeToLinear");
  EXPECT_EQ(first.decision.Action, "predict");
  EXPECT_EQ(first.injected, 12);
  auto again = room.a->ApplyPunchPlan(ctx, linear);
  EXPECT_FALSE(again.err);
  EXPECT_EQ(again.decision, first.decision);
  EXPECT_EQ(again.injected, 0);
  // A peer profile probed 61 s ago is not trusted: plain ICE, nothing injected.
  auto stale = linear;
  stale.probed_at -= 61;
  auto old = room.a->ApplyPunchPlan(ctx, stale);
  EXPECT_FALSE(old.err);
  EXPECT_EQ(old.decision.Strategy, "ConeToLinear-untrusted-profile");
  EXPECT_EQ(old.injected, 0);
  // Cone with cone: plain ICE, nothing injected.
  auto cone = room.a->ApplyPunchPlan(ctx, peerProfile(*room.a, "cone"));
  EXPECT_FALSE(cone.err);
  EXPECT_EQ(cone.decision.Strategy, "ConeToCone");
  EXPECT_EQ(cone.injected, 0);

  // The window ends after 8 s: the enhancement sockets go (with a selected
  // pair not nominated yet, once the pin wait is over).
  ASSERT_TRUE(pool->Deadline());
  clock->Advance(8s);
  Duration waited{};
  ASSERT_TRUE(Eventually([&] {
    if (pool->Stats().Sockets == 1) return true;
    if (waited < 30s) {
      clock->Advance(20ms);
      waited += 20ms;
    }
    return false;
  }));
  // A profile older than 60 s is no base for a plan.
  clock->Advance(53s);
  EXPECT_TRUE(errors::Is(room.a->ApplyPunchPlan(ctx, peerProfile(*room.a, "linear", 40100)).err,
                         ErrPunchProfileNotReady));
}

TEST_F(P2PPunchPlan, ANetworkChangeStopsPunching) {
  ASSERT_FALSE(room.a->PunchProfile(ctx, stun.list()).second);
  ASSERT_TRUE(room.a->AllowPunchCandidate(cand("candidate:1 1 udp 1 198.51.100.7 40008 typ srflx raddr 10.0.0.2 rport 5")));
  auto spray = room.a->ApplyPunchPlan(ctx, peerProfile(*room.a, "random", 50000));
  ASSERT_FALSE(spray.err) << spray.err.Message();
  EXPECT_EQ(spray.decision.Strategy, "ConeToRandom");
  EXPECT_EQ(spray.injected, 64);
  auto pool = room.a->PunchPool();
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->Stats().Sockets, punch::DefaultBudget().MaxSockets);
  {
    std::lock_guard lk(net.mu);
    net.ips.push_back(*IpAddress::Parse("127.0.0.2"));
  }
  EXPECT_TRUE(room.a->PunchNetworkChanged());
  EXPECT_TRUE(errors::Is(room.a->PunchProfile(ctx, stun.list()).second, ErrPunchSessionMismatch));
  EXPECT_TRUE(errors::Is(room.a->ApplyPunchPlan(ctx, peerProfile(*room.a, "random", 50004)).err,
                         ErrPunchSessionMismatch));
  EXPECT_EQ(pool->Stats().Sockets, 1);
  // A rebuilt connection starts afresh on the new addresses.
  ASSERT_TRUE(room.a->ResetConnection());
  EXPECT_FALSE(room.a->PunchNetworkChanged());
  EXPECT_NE(room.a->PunchPool(), pool);
}

}  // namespace
}  // namespace pelorvane::core
