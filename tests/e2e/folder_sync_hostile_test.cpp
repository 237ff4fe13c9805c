// A hostile member of the folder room floods it with envelopes that speak
// for A or B ("from_device" forged), with malformed ones and with oversized
// frames, while A and B keep syncing: nothing is lost or changed by what it
// sent, every edit still arrives, and both clients return near the threads
// and memory they held before.
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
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
// The sanitizer's allocator keeps freed size-class regions resident and
// large blocks sit in its quarantine: its RSS tells less of what is held.
constexpr size_t kRssGrowthKiB = 192 * 1024;
#else
constexpr size_t kFramesPerSecond = 10000;
constexpr size_t kRssGrowthKiB = 96 * 1024;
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
    EXPECT_LE(now.rssKiB, base[i].rssKiB + kRssGrowthKiB)
        << "client " << i << ": RSS " << base[i].rssKiB << " KiB -> " << now.rssKiB << " KiB";
    // Refusals are not logged one by one.
    EXPECT_LT(rig.proc(i).output().size(), 256u * 1024) << "client " << i;
  }
  EXPECT_FALSE(rig.dsnLogged());
}

// A hostile member that speaks the folder protocol as a peer of its own:
// each row sends B an index of entries B must refuse, then checks that the
// room keeps syncing. The clients send every index in messages of at most
// 16 entries and 8 KiB, so the room's indexes travel in parts.
TEST(FolderSyncHostile, APeersBadEntriesLeaveTheRoomSyncing) {
  constexpr size_t kPartEntries = 16, kPartBytes = 8192;
  e2e::FolderRig rig(2, {"PELORVANE_FOLDER_INDEX_MAX_ENTRIES=" + std::to_string(kPartEntries),
                         "PELORVANE_FOLDER_INDEX_MAX_FRAME_BYTES=" + std::to_string(kPartBytes)});
  if (!rig.ok()) GTEST_SKIP() << rig.why;
  const fs::path a = rig.client(0).folder, b = rig.client(1).folder;
  for (int i = 0; i < 40; ++i)
    testing::WriteText(a / "many" / (std::string(i % 2 ? 8 : 120, 'n') + std::to_string(i) + ".txt"), "many\n");
  testing::WriteText(a / "shared.txt", "first\n");
  testing::WriteText(a / "victim.txt", "victim\n");
  const std::string room = rig.startInSync("Peered");
  ASSERT_FALSE(room.empty()) << rig.why;
  const std::string devA = rig.client(0).device, devB = rig.client(1).device;

  // The intruder's session with B: B's full index to it marks each step.
  std::atomic<size_t> indexesToMe{0};
  std::string why;
  auto hostile = testing::HostileMember::Join(rig.server->hostPort(), room, "intruder", &why, [&](const std::string& f) {
    if (f.find("\"folder_sync_index\"") != std::string::npos && f.find("\"to_device\":\"intruder\"") != std::string::npos)
      indexesToMe++;
  });
  ASSERT_TRUE(hostile) << why;
  auto envelope = [&](const std::string& type, json payload) {
    return json{{"protocol_ver", 2}, {"type", type},         {"room_id", room},
                {"from_device", "intruder"}, {"to_device", devB}, {"payload", std::move(payload)}};
  };
  // An addressed cluster configuration: B answers with its own and a full index.
  auto hello = [&] {
    const size_t seen = indexesToMe.load();
    json cc = {{"folders", json::array({{{"room_id", room},
                                         {"devices", json::array({{{"device_id", "intruder"},
                                                                   {"index_id", 77},
                                                                   {"max_sequence", 1}}})}}})}};
    if (!hostile->Send(hostile->Frame("folder_sync_cluster_config", envelope("cluster_config", cc)))) return false;
    return e2e::eventually([&] { return indexesToMe.load() > seen; }, std::chrono::seconds(60));
  };
  auto entry = [](const std::string& path, json vv) {
    return json{{"rel_path", path}, {"rel_path_lower", path}, {"type", 0},       {"size", 5},
                {"mtime", 1},       {"version_vector", vv},    {"sequence", 1}};
  };
  ASSERT_TRUE(hello());

  auto with = [](json e, const char* key, json value) {
    e[key] = std::move(value);
    return e;
  };
  const json frozen = json::array({{{"id", devB}, {"v", UINT64_MAX}}});
  // A deleted directory entry over a file, newer than every version of it
  // (a first stamp may be the wall time in milliseconds).
  json over = json::array({{{"id", devA}, {"v", uint64_t{1} << 52}}, {{"id", "intruder"}, {"v", 1}}});
  if (devA > std::string("intruder")) std::swap(over[0], over[1]);
  const json deletedDir = with(with(with(entry("victim.txt", over), "type", 1), "size", 0), "is_deleted", true);
  struct Row {
    const char* name;
    json files;
    // Then this edit (file, text) on one side must reach the other, where
    // the refused path stays absent.
    const fs::path* side;
    const char* edited;
    const char* text;
    const char* absent;
    std::function<void()> more;
  };
  auto other = [&](const fs::path* side) { return side == &a ? b : a; };
  const Row rows[] = {
      // A live file without a digest can never be fetched: refused where it
      // enters, it holds no download of the room.
      {"a live file without a digest",
       json::array({entry("stall.txt", json::array({{{"id", "intruder"}, {"v", 1}}}))}), &a, "after stall.txt",
       "moves\n", "stall.txt", nullptr},
      // This device's counter at the top of its range: refused, so B's next
      // edit still stamps a newer vector and reaches A.
      {"this device's counter at 2^64-1",
       json::array({with(entry("frozen.txt", frozen), "sha256", std::string(64, 'a')),
                    with(entry("frozen gone.txt", frozen), "is_deleted", true)}),
       &b, "shared.txt", "edited on b\n", "frozen.txt", nullptr},
      // A peer's deleted directory over a file goes through the file
      // deletion's guard: the file's content stays among B's versions.
      {"a deleted directory entry over a file", json::array({deletedDir}), &b, "after victim.txt", "moves\n",
       "victim.txt",
       [&] {
         const json versions = e2e::callResult(rig.proc(1), "FolderListVersions", {room, "victim.txt"});
         EXPECT_TRUE(versions.is_array() && !versions.empty()) << versions.dump();
       }},
      // The room's indexes above both bounds of one message: every index the
      // clients sent went in parts within both, and the large folder synced.
      {"indexes above the bounds of one message", json::array(), &a, "many/last.txt", "last\n", "stall.txt",
       [&] {
         size_t parts = 0;
         for (const std::string& dev : {devA, devB}) {
           for (const char* kind : {"folder_sync_index", "folder_sync_index_update"}) {
             for (const json& env : e2e::folderFramesFrom(*rig.hub, dev, kind)) {
               const json p = e2e::envelopePayload(env);
               EXPECT_LE(p.value("files", json::array()).size(), kPartEntries) << kind;
               EXPECT_LE(env.dump().size(), kPartBytes) << kind;
               parts += std::string(kind) == "folder_sync_index_update";
             }
           }
         }
         EXPECT_GT(parts, 0u);
         for (int i = 0; i < 40; ++i) {
           const std::string name = std::string(i % 2 ? 8 : 120, 'n') + std::to_string(i) + ".txt";
           EXPECT_EQ(testing::ReadText(b / "many" / name), "many\n") << name;
         }
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (!r.files.empty()) {
      ASSERT_TRUE(hostile->Send(
          hostile->Frame("folder_sync_index", envelope("index", {{"room_id", room}, {"index_id", 77}, {"files", r.files}}))));
    }
    // B has handled the index once it answers the next hello.
    ASSERT_TRUE(hello());
    testing::WriteText(*r.side / r.edited, r.text);
    ASSERT_TRUE(rig.waitSynced(room)) << rig.why;
    EXPECT_EQ(testing::ReadText(other(r.side) / r.edited), r.text);
    EXPECT_FALSE(fs::exists(a / r.absent));
    EXPECT_FALSE(fs::exists(b / r.absent));
    if (r.more) r.more();
  }
  EXPECT_EQ(testing::ReadText(a / "shared.txt"), testing::ReadText(b / "shared.txt"));
  EXPECT_EQ(e2e::conflictsOf(rig, 0, room), json::array());
  EXPECT_EQ(e2e::conflictsOf(rig, 1, room), json::array());
}

}  // namespace
}  // namespace pelorvane
