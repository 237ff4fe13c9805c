#include "core/webrtc/peer_connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include <filesystem>

#include "base/task.h"
#include "mem_net.h"
#include "support/coturn_server.h"

namespace pelorvane::core::webrtc {
namespace {

using namespace std::chrono_literals;

template <typename P>
bool eventually(P pred, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

PeerConnectionConfig loopbackConfig() {
  PeerConnectionConfig c;
  c.includeLoopback = true;
  c.sockets = std::make_shared<UdpSocketProvider>(std::vector<IpAddress>{*IpAddress::Parse("127.0.0.1")});
  return c;
}

struct Peer {
  std::shared_ptr<PeerConnection> pc;
  std::mutex mu;
  std::vector<PeerConnectionState> states;
  std::vector<std::shared_ptr<DataChannel>> channels;
  std::vector<std::string> messages;

  explicit Peer(PeerConnectionConfig cfg) {
    auto p = PeerConnection::Create(std::move(cfg));
    EXPECT_TRUE(p) << p.error().Message();
    pc = *p;
    pc->OnConnectionStateChange([this](PeerConnectionState s) {
      std::lock_guard lk(mu);
      states.push_back(s);
    });
    pc->OnDataChannel([this](std::shared_ptr<DataChannel> ch) {
      listen(ch);
      std::lock_guard lk(mu);
      channels.push_back(ch);
    });
  }
  ~Peer() { (void)pc->Close(); }
  void listen(const std::shared_ptr<DataChannel>& ch) {
    ch->OnMessage([this](std::span<const uint8_t> d, bool) {
      std::lock_guard lk(mu);
      messages.emplace_back(d.begin(), d.end());
    });
  }
  bool has(PeerConnectionState s) {
    std::lock_guard lk(mu);
    return std::find(states.begin(), states.end(), s) != states.end();
  }
  size_t channelCount() {
    std::lock_guard lk(mu);
    return channels.size();
  }
  std::shared_ptr<DataChannel> channel(size_t i) {
    std::lock_guard lk(mu);
    return channels.at(i);
  }
  size_t messageCount() {
    std::lock_guard lk(mu);
    return messages.size();
  }
};

// Candidates go straight to the other side, as trickled signals would.
void trickle(Peer& from, Peer& to) {
  std::weak_ptr<PeerConnection> target = to.pc;
  from.pc->OnIceCandidate([target](const std::optional<IceCandidateInit>& c) {
    auto t = target.lock();
    if (!t) return;
    // Through the JSON form, as the signals carry it.
    IceCandidateInit end{"", std::string("0"), 0, std::nullopt};
    auto back = ParseIceCandidateInitJson(IceCandidateInitToJson(c ? *c : end));
    ASSERT_TRUE(back);
    (void)t->AddIceCandidate(*back);
  });
}

// Offer from `offerer` (which opens the channel), answer from `answerer`.
std::shared_ptr<DataChannel> negotiate(Peer& offerer, Peer& answerer, std::function<void(std::string&)> tamper = {}) {
  trickle(offerer, answerer);
  trickle(answerer, offerer);
  auto ch = offerer.pc->CreateDataChannel("file-transfer");
  EXPECT_TRUE(ch);
  offerer.listen(*ch);
  auto offer = offerer.pc->CreateOffer();
  EXPECT_TRUE(offer);
  EXPECT_TRUE(offerer.pc->SetLocalDescription(*offer));
  auto offerJson = ParseSessionDescriptionJson(SessionDescriptionToJson(*offer));
  EXPECT_TRUE(offerJson);
  EXPECT_TRUE(answerer.pc->SetRemoteDescription(*offerJson));
  auto answer = answerer.pc->CreateAnswer();
  EXPECT_TRUE(answer);
  EXPECT_TRUE(answerer.pc->SetLocalDescription(*answer));
  if (tamper) tamper(answer->sdp);
  EXPECT_TRUE(offerer.pc->SetRemoteDescription(*answer));
  return *ch;
}

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(PeerConnection, OfferAnswerOverLoopbackAndMessagesBothWays) {
  Peer a(loopbackConfig()), b(loopbackConfig());
  auto ch = negotiate(a, b);
  ASSERT_TRUE(eventually([&] { return a.pc->ConnectionState() == PeerConnectionState::Connected; }));
  ASSERT_TRUE(eventually([&] { return b.pc->ConnectionState() == PeerConnectionState::Connected; }));
  // The answerer took the DTLS client role, so the offerer's channel has an odd id.
  EXPECT_EQ(b.pc->Role(), DtlsRole::Client);
  EXPECT_EQ(a.pc->Role(), DtlsRole::Server);
  ASSERT_TRUE(eventually([&] { return ch->State() == DataChannelState::Open; }));
  EXPECT_EQ(*ch->Id() % 2, 1);
  ASSERT_TRUE(eventually([&] { return b.channelCount() == 1; }));
  EXPECT_EQ(b.channel(0)->Label(), "file-transfer");
  ASSERT_TRUE(ch->Send(bytes("ping")));
  ASSERT_TRUE(eventually([&] { return b.messageCount() == 1; }));
  ASSERT_TRUE(b.channel(0)->Send(bytes("pong")));
  ASSERT_TRUE(eventually([&] { return a.messageCount() == 1; }));
  EXPECT_TRUE(a.has(PeerConnectionState::Connecting));
  auto pair = a.pc->SelectedCandidatePair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local.type, CandidateType::Host);
  // The offer has the shape standard peers expect.
  auto sdp = a.pc->LocalDescription()->sdp;
  for (const char* line : {"a=group:BUNDLE 0\r\n", "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n",
                           "a=setup:actpass\r\n", "a=sctp-port:5000\r\n", "a=max-message-size:262144\r\n",
                           "a=ice-options:trickle\r\n", "a=fingerprint:sha-256 "})
    EXPECT_NE(sdp.find(line), std::string::npos) << line;

  // Closing one end closes the far channel and ends at closed here.
  Signal farClosed;
  b.channel(0)->OnClose([&] { farClosed.Fire(); });
  ASSERT_TRUE(a.pc->Close());
  EXPECT_EQ(a.pc->ConnectionState(), PeerConnectionState::Closed);
  EXPECT_TRUE(a.has(PeerConnectionState::Closed));
  EXPECT_TRUE(farClosed.WaitFor(10s));
  EXPECT_FALSE(ch->Send(bytes("late")));
}

TEST(PeerConnection, FarEndClosingEndsTheConnectionAtOnce) {
  // A closing end sends an SCTP ABORT (an application record, 23) and a
  // close_notify (an alert, 21); either one alone must end the far side.
  for (uint8_t kept : {uint8_t(21), uint8_t(23)}) {
    SCOPED_TRACE(kept == 21 ? "close_notify alone" : "ABORT alone");
    std::atomic<bool> closing{false};
    auto cfg = loopbackConfig();
    cfg.admit = [&closing, kept](const PacketSocket&, const SocketAddress&, std::span<const uint8_t> d) {
      return !closing || d.empty() || d[0] == kept;
    };
    Peer a(cfg), b(loopbackConfig());
    auto ch = negotiate(a, b);
    ASSERT_TRUE(eventually([&] { return b.pc->ConnectionState() == PeerConnectionState::Connected; }));
    ASSERT_TRUE(eventually([&] { return b.channelCount() == 1 && ch->State() == DataChannelState::Open; }));
    Signal farClosed;
    b.channel(0)->OnClose([&] { farClosed.Fire(); });
    closing = true;
    ASSERT_TRUE(a.pc->Close());
    EXPECT_TRUE(farClosed.WaitFor(10s));
    EXPECT_TRUE(eventually([&] { return b.pc->ConnectionState() == PeerConnectionState::Closed; }));
    EXPECT_TRUE(b.has(PeerConnectionState::Closed));
    // Not by way of ICE noticing the silence.
    EXPECT_FALSE(b.has(PeerConnectionState::Disconnected));
    EXPECT_FALSE(b.has(PeerConnectionState::Failed));
  }
}

size_t threadCount() {
  return size_t(std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{}));
}

TEST(PeerConnection, FailureClosesEveryChannelAtOnceAndReleasesTheConnection) {
  // The real clock's timer thread (the association's) stays for the process.
  Clock::Real()->AfterFunc(1ms, [] {});
  std::this_thread::sleep_for(20ms);
  const size_t baseline = threadCount();
  auto clock = std::make_shared<FakeClock>();
  auto net = std::make_shared<testing::MemNet>();
  auto sa = net->Bind(21), sb = net->Bind(22);
  auto cfg = [&](std::shared_ptr<testing::MemNet::Socket> s) {
    PeerConnectionConfig c;
    c.includeLoopback = true;
    c.clock = clock;
    c.sockets = std::make_shared<testing::MemNet::Provider>(s);
    return c;
  };
  auto a = std::make_unique<Peer>(cfg(sa));
  auto b = std::make_unique<Peer>(cfg(sb));
  auto step = [&](Duration d) {
    clock->Advance(d);
    std::this_thread::sleep_for(2ms);
  };
  // Three channels from each side.
  std::vector<std::shared_ptr<DataChannel>> mine{negotiate(*a, *b)};
  for (int i = 0; i < 3; i++) {
    if (i < 2) mine.push_back(*a->pc->CreateDataChannel("a" + std::to_string(i)));
    ASSERT_TRUE(b->pc->CreateDataChannel("b" + std::to_string(i)));
  }
  for (int i = 0; i < 2000 && !(a->channelCount() == 3 && b->channelCount() == 3); i++) step(20ms);
  ASSERT_EQ(a->channelCount(), 3u);
  std::vector<std::shared_ptr<DataChannel>> all = mine;
  for (size_t i = 0; i < 3; i++) all.push_back(a->channel(i));
  std::atomic<int> closeEvents{0};
  for (auto& ch : all) {
    ASSERT_TRUE(eventually([&] { return ch->State() == DataChannelState::Open; }));
    ch->OnClose([&] { closeEvents++; });
  }
  ASSERT_TRUE(mine[0]->Send(bytes("before")));
  // The far end dies: nothing of it reaches us any more, not even its close.
  sb->SetSilent(true);
  ASSERT_TRUE(b->pc->Close());
  b.reset();
  // Consent runs out on the fake clock (30 s); the association, on real
  // time, has not given up by then.
  for (int i = 0; i < 400 && a->pc->ConnectionState() != PeerConnectionState::Failed; i++) step(100ms);
  ASSERT_EQ(a->pc->ConnectionState(), PeerConnectionState::Failed);
  EXPECT_FALSE(a->has(PeerConnectionState::Closed));
  // Every channel closed with its close event, without Close and without
  // more time passing.
  EXPECT_TRUE(eventually([&] { return closeEvents.load() == int(all.size()); }, 10s)) << closeEvents.load();
  for (auto& ch : all) {
    EXPECT_EQ(ch->State(), DataChannelState::Closed) << ch->Label();
    EXPECT_FALSE(ch->Send(bytes("after")));
  }
  // The threads of both connections are gone; the state stays failed.
  EXPECT_TRUE(eventually([&] { return threadCount() <= baseline; }, 10s)) << threadCount() << " > " << baseline;
  EXPECT_EQ(a->pc->ConnectionState(), PeerConnectionState::Failed);
  ASSERT_TRUE(a->pc->Close());
  EXPECT_EQ(a->pc->ConnectionState(), PeerConnectionState::Closed);
  EXPECT_EQ(closeEvents.load(), int(all.size()));
}

TEST(PeerConnection, TamperedFingerprintFailsTheConnection) {
  Peer a(loopbackConfig()), b(loopbackConfig());
  auto other = *DtlsCertificate::Generate();
  negotiate(a, b, [&](std::string& sdp) {
    auto at = sdp.find("a=fingerprint:sha-256 ") + 22;
    sdp.replace(at, other->Fingerprint().size(), other->Fingerprint());
  });
  ASSERT_TRUE(eventually([&] { return a.has(PeerConnectionState::Failed); }));
  EXPECT_FALSE(a.has(PeerConnectionState::Connected));
}

TEST(PeerConnection, SignalingErrorsAndMalformedDescriptions) {
  Peer a(loopbackConfig());
  EXPECT_FALSE(a.pc->CreateAnswer());  // no remote offer
  EXPECT_FALSE(a.pc->SetRemoteDescription({"answer", "v=0\r\n"}));
  for (const char* sdp : {"", "v=0\r\nm=application", "garbage\r\n\r\n", "v=0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"}) {
    auto st = a.pc->SetRemoteDescription({"offer", sdp});
    ASSERT_FALSE(st) << sdp;
    EXPECT_TRUE(errors::Is(st.error(), ErrSdpMalformed)) << st.error().Message();
  }
  auto offer = a.pc->CreateOffer();
  ASSERT_TRUE(offer);
  ASSERT_TRUE(a.pc->SetLocalDescription(*offer));
  // Our own offer as the remote: the wrong state now.
  auto st = a.pc->SetRemoteDescription(*offer);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrSignalingState));
  // Held until a remote description comes; garbage is refused only then, without harm.
  EXPECT_TRUE(a.pc->AddIceCandidate({"candidate:garbage", std::string("0"), 0, std::nullopt}));
  ASSERT_TRUE(a.pc->Close());
  EXPECT_TRUE(errors::Is(a.pc->CreateOffer().error(), ErrPeerConnectionClosed));
}

TEST(PeerConnection, RelayOnlyThroughCoturn) {
  if (!pelorvane::testing::CoturnServer::Available()) GTEST_SKIP() << "coturn not installed";
  std::string why;
  auto turn = pelorvane::testing::CoturnServer::Start({}, &why);
  ASSERT_TRUE(turn) << why;
  auto cfg = [&] {
    auto c = loopbackConfig();
    c.policy = IceTransportPolicy::Relay;
    c.iceServers = {IceServer{{turn->UdpUrl()}, turn->user(), turn->password()}};
    return c;
  };
  Peer a(cfg()), b(cfg());
  auto ch = negotiate(b, a);
  ASSERT_TRUE(eventually([&] { return ch->State() == DataChannelState::Open; }, 20s));
  ASSERT_TRUE(eventually([&] { return a.channelCount() == 1; }));
  ASSERT_TRUE(ch->Send(bytes("through the relay")));
  ASSERT_TRUE(eventually([&] { return a.messageCount() == 1; }));
  auto pair = b.pc->SelectedCandidatePair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local.type, CandidateType::Relay);
}

}  // namespace
}  // namespace pelorvane::core::webrtc
