#include <gtest/gtest.h>
#include <stdlib.h>

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/hub_client.h"
#include "base/websocket_client.h"
#include "common/record_json.h"
#include "common/signal_message.h"
#include "common/signal_payloads.h"
#include "common/transfer_policy.h"
#include "support/product_server.h"
#include "support/signal_hub.h"

namespace pelorvane::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ProductServer;
using testing::SignalHub;

using Client = HubClient<>;

class RoomTest : public ::testing::Test, public HubRoom<> {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(start(&why)) << why;
  }
  void TearDown() override { stop(); }
  void join(Client& c) {
    std::string err = HubRoom::join(c);
    ASSERT_EQ(err, "");
  }
};

TEST_F(RoomTest, TwoClientsSeeEachOthersProfilesAndNames) {
  Client& a = add("client_a", "pc-a");
  Client& b = add("client_b", "pc-b");
  join(a);
  join(b);
  ASSERT_TRUE(testing::Eventually([&] { return a.app->membersSnapshot() == std::vector<std::string>{b.id}; }));
  ASSERT_TRUE(testing::Eventually([&] { return b.app->membersSnapshot() == std::vector<std::string>{a.id}; }));
  ASSERT_TRUE(testing::Eventually([&] { return a.app->GetMemberProfiles().count(b.id) == 1; }));
  EXPECT_EQ(a.app->GetMemberProfiles()[b.id].hostname, "pc-b");

  auto [profile, st] = b.app->SetDeviceDisplayName("  Bob  ");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(profile.display_name, "Bob");
  EXPECT_TRUE(testing::Eventually([&] { return a.app->GetMemberProfiles()[b.id].display_name == "Bob"; }));
  EXPECT_TRUE(b.sawEvent("device_profile_updated", R"([{"hostname":"pc-b","display_name":"Bob"}])"));

  // The join went over verified wss, offered a key, and the sealed DSN opened.
  auto joins = hub_->Joins();
  ASSERT_GE(joins.size(), 2u);
  EXPECT_EQ(joins[0].scheme, "https");
  EXPECT_TRUE(testing::Eventually([&] { return a.app->getPgDSN() == "postgres://relay:secret@127.0.0.1/chunks"; }));

  // The join frame's bytes: sorted payload members, the offered key, one line feed.
  std::string key = joins[0].message.payload->at("ptcp_config_key_v1").get<std::string>();
  EXPECT_EQ(joins[0].frame, R"({"type":"join","group_key":"room-x\u00261","sender_id":")" + a.id +
                                R"(","payload":{"device_profile":{"display_name":"","hostname":"pc-a"},)"
                                R"("file_route_version":1,"ip":"","natType":"","ptcp_config_key_v1":")" +
                                key + R"(","transfer_policy_version":1,"transport_plugin_catalog_schema":2}})" + "\n");
  EXPECT_TRUE(a.sawEvent("online_room_connection_state", json::array({json{{"groupKey", kRoom}, {"reconnecting", false}}}).dump()));
}

TEST_F(RoomTest, KilledSocketReconnectsAfterFiveSeconds) {
  auto clock = std::make_shared<FakeClock>();
  Client& a = add("client_a", "pc-a", clock);
  join(a);
  ASSERT_TRUE(clock->WaitForTimers(1));  // the 30-second ticker
  ASSERT_TRUE(hub_->Kill(a.id));
  std::string lost = json::array({json{{"groupKey", kRoom}, {"reconnecting", true}}}).dump();
  ASSERT_TRUE(testing::Eventually([&] { return a.sawEvent("online_room_connection_state", lost); }));
  ASSERT_TRUE(clock->WaitForTimerDueIn(5s));  // the reconnect wait
  clock->Advance(4900ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(hub_->SocketsOpened(a.id), 1u);
  clock->Advance(100ms);
  ASSERT_TRUE(hub_->WaitUntil([&](const SignalHub& h) { return h.SocketsOpened(a.id) == 2; }));
  std::string back = json::array({json{{"groupKey", kRoom}, {"reconnecting", false}}}).dump();
  EXPECT_TRUE(testing::Eventually([&] { return a.sawEvent("transfer_status", R"(["🟢 已重新连接"])"); }));
  EXPECT_TRUE(a.sawEvent("online_room_connection_state", back));
  EXPECT_EQ(a.app->getCurrentGroup(), kRoom);
}

TEST_F(RoomTest, LeavingResetsTheRoomAndEndsItsTasks) {
  Client& a = add("client_a", "pc-a");
  Client& b = add("client_b", "pc-b");
  join(a);
  join(b);
  ASSERT_TRUE(testing::Eventually([&] { return b.app->membersSnapshot().size() == 1 && b.app->getPgDSN() != ""; }));
  b.app->LeaveGroup();
  EXPECT_EQ(b.app->getCurrentGroup(), "");
  EXPECT_TRUE(b.app->membersSnapshot().empty());
  EXPECT_TRUE(b.app->GetMemberProfiles().empty());
  EXPECT_EQ(b.app->getPgDSN(), "");
  EXPECT_FALSE(b.app->currentSocket());
  EXPECT_TRUE(testing::Eventually([&] { return a.app->membersSnapshot().empty(); }));
  EXPECT_TRUE(hub_->WaitUntil([&](const SignalHub& h) { return h.Members(kRoom) == std::vector<std::string>{a.id}; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(hub_->SocketsOpened(b.id), 1u);  // no reconnect after leaving
  // The leave frame itself reached the hub from B.
  bool sawLeave = false;
  for (const auto& f : hub_->Frames()) sawLeave |= f.clientID == b.id && f.text.find(R"("type":"leave")") != std::string::npos;
  EXPECT_TRUE(sawLeave);
}

TEST_F(RoomTest, HostileFramesChangeNothing) {
  auto clock = std::make_shared<FakeClock>();
  // B writes during the test: it keeps the real clock (the writer's lock
  // retries tick on the App's clock).
  Client& a = add("client_a", "pc-a", clock);
  Client& b = add("client_b", "pc-b");
  join(a);
  join(b);
  ASSERT_TRUE(testing::Eventually([&] { return a.app->GetMemberProfiles().count(b.id) == 1; }));
  std::string dsn = a.app->getPgDSN();
  auto profilesBefore = a.app->GetMemberProfiles();
  auto membersBefore = a.app->membersSnapshot();

  auto msg = [&](std::string type, std::string sender, json payload) {
    return common::SignalMessage{std::move(type), kRoom, std::move(sender), common::JsonValue(std::move(payload))};
  };
  ASSERT_TRUE(hub_->SendText(a.id, "{not json"));
  ASSERT_TRUE(hub_->SendText(a.id, R"({"type":5,"group_key":[],"sender_id":{}})"));
  ASSERT_TRUE(hub_->SendRaw(a.id, testing::EncodeServerFrame(2, std::string("\xff\x00\x01", 3))));
  ASSERT_TRUE(hub_->SendMessage(a.id, msg("member_list", b.id, json::array({"mallory"}))));
  ASSERT_TRUE(hub_->SendMessage(a.id, msg("join", a.id, {{"device_profile", {{"hostname", "fake"}}}})));
  ASSERT_TRUE(hub_->SendMessage(a.id, msg("join", "headless_x", nullptr)));
  ASSERT_TRUE(hub_->SendMessage(a.id, msg("device_profile", "mallory", {{"hostname", "m"}})));
  ASSERT_TRUE(hub_->SendMessage(a.id, msg("device_profile", b.id, {{"hostname", std::string("bad\x01name")}})));
  ASSERT_TRUE(hub_->SendMessage(a.id, msg("config", b.id, {{"file_route_version", 9}})));
  ASSERT_TRUE(hub_->SendMessage(a.id, common::SignalMessage{"member_list", "other-room", "server",
                                                             common::JsonValue(json::array({"mallory"}))}));
  // A third socket tries to speak for A: the hub refuses it.
  websocket::DialOptions o;
  o.extraCAFile = server_->caFile();
  auto raw = websocket::Conn::Dial(Context::Background(), "ws://" + server_->hostPort() + "/ws", o);
  ASSERT_TRUE(raw);
  ASSERT_TRUE((*raw)->WriteText(R"({"type":"join","group_key":"room-x&1","sender_id":"intruder","payload":null})"));
  ASSERT_TRUE((*raw)->WriteText(R"({"type":"device_profile","group_key":"room-x&1","sender_id":")" + a.id +
                                R"(","payload":{"hostname":"evil","display_name":""}})"));
  ASSERT_TRUE(hub_->WaitUntil([&](const SignalHub& h) {
    for (const auto& f : h.Frames()) {
      if (f.clientID == "intruder" && f.dropped) return true;
    }
    return false;
  }));
  (*raw)->Close();
  // A genuine change still arrives after the noise, so every frame before it was read.
  ASSERT_TRUE(b.app->SetDeviceDisplayName("Bob").second);
  ASSERT_TRUE(testing::Eventually([&] { return a.app->GetMemberProfiles()[b.id].display_name == "Bob"; }));
  profilesBefore[b.id].display_name = "Bob";
  EXPECT_EQ(a.app->GetMemberProfiles(), profilesBefore);
  // The intruder joined under its own id and left again.
  EXPECT_TRUE(testing::Eventually([&] { return a.app->membersSnapshot() == membersBefore; }));
  EXPECT_EQ(a.app->getPgDSN(), dsn);

  // An oversize frame is read past and dropped: the socket stays and the
  // next change arrives on it.
  ASSERT_TRUE(hub_->SendOversize(a.id, (1 << 20) + 1));
  ASSERT_TRUE(b.app->SetDeviceDisplayName("Bob again").second);
  ASSERT_TRUE(testing::Eventually([&] { return a.app->GetMemberProfiles()[b.id].display_name == "Bob again"; }));
  EXPECT_EQ(hub_->SocketsOpened(a.id), 1u);
  EXPECT_EQ(a.app->membersSnapshot(), membersBefore);
}

// Joining the room that is current changes nothing: one socket, one
// listener, so no two loops take the socket from each other.
TEST_F(RoomTest, JoiningTheCurrentRoomAgainStartsNoSecondLoop) {
  auto clock = std::make_shared<FakeClock>();
  Client& a = add("client_a", "pc-a", clock);
  join(a);
  ASSERT_TRUE(clock->WaitForTimers(1));  // the 30-second ticker
  auto [offers, st] = a.app->JoinGroup(kRoom);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(hub_->SocketsOpened(a.id), 1u);
  // After a lost socket exactly one reconnect, and it stays.
  ASSERT_TRUE(hub_->Kill(a.id));
  ASSERT_TRUE(testing::Eventually([&] {
    clock->Advance(5s);
    return hub_->WaitUntil([&](const SignalHub& h) { return h.SocketsOpened(a.id) == 2; }, 100ms);
  }));
  for (int i = 0; i < 3; ++i) {
    clock->Advance(5s);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(hub_->SocketsOpened(a.id), 2u);
  EXPECT_EQ(hub_->Members(kRoom), std::vector<std::string>{a.id});
}

// A failed reconnect is reported to telemetry; once back, the client's own
// offers are announced again.
TEST_F(RoomTest, ReconnectReportsFailuresAndAnnouncesOwnOffersAgain) {
  auto clock = std::make_shared<FakeClock>();
  Client& a = add("client_a", "pc-a", clock);
  join(a);
  ASSERT_TRUE(clock->WaitForTimers(1));
  testing::WriteText(a.dir.path() / "mine.txt", "my file");
  ASSERT_TRUE(a.app->AddDroppedFiles({(a.dir.path() / "mine.txt").string()}));
  auto offersFromA = [&] {
    size_t n = 0;
    for (const auto& f : hub_->Frames()) n += f.clientID == a.id && f.text.find(R"("type":"file_offer")") != std::string::npos;
    return n;
  };
  ASSERT_TRUE(testing::Eventually([&] { return offersFromA() == 1; }));

  server_->Respond("/ws", {.status = 503});
  ASSERT_TRUE(hub_->Kill(a.id));
  ASSERT_TRUE(clock->WaitForTimerDueIn(5s));  // the reconnect wait
  clock->Advance(5s);
  ASSERT_TRUE(testing::Eventually([&] { return !a.reports.calls().empty(); }));
  const std::string report = a.reports.calls()[0];
  EXPECT_TRUE(report.starts_with("signaling | reconnect failed: connect failed: ")) << report;
  EXPECT_TRUE(report.ends_with(std::string(" | group=") + kRoom)) << report;
  // The report replaces the old log line, which named no room anyway.
  EXPECT_EQ(readFile(a.app->log().Path()).find("reconnect failed"), std::string::npos);

  server_->ResetScripts();
  // The next tries follow every 5 s of the clock.
  ASSERT_TRUE(testing::Eventually([&] {
    clock->Advance(5s);
    return hub_->WaitUntil([&](const SignalHub& h) { return h.SocketsOpened(a.id) == 2; }, 100ms);
  }));
  EXPECT_TRUE(testing::Eventually([&] { return offersFromA() == 2; }));
}

// Binary messages are refused like malformed frames; the text frame after
// them is read.
TEST_F(RoomTest, BinaryFramesAreDropped) {
  Client& a = add("client_a", "pc-a");
  join(a);
  auto offer = [&](std::string id) {
    return *common::EncodeSignalMessage({"file_offer", kRoom, "client_b",
                                         common::JsonValue(json{{"id", id}, {"fileName", "b"}, {"fileSize", 1}})});
  };
  ASSERT_TRUE(hub_->SendRaw(a.id, testing::EncodeServerFrame(2, offer("offer_binary"))));
  ASSERT_TRUE(hub_->SendText(a.id, offer("offer_text")));
  ASSERT_TRUE(testing::Eventually([&] { return a.app->offerListCopy().size() == 1; }));
  EXPECT_EQ(a.app->offerListCopy()[0].ID, "offer_text");
  EXPECT_EQ(hub_->SocketsOpened(a.id), 1u);
}

TEST_F(RoomTest, FailedDialLeavesNoRoom) {
  Client& a = add("client_a", "pc-a");
  auto [offers, st] = [&] {
    hub_.reset();
    server_->Respond("/ws", {.status = 503});
    return a.app->JoinGroup(kRoom);
  }();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("connect signaling server: connect failed: ")) << st.error().Message();
  EXPECT_EQ(a.app->getCurrentGroup(), "");
  EXPECT_TRUE(a.sawEvent("error", R"(["信令服务器连接失败，请稍后重试"])"));
}

// ---- member signals and the own profile, without a network ----

class RecordingSocket : public SignalConn {
 public:
  void SetWriteDeadline(std::optional<TimePoint>) override {}
  Status WriteText(std::string_view text) override {
    std::lock_guard lk(mu);
    written.emplace_back(text);
    return Ok();
  }
  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return std::exchange(written, {});
  }
  std::mutex mu;
  std::vector<std::string> written;
};

struct LocalClient {
  TempDir dir;
  FakeServices fakes;
  EventLog events;
  std::unique_ptr<App> app;
  std::shared_ptr<RecordingSocket> socket = std::make_shared<RecordingSocket>();
  std::string host = "pc-1";
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  explicit LocalClient(bool inRoom) {
    AppOptions o = testOptions(fakes.all(), dir.path() / "Pelorvane-Client");
    o.hostName = [this] { return host; };
    o.clock = clock;
    app = App::New(prodConfig(), o);
    app->SetWindowHooks(events.hooks());
    app->initLogger();
    app->loadConfig();
    AppTestAccess::setContext(*app, Context::Background());
    if (inRoom) {
      app->setCurrentGroup("r1");
      AppTestAccess::setConn(*app, socket);
    }
    events.take();
  }
  bool apply(std::string type, std::string sender, json payload) {
    return app->applyMemberSignal(socket, {std::move(type), "r1", std::move(sender), common::JsonValue(std::move(payload))});
  }
  std::vector<std::string> eventNames() {
    std::vector<std::string> out;
    for (auto& [n, p] : events.take()) out.push_back(n);
    return out;
  }
};

TEST(MemberSignals, Table) {
  LocalClient c(true);
  const std::string self = c.app->GetClientID();
  json prof = {{"device_profile", {{"hostname", "pa"}, {"display_name", "A"}}}};
  using V = std::vector<std::string>;
  struct Step {
    std::string rule, type, sender;
    json payload;
    bool added;
    V members;
    V events;
  };
  const Step steps[] = {
      {"own id is never a member", "join", self, prof, false, {}, {}},
      {"headless ids are never members", "join", "headless_1", prof, false, {}, {}},
      {"a new member with a profile", "join", "A", prof, true, {"A"}, {"members_updated", "member_profiles_updated"}},
      {"a second join without a profile drops it", "join", "A", nullptr, false, {"A"}, {"member_profiles_updated"}},
      {"a profile from a known member", "device_profile", "A", {{"hostname", "pa2"}, {"display_name", ""}}, false, {"A"},
       {"member_profiles_updated"}},
      {"an identical profile emits nothing", "device_profile", "A", {{"hostname", "pa2"}, {"display_name", ""}}, false,
       {"A"}, {}},
      {"an invalid profile is ignored", "device_profile", "A", {{"hostname", 5}}, false, {"A"}, {}},
      {"a profile from a stranger is ignored", "device_profile", "Z", {{"hostname", "z"}, {"display_name", ""}}, false,
       {"A"}, {}},
      {"a member list from a member is ignored", "member_list", "A", json::array({"X"}), false, {"A"}, {}},
      {"a member list from the server", "member_list", "server",
       json::array({self, "B", "B", 7, "headless_2", "C"}), false, {"B", "C"},
       {"members_updated", "member_profiles_updated"}},
      {"a join that adds", "join", "D", nullptr, true, {"B", "C", "D"}, {"members_updated"}},
      {"a leave", "leave", "C", nullptr, false, {"B", "D"}, {"members_updated"}},
      {"another kind", "file_offer", "B", nullptr, false, {"B", "D"}, {}},
  };
  for (const auto& s : steps) {
    c.clock->Advance(100ms);  // a quiet interval: the page hears of the change at once
    EXPECT_EQ(c.apply(s.type, s.sender, s.payload), s.added) << s.rule;
    EXPECT_EQ(c.app->membersSnapshot(), s.members) << s.rule;
    EXPECT_EQ(c.eventNames(), s.events) << s.rule;
  }
  // A burst of joins and leaves: one event at once, one with the list as it
  // ends 100 ms later.
  c.clock->Advance(100ms);
  for (int i = 0; i < 1000; ++i) {
    c.apply("join", "M", nullptr);
    c.apply("leave", "M", nullptr);
  }
  EXPECT_EQ(c.eventNames(), V{"members_updated"});
  c.clock->Advance(100ms);
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard lk(c.events.mu);
    return !c.events.events.empty();
  }));
  auto last = c.events.take();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].second, R"([["B","D"]])");
  // Another socket, or another room, changes nothing.
  auto stranger = std::make_shared<RecordingSocket>();
  EXPECT_FALSE(c.app->applyMemberSignal(stranger, {"join", "r1", "E", common::JsonValue()}));
  EXPECT_FALSE(c.app->applyMemberSignal(c.socket, {"join", "r2", "E", common::JsonValue()}));
  EXPECT_EQ(c.app->membersSnapshot(), (V{"B", "D"}));
}

// A "config" from the current socket: its policy is taken only when valid
// and newer; a version no client knows counts as none.
TEST(ConfigFromServer, PolicyOnlyWhenValidAndNewer) {
  LocalClient c(true);
  auto policy = [](uint64_t revision, int64_t schema = 1) {
    common::TransferPolicy p;
    p.schema_version = schema;
    p.revision = revision;
    p.pg_size_limit_bytes = 1 << 20;
    p.channel_order = {"pg", "pion", "p2p", "peer_relay", "server_relay"};
    return p;
  };
  struct Step {
    std::string rule;
    std::optional<common::TransferPolicy> policy;
    bool policyOnly;
    uint64_t revision;  // in use afterwards
  };
  const Step steps[] = {
      {"an invalid policy is not taken", policy(5, 2), false, 0},
      {"a valid one is", policy(5), false, 5},
      {"an older one is not", policy(3), false, 5},
      {"the same revision is not", policy(5), true, 5},
      {"a newer one is, also alone", policy(7), true, 7},
      {"an invalid newer one is not", policy(9, 0), true, 7},
      {"none keeps the one in use", std::nullopt, false, 7},
  };
  for (const auto& st : steps) {
    common::SignalConfigPayload cfg;
    cfg.transfer_policy = st.policy;
    cfg.transfer_policy_only = st.policyOnly;
    EXPECT_TRUE(c.app->applySignalConfigFromConnection(c.socket, "r1", cfg)) << st.rule;
    EXPECT_EQ(AppTestAccess::policyRevision(*c.app), st.revision) << st.rule;
  }
  for (auto [version, want] : {std::pair<int64_t, int>{1, 1}, {(int64_t(1) << 32) + 1, 0}, {-1, 0}}) {
    common::SignalConfigPayload cfg;
    cfg.adaptive_path_version = version;
    ASSERT_TRUE(c.app->applySignalConfigFromConnection(c.socket, "r1", cfg));
    EXPECT_EQ(AppTestAccess::adaptivePathVersion(*c.app), want) << version;
  }
}

// The room's manager as the configuration sees it.
class TURNRecordingManager : public P2PManager {
 public:
  explicit TURNRecordingManager(Recorder& r) : r_(r) {}
  Status Close() override { return Ok(); }
  void SetConn(std::shared_ptr<SignalConn> s) override { r_.add(s ? "mgr.conn" : "mgr.noconn"); }
  Status ApplyTURNConfig(const common::TURNServerConfig& t) override {
    r_.add("mgr.turn " + fmt::format("{}", fmt::join(t.urls, ",")) + " " + t.username);
    return Ok();
  }

 private:
  Recorder& r_;
};

// New TURN servers restart the peer host and map its ports again; the same
// ones up to blanks and empty entries, an empty set or a policy-only update
// do neither. The room's manager gets the socket and every TURN part (it
// tells equal ones apart itself), never a policy-only update.
TEST(ConfigFromServer, NewTURNServersRefreshThePeerHost) {
  LocalClient c(true);
  AppTestAccess::setP2P(*c.app, std::make_shared<TURNRecordingManager>(c.fakes.rec));
  auto turn = [](std::vector<std::string> urls, std::string user = "u") {
    common::SignalConfigPayload cfg;
    cfg.turn = {std::move(urls), std::move(user), "secret"};
    return cfg;
  };
  auto policyOnly = turn({"turn:b:3478"});
  policyOnly.transfer_policy_only = true;
  struct Step {
    std::string rule;
    common::SignalConfigPayload cfg;
    int refreshes;  // in all, afterwards
  };
  const Step steps[] = {
      {"first servers", turn({"turn:a:3478"}), 1},
      {"the same with blanks and an empty entry", turn({" turn:a:3478 ", ""}), 1},
      {"a policy-only update", policyOnly, 1},
      {"another user", turn({"turn:a:3478"}, "v"), 2},
      {"none at all", common::SignalConfigPayload{}, 2},
      {"servers again", turn({"turn:a:3478"}, "v"), 3},
  };
  auto refreshes = [&] {
    auto calls = c.fakes.rec.calls();
    return int(std::count(calls.begin(), calls.end(), "direct.refreshHost"));
  };
  for (const auto& st : steps) {
    ASSERT_TRUE(c.app->applySignalConfigFromConnection(c.socket, "r1", st.cfg)) << st.rule;
    EXPECT_EQ(refreshes(), st.refreshes) << st.rule;
  }
  auto calls = c.fakes.rec.calls();
  std::vector<std::string> mgr;
  for (const auto& call : calls)
    if (call.starts_with("mgr.")) mgr.push_back(call);
  EXPECT_EQ(mgr, (std::vector<std::string>{"mgr.conn", "mgr.turn turn:a:3478 u", "mgr.conn",
                                           "mgr.turn turn:a:3478 u", "mgr.conn", "mgr.turn turn:a:3478 v",
                                           "mgr.conn", "mgr.turn  ", "mgr.conn", "mgr.turn turn:a:3478 v"}));
  // Each refresh maps the ports on a background task.
  for (int i = 0; i < 3000 && c.fakes.direct->portMappings.load() < 3; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(c.fakes.direct->portMappings.load(), 3);
}

TEST(DeviceProfile, DisplayNameRules) {
  LocalClient out(false);
  auto [p0, tooLong] = out.app->SetDeviceDisplayName(std::string(129, 'n'));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Message(), "名称过长");
  EXPECT_EQ(p0.display_name, "");
  auto [p1, ok] = out.app->SetDeviceDisplayName("  Alice  ");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(p1.display_name, "Alice");
  EXPECT_EQ(AppTestAccess::displayName(*out.app), "Alice");
  EXPECT_EQ(out.eventNames(), std::vector<std::string>{"device_profile_updated"});
  EXPECT_TRUE(out.socket->take().empty());  // outside a room nothing is written

  // In a room the profile is announced; a local name wins over the account's.
  LocalClient in(true);
  ASSERT_TRUE(in.app->SetDeviceDisplayName("Local").second);
  auto sent = in.socket->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], R"({"type":"device_profile","group_key":"r1","sender_id":")" + in.app->GetClientID() +
                         R"(","payload":{"hostname":"pc-1","display_name":"Local"}})" + "\n");
  in.app->applyAccountDisplayName("Account Name");
  EXPECT_EQ(in.app->GetDeviceProfile().display_name, "Local");
  EXPECT_TRUE(in.socket->take().empty());

  // An account name is shown until the account is cleared.
  LocalClient acct(false);
  acct.app->applyAccountDisplayName("Acct");
  EXPECT_EQ(acct.app->GetDeviceProfile().display_name, "Acct");
  acct.events.take();
  acct.app->clearAccountDeviceProfile();
  EXPECT_EQ(acct.app->GetDeviceProfile().display_name, "");
  EXPECT_EQ(acct.eventNames(), std::vector<std::string>{"device_profile_updated"});

  // A computer name with a control character gives an empty one.
  acct.host = "pc\x01x";
  EXPECT_EQ(acct.app->GetDeviceProfile().hostname, "");
}

}  // namespace
}  // namespace pelorvane::app
