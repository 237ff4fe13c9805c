// Made-up members queue at a sender (one entry each) and then close their
// sockets: the sender drops their requests at once, ends the upload it was
// serving one of them once that member's reconnect grace is over, and a real
// member's download goes through.
#include <nlohmann/json.hpp>

#include <cstdio>

#include "room.h"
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
  flood.clear();
  ASSERT_TRUE(room.hub->WaitUntil([&](const testing::SignalHub& h) { return h.Members(kRoom).size() == 2; }));
  const size_t queued = kMembers - 1;  // one entry each but the one served
  ASSERT_TRUE(e2e::eventually([&] {
    bool uploadEnded = false;
    for (const json& d : e2e::Room::events(a, "task_updated")) {
      const json t = d.is_array() && !d.empty() ? d[0] : d;
      if (t.is_object() && t.value("id", "") == served && t.value("status", "") == "terminated_by_peer")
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

}  // namespace
}  // namespace pelorvane
