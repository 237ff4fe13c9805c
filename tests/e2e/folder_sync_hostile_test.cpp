// A hostile member of the folder room floods it with envelopes that speak
// for A or B ("from_device" forged), with malformed ones and with oversized
// frames, while A and B keep syncing: nothing is lost or changed by what it
// sent, every edit still arrives, and both clients return near the threads
// and memory they held before.
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "folder_scenario_steps.h"
#include "support/hostile_member.h"

namespace pelorvane {
namespace {

namespace fs = std::filesystem;
using e2e::json;
using e2e::ProcessStats;
using e2e::StatsOf;

#ifdef __SANITIZE_ADDRESS__
constexpr size_t kFramesPerSecond = 2500;
#else
constexpr size_t kFramesPerSecond = 10000;
#endif
constexpr size_t kFloodFrames = 30000;
// Above the largest frame a folder room socket reads.
constexpr size_t kOversize = folder::kMaxFolderWSFrameBytes + 1;

TEST(FolderSyncHostile, ForgedAndOversizedFramesChangeNothing) {
  e2e::FolderRig rig(2);
  if (!rig.ok()) GTEST_SKIP() << rig.why;
  const fs::path a = rig.client(0).folder, b = rig.client(1).folder;
  fs::create_directories(a / "keep");
  for (int i = 0; i < 20; ++i) testing::WriteText(a / "keep" / ("file " + std::to_string(i) + ".txt"), "keep me\n");
  e2e::writeRandomFile(a / "keep" / "blob.bin", size_t{3} << 20);

  ASSERT_TRUE(rig.startSignedIn(0)) << rig.why;
  ASSERT_TRUE(rig.startSignedIn(1)) << rig.why;
  const std::string room = rig.createFolder(0, "Guarded");
  ASSERT_FALSE(room.empty()) << rig.why;
  ASSERT_TRUE(rig.join(1, room)) << rig.why;
  ASSERT_TRUE(rig.waitSynced(room)) << rig.why;
  const std::string devA = rig.client(0).device, devB = rig.client(1).device;
  // The hub reads frames as large as the oversized ones (and passes none of
  // them on: the members read at most 64 MiB).
  {
    testing::HubOptions o = e2e::hubOptions(rig);
    o.maxMessageBytes = kOversize + 4096;
    rig.hub->SetOptions(o);
  }

  std::string why;
  auto hostile = testing::HostileMember::Join(rig.server->hostPort(), room, "intruder", &why);
  ASSERT_TRUE(hostile) << why;
  ASSERT_TRUE(rig.hub->WaitUntil([&](const testing::SignalHub& h) { return h.Members(room).size() == 3; }));

  // What a forged envelope would do if believed: delete every file, fetch
  // blocks, reset the index.
  json deleteAll = json::array();
  for (int i = 0; i < 20; ++i)
    deleteAll.push_back({{"rel_path", "keep/file " + std::to_string(i) + ".txt"},
                         {"rel_path_lower", "keep/file " + std::to_string(i) + ".txt"},
                         {"type", 0},
                         {"size", 0},
                         {"mtime", 1},
                         {"version_vector", json::array({{{"id", devA}, {"v", 1000000}}, {{"id", devB}, {"v", 1000000}}})},
                         {"is_deleted", true},
                         {"deleted_at", 1},
                         {"sequence", 1000000 + i}});
  auto envelope = [&](const std::string& type, const std::string& from, const std::string& to, json payload) {
    json env = {{"protocol_ver", 2}, {"type", type}, {"room_id", room}, {"from_device", from}, {"payload", payload}};
    if (!to.empty()) env["to_device"] = to;
    return env;
  };
  const std::vector<std::string> forged = {
      hostile->Frame("folder_sync_index",
                     envelope("index", devA, devB, {{"index_id", 7}, {"files", deleteAll}})),
      hostile->Frame("folder_sync_index_update",
                     envelope("index_update", devB, devA, {{"index_id", 7}, {"files", deleteAll}})),
      hostile->Frame("folder_sync_index", envelope("index", devB, "", {{"index_id", 7}, {"files", deleteAll}})),
      hostile->Frame("folder_sync_cluster_config",
                     envelope("cluster_config", devB, devA,
                              {{"folders", json::array({{{"room_id", room},
                                                         {"devices", json::array({{{"device_id", devB},
                                                                                   {"index_id", 1},
                                                                                   {"max_sequence", 0}}})}}})}})),
      hostile->Frame("folder_sync_request",
                     envelope("request", devB, devA,
                              {{"request_id", "forged"}, {"transfer_id", "forged"}, {"room_id", room},
                               {"rel_path", "keep/blob.bin"}, {"block_index", 0}, {"block_offset", 0},
                               {"block_size", 131072}, {"file_sha256", ""}})),
      hostile->Frame("folder_sync_response", envelope("response", devA, devB, {{"request_id", "forged"}})),
      // Malformed: no sender, a foreign room, a payload that is no envelope.
      hostile->Frame("folder_sync_index", envelope("index", "", devA, {{"files", deleteAll}})),
      hostile->Frame("folder_sync_index",
                     {{"protocol_ver", 2}, {"type", "index"}, {"room_id", "other-room"}, {"from_device", devA}}),
      hostile->Frame("folder_sync_index", "not an envelope"),
      hostile->Frame("folder_sync_membership", {{"room_id", room}, {"device_id", devA}, {"event", "left"}}),
  };

  // Warm-up, then the baseline.
  ASSERT_TRUE(hostile->Flood(2000, [&](size_t i) { return forged[i % forged.size()]; }, kFramesPerSecond));
  testing::WriteText(a / "warm.txt", "warm\n");
  ASSERT_TRUE(rig.waitSynced(room)) << rig.why;
  std::vector<ProcessStats> base = {StatsOf(rig.proc(0).pid()), StatsOf(rig.proc(1).pid())};

  std::atomic<bool> floodOK{true};
  std::thread flooding([&] {
    bool ok = hostile->Flood(kFloodFrames, [&](size_t i) { return forged[i % forged.size()]; }, kFramesPerSecond);
    floodOK = ok;
    // An oversized frame through the room: it costs the sender its socket.
    if (ok) (void)hostile->Send(hostile->Frame("folder_sync_index", std::string(kOversize, 'x')));
  });
  // Both keep syncing during the flood: edits each way.
  for (int i = 0; i < 3; ++i) {
    testing::WriteText(a / ("during a " + std::to_string(i) + ".txt"), "from A " + std::to_string(i) + "\n");
    testing::WriteText(b / ("during b " + std::to_string(i) + ".txt"), "from B " + std::to_string(i) + "\n");
    ASSERT_TRUE(rig.waitSynced(room)) << rig.why;
  }
  flooding.join();
  ASSERT_TRUE(floodOK);
  ASSERT_TRUE(rig.hub->WaitUntil([&](const testing::SignalHub& h) { return h.Members(room).size() == 2; }));
  // Oversized frames straight from the hub as well.
  ASSERT_TRUE(rig.hub->SendOversize(devA, kOversize));
  ASSERT_TRUE(rig.hub->SendOversize(devB, kOversize));
  testing::WriteText(b / "after.txt", "after\n");
  ASSERT_TRUE(rig.waitSynced(room)) << rig.why;

  // Nothing lost: every file as A wrote it, on both.
  for (const fs::path& f : {a, b}) {
    for (int i = 0; i < 20; ++i)
      EXPECT_EQ(testing::ReadText(f / "keep" / ("file " + std::to_string(i) + ".txt")), "keep me\n") << f;
    EXPECT_EQ(testing::ReadText(f / "after.txt"), "after\n");
  }
  EXPECT_EQ(e2e::conflictsOf(rig, 0, room), json::array());
  EXPECT_EQ(e2e::conflictsOf(rig, 1, room), json::array());

  for (size_t i = 0; i < 2; ++i) {
    ProcessStats now;
    const bool back = e2e::eventually(
        [&] {
          now = StatsOf(rig.proc(i).pid());
          return now.threads <= base[i].threads + 4 && now.maps <= base[i].maps + 64;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(back) << "client " << i << ": threads " << base[i].threads << " -> " << now.threads << ", maps "
                      << base[i].maps << " -> " << now.maps;
    std::printf("client %zu: threads %zu -> %zu, maps %zu -> %zu, RSS %zu -> %zu KiB\n", i, base[i].threads,
                now.threads, base[i].maps, now.maps, base[i].rssKiB, now.rssKiB);
    EXPECT_LE(now.rssKiB, base[i].rssKiB + 96 * 1024)
        << "client " << i << ": RSS " << base[i].rssKiB << " KiB -> " << now.rssKiB << " KiB";
    // Refusals are not logged one by one.
    EXPECT_LT(rig.proc(i).output().size(), 256u * 1024) << "client " << i;
  }
  EXPECT_FALSE(rig.dsnLogged());
}

}  // namespace
}  // namespace pelorvane
