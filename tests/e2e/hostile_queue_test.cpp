// Made-up members queue at a sender (one entry each). When they close their
// sockets, the sender drops their requests at once, ends the upload it was
// serving one of them once that member's reconnect grace is over, and a real
// member's download goes through. When they stay, silent, a real member that
// asks goes ahead of them and is served next.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "relay_room.h"
#include "support/hostile_member.h"

namespace pelorvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kRoom = "e2e-hostile-queue";
constexpr size_t kMembers = 150, kOffersEach = 3;

TEST(HostileQueue, AFloodThatLeftNoLongerHoldsTheSender) {
  e2e::Room room(2, kRoom);
  ASSERT_TRUE(room.server);
  ASSERT_TRUE(room.join()) << room.clients[0]->output();
  auto& a = *room.clients[0];
  auto& b = *room.clients[1];
  const std::string& idA = room.ids[0];

  std::vector<std::string> offers;
  for (size_t o = 0; o < kOffersEach; ++o) {
    offers.push_back(room.offer(0, "file" + std::to_string(o) + ".txt", "content of file " + std::to_string(o)));
    ASSERT_FALSE(offers.back().empty()) << a.output();
  }
  ASSERT_TRUE(e2e::eventually([&] { return b.eventsText().find(offers.back()) != std::string::npos; }));

  const e2e::ProcessStats base = e2e::StatsOf(a.pid());
  std::vector<std::unique_ptr<testing::HostileMember>> flood;
  for (size_t m = 0; m < kMembers; ++m) {
    std::string why;
    auto h = testing::HostileMember::Join(room.server->hostPort(), kRoom, "client_flood_" + std::to_string(m), &why);
    ASSERT_TRUE(h) << why;
    flood.push_back(std::move(h));
  }
  ASSERT_TRUE(room.hub->WaitUntil(
      [&](const testing::SignalHub& h) { return h.Members(kRoom).size() == 2 + kMembers; }));
  for (size_t m = 0; m < kMembers; ++m)
    for (size_t o = 0; o < kOffersEach; ++o) {
      const std::string task = "task_flood_" + std::to_string(m) + "_" + std::to_string(o);
      ASSERT_TRUE(flood[m]->Send(flood[m]->Frame("file_req", json{{"offerId", offers[o]}, {"task_id", task}})));
    }
  // The first request that came is being served; every other member waits
  // behind it with one entry (its later requests replace its earlier one).
  std::string served;
  ASSERT_TRUE(e2e::eventually([&] {
    json snap = a.call("GetTransferSnapshot").value("result", json());
    if (snap.is_object() && snap.value("direction", "") == "upload") served = snap.value("id", "");
    return served.starts_with("task_flood_");
  })) << a.output();
  ASSERT_TRUE(e2e::eventually([&] { return room.written(idA, "file_req_queued").size() >= kMembers - 1; }, 60s))
      << a.output();

  // The flood closes its sockets; after the grace the sender is free again.
  // (Should filling the queue have taken longer than the quiet limit, the
  // upload ended already, failed: its receiver never stirred while others
  // waited.)
  flood.clear();
  ASSERT_TRUE(room.hub->WaitUntil([&](const testing::SignalHub& h) { return h.Members(kRoom).size() == 2; }));
  const size_t queued = kMembers - 1;  // one entry each but the one served
  ASSERT_TRUE(e2e::eventually([&] {
    bool uploadEnded = false;
    for (const json& d : e2e::Room::events(a, "task_updated")) {
      const json t = d.is_array() && !d.empty() ? d[0] : d;
      if (t.is_object() && t.value("id", "") == served &&
          (t.value("status", "") == "terminated_by_peer" || t.value("status", "") == "failed"))
        uploadEnded = true;
    }
    return uploadEnded && e2e::Room::events(a, "task_retained").size() >= queued;
  }, 120s)) << a.output();

  // Nothing of the flood stays behind in the sender.
  e2e::ProcessStats now;
  const bool back = e2e::eventually([&] {
    now = e2e::StatsOf(a.pid());
    return now.threads <= base.threads + 4 && now.maps <= base.maps + 64;
  }, 60s);
  EXPECT_TRUE(back) << "threads " << base.threads << " -> " << now.threads << ", maps " << base.maps << " -> "
                    << now.maps;
  std::printf("sender: threads %zu -> %zu, maps %zu -> %zu, RSS %zu -> %zu KiB\n", base.threads, now.threads,
              base.maps, now.maps, base.rssKiB, now.rssKiB);
  EXPECT_LE(now.rssKiB, base.rssKiB + 96 * 1024);

  const std::string taskB = room.download(1, offers[0]);
  ASSERT_FALSE(taskB.empty()) << b.output();
  auto snapshot = [&](e2e::ClientProcess& c) {
    json snap = c.call("GetTransferSnapshot").value("result", json());
    return snap.is_object() && snap.value("id", "") == taskB ? snap : json();
  };
  ASSERT_TRUE(e2e::eventually([&] { return snapshot(b).value("status", "") == "completed"; }, 180s))
      << b.output() << "\n---- sender ----\n" << a.output();
}

// The ids of the uploads a sender's page was told of, in the order they came.
std::vector<std::string> uploadsOf(e2e::ClientProcess& c) {
  std::vector<std::string> out;
  for (const json& d : e2e::Room::events(c, "task_updated")) {
    const json t = d.is_array() && !d.empty() ? d[0] : d;
    if (!t.is_object() || t.value("direction", "") != "upload") continue;
    const std::string id = t.value("id", "");
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

// The first "file_req_queued" the sender wrote to receiver (null when none
// came within a minute).
json placeTold(e2e::Room& room, const std::string& sender, const std::string& receiver) {
  json place;
  (void)e2e::eventually([&] {
    for (const auto& m : room.written(sender, "file_req_queued"))
      if ((*m.payload).value("target_client_id", "") == receiver) {
        place = *m.payload;
        return true;
      }
    return false;
  }, 60s);
  return place;
}

// A sender A and a real member B in a room of their own; both measure their
// network, as clients do, and so tell the room how they are reached.
struct MeasuringRoom {
  struct Parts {
    e2e::Room& room;
    e2e::ClientProcess &a, &b;
    const std::string &idA, &idB;
  };
  std::unique_ptr<testing::StunFake> stun = testing::StunFake::Start();
  e2e::Room room;
  std::optional<Parts> joined;

  explicit MeasuringRoom(std::string key) : room(0, std::move(key)) {}
  bool start() {
    if (!stun || !room.server) return false;
    e2e::serveSpeedTest(*room.server);
    for (size_t i = 0; i < 2; ++i)
      room.clients.push_back(std::make_unique<e2e::ClientProcess>(room.server->hostPort(), room.server->caFile(),
                                                                  room.dir.path() / std::string(1, char('a' + i)),
                                                                  e2e::measuringEnv(*stun, *room.server)));
    if (!room.join()) {
      ADD_FAILURE() << room.clients[0]->output();
      return false;
    }
    joined.emplace(Parts{room, *room.clients[0], *room.clients[1], room.ids[0], room.ids[1]});
    return true;
  }
  Parts& parts() { return *joined; }
};

// kMembers made-up members named prefix and a number, in the room with its
// two clients; fewer when one could not join.
std::vector<std::unique_ptr<testing::HostileMember>> joinFlood(e2e::Room& room, const std::string& prefix) {
  std::vector<std::unique_ptr<testing::HostileMember>> flood;
  for (size_t m = 0; m < kMembers; ++m) {
    std::string why;
    auto h = testing::HostileMember::Join(room.server->hostPort(), room.key, prefix + std::to_string(m), &why);
    if (!h) {
      ADD_FAILURE() << why;
      return flood;
    }
    flood.push_back(std::move(h));
  }
  if (!room.hub->WaitUntil([&](const testing::SignalHub& h) { return h.Members(room.key).size() == 2 + kMembers; }))
    flood.clear();
  return flood;
}

// 150 made-up members each ask once and then stay in the room, silent. The
// upload to the first ends as failed once it showed no sign of life while
// others wait; a real member that asked meanwhile was queued ahead of the
// silent ones and is the next one served: within two of the sender's
// uploads from its request on.
TEST(HostileQueue, SilentRequestersThatStayDoNotStarveARealOne) {
  MeasuringRoom m("e2e-hostile-queue-stay");
  ASSERT_TRUE(m.start());
  auto& [room, a, b, idA, idB] = m.parts();
  const std::string offer = room.offer(0, "wanted.txt", "the file the real member wants");
  ASSERT_FALSE(offer.empty()) << a.output();
  ASSERT_TRUE(e2e::eventually([&] { return b.eventsText().find(offer) != std::string::npos; }));
  // B told the room how it is reached (before its request, on the same socket).
  ASSERT_TRUE(e2e::eventually([&] { return !room.written(idB, "p2p_advertise").empty(); }, 180s)) << b.output();

  auto flood = joinFlood(room, "client_silent_");
  ASSERT_EQ(flood.size(), kMembers);
  for (size_t m = 0; m < kMembers; ++m)
    ASSERT_TRUE(flood[m]->Send(flood[m]->Frame(
        "file_req", json{{"offerId", offer}, {"task_id", "task_silent_" + std::to_string(m)}})));
  ASSERT_TRUE(e2e::eventually([&] { return room.written(idA, "file_req_queued").size() >= kMembers - 1; }, 60s))
      << a.output();
  const size_t uploadsBefore = uploadsOf(a).size();
  ASSERT_GE(uploadsBefore, 1u) << a.output();

  // B asks: it is told the first place, ahead of every silent member.
  const std::string taskB = room.download(1, offer);
  ASSERT_FALSE(taskB.empty()) << b.output();
  const json firstPlace = placeTold(room, idA, idB);
  EXPECT_EQ(firstPlace.value("position", 0), 1) << firstPlace.dump() << a.output();

  // The upload A was serving ends as failed, and B's is the next one.
  auto status = [&](e2e::ClientProcess& c) {
    json snap = c.call("GetTransferSnapshot").value("result", json());
    return snap.is_object() && snap.value("id", "") == taskB ? snap.value("status", "") : std::string();
  };
  // (The sender's own wait limit, 300 s of no request, would end it only later.)
  ASSERT_TRUE(e2e::eventually([&] { return status(b) == "completed"; }, 240s))
      << b.output() << "\n---- sender ----\n" << a.output();
  const auto uploads = uploadsOf(a);
  const auto at = std::find(uploads.begin(), uploads.end(), taskB);
  ASSERT_NE(at, uploads.end());
  EXPECT_LE(size_t(at - uploads.begin()), uploadsBefore) << "uploads before B's: " << (at - uploads.begin());
  bool failedOne = false;
  for (const json& d : e2e::Room::events(a, "task_updated")) {
    const json t = d.is_array() && !d.empty() ? d[0] : d;
    // Failed for its silence, not for a confirmation that never came.
    failedOne = failedOne || (t.is_object() && t.value("id", "").starts_with("task_silent_") &&
                              t.value("status", "") == "failed" && t.value("error", "") != "接收端未确认收到文件");
  }
  EXPECT_TRUE(failedOne) << a.output();
  // The silent members are all still there.
  EXPECT_EQ(room.hub->Members(room.key).size(), 2 + kMembers);
}

// 150 made-up members each tell the room how they are reached (one
// "p2p_advertise"), ask once and stay, silent. A real member whose earlier
// download from the sender moved bytes asks next: it goes ahead of them (at
// most one fresh requester before it) and is served within two of the
// sender's uploads from its request on.
TEST(HostileQueue, AdvertisingFakesDoNotJumpAProvenRequester) {
  MeasuringRoom m("e2e-hostile-queue-advertised");
  ASSERT_TRUE(m.start());
  auto& [room, a, b, idA, idB] = m.parts();
  const std::string first = room.offer(0, "first.txt", "the file the real member fetched before");
  const std::string wanted = room.offer(0, "wanted.txt", "the file the real member wants now");
  ASSERT_FALSE(first.empty() || wanted.empty()) << a.output();
  ASSERT_TRUE(e2e::eventually([&] { return b.eventsText().find(wanted) != std::string::npos; }));
  ASSERT_TRUE(e2e::eventually([&] { return !room.written(idB, "p2p_advertise").empty(); }, 180s)) << b.output();
  auto status = [&](e2e::ClientProcess& c, const std::string& task) {
    json snap = c.call("GetTransferSnapshot").value("result", json());
    return snap.is_object() && snap.value("id", "") == task ? snap.value("status", "") : std::string();
  };
  // B's earlier download moved bytes: B is a proven requester of A's.
  const std::string taskFirst = room.download(1, first);
  ASSERT_FALSE(taskFirst.empty()) << b.output();
  ASSERT_TRUE(e2e::eventually([&] { return status(b, taskFirst) == "completed"; }, 180s))
      << b.output() << "\n---- sender ----\n" << a.output();

  auto flood = joinFlood(room, "client_adv_");
  ASSERT_EQ(flood.size(), kMembers);
  for (size_t m = 0; m < kMembers; ++m) {
    const std::string n = std::to_string(m);
    ASSERT_TRUE(flood[m]->Send(flood[m]->Frame(
        "p2p_advertise", json{{"peer_id", "peer_adv_" + n}, {"addrs", json::array({"127.0.0.1:4000"})}})));
    ASSERT_TRUE(flood[m]->Send(flood[m]->Frame("file_req", json{{"offerId", wanted}, {"task_id", "task_adv_" + n}})));
  }
  ASSERT_TRUE(e2e::eventually([&] { return room.written(idA, "file_req_queued").size() >= kMembers - 1; }, 60s))
      << a.output();
  const size_t uploadsBefore = uploadsOf(a).size();

  const std::string taskB = room.download(1, wanted);
  ASSERT_FALSE(taskB.empty()) << b.output();
  const json place = placeTold(room, idA, idB);
  EXPECT_LE(place.value("position", 0), 2) << place.dump() << a.output();
  ASSERT_TRUE(e2e::eventually([&] { return status(b, taskB) == "completed"; }, 300s))
      << b.output() << "\n---- sender ----\n" << a.output();
  const auto uploads = uploadsOf(a);
  const auto at = std::find(uploads.begin(), uploads.end(), taskB);
  ASSERT_NE(at, uploads.end());
  // At most one upload to a made-up member came between B's request and B's upload.
  EXPECT_LE(size_t(at - uploads.begin()), uploadsBefore + 1) << "uploads before B's: " << (at - uploads.begin());
  EXPECT_EQ(room.hub->Members(room.key).size(), 2 + kMembers);
}

}  // namespace
}  // namespace pelorvane
