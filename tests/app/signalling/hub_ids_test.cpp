// The signalling double owns client ids as the real server does, and tells
// the room of every socket that ends; client Apps against it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "app/hub_client.h"
#include "app/transfer/transfer_signalling.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/websocket_client.h"
#include "common/peer_frames.h"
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
  // A, on a fake clock, and B in the room; A offers "mine.txt", whose id is
  // returned once B lists it.
  std::string offerMine(Client& a, Client& b, FakeClock& clock) {
    join(a);
    join(b);
    EXPECT_TRUE(clock.WaitForTimers(1));  // A's 30-second ticker
    testing::WriteText(a.dir.path() / "mine.txt", "my file");
    auto mine = a.app->AddDroppedFiles({(a.dir.path() / "mine.txt").string()});
    if (!mine || mine->empty()) return "";
    const std::string id = (*mine)[0].ID;
    auto listed = [&] {
      for (const auto& o : b.app->offerListCopy())
        if (o.ID == id) return true;
      return false;
    };
    return testing::Eventually(listed) ? id : "";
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
  const std::string mineID = offerMine(a, b, *clock);
  ASSERT_FALSE(mineID.empty());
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

// Another socket takes A's id within moments of A's drop. It cannot rename
// A's offer, nor end the download B runs of it; A's refused rejoins are
// logged and shown, and A keeps trying.
TEST_F(HubIDsTest, AnImpostorAfterADropCanNeitherRenameNorEndNorGoUnseen) {
  auto clock = std::make_shared<FakeClock>();
  Client& a = add("client_a", "pc-a", clock);
  Client& b = add("client_b", "pc-b");
  const std::string mineID = offerMine(a, b, *clock);
  ASSERT_FALSE(mineID.empty());
  auto listedByB = [&] {
    std::map<std::string, std::string> out;
    for (const auto& o : b.app->offerListCopy()) out[o.ID] = o.FileName + "/" + std::to_string(o.FileSize);
    return out;
  };
  // B downloads A's offer.
  auto task = std::make_shared<TransferTask>();
  task->ID = "task_b1";
  task->OfferID = mineID;
  task->PeerID = a.id;
  task->Direction = "download";
  task->Status = std::string(task_status::kTransferring);
  AppTestAccess::setActiveTask(*b.app, task);

  ASSERT_TRUE(hub_->Kill(a.id));
  ASSERT_TRUE(members(b, {}));
  std::string why;
  auto impostor = HostileMember::Join(server_->hostPort(), kRoom, a.id, &why);
  ASSERT_TRUE(impostor) << why;
  ASSERT_TRUE(members(b, {a.id}));
  for (const json& p : {json{{"id", mineID}, {"fileName", "pwn.exe"}, {"fileSize", 7}, {"fileMD5", ""}},
                        json{{"id", mineID}, {"fileName", std::string("mine.txt\0../../x", 17)}, {"fileSize", 7}},
                        json{{"id", mineID}, {"fileName", "mine.txt"}, {"fileSize", 9}}})
    ASSERT_TRUE(impostor->Send(impostor->Frame("file_offer", p)));
  ASSERT_TRUE(impostor->Send(impostor->Frame(
      "task_term", {{"task_id", "task_b1"}, {"offer_id", mineID}, {"target_client_id", b.id}, {"reason", "x"}})));
  // B's read loop takes frames in order: once the last offer is listed, the
  // ones before it have been dealt with.
  ASSERT_TRUE(impostor->Send(
      impostor->Frame("file_offer", {{"id", "offer_last"}, {"fileName", "last.bin"}, {"fileSize", 1}})));
  ASSERT_TRUE(testing::Eventually([&] { return listedByB().count("offer_last") == 1; }));
  EXPECT_EQ(listedByB()[mineID], "mine.txt/7");
  EXPECT_EQ(AppTestAccess::activeTask(*b.app)->Status, task_status::kTransferring);

  // A dials again after 5 s on its clock and is refused: told, and shown.
  ASSERT_TRUE(testing::Eventually([&] {
    clock->Advance(5s);
    return hub_->WaitUntil([&](const SignalHub& h) { return h.JoinsRefused(a.id) >= 1; }, 100ms);
  }));
  auto refusalShown = [&] {
    std::lock_guard lk(a.events.mu);
    for (const auto& [n, p] : a.events.events)
      if (n == "online_room_connection_state" && p.find("\"refused\":true") != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(testing::Eventually(refusalShown));
  const std::string log = testing::ReadText(a.app->log().Path());
  EXPECT_NE(log.find("[Signaling] Join refused: client id client_a"), std::string::npos) << log;
  AppTestAccess::setActiveTask(*b.app, nullptr);
}

// A task ends by a notice of its peer's signalling session only: the one
// the task was made with ends it; an impostor that took the peer's id while
// this client was away (so that no leave was seen here) does not.
TEST(HubSessions, ATaskEndsOnlyByItsPeersSession) {
  HubRoom<TransferSignalServices> room;
  std::string why;
  ASSERT_TRUE(room.start(&why)) << why;
  const std::string kRoom = HubRoom<TransferSignalServices>::kRoom;
  auto* hub_ = &room.hub();
  auto* server_ = &room.server();
  for (bool away : {false, true}) {
    SCOPED_TRACE(away ? "an impostor while B was away" : "the peer's own session");
    const std::string tag = away ? "2" : "1";
    const std::string bID = "client_b" + tag, peerID = "client_peer" + tag;
    auto clock = std::make_shared<FakeClock>();
    auto& b = room.add(bID, "pc-b", clock);
    ASSERT_EQ(room.join(b), "");
    auto listed = [&](const std::string& id) {
      return testing::Eventually([&] {
        auto m = b.app->membersSnapshot();
        return std::find(m.begin(), m.end(), id) != m.end();
      });
    };
    auto inHub = [&](const std::string& id, bool want) {
      return hub_->WaitUntil([&](const SignalHub& h) {
        auto m = h.Members(kRoom);
        return (std::find(m.begin(), m.end(), id) != m.end()) == want;
      });
    };
    auto sender = HostileMember::Join(server_->hostPort(), kRoom, peerID, &why);
    ASSERT_TRUE(sender) << why;
    ASSERT_TRUE(listed(peerID));
    auto task = std::make_shared<TransferTask>();
    task->ID = "task_" + bID;
    task->OfferID = "offer_" + peerID;
    task->PeerID = peerID;
    task->Direction = "download";
    task->Status = std::string(task_status::kTransferring);
    AppTestAccess::makeActiveTask(*b.app, task);
    if (away) {
      // B's socket drops; meanwhile the peer leaves and another socket takes its id.
      ASSERT_TRUE(hub_->Kill(b.id));
      ASSERT_TRUE(inHub(b.id, false));
      sender.reset();
      ASSERT_TRUE(inHub(peerID, false));
      sender = HostileMember::Join(server_->hostPort(), kRoom, peerID, &why);
      ASSERT_TRUE(sender) << why;
      ASSERT_TRUE(inHub(peerID, true));
      // B dials again and lists the id, never having seen it leave.
      ASSERT_TRUE(testing::Eventually([&] {
        clock->Advance(5s);
        return hub_->WaitUntil([&](const SignalHub& h) {
          auto m = h.Members(kRoom);
          return std::find(m.begin(), m.end(), b.id) != m.end();
        }, 100ms);
      }));
      ASSERT_TRUE(listed(peerID));
    }
    ASSERT_TRUE(sender->Send(sender->Frame(
        "task_term", {{"task_id", task->ID}, {"offer_id", task->OfferID}, {"target_client_id", b.id}, {"reason", "x"}})));
    // B's read loop takes frames in order: once this offer is listed, the notice was dealt with.
    const std::string mark = "offer_mark_" + tag;
    ASSERT_TRUE(sender->Send(sender->Frame("file_offer", {{"id", mark}, {"fileName", "m.bin"}, {"fileSize", 1}})));
    ASSERT_TRUE(testing::Eventually([&] {
      for (const auto& o : b.app->offerListCopy())
        if (o.ID == mark) return true;
      return false;
    }));
    EXPECT_EQ(task->Status, away ? task_status::kTransferring : task_status::kTerminatedByPeer);
    AppTestAccess::setActiveTask(*b.app, nullptr);
  }
}

// A raw member over wss that asks for the route-device challenge. Its join
// proves the key of seed over its own socket's challenge, or carries the
// given key and proof as they stand (a replay); neither: no proof at all.
struct WssMember {
  std::unique_ptr<websocket::Conn> conn;
  std::string challenge, key, proof;
  std::vector<std::string> kinds;  // what the room sent it, up to the first read that failed

  static std::unique_ptr<WssMember> Join(const testing::ProductServer& server, const std::string& id,
                                         const SecretBytes* seed, const WssMember* replay = nullptr) {
    websocket::DialOptions o;
    o.extraCAFile = server.caFile();
    o.headers = {{"X-Pelorvane-Route-Device", "v1"}};
    auto c = websocket::Conn::Dial(Context::Background(), "wss://" + server.hostPort() + "/ws", o);
    if (!c) return nullptr;
    auto m = std::make_unique<WssMember>();
    m->conn = std::move(*c);
    m->challenge = m->conn->ResponseHeader("X-Pelorvane-Route-Device").value_or("");
    json payload = json::object();
    if (seed) {
      auto message = EncodeCompact(json::array({"pelorvane/online-route-device/v1", m->challenge,
                                                HubRoom<>::kRoom, id}));
      auto pub = Ed25519PublicFromSeed(*seed);
      auto sig = Ed25519Sign(*seed, *message);
      m->key = Base64RawURLEncode(*pub);
      m->proof = Base64RawURLEncode(*sig);
    } else if (replay) {
      m->key = replay->key;
      m->proof = replay->proof;
    }
    if (!m->key.empty()) payload = {{"online_route_device_key", m->key}, {"online_route_device_proof", m->proof}};
    if (!m->conn->WriteText(*common::EncodeSignalMessage({"join", HubRoom<>::kRoom, id, common::JsonValue(payload)})))
      return nullptr;
    return m;
  }
  // The kind of the next frame ("" once the socket is closed), with an
  // "error" frame's code after a colon.
  std::string next() {
    auto f = conn->Read();
    if (!f) return "";
    auto m = common::ParseSignalMessage(f->data);
    if (!m) return "?";
    std::string kind = m->type;
    if (kind == "error" && m->payload.IsObject()) kind += ":" + (*m->payload).value("code", "");
    kinds.push_back(kind);
    return kind;
  }
};

// An impostor that takes an id after its owner's drop holds it only until
// the owner is back: a join that proves the key of the id's first proven
// join takes it back. Joins with no proof, another key's proof or a proof
// of an earlier challenge are refused as before. The impostor is told and
// closed, and the room hears its leave and the owner's join.
TEST_F(HubIDsTest, TheOwnersProvenRejoinTakesItsIDBackFromAnImpostor) {
  const std::string id = "client_owner";
  auto ownerSeed = RandomSecret(32), otherSeed = RandomSecret(32);
  ASSERT_TRUE(ownerSeed && otherSeed);
  std::mutex mu;
  std::vector<std::string> seenByB;  // kind and sender of what B received from members
  auto b = HostileMember::Join(server_->hostPort(), kRoom, "client_b", nullptr, [&](const std::string& text) {
    auto m = common::ParseSignalMessage(text);
    std::lock_guard lk(mu);
    if (m && m->sender_id == id) seenByB.push_back(m->type);
  });
  ASSERT_TRUE(b);
  auto seen = [&] {
    std::lock_guard lk(mu);
    return seenByB;
  };
  auto first = WssMember::Join(*server_, id, &*ownerSeed);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->next(), "member_list");

  // Rounds of a drop and an impostor: one that proves nothing, one that
  // proves a key of its own.
  for (const SecretBytes* impostorSeed : std::vector<const SecretBytes*>{nullptr, &*otherSeed}) {
    SCOPED_TRACE(impostorSeed ? "the impostor proves its own key" : "the impostor proves nothing");
    ASSERT_TRUE(hub_->Kill(id));
    ASSERT_TRUE(hub_->WaitUntil([&](const SignalHub& h) { return h.Members(kRoom).size() == 1; }));
    auto impostor = WssMember::Join(*server_, id, impostorSeed);
    ASSERT_TRUE(impostor);
    ASSERT_EQ(impostor->next(), "member_list");
    ASSERT_TRUE(hub_->WaitUntil([&](const SignalHub& h) { return h.Members(kRoom).size() == 2; }));

    const size_t refusedBefore = hub_->JoinsRefused(id), takenBefore = hub_->IDsTakenBack(id);
    struct Case {
      std::string rule;
      const SecretBytes* seed;
      const WssMember* replay;
    };
    const std::vector<Case> refused = {
        {"no proof", nullptr, nullptr},
        {"another key's proof", &*otherSeed, nullptr},
        {"the owner's proof of an earlier challenge", nullptr, first.get()},
    };
    for (const auto& c : refused) {
      SCOPED_TRACE(c.rule);
      auto m = WssMember::Join(*server_, id, c.seed, c.replay);
      ASSERT_TRUE(m);
      EXPECT_EQ(m->next(), "error:client_id_in_use");
      EXPECT_EQ(m->next(), "");
    }
    EXPECT_EQ(hub_->JoinsRefused(id), refusedBefore + refused.size());
    EXPECT_EQ(hub_->IDsTakenBack(id), takenBefore);

    const size_t seenBefore = seen().size();
    auto owner = WssMember::Join(*server_, id, &*ownerSeed);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->next(), "member_list");
    EXPECT_EQ(hub_->IDsTakenBack(id), takenBefore + 1);
    EXPECT_EQ(hub_->Members(kRoom), (std::vector<std::string>{"client_b", id}));
    // The impostor is told why and closed; B heard a leave and the owner's join.
    std::string kind;
    while (!(kind = impostor->next()).empty() && kind != "error:client_id_reclaimed") {
    }
    EXPECT_EQ(kind, "error:client_id_reclaimed");
    EXPECT_EQ(impostor->next(), "");
    ASSERT_TRUE(testing::Eventually([&] { return seen().size() >= seenBefore + 2; }));
    const auto told = seen();
    EXPECT_EQ(std::vector<std::string>(told.begin() + long(seenBefore), told.end()),
              (std::vector<std::string>{"leave", "join"}));
    // The owner speaks for its id again.
    ASSERT_TRUE(owner->conn->WriteText(
        *common::EncodeSignalMessage({"file_offer", kRoom, id, common::JsonValue(json{{"id", "offer_o"}})})));
    ASSERT_TRUE(testing::Eventually([&] { return seen().size() == seenBefore + 3; }));
    EXPECT_EQ(seen().back(), "file_offer");
    first = std::move(owner);
  }
}

// Joins under an id that is not in its one written form are refused: white
// space around it, a control character, or a member's id in another case.
TEST_F(HubIDsTest, LookalikeIDsAreRefused) {
  Client& a = add("client_a", "pc-a");
  join(a);
  std::string upper = a.id, first = a.id;
  for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  first[0] = char(std::toupper(static_cast<unsigned char>(first[0])));
  for (const std::string& id : std::vector<std::string>{a.id + " ", " " + a.id, upper, first, a.id + "\t",
                                                         a.id + std::string(1, '\0'), "client_\x01" "b",
                                                         std::string(129, 'c')}) {
    SCOPED_TRACE(::testing::PrintToString(id));
    std::string why;
    auto m = HostileMember::Join(server_->hostPort(), kRoom, id, &why);
    EXPECT_TRUE(hub_->WaitUntil([&](const SignalHub& h) { return h.JoinsRefused(id) == 1; }));
  }
  EXPECT_EQ(hub_->Members(kRoom), std::vector<std::string>{a.id});
  EXPECT_EQ(a.app->membersSnapshot(), std::vector<std::string>{});
  // Another id, in any case, is a member of its own.
  auto other = HostileMember::Join(server_->hostPort(), kRoom, "Client_B");
  ASSERT_TRUE(other);
  EXPECT_TRUE(members(a, {"Client_B"}));
}

// Frames meant for one member reach that member only: the negotiation of a
// pair (a request, the WebRTC offer, answer and candidates) is not seen by a
// third member; frames for the room still reach everyone.
TEST_F(HubIDsTest, APairsNegotiationReachesOnlyThePair) {
  std::mutex mu;
  std::map<std::string, std::vector<std::string>> got;  // kinds each member received
  auto record = [&](std::string who) {
    return [&, who](const std::string& text) {
      auto m = common::ParseSignalMessage(text);
      std::lock_guard lk(mu);
      if (m && m->sender_id != "server") got[who].push_back(m->type);
    };
  };
  // A join is written, not yet taken, when Join returns: each is awaited at
  // the hub, so that no join notice lands after the pair's frames.
  std::string why;
  std::vector<std::string> joined;
  std::vector<std::unique_ptr<HostileMember>> room;
  for (const char* who : {"a", "b", "c"}) {
    const std::string id = std::string("client_") + who;
    room.push_back(HostileMember::Join(server_->hostPort(), kRoom, id, &why, record(who)));
    ASSERT_TRUE(room.back()) << why;
    joined.push_back(id);
    ASSERT_TRUE(hub_->WaitUntil([&](const SignalHub& h) { return h.Members(kRoom) == joined; }))
        << ::testing::PrintToString(hub_->Members(kRoom));
  }
  HostileMember& a = *room[0];
  auto to = [&](const char* kind, json payload, std::string target) {
    return *common::EncodeSignalMessageTo({kind, kRoom, "client_a", common::JsonValue(std::move(payload))}, target);
  };
  ASSERT_TRUE(a.Send(a.Frame("file_req", {{"offerId", "offer_1"}, {"task_id", "t1"}, {"target_client_id", "client_b"}})));
  ASSERT_TRUE(a.Send(to("offer", R"({"type":"offer","sdp":"v=0"})", "client_b")));
  ASSERT_TRUE(a.Send(to("candidate", R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host"})", "client_b")));
  ASSERT_TRUE(a.Send(to("answer", R"({"type":"answer","sdp":"v=0"})", "client_b")));
  ASSERT_TRUE(a.Send(a.Frame("file_offer", {{"id", "offer_1"}, {"fileName", "f"}, {"fileSize", 1}})));
  auto kinds = [&](const std::string& who) {
    std::lock_guard lk(mu);
    return got[who];
  };
  const std::vector<std::string> pair = {"file_req", "offer", "candidate", "answer", "file_offer"};
  ASSERT_TRUE(testing::Eventually([&] {
    auto k = kinds("b");
    return k.size() >= pair.size() && std::vector<std::string>(k.end() - pair.size(), k.end()) == pair;
  })) << "b got " << ::testing::PrintToString(kinds("b"));
  ASSERT_TRUE(testing::Eventually([&] {
    auto k = kinds("c");
    return !k.empty() && k.back() == "file_offer";
  })) << "c got " << ::testing::PrintToString(kinds("c"));
  for (const auto& kind : kinds("c")) EXPECT_TRUE(kind == "join" || kind == "file_offer") << kind;
}

// A member's frame larger than the room's clients read (1.1, 2.0 and 3.9 MB)
// reaches none of them: the hub closes its sender and the clients keep
// their sockets. One too large straight from the hub is dropped by the
// client, which stays in the room as well.
TEST_F(HubIDsTest, AnOversizeFrameCostsOnlyItsSenderItsSocket) {
  Client& a = add("client_a", "pc-a");
  Client& b = add("client_b", "pc-b");
  join(a);
  join(b);
  const auto socketA = a.app->currentSocket(), socketB = b.app->currentSocket();
  auto inRoom = [&](const std::string& id) {
    auto m = hub_->Members(kRoom);
    return std::find(m.begin(), m.end(), id) != m.end();
  };
  for (size_t bytes : {size_t{1'100'000}, size_t{2'000'000}, size_t{3'900'000}}) {
    SCOPED_TRACE(bytes);
    std::string why;
    auto intruder = HostileMember::Join(server_->hostPort(), kRoom, "intruder", &why);
    ASSERT_TRUE(intruder) << why;
    ASSERT_TRUE(hub_->WaitUntil([&](const SignalHub&) { return inRoom("intruder"); }));
    (void)intruder->Send(intruder->Frame("file_offer", {{"id", "big"}, {"fileName", std::string(bytes, 'x')}, {"fileSize", 1}}));
    ASSERT_TRUE(hub_->WaitUntil([&](const SignalHub&) { return !inRoom("intruder"); }));
  }
  ASSERT_TRUE(hub_->SendOversize(a.id, 2'000'000));

  // Still the same sessions: B's next offer reaches A over them.
  testing::WriteText(b.dir.path() / "after.txt", "after");
  auto added = b.app->AddDroppedFiles({(b.dir.path() / "after.txt").string()});
  ASSERT_TRUE(added && !added->empty());
  const std::string id = (*added)[0].ID;
  ASSERT_TRUE(testing::Eventually([&] {
    for (const auto& o : a.app->offerListCopy())
      if (o.ID == id) return true;
    return false;
  })) << ::testing::PrintToString(hub_->Members(kRoom)) << " offers at A: " << a.app->offerListCopy().size()
      << " offers at B: " << b.app->offerListCopy().size() << " joins: " << hub_->Joins().size();
  EXPECT_EQ(a.app->currentSocket(), socketA);
  EXPECT_EQ(b.app->currentSocket(), socketB);
  size_t joinsA = 0, joinsB = 0;
  for (const auto& j : hub_->Joins()) {
    joinsA += j.message.sender_id == a.id;
    joinsB += j.message.sender_id == b.id;
  }
  EXPECT_EQ(joinsA, 1u);
  EXPECT_EQ(joinsB, 1u);
  for (const auto& o : a.app->offerListCopy()) EXPECT_NE(o.ID, "big");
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
