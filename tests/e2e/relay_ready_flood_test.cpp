// A hostile member floods a room of two client processes with
// "relay_tunnel_ready" for made-up tasks. Afterwards each client holds about
// the threads, mappings and memory it held before, and another member's
// messages still arrive.
#include <nlohmann/json.hpp>

#include <cstdio>

#include "room.h"
#include "support/hostile_member.h"

namespace pelorvane {
namespace {

using namespace std::chrono_literals;
using e2e::ProcessStats;
using e2e::StatsOf;
using e2e::displayNameSeenBy;
using nlohmann::json;

constexpr const char* kRoom = "e2e-relay-ready-flood";
constexpr const char* kHostileID = "client_hostile";
#ifdef __SANITIZE_ADDRESS__
constexpr size_t kFramesPerSecond = 2500;
#else
constexpr size_t kFramesPerSecond = 10000;
#endif

TEST(RelayReadyFlood, MadeUpTasksLeaveThreadsAndMemoryAtBaseline) {
  e2e::Room room(2, kRoom, e2e::Room::kNoDirectTransfer);
  ASSERT_TRUE(room.server);
  ASSERT_TRUE(room.join()) << room.clients[0]->output();
  auto& a = *room.clients[0];
  auto& b = *room.clients[1];
  const std::string idB = room.ids[1];

  std::string why;
  auto hostile = testing::HostileMember::Join(room.server->hostPort(), kRoom, kHostileID, &why);
  ASSERT_TRUE(hostile) << why;
  ASSERT_TRUE(room.hub->WaitUntil([&](const testing::SignalHub& h) { return h.Members(kRoom).size() == 3; }));
  // A ready mark for a task nobody assigned, each under its own id.
  auto ready = [&](const std::string& prefix) {
    return [&hostile, prefix](size_t i) {
      return hostile->Frame("relay_tunnel_ready", {{"task_id", prefix + std::to_string(i) + std::string(96, 'x')},
                                                   {"client_id", kHostileID},
                                                   {"tunnel_id", int64_t(i + 1)}});
    };
  };
  // Everything the hostile member sent was read once B's new name reached A.
  auto allRead = [&](const std::string& name) {
    const size_t sent = hostile->Sent();
    if (!room.hub->WaitUntil([&](const testing::SignalHub& h) { return h.FrameCount(kHostileID) >= sent; }, 120s))
      return false;
    if (!b.call("SetDeviceDisplayName", {name}).contains("result")) return false;
    return e2e::eventually([&] { return displayNameSeenBy(a, idB) == name; }, 120s);
  };

  // Warm-up past the table's bound, so that pools and arenas settle; then the baseline.
  ASSERT_TRUE(hostile->Flood(4000, ready("task_w"), kFramesPerSecond));
  ASSERT_TRUE(allRead("warm"));
  std::vector<ProcessStats> base;
  for (auto& cl : room.clients) base.push_back(StatsOf(cl->pid()));

  ASSERT_TRUE(hostile->Flood(60000, ready("task_f"), kFramesPerSecond));
  ASSERT_TRUE(allRead("after"));

  for (size_t i = 0; i < room.clients.size(); ++i) {
    ProcessStats now;
    const bool back = e2e::eventually(
        [&] {
          now = StatsOf(room.clients[i]->pid());
          return now.threads <= base[i].threads + 4 && now.maps <= base[i].maps + 64;
        },
        60s);
    EXPECT_TRUE(back) << "client " << i << ": threads " << base[i].threads << " -> " << now.threads << ", maps "
                      << base[i].maps << " -> " << now.maps;
    std::printf("client %zu: threads %zu -> %zu, maps %zu -> %zu, RSS %zu -> %zu KiB\n", i, base[i].threads,
                now.threads, base[i].maps, now.maps, base[i].rssKiB, now.rssKiB);
    // The ready marks of 60,000 tasks ids of this length, kept, would be well above this.
    EXPECT_LE(now.rssKiB, base[i].rssKiB + 8 * 1024)
        << "client " << i << ": RSS " << base[i].rssKiB << " KiB -> " << now.rssKiB << " KiB";
    EXPECT_LT(room.clients[i]->output().size(), 64u * 1024) << "client " << i;
  }
}

}  // namespace
}  // namespace pelorvane
