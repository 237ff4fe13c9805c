// Task punch sessions on the App, with a real peer session on punch pools
// over 127.0.0.1 and a peer whose descriptions the test carries by hand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "app/direct/room_peer_session.h"
#include "app/direct/task_punch_session.h"
#include "app/transfer/transfer_fixture.h"
#include "core/punch/socket_pool.h"
#include "support/stun_fake.h"

namespace pelorvane::app {

struct PunchTestAccess {
  static std::shared_ptr<RoomDirect::TaskPunchSession> session(App& a) {
    std::shared_lock lk(a.mu_);
    return a.roomDirect().punchSession_;
  }
  static std::optional<common::NATProfilePayload> pending(App& a) {
    std::shared_lock lk(a.mu_);
    const auto& s = a.roomDirect().punchSession_;
    return s ? s->pending : std::nullopt;
  }
  static std::vector<std::string> texts(App& a) {
    std::shared_lock lk(a.mu_);
    return {a.punchStrategy_, a.punchLocalClass_, a.punchRemoteClass_};
  }
};

namespace {

using namespace std::chrono_literals;
namespace stunwire = pelorvane::testing::stunwire;
using core::webrtc::IpAddress;

WallTime wallNow() { return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()); }
int64_t unixNow() { return std::chrono::duration_cast<std::chrono::seconds>(wallNow().time_since_epoch()).count(); }

// The App in room-1 with a punching room session "a" and its peer "b" (client "peer-b").
struct PunchFixture : TransferFixture {
  std::unique_ptr<pelorvane::testing::StunFake> s1 = pelorvane::testing::StunFake::Start(),
                                                s2 = pelorvane::testing::StunFake::Start();
  std::shared_ptr<core::P2PManager> a, b;
  std::shared_ptr<P2PManager> session;
  TaskRef task = makeTask("t1", "transferring", "download");
  std::shared_ptr<std::vector<IpAddress>> ips =
      std::make_shared<std::vector<IpAddress>>(std::vector<IpAddress>{*IpAddress::Parse("127.0.0.1")});
  std::optional<core::webrtc::SessionDescription> answer;

  PunchFixture() {
    for (auto* s : {s1.get(), s2.get()})
      s->SetResponder([](const pelorvane::testing::StunRequest& r) {
        return std::vector<pelorvane::testing::Bytes>{
            stunwire::Message(0x0101, r.tid(), {stunwire::XorMapped({203, 0, 113, 10}, 45000, r.tid())})};
      });
    ::setenv(config::kPublicSTUNServersVar, (s1->hostPort() + "," + s2->hostPort()).c_str(), 1);
    core::P2PManagerOptions o;
    o.stunServers = std::vector<std::string>{};
    o.env = [](std::string_view) { return std::string(); };
    o.stdOut = [](std::string_view) {};
    o.punchIPs = [ips = ips] { return *ips; };  // changed only while no call runs
    a = core::P2PManager::Create(nullptr, me, "room-1", std::nullopt, o);
    b = core::P2PManager::Create(nullptr, "peer-b", "room-1", std::nullopt, o);
    session = RoomPeerSessionOf(a);
    AppTestAccess::setP2P(*app, session);
    AppTestAccess::setActiveTask(*app, task);
    EXPECT_TRUE(a->Start());
    EXPECT_TRUE(b->Start());
    EXPECT_TRUE(a->CreateDataChannel());
    // a offers; b takes the offer and answers; a applies the answer when the test says.
    auto offer = a->PeerConnection()->CreateOffer();
    EXPECT_TRUE(offer && a->PeerConnection()->SetLocalDescription(*offer));
    EXPECT_TRUE(b->PeerConnection()->SetRemoteDescription(*offer));
    answer = *b->PeerConnection()->CreateAnswer();
    EXPECT_TRUE(b->PeerConnection()->SetLocalDescription(*answer));
  }
  ~PunchFixture() {
    app->roomDirect().resetPunchSession();
    (void)a->Close();
    (void)b->Close();
    ::unsetenv(config::kPublicSTUNServersVar);
  }
  void applyAnswer() { ASSERT_TRUE(a->PeerConnection()->SetRemoteDescription(*answer)); }
  // What b sends for its session.
  common::NATProfilePayload peerProfile() {
    common::NATProfilePayload p;
    p.sender_id = "peer-b";
    p.nat_type = "linear";
    p.base_port = 40008;
    p.step = 4;
    p.public_ip = "198.51.100.7";
    p.probed_at = unixNow();
    p.target_client_id = me;
    p.session_id = b->PunchSession().localUfrag;
    p.target_session_id = a->PunchSession().localUfrag;
    p.sample_count = 3;
    p.confidence = "high";
    return p;
  }
  static common::JsonValue json(const common::NATProfilePayload& p) {
    return common::JsonValue(nlohmann::json::parse(*common::EncodeJson(p)));
  }
};

TEST(TaskPunch, TheSessionLastsAtMostEightSeconds) {
  PunchFixture f;
  for (auto [given, want] : std::vector<std::pair<Duration, Duration>>{{0s, 8s}, {30s, 8s}, {5s, 5s}}) {
    auto end = f.app->roomDirect().startTaskPunch(f.task, given);
    auto s = PunchTestAccess::session(*f.app);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s->ctx.Deadline(), f.clock->Now() + want);
    EXPECT_EQ(s->peerID, "peer-b");
    EXPECT_EQ(s->group, "room-1");
    end();
    EXPECT_TRUE(s->ctx.Done());
    EXPECT_EQ(PunchTestAccess::session(*f.app), s);  // stays until the next reset
  }
  // Without a room manager there is nothing to punch with.
  AppTestAccess::setP2P(*f.app, nullptr);
  f.app->roomDirect().startTaskPunch(f.task, 0s)();
  EXPECT_EQ(PunchTestAccess::session(*f.app), nullptr);
}

TEST(TaskPunch, MisaddressedOrOversizedProfilesAreIgnored) {
  PunchFixture f;
  auto end = f.app->roomDirect().startTaskPunch(f.task, 0s);
  auto good = f.peerProfile();
  auto with = [&](auto change) {
    auto p = good;
    change(p);
    return p;
  };
  struct Case {
    const char* name;
    std::string group, sender;
    common::JsonValue payload;
  } cases[] = {
      {"another peer", "room-1", "peer-c", f.json(with([](auto& p) { p.sender_id = ""; }))},
      {"another room", "room-2", "peer-b", f.json(good)},
      {"for another client", "room-1", "peer-b", f.json(with([](auto& p) { p.target_client_id = "someone"; }))},
      {"names another sender", "room-1", "peer-b", f.json(with([](auto& p) { p.sender_id = "peer-c"; }))},
      {"from this client", "room-1", f.me, f.json(with([&](auto& p) { p.sender_id = f.me; }))},
      {"no sender", "room-1", "", f.json(good)},
      {"over 4096 bytes", "room-1", "peer-b", f.json(with([](auto& p) { p.confidence = std::string(4096, 'h'); }))},
      {"not a profile", "room-1", "peer-b", common::JsonValue(nlohmann::json::array({1, 2}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.app->roomDirect().handleNATProfileExchange(c.group, c.sender, c.payload);
    EXPECT_FALSE(PunchTestAccess::pending(*f.app));
  }
  f.app->roomDirect().handleNATProfileExchange("room-1", "peer-b", f.json(good));
  EXPECT_EQ(PunchTestAccess::pending(*f.app), good);
  // An ended session takes nothing.
  end();
  EXPECT_FALSE(PunchTestAccess::pending(*f.app));
  f.app->roomDirect().handleNATProfileExchange("room-1", "peer-b", f.json(good));
  EXPECT_FALSE(PunchTestAccess::pending(*f.app));
}

TEST(TaskPunch, AnEarlyProfileIsAppliedOnceTheAnswerAndTheProofArrive) {
  PunchFixture f;
  auto end = f.app->roomDirect().startTaskPunch(f.task, 0s);

  // The own profile goes to the peer once.
  f.app->roomDirect().sendNATProfileIfPunching();
  ASSERT_TRUE(eventuallyTrue([&] { return f.peer->sent("nat_profile_exchange").size() == 1; }));
  auto sent = f.peer->sent("nat_profile_exchange")[0];
  EXPECT_EQ(sent.group_key, "room-1");
  EXPECT_EQ(sent.sender_id, f.me);
  auto mine = common::ParseNATProfilePayload(sent.payload);
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->nat_type, "cone");
  EXPECT_EQ(mine->public_ip, "203.0.113.10");
  EXPECT_EQ(mine->base_port, 45000);
  EXPECT_EQ(mine->target_client_id, "peer-b");
  EXPECT_EQ(mine->session_id, f.a->PunchSession().localUfrag);
  EXPECT_EQ(mine->target_session_id, "");  // the answer is not applied yet
  EXPECT_EQ(mine->generation, f.a->PunchSession().generation);
  f.app->roomDirect().sendNATProfileIfPunching();
  EXPECT_EQ(f.peer->sent("nat_profile_exchange").size(), 1u);

  // The peer's profile comes before its answer: it waits.
  const auto peer = f.peerProfile();
  f.app->roomDirect().handleNATProfileExchange("room-1", "peer-b", f.json(peer));
  f.applyAnswer();
  f.app->roomDirect().retryPunchPeerProfile();  // what the read loop does after the answer
  // Without proof of the peer's address the plan fails and stays pending.
  ASSERT_TRUE(eventuallyTrue([&] { return !PunchTestAccess::session(*f.app)->applying; }));
  EXPECT_EQ(PunchTestAccess::pending(*f.app), peer);
  EXPECT_EQ(PunchTestAccess::texts(*f.app), (std::vector<std::string>{"", "cone", ""}));

  // The peer's candidate from its public address is the proof.
  ICECandidateInit c{"candidate:1 1 udp 1686052607 198.51.100.7 40008 typ srflx raddr 10.0.0.2 rport 5000", "0", 0,
                     f.b->PunchSession().localUfrag};
  f.app->roomDirect().allowTaskPunchCandidate("peer-c", c);  // not the task's peer
  f.app->roomDirect().allowTaskPunchCandidate("peer-b", c);
  ASSERT_TRUE(eventuallyTrue([&] { return PunchTestAccess::texts(*f.app)[0] == "ConeToLinear"; }));
  EXPECT_EQ(PunchTestAccess::texts(*f.app), (std::vector<std::string>{"ConeToLinear", "cone", "linear"}));
  EXPECT_FALSE(PunchTestAccess::pending(*f.app));

  // The network model carries the live profile for 60 s.
  core::NetworkProfile base;
  base.Network.PunchNATClass = "stale";
  auto model = f.app->roomDirect().withPunchNetworkMetrics(base, wallNow());
  EXPECT_EQ(model.Network.PunchNATClass, "cone");
  EXPECT_EQ(model.Network.PunchBasePort, 45000);
  EXPECT_EQ(model.Network.PunchSessionID, f.a->PunchSession().localUfrag);
  EXPECT_EQ(base.Network.PunchNATClass, "stale");
  auto late = f.app->roomDirect().withPunchNetworkMetrics(base, wallNow() + 61s);
  EXPECT_EQ(late.Network.PunchNATClass, "");
  EXPECT_EQ(late.Network.PunchSessionID, "");

  end();
  // The ended session still feeds the model; a reset clears everything.
  EXPECT_EQ(f.app->roomDirect().withPunchNetworkMetrics(base, wallNow()).Network.PunchNATClass, "cone");
  f.app->roomDirect().resetPunchSession();
  EXPECT_EQ(PunchTestAccess::texts(*f.app), (std::vector<std::string>{"", "", ""}));
  EXPECT_EQ(f.app->roomDirect().withPunchNetworkMetrics(base, wallNow()).Network.PunchNATClass, "");
}

TEST(TaskPunch, TheTurnSwitchEndsTheSession) {
  PunchFixture f;
  auto end = f.app->roomDirect().startTaskPunch(f.task, 0s);
  auto s = PunchTestAccess::session(*f.app);
  ASSERT_TRUE(s);
  // Not connected: the connected handler leaves the session alone.
  f.app->roomDirect().stopPunchForManager(f.session);
  EXPECT_FALSE(s->ctx.Done());
  f.app->roomDirect().stopPunchOnConnected();
  EXPECT_TRUE(s->ctx.Done());
  EXPECT_EQ(PunchTestAccess::session(*f.app), s);
  f.app->roomDirect().sendNATProfileIfPunching();
  EXPECT_FALSE(s->probing);
  end();
}

TEST(TaskPunch, TheDirectAttemptRebuildsTheConnectionOnANewAddress) {
  PunchFixture f;
  auto before = f.a->PeerConnection();
  f.ips->push_back(*IpAddress::Parse("127.0.0.2"));
  ASSERT_TRUE(f.a->PunchNetworkChanged());
  auto run = std::async(std::launch::async, [&] { return f.app->roomDirect().executeDirectP2PTransfer(f.task, 1s); });
  ASSERT_TRUE(advanceUntil(*f.clock, [&] { return run.wait_for(0s) == std::future_status::ready; }, 200ms));
  (void)run.get();  // no peer answers: the handshake fails
  EXPECT_NE(f.a->PeerConnection(), before);
  EXPECT_FALSE(f.a->PunchNetworkChanged());
}

}  // namespace
}  // namespace pelorvane::app
