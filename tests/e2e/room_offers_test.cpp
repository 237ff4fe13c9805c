// Offers and download requests between client processes in one room of the
// signalling double; the double stands in for members where a step of the
// transfer itself is not in this build.
#include "base/crypto.h"
#include "room.h"

namespace pelorvane {
namespace {

using namespace std::chrono_literals;
using e2e::ClientProcess;
using e2e::eventually;
using nlohmann::json;

constexpr const char* kRoom = "e2e-offers";

struct Room : e2e::Room {
  explicit Room(size_t n) : e2e::Room(n, kRoom, kNoDirectTransfer) {}
};

// Whether the last offer list a client's page was sent holds an offer.
bool lastListHas(ClientProcess& c, const std::string& offerID) {
  const auto lists = e2e::Room::events(c, "offers_updated");
  return !lists.empty() && lists.back().dump().find(offerID) != std::string::npos;
}

TEST(RoomOffers, OfferSeenWithItsChecksumAndRequestsQueueInOrder) {
  Room room(3);
  ASSERT_TRUE(room.server);
  ASSERT_TRUE(room.join()) << room.clients[0]->output();
  const std::string content = "the quick brown fox";
  const std::string md5 = Md5Hex(ByteView(content));
  const std::string offerID = room.offer(0, "fox.txt", content);
  ASSERT_FALSE(offerID.empty()) << room.clients[0]->output();
  EXPECT_EQ((*room.written(room.ids[0], "file_offer").back().payload)["fileMD5"], md5);
  // B and C list it with its checksum.
  for (size_t i : {1u, 2u}) {
    EXPECT_TRUE(eventually([&] {
      std::string ev = room.clients[i]->eventsText();
      return ev.find("offers_updated") != std::string::npos && ev.find(offerID) != std::string::npos &&
             ev.find(md5) != std::string::npos;
    })) << i;
  }

  // B and C ask for it. B's request makes A busy; C's waits at place 1 and C
  // is told so.
  const std::string taskB = room.download(1, offerID);
  ASSERT_FALSE(taskB.empty()) << room.clients[1]->output();
  ASSERT_TRUE(room.uploading(0, taskB)) << room.clients[0]->output();
  const std::string taskC = room.download(2, offerID);
  ASSERT_FALSE(taskC.empty()) << room.clients[2]->output();
  ASSERT_TRUE(eventually([&] { return !room.written(room.ids[0], "file_req_queued").empty(); }));
  // Every answer (C asks again at each attempt) gives C the same place.
  for (const auto& q : room.written(room.ids[0], "file_req_queued"))
    EXPECT_EQ(*q.payload,
              (json{{"offerId", offerID}, {"position", 1}, {"task_id", taskC}, {"target_client_id", room.ids[2]}}));
  EXPECT_TRUE(eventually([&] { return room.clients[2]->eventsText().find("file_req_queue_pos") != std::string::npos; }));
  // Addressed to C: B is not told a place.
  EXPECT_EQ(room.clients[1]->eventsText().find("file_req_queue_pos"), std::string::npos);

  // An offer revoked by someone other than its owner stays.
  room.inject(1, "file_revoke", room.ids[2], {{"id", offerID}});
  room.inject(1, "file_offer", room.ids[2], {{"id", offerID}, {"fileName", "evil"}, {"fileSize", 1}});
  // (A later genuine offer shows that B read both frames before it.)
  const std::string later = room.offer(0, "later.txt", "later");
  ASSERT_FALSE(later.empty());
  ASSERT_TRUE(eventually([&] { return room.clients[1]->eventsText().find(later) != std::string::npos; }));
  EXPECT_EQ(room.clients[1]->eventsText().find("evil"), std::string::npos);
  EXPECT_TRUE(lastListHas(*room.clients[1], offerID));
  // Its owner's revoke takes it away.
  room.inject(2, "file_revoke", room.ids[0], {{"id", offerID}});
  // (C's queued task keeps naming the offer in events of its own.)
  EXPECT_TRUE(eventually([&] { return !lastListHas(*room.clients[2], offerID); }));
}

TEST(RoomOffers, ForgedAndMalformedFramesChangeNothing) {
  Room room(2);
  ASSERT_TRUE(room.server);
  ASSERT_TRUE(room.join()) << room.clients[0]->output();
  // Server-only kinds from a member (a third id) are dropped.
  room.inject(0, "token_queued", "client_third", {{"position", 7}});
  room.inject(0, "relay_exhausted", "client_third", {{"task_id", "t1"}, {"reason", "sender offline"}});
  room.inject(0, "file_req_queued", room.ids[1], {{"offerId", "o"}, {"position", 5}, {"target_client_id", "x"}});
  // Malformed frames in a burst.
  for (int i = 0; i < 30; ++i) {
    room.hub->SendText(room.ids[0], "{not json");
    room.hub->SendText(room.ids[0], R"({"type":"file_offer","sender_id":"x","payload":{"id":"o","fileSize":1.5}})");
    room.hub->SendText(room.ids[0], R"({"type":"relay_plan","sender_id":"x","payload":{"assignments":"no"}})");
    room.hub->SendText(room.ids[0], R"({"type":"config","sender_id":"server","payload":[1,2]})");
    room.hub->SendText(room.ids[0], R"([])");
  }
  // The same kinds from the server are taken.
  room.inject(0, "token_queued", "server", {{"position", 2}});
  EXPECT_TRUE(eventually([&] { return room.clients[0]->eventsText().find("token_queue_pos") != std::string::npos; }));
  const std::string ev = room.clients[0]->eventsText();
  EXPECT_EQ(ev.find("relay_exhausted"), std::string::npos);
  EXPECT_EQ(ev.find("file_req_queue_pos"), std::string::npos);
  EXPECT_EQ(ev.find(R"("data":7)"), std::string::npos);
  EXPECT_NE(ev.find(R"("name":"token_queue_pos","data":2)"), std::string::npos) << ev;

  // The room still works on the same socket: a new offer reaches B.
  const std::string offerID = room.offer(0, "after.txt", "still here");
  ASSERT_FALSE(offerID.empty());
  EXPECT_TRUE(eventually([&] { return room.clients[1]->eventsText().find(offerID) != std::string::npos; }));
  EXPECT_EQ(room.hub->SocketsOpened(room.ids[0]), 1u);
}

}  // namespace
}  // namespace pelorvane
