// A hostile member floods a room of three client processes: join and leave
// cycles, offers, requests and kinds it may not send. Afterwards each client
// holds about the threads, mappings and memory it held before, what had to
// be refused changed nothing, and another member's messages kept arriving
// during the flood.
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

constexpr const char* kRoom = "e2e-hostile";
constexpr const char* kHostileID = "client_hostile";

// The flood's pace: 10,000 frames a second, a quarter of it in a sanitizer
// build (its code runs several times slower; the counts stay).
#ifdef __SANITIZE_ADDRESS__
constexpr size_t kFramesPerSecond = 2500;
#else
constexpr size_t kFramesPerSecond = 10000;
#endif
// Warm-up frames before the baseline; frames of the join and leave flood.
constexpr size_t kWarmUp = 2000, kCycles = 40000;

// The data of the last event of a name in an event stream, or null.
json lastEvent(const std::string& events, std::string_view name) {
  const std::string tag = "data: {\"name\":\"" + std::string(name) + "\"";
  size_t at = events.rfind(tag);
  if (at == std::string::npos) return json();
  size_t start = at + 6, end = events.find('\n', start);
  json e = json::parse(events.substr(start, end - start), nullptr, false);
  return e.is_discarded() ? json() : e["data"];
}

TEST(HostileMember, FloodsChangeNothingAndLeaveNothingBehind) {
  e2e::Room room(3, kRoom, e2e::Room::kNoDirectTransfer);
  ASSERT_TRUE(room.server);
  ASSERT_TRUE(room.join()) << room.clients[0]->output();
  auto& a = *room.clients[0];
  auto& b = *room.clients[1];
  auto& c = *room.clients[2];
  const std::string &idA = room.ids[0], &idB = room.ids[1], &idC = room.ids[2];

  // A offers a file; B's request makes A busy and C waits at place 1.
  const std::string offerID = room.offer(0, "fox.txt", "the quick brown fox");
  ASSERT_FALSE(offerID.empty()) << a.output();
  ASSERT_TRUE(e2e::eventually([&] {
    return b.eventsText().find(offerID) != std::string::npos && c.eventsText().find(offerID) != std::string::npos;
  }));
  const std::string taskB = room.download(1, offerID);
  ASSERT_FALSE(taskB.empty()) << b.output();
  ASSERT_TRUE(room.uploading(0, taskB)) << a.output();
  ASSERT_FALSE(room.download(2, offerID).empty()) << c.output();
  ASSERT_TRUE(e2e::eventually([&] { return c.eventsText().find("file_req_queue_pos") != std::string::npos; }));

  std::string why;
  auto hostile = testing::HostileMember::Join(room.server->hostPort(), kRoom, kHostileID, &why);
  ASSERT_TRUE(hostile) << why;
  ASSERT_TRUE(room.hub->WaitUntil([&](const testing::SignalHub& h) { return h.Members(kRoom).size() == 4; }));
  // Joins and leaves on one socket: odd frames leave, even frames join again.
  auto cycle = [&](size_t i) { return hostile->Frame(i % 2 == 0 ? "leave" : "join", json::object()); };
  auto flood = [&](size_t n, const std::function<std::string(size_t)>& frame) {
    return hostile->Flood(n, frame, kFramesPerSecond);
  };

  // Warm-up, so that pools, caches and allocator arenas settle; then the baseline.
  ASSERT_TRUE(flood(kWarmUp, cycle));
  auto allRead = [&](const std::string& name) {
    // B's new display name reaches A and C after everything the hostile member sent before it.
    const size_t sent = hostile->Sent();
    if (!room.hub->WaitUntil([&](const testing::SignalHub& h) { return h.FrameCount(kHostileID) >= sent; }, 120s))
      return false;
    if (!b.call("SetDeviceDisplayName", {name}).contains("result")) return false;
    return e2e::eventually(
        [&] { return displayNameSeenBy(a, idB) == name && displayNameSeenBy(c, idB) == name; }, 120s);
  };
  ASSERT_TRUE(allRead("warm"));
  std::vector<ProcessStats> base;
  for (auto& cl : room.clients) base.push_back(StatsOf(cl->pid()));

  // The floods.
  const std::string me = idA;
  std::atomic<bool> floodOK{true};
  std::thread flooding([&] {
    bool ok = flood(kCycles, cycle);  // 20,000 join and leave cycles
    ok = ok && flood(10000, [&](size_t i) {
      return hostile->Frame("file_offer", {{"id", "offer_h" + std::to_string(i)}, {"fileName", "junk.bin"},
                                           {"fileSize", int64_t(i)}, {"fileMD5", ""}, {"status", "available"}});
    });
    ok = ok && flood(10000, [&](size_t i) {
      return hostile->Frame("file_req", {{"offerId", offerID}, {"task_id", "task_h" + std::to_string(i % 7)}});
    });
    // Kinds it may not send, under its own id.
    const std::vector<std::string> forged = {
        hostile->Frame("file_req_queued", {{"offerId", offerID}, {"position", 99}, {"target_client_id", idC}}),
        hostile->Frame("file_req_queued", {{"offerId", offerID}, {"position", 98}, {"target_client_id", idB}}),
        hostile->Frame("file_req_queued", {{"offerId", offerID}, {"position", 97}}),
        hostile->Frame("relay_plan", {{"task_id", "task_b"}, {"target_client_id", idA}, {"relays", {kHostileID}},
                                      {"assignments", {{{"block_index", 0}, {"relay_client_id", kHostileID}}}}}),
        hostile->Frame("file_offer", {{"id", offerID}, {"fileName", "evil.exe"}, {"fileSize", 1}}),
        hostile->Frame("file_revoke", {{"id", offerID}}),
        hostile->Frame("token_granted", nullptr),
        hostile->Frame("relay_exhausted", {{"task_id", "task_b"}, {"reason", "sender offline"}}),
        hostile->Frame("candidate", {{"candidate", "candidate:1 1 udp 1 10.0.0.1 9 typ host"}}),
        hostile->Frame("file_offer", {{"id", "offer_big"}, {"fileName", std::string(4096, 'n')}, {"fileSize", 1},
                                      {"transferPolicyVersion", 1e300}}),
    };
    ok = ok && flood(10000, [&](size_t i) { return forged[i % forged.size()]; });
    floodOK = ok;
  });

  // During the join and leave flood and during the offers: B's display-name
  // changes reach A and C at once, not after a backlog of the hostile
  // member's frames. The goal is a second; the verdict's bound is generous
  // for a busy machine (a sanitizer build on two loaded cores took 17 s),
  // while a read loop that falls behind the flood takes far longer (about a
  // minute for the offers).
  auto nameChangeDelay = [&](const std::string& name, size_t afterFrames) {
    EXPECT_TRUE(e2e::eventually([&] { return hostile->Sent() >= afterFrames; }, 120s)) << name;
    EXPECT_TRUE(b.call("SetDeviceDisplayName", {name}).contains("result")) << name;
    const auto changed = std::chrono::steady_clock::now();
    bool seenA = false, seenC = false;
    while (!(seenA && seenC) && std::chrono::steady_clock::now() - changed < 60s) {
      seenA = seenA || displayNameSeenBy(a, idB) == name;
      seenC = seenC || displayNameSeenBy(c, idB) == name;
      std::this_thread::sleep_for(20ms);
    }
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - changed);
    EXPECT_TRUE(seenA && seenC) << name;
    std::printf("display name %s seen after %lld ms, %zu frames into the flood\n", name.c_str(),
                static_cast<long long>(delay.count()), hostile->Sent() - kWarmUp);
    return delay;
  };
  const auto duringCycles = nameChangeDelay("Bob", kWarmUp + 10000);
  const auto duringOffers = nameChangeDelay("Bobby", kWarmUp + kCycles + 5000);
  flooding.join();
  ASSERT_TRUE(floodOK);
  EXPECT_LT(duringCycles, 30s) << duringCycles.count() << " ms";
  EXPECT_LT(duringOffers, 30s) << duringOffers.count() << " ms";
  ASSERT_TRUE(allRead("after"));

  // Each client is back near its baseline: the tasks the flood started ended
  // and left no thread, stack or mapping behind.
  for (size_t i = 0; i < room.clients.size(); ++i) {
    ProcessStats now;
    bool back = e2e::eventually(
        [&] {
          now = StatsOf(room.clients[i]->pid());
          return now.threads <= base[i].threads + 4 && now.maps <= base[i].maps + 64;
        },
        60s);
    EXPECT_TRUE(back) << "client " << i << ": threads " << base[i].threads << " -> " << now.threads << ", maps "
                      << base[i].maps << " -> " << now.maps;
    std::printf("client %zu: threads %zu -> %zu, maps %zu -> %zu, RSS %zu -> %zu KiB\n", i, base[i].threads,
                now.threads, base[i].maps, now.maps, base[i].rssKiB, now.rssKiB);
    EXPECT_LE(now.rssKiB, base[i].rssKiB + 96 * 1024)
        << "client " << i << ": RSS " << base[i].rssKiB << " KiB -> " << now.rssKiB << " KiB";
  }

  // Refusals are counted, not written down one by one: a line per frame
  // would fill the output with megabytes.
  for (size_t i = 0; i < room.clients.size(); ++i)
    EXPECT_LT(room.clients[i]->output().size(), 64u * 1024) << "client " << i;
  // What had to be refused changed nothing. A's offer is as it was for B and
  // C, the hostile member's offers stop at their bound.
  for (auto* cl : {&b, &c}) {
    json offers = lastEvent(cl->eventsText(), "offers_updated");
    // The list may come wrapped in the event's one-element argument array.
    if (offers.is_array() && !offers.empty() && offers[0].is_array()) offers = offers[0];
    ASSERT_TRUE(offers.is_array()) << offers.dump();
    size_t fromHostile = 0;
    bool foxListed = false;
    for (const auto& o : offers) {
      fromHostile += o["ownerId"] == kHostileID;
      foxListed = foxListed || (o["id"] == offerID && o["fileName"] == "fox.txt" && o["ownerId"] == idA);
    }
    EXPECT_TRUE(foxListed);
    EXPECT_LE(fromHostile, 512u);
    EXPECT_GT(fromHostile, 0u);
    EXPECT_EQ(cl->eventsText().find("evil.exe"), std::string::npos);
  }
  // Positions: B was told none, C only A's.
  EXPECT_EQ(b.eventsText().find("file_req_queue_pos"), std::string::npos);
  for (std::string forgedPos : {"[99]", "[98]", "[97]"})
    EXPECT_EQ(c.eventsText().find("file_req_queue_pos\",\"data\":" + forgedPos), std::string::npos);
  // A's queue: C still first, the hostile member once behind it (C's repeated
  // request, like each of its own attempts' requests, is answered with its place).
  room.inject(0, "file_req", idC, {{"offerId", offerID}, {"task_id", "task_c"}});
  json toC, toHostile;
  ASSERT_TRUE(e2e::eventually([&] {
    size_t answersToC = 0;
    for (const auto& m : room.written(me, "file_req_queued")) {
      if ((*m.payload)["target_client_id"] == idC) {
        toC = *m.payload;
        ++answersToC;
      }
      if ((*m.payload)["target_client_id"] == kHostileID) toHostile = *m.payload;
    }
    return answersToC >= 2;
  }));
  EXPECT_EQ(toC["position"], 1);
  EXPECT_EQ(toHostile["position"], 2);
  // No relay plan, token or exhaustion reached A; no client lost its socket.
  EXPECT_EQ(a.eventsText().find("\"relay_plan\""), std::string::npos);
  EXPECT_EQ(a.eventsText().find("relay_exhausted"), std::string::npos);
  for (const auto& id : room.ids) EXPECT_EQ(room.hub->SocketsOpened(id), 1u) << id;
}

}  // namespace
}  // namespace pelorvane
