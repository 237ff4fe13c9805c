// A member that joins again: its own offer list replaces what others keep of
// it, and a download that its peer never answered writes its request again.
#include <thread>

#include "app/transfer/transfer_fixture.h"

namespace pelorvane::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

json offerFrom(std::string id, std::string name = "f.bin") {
  return json{{"id", std::move(id)}, {"fileName", std::move(name)}, {"fileSize", 1}, {"fileMD5", ""}};
}

json ownList(json ids) { return json{{"id", ""}, {"offerIds", std::move(ids)}}; }

std::vector<std::string> idsOf(const std::vector<FileOffer>& list) {
  std::vector<std::string> out;
  for (const auto& o : list) out.push_back(o.OwnerID + "/" + o.ID);
  return out;
}

// An owner's list drops that owner's offers it does not name, and nothing
// else; a list this client cannot read changes nothing.
TEST(MemberRejoin, AnOwnersListReplacesItsOffers) {
  struct Case {
    std::string rule;
    std::string sender;
    json payload;
    std::vector<std::string> left;
  };
  const std::vector<std::string> all = {"peer-b/offer_b1", "peer-b/offer_x", "peer-c/offer_c1", "me/offer_mine"};
  json tooLong = json::array();
  for (size_t i = 0; i <= kMaxRemoteOffersPerMember; ++i) tooLong.push_back(fmt::format("offer_{}", i));
  const std::vector<Case> cases = {
      {"the owner's list keeps what it names", "peer-b", ownList({"offer_b1", "offer_unknown"}),
       {"peer-b/offer_b1", "peer-c/offer_c1", "me/offer_mine"}},
      {"an empty list takes all of the owner's", "peer-b", ownList(json::array()),
       {"peer-c/offer_c1", "me/offer_mine"}},
      {"another member's ids are not the owner's to keep", "peer-b", ownList({"offer_c1"}),
       {"peer-c/offer_c1", "me/offer_mine"}},
      {"a list in this client's name never takes own offers", "me", ownList(json::array()), all},
      {"a list that is no list", "peer-b", json{{"id", ""}, {"offerIds", "offer_b1"}}, all},
      {"a list with a number", "peer-b", ownList({"offer_b1", 5}), all},
      {"a list longer than a member keeps", "peer-b", ownList(tooLong), all},
      {"an id too long", "peer-b", ownList({std::string(kMaxOfferIDBytes + 1, 'i')}), all},
      {"an ordinary revoke still names one id", "peer-b",
       json{{"id", "offer_x"}, {"offerIds", json::array()}},
       {"peer-b/offer_b1", "peer-c/offer_c1", "me/offer_mine"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    SignalFixture f;
    AppTestAccess::addOffer(*f.app, FileOffer{1, "offer_mine", "m", 1, "", f.me, "available", "/m"});
    f.feed(Frame("file_offer", "peer-b", offerFrom("offer_b1")));
    // Announced under B's id by another socket while B was away.
    f.feed(Frame("file_offer", "peer-b", offerFrom("offer_x", "payload.exe")));
    f.feed(Frame("file_offer", "peer-c", offerFrom("offer_c1")));
    f.feed(Frame("file_revoke", c.sender == "me" ? f.me : c.sender, c.payload));
    std::vector<std::string> want;
    for (const auto& w : c.left) want.push_back(w.starts_with("me/") ? f.me + w.substr(2) : w);
    std::vector<std::string> got = idsOf(f.app->offerListCopy());
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

// A re-announcement ends with the ids it announced: the offers still
// hashed are neither announced nor listed; with none, the list is empty.
TEST(MemberRejoin, OwnOffersAreReannouncedWithTheirList) {
  SignalFixture f;
  f.svc->newMember = true;
  f.feed(Frame("join", "peer-c", json::object()));
  ASSERT_TRUE(AppTestAccess::waitIdle(*f.app));
  ASSERT_EQ(f.conn->sent("file_revoke").size(), 1u);
  EXPECT_EQ(*f.conn->sent("file_revoke")[0].payload, ownList(json::array()));

  const fs::path a = f.dir.path() / "a.txt";
  writeFile(a, "x");
  auto added = f.app->AddDroppedFiles({a.string()});
  ASSERT_TRUE(added);
  const std::string id = (*added)[0].ID;
  ASSERT_TRUE(eventuallyTrue([&] { return f.conn->sent("file_offer").size() == 1; }));
  AppTestAccess::addOffer(*f.app, FileOffer{1, "offer_prep", "p", 1, "", f.me, "preparing", "/x"});
  f.feed(Frame("file_offer", "peer-b", offerFrom("offer_b")));
  f.clock->Advance(1s);
  f.feed(Frame("join", "peer-d", json::object()));
  // (At most one re-announcement a second.)
  ASSERT_TRUE(eventuallyTrue([&] {
    f.clock->Advance(100ms);
    return f.conn->sent("file_revoke").size() == 2;
  }));
  auto frames = f.conn->sent();
  std::erase_if(frames, [](const auto& m) { return m.type != "file_offer" && m.type != "file_revoke"; });
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[2].type, "file_offer");
  EXPECT_EQ((*frames[2].payload)["id"], id);
  EXPECT_EQ(frames[3].type, "file_revoke");
  EXPECT_EQ(*frames[3].payload, ownList({id}));
}

// The download's request as its peer got it, or would have.
std::vector<common::SignalMessage> requests(TransferFixture& f) {
  auto reqs = f.peer->sent("file_req");
  std::erase_if(reqs, [](const common::SignalMessage& m) { return m.payload->contains("capability_refresh"); });
  return reqs;
}

// Starts a download of peer-b's offer: its request written, its runner on.
std::shared_ptr<TransferTask> startDownload(TransferFixture& f) {
  auto task = makeTask("t1", "pending");
  AppTestAccess::setActiveTask(*f.app, task);
  std::thread begin([&] { f.app->beginDownloadAfterStartupProbe(task); });
  begin.join();
  EXPECT_EQ(requests(f).size(), 1u);
  return task;
}

// A request written while the owner was away is written again when the
// owner's join is seen, for as long as the owner has not answered; frames of
// its presence are no answer. A join of someone else, of another room, or
// after the download ended writes nothing.
TEST(MemberRejoin, AnUnansweredDownloadWritesItsRequestAgainOnItsPeersJoin) {
  struct Case {
    std::string rule;
    std::vector<std::string> before;  // frames fed after the first request
    std::string joinSender;
    std::string joinRoom;
    bool endFirst;
    size_t requests;
  };
  const auto peerFrame = [](std::string type, json payload) { return Frame(type, "peer-b", std::move(payload)); };
  const std::vector<Case> cases = {
      {"the peer joins again", {}, "peer-b", "room-1", false, 2},
      {"presence is no answer",
       {peerFrame("p2p_advertise", json{{"client_id", "peer-b"}}),
        peerFrame("device_profile", json{{"hostname", "pc-b"}}), peerFrame("file_offer", offerFrom("offer_t1")),
        peerFrame("file_revoke", ownList({"offer_t1"}))},
       "peer-b", "room-1", false, 2},
      {"a place in the peer's queue answers",
       {peerFrame("file_req_queued", json{{"offerId", "offer_t1"}, {"position", 1}, {"task_id", "t1"},
                                          {"target_client_id", "CLIENT"}})},
       "peer-b", "room-1", false, 1},
      {"a transfer message of the peer answers", {peerFrame("relay_tunnel_failed", json{{"task_id", "t1"}, {"error", "no tunnel"}})}, "peer-b",
       "room-1", false, 1},
      {"another member joins", {}, "peer-c", "room-1", false, 1},
      {"a join for another room", {}, "peer-b", "room-2", false, 1},
      {"the download has ended", {}, "peer-b", "room-1", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    TransferFixture f;
    auto task = startDownload(f);
    for (std::string frame : c.before) {
      if (auto at = frame.find("CLIENT"); at != std::string::npos) frame.replace(at, 6, f.me);
      f.app->dispatchSignalFrame(f.peer, frame);
    }
    if (c.endFirst) TransferTestAccess::change(*f.app, [&] { task->Status = "failed"; });
    f.app->dispatchSignalFrame(f.peer, Frame("join", c.joinSender, json::object(), c.joinRoom));
    ASSERT_TRUE(AppTestAccess::waitIdle(*f.app));
    ASSERT_TRUE(eventuallyTrue([&] { return requests(f).size() >= c.requests; }));
    std::this_thread::sleep_for(50ms);
    const auto reqs = requests(f);
    ASSERT_EQ(reqs.size(), c.requests);
    EXPECT_EQ(reqs.back().payload, reqs.front().payload);
    EXPECT_EQ(reqs.back().group_key, "room-1");
  }
}

// A join on a socket that is no longer the room's changes nothing.
TEST(MemberRejoin, AJoinOnAnOldSocketWritesNothing) {
  TransferFixture f;
  startDownload(f);
  f.app->dispatchSignalFrame(f.conn, Frame("join", "peer-b", json::object()));
  ASSERT_TRUE(AppTestAccess::waitIdle(*f.app));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(requests(f).size(), 1u);
}

}  // namespace
}  // namespace pelorvane::app
