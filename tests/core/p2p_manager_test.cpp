#include "core/p2p_manager.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "support/coturn_server.h"
#include "support/eventually.h"

namespace pelorvane::core {
namespace {

using namespace std::chrono_literals;
using pelorvane::testing::Eventually;
using webrtc::CandidateType;
using webrtc::PeerConnectionState;

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The far end's side of the room: what the read loop does with each signal,
// done on the other manager's connection.
class RoomPipe : public SignalTextConn {
 public:
  std::weak_ptr<P2PManager> peer;  // receives what is written here
  std::weak_ptr<SignalTextConn> back;
  std::mutex mu;
  std::vector<common::SignalMessage> sent;

  Status WriteText(std::string_view text) override {
    auto msg = common::ParseSignalMessage(text);
    if (!msg) return Fail(msg.error());
    {
      std::lock_guard lk(mu);
      sent.push_back(*msg);
    }
    auto to = peer.lock();
    auto pc = to ? to->PeerConnection() : nullptr;
    if (!pc) return Ok();
    if (msg->type == "offer") {
      auto d = ParseSessionDescriptionPayload(msg->payload);
      if (!d || !pc->SetRemoteDescription(*d)) return Ok();
      auto answer = pc->CreateAnswer();
      if (!answer || !pc->SetLocalDescription(*answer)) return Ok();
      common::SignalMessage reply{"answer", msg->group_key, "b",
                                  common::JsonValue(nlohmann::json(webrtc::SessionDescriptionToJson(*answer)))};
      auto reverse = back.lock();
      return reverse ? reverse->WriteText(*common::EncodeSignalMessage(reply)) : Ok();
    }
    if (msg->type == "answer") {
      if (auto d = ParseSessionDescriptionPayload(msg->payload)) (void)pc->SetRemoteDescription(*d);
      return Ok();
    }
    if (msg->type == "candidate") {
      if (auto c = ParseICECandidatePayload(msg->payload)) (void)pc->AddIceCandidate(*c);
    }
    return Ok();
  }
  std::vector<common::SignalMessage> of(std::string_view type) {
    std::lock_guard lk(mu);
    std::vector<common::SignalMessage> out;
    for (const auto& m : sent)
      if (m.type == type) out.push_back(m);
    return out;
  }
};

struct Inbox {
  std::mutex mu;
  std::vector<std::string> messages;
  P2PManager::MessageHandler handler() {
    return [this](std::span<const uint8_t> d) {
      std::lock_guard lk(mu);
      messages.emplace_back(d.begin(), d.end());
    };
  }
  std::vector<std::string> all() {
    std::lock_guard lk(mu);
    return messages;
  }
};

struct Paths {
  std::mutex mu;
  std::vector<P2PPathState> seen;
  P2PPathObserver::Handler handler() {
    return [this](const P2PPathState& p) {
      std::lock_guard lk(mu);
      seen.push_back(p);
    };
  }
  std::vector<P2PPathState> all() {
    std::lock_guard lk(mu);
    return seen;
  }
};

P2PManagerOptions loopback() {
  P2PManagerOptions o;
  o.includeLoopback = true;
  o.sockets = std::make_shared<webrtc::UdpSocketProvider>(std::vector<webrtc::IpAddress>{*webrtc::IpAddress::Parse("127.0.0.1")});
  o.stunServers = std::vector<std::string>{};
  o.env = [](std::string_view) { return std::string(); };
  o.stdOut = [](std::string_view) {};
  return o;
}

// Two managers of one room: a offers (the downloading side), b answers.
struct Room {
  std::shared_ptr<RoomPipe> toB = std::make_shared<RoomPipe>(), toA = std::make_shared<RoomPipe>();
  std::shared_ptr<P2PManager> a, b;
  Inbox inboxA, inboxB;
  Paths pathsA, pathsB;
  std::atomic<int> connectedA{0};

  explicit Room(P2PManagerOptions oa = loopback(), P2PManagerOptions ob = loopback(),
                std::optional<common::TURNServerConfig> turn = std::nullopt) {
    oa.onConnected = [this] { ++connectedA; };
    a = P2PManager::Create(toB, "a", "room-1", turn, oa);
    b = P2PManager::Create(toA, "b", "room-1", turn, ob);
    toB->peer = b;
    toB->back = toA;
    toA->peer = a;
    toA->back = toB;
    a->SetOnMessage(inboxA.handler());
    b->SetOnMessage(inboxB.handler());
    a->SetPathStateHandler(pathsA.handler());
    b->SetPathStateHandler(pathsB.handler());
  }
  ~Room() {
    (void)a->Close();
    (void)b->Close();
  }
  void connect() {
    ASSERT_TRUE(a->Start());
    ASSERT_TRUE(b->Start());
    ASSERT_TRUE(a->CreateDataChannel());
    ASSERT_TRUE(a->SendOffer());
    ASSERT_TRUE(Eventually([&] { return a->IsReady() && b->IsReady(); }, 60s));
  }
};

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

}  // namespace
}  // namespace pelorvane::core
