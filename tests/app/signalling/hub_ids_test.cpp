// The signalling double owns client ids as the real server does, and tells
// the room of every socket that ends; client Apps against it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <atomic>
#include <thread>

#include "app/hub_client.h"
#include "base/websocket_client.h"
#include "common/signal_message.h"
#include "support/hostile_member.h"

namespace pelorvane::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HostileMember;
using testing::SignalHub;

using Client = HubClient<>;

class HubIDsTest : public ::testing::Test, public HubRoom<> {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(start(&why)) << why;
  }
  void TearDown() override { stop(); }
  void join(Client& c) { ASSERT_EQ(HubRoom::join(c), ""); }
  bool members(Client& c, std::vector<std::string> want) {
    return testing::Eventually([&] { return c.app->membersSnapshot() == want; });
  }
};

// A join with the id of a live member is refused with an error frame and a
// close; the member keeps its socket and the room hears of no change.
TEST_F(HubIDsTest, ASecondJoinWithALiveIDIsRefused) {
  Client& a = add("client_a", "pc-a");
  Client& b = add("client_b", "pc-b");
  join(a);
  join(b);
  ASSERT_TRUE(members(b, {a.id}));

  websocket::DialOptions o;
  auto raw = websocket::Conn::Dial(Context::Background(), "ws://" + server_->hostPort() + "/ws", o);
  ASSERT_TRUE(raw);
  ASSERT_TRUE((*raw)->WriteText(*common::EncodeSignalMessage(
      {"join", kRoom, a.id, common::JsonValue(json{{"device_profile", {{"hostname", "impostor"}}}})})));
  auto first = (*raw)->Read();
  ASSERT_TRUE(first) << first.error().Message();
  auto error = common::ParseSignalMessage(first->data);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->type, "error");
  EXPECT_EQ(error->sender_id, "server");
  EXPECT_EQ((*error->payload)["code"], "client_id_in_use");
  EXPECT_FALSE((*raw)->Read());  // then closed
  EXPECT_EQ(hub_->JoinsRefused(a.id), 1u);

  EXPECT_EQ(hub_->Members(kRoom), (std::vector<std::string>{a.id, b.id}));
  // A still speaks on its first socket, and B never heard of the impostor.
  ASSERT_TRUE(a.app->SetDeviceDisplayName("Alice").second);
  ASSERT_TRUE(testing::Eventually([&] { return b.app->GetMemberProfiles()[a.id].display_name == "Alice"; }));
  EXPECT_EQ(b.app->GetMemberProfiles()[a.id].hostname, "pc-a");
  EXPECT_EQ(b.app->membersSnapshot(), std::vector<std::string>{a.id});
  EXPECT_EQ(hub_->SocketsOpened(a.id), 1u);

  // Once A has left, its id is free again.
  a.app->LeaveGroup();
  ASSERT_TRUE(members(b, {}));
  auto again = HostileMember::Join(server_->hostPort(), kRoom, a.id);
  ASSERT_TRUE(again);
  ASSERT_TRUE(members(b, {a.id}));
  EXPECT_EQ(hub_->SocketsOpened(a.id), 2u);
  EXPECT_EQ(hub_->JoinsRefused(a.id), 1u);
}

// A socket that ends, whoever ends it, is a "leave" for the others.
TEST_F(HubIDsTest, ASocketThatEndsLeavesTheRoom) {
  Client& b = add("client_b", "pc-b");
  join(b);
  struct Case {
    std::string rule;
    std::function<void(std::unique_ptr<HostileMember>&, SignalHub&)> end;
  };
  const std::vector<Case> cases = {
      {"the member closes its socket", [](auto& m, SignalHub&) { m.reset(); }},
      {"the server drops the socket", [](auto& m, SignalHub& h) { ASSERT_TRUE(h.Kill(m->id())); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    std::string why;
    auto m = HostileMember::Join(server_->hostPort(), kRoom, "client_quitter", &why);
    ASSERT_TRUE(m) << why;
    ASSERT_TRUE(members(b, {"client_quitter"}));
    c.end(m, *hub_);
    ASSERT_TRUE(members(b, {}));
    EXPECT_TRUE(hub_->WaitUntil([&](const SignalHub& h) { return h.Members(kRoom) == std::vector<std::string>{b.id}; }));
    m.reset();
  }
  EXPECT_TRUE(b.sawEvent("members_updated", "[[]]"));
}

// Another socket announces a file under A's id while A is away; when A is
// back and announces its own offers, the forged one is gone from B's list.
TEST_F(HubIDsTest, AnOfferForgedUnderAnAbsentMembersIDGoesWhenTheMemberIsBack) {
  auto clock = std::make_shared<FakeClock>();
  Client& a = add("client_a", "pc-a", clock);
  Client& b = add("client_b", "pc-b");
  join(a);
  join(b);
  ASSERT_TRUE(clock->WaitForTimers(1));  // A's 30-second ticker
  testing::WriteText(a.dir.path() / "mine.txt", "my file");
  auto mine = a.app->AddDroppedFiles({(a.dir.path() / "mine.txt").string()});
  ASSERT_TRUE(mine);
  const std::string mineID = (*mine)[0].ID;
  auto listedByB = [&] {
    std::vector<std::string> out;
    for (const auto& o : b.app->offerListCopy()) out.push_back(o.OwnerID + "/" + o.FileName);
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_TRUE(testing::Eventually([&] { return listedByB() == std::vector<std::string>{a.id + "/mine.txt"}; }));

  // A's socket is lost; A waits 5 s on its clock before it dials again.
  ASSERT_TRUE(hub_->Kill(a.id));
  ASSERT_TRUE(members(b, {}));
  std::string why;
  auto impostor = HostileMember::Join(server_->hostPort(), kRoom, a.id, &why);
  ASSERT_TRUE(impostor) << why;
  ASSERT_TRUE(members(b, {a.id}));
  ASSERT_TRUE(impostor->Send(impostor->Frame(
      "file_offer", {{"id", "offer_forged"}, {"fileName", "payload.exe"}, {"fileSize", 7}, {"fileMD5", ""}})));
  ASSERT_TRUE(testing::Eventually([&] { return listedByB().size() == 2; }));
  EXPECT_EQ(listedByB(), (std::vector<std::string>{a.id + "/mine.txt", a.id + "/payload.exe"}));
  impostor.reset();
  ASSERT_TRUE(members(b, {}));

  ASSERT_TRUE(testing::Eventually([&] {
    clock->Advance(5s);
    return hub_->WaitUntil([&](const SignalHub& h) { return h.SocketsOpened(a.id) == 3; }, 100ms);
  }));
  ASSERT_TRUE(members(b, {a.id}));
  EXPECT_TRUE(testing::Eventually([&] { return listedByB() == std::vector<std::string>{a.id + "/mine.txt"}; }));
  EXPECT_EQ(b.app->offerListCopy()[0].ID, mineID);
  EXPECT_EQ(hub_->JoinsRefused(a.id), 0u);
}

// A wait sees a change that no frame announces (here a flag another thread
// sets) at its next look, not only once its limit has run out.
TEST_F(HubIDsTest, AWaitSeesAChangeNoFrameAnnounces) {
  std::atomic<bool> set{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(200ms);
    set = true;
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(hub_->WaitUntil([&](const SignalHub&) { return set.load(); }, 120s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "seen only at the end of the wait";
  setter.join();
}

}  // namespace
}  // namespace pelorvane::app
