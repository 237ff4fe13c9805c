// Twenty SIGKILLs at points of a sync picked by a fixed seed: each round A
// rewrites some files, and once B asks for the first block of the round one
// of the two is killed after a random wait. With the process gone every file
// of both folders is its old or its new version, never a mix; started again,
// both end identical with indexes that agree.
//
// About 40 MiB of data, written once; about three minutes on a two-core
// machine (most of it the twenty restarts).
#include <random>

#include "folder_scenario_steps.h"

namespace pelorvane {
namespace {

namespace fs = std::filesystem;
using e2e::json;

constexpr int kRounds = 20;

std::string randomBytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(s.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return s;
}

TEST(FolderSyncKillStorm, EveryFileIsOldOrNewAfterEachKill) {
  e2e::FolderRig rig(2);
  if (!rig.ok()) GTEST_SKIP() << rig.why;
  const fs::path a = rig.client(0).folder, b = rig.client(1).folder;
  std::mt19937_64 rng(20260119);
  // Small, middling and block-spanning files, in two folders.
  const std::vector<size_t> sizes = {0, 3000, 70000, 300000, 1 << 20, 2500000, 6 << 20};
  std::vector<std::string> names;
  std::map<std::string, std::string> current;  // path -> content's SHA-256
  fs::create_directories(a / "set one");
  fs::create_directories(a / "set two");
  for (size_t i = 0; i < 14; ++i) {
    const std::string rel = (i % 2 ? "set one/" : "set two/") + std::string("file ") + std::to_string(i) + ".dat";
    const std::string data = randomBytes(rng, sizes[i % sizes.size()]);
    testing::WriteText(a / rel, data);
    names.push_back(rel);
    current[rel] = e2e::sha256Of(data);
  }

  ASSERT_TRUE(rig.startSignedIn(0)) << rig.why;
  ASSERT_TRUE(rig.startSignedIn(1)) << rig.why;
  const std::string room = rig.createFolder(0, "Storm");
  ASSERT_FALSE(room.empty()) << rig.why;
  ASSERT_TRUE(rig.join(1, room)) << rig.why;
  ASSERT_TRUE(rig.waitSynced(room)) << rig.why;
  const std::string devB = rig.client(1).device;

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Four files get new content (written whole beside the folder, then
    // renamed into place, so that A's own folder never holds a mix either).
    std::map<std::string, std::string> before = current;
    std::set<std::string> changed;
    while (changed.size() < 4) changed.insert(names[rng() % names.size()]);
    const size_t mark = rig.hub->Frames().size();
    for (const std::string& rel : changed) {
      const std::string data = randomBytes(rng, sizes[rng() % sizes.size()] + 1);
      const fs::path tmp = rig.dir.path() / "staging.tmp";
      testing::WriteText(tmp, data);
      fs::rename(tmp, a / rel);
      current[rel] = e2e::sha256Of(data);
    }
    const size_t victim = rng() % 4 == 0 ? 0 : 1;
    const auto wait = std::chrono::milliseconds(rng() % 1500);
    ASSERT_TRUE(e2e::eventually(
        [&] { return !e2e::folderFramesFrom(*rig.hub, devB, "folder_sync_request", mark).empty(); }, rig.kLimit))
        << rig.tails();
    std::this_thread::sleep_for(wait);
    rig.kill(victim);

    for (const fs::path& folder : {a, b}) {
      const e2e::FolderTree t = e2e::FolderTree::Read(folder);
      for (const std::string& rel : names) {
        auto it = t.entries.find(rel);
        ASSERT_NE(it, t.entries.end()) << folder / rel;
        EXPECT_TRUE(it->second == before[rel] || it->second == current[rel])
            << folder / rel << " is neither version after a kill " << wait.count() << " ms in";
      }
    }
    ASSERT_TRUE(rig.start(victim)) << rig.why;
    ASSERT_TRUE(rig.waitSynced(room)) << rig.why;
    const e2e::FolderTree t = e2e::FolderTree::Read(b);
    for (const std::string& rel : names) EXPECT_EQ(t.entries.at(rel), current[rel]) << rel;
    if (HasFatalFailure()) return;
  }
  EXPECT_FALSE(rig.dsnLogged());
}

}  // namespace
}  // namespace pelorvane
