// Twenty SIGKILLs at points of a sync picked by fixed seeds, ten a run in
// two runs side by side: A rewrites every file of the folder, and each time
// B asks for a block after its last start one of the two is killed after a
// random wait, then started again; once B has caught up, A rewrites
// everything again. With the process gone every file of both folders is its
// old or its new version, never a mix; once caught up both folders are
// identical and the indexes agree.
//
// About 25 MiB a rewrite, written once each; about three minutes a run on a
// two-core machine (the restarts and A's quiet period before it indexes).
#include <random>

#include "folder_scenario_steps.h"

namespace pelorvane {
namespace {

namespace fs = std::filesystem;
using e2e::json;

constexpr int kKills = 10;

std::string randomBytes(std::mt19937_64& rng, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(s.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return s;
}

class FolderSyncKillStorm : public ::testing::TestWithParam<uint64_t> {};

TEST_P(FolderSyncKillStorm, EveryFileIsOldOrNewAfterEachKill) {
  e2e::FolderRig rig(2);
  if (!rig.ok()) GTEST_SKIP() << rig.why;
  e2e::StepLog step;
  const fs::path a = rig.client(0).folder, b = rig.client(1).folder;
  std::mt19937_64 rng(GetParam());
  // Many small files (each install has its fixed cost) and a few that span
  // many blocks, in two folders.
  std::vector<std::string> names;
  std::vector<size_t> sizes;
  fs::create_directories(a / "small");
  fs::create_directories(a / "large");
  for (size_t i = 0; i < 160; ++i) {
    names.push_back("small/note " + std::to_string(i) + ".txt");
    sizes.push_back(2000 + rng() % 40000);
  }
  for (size_t i = 0; i < 6; ++i) {
    names.push_back("large/part " + std::to_string(i) + ".bin");
    sizes.push_back((size_t{1} << 20) + rng() % (size_t{5} << 20));
  }
  std::map<std::string, std::string> before, current;  // path -> content's SHA-256
  // Each file written whole beside the folder, then renamed into place, so
  // that A's own folder never holds a mix either.
  auto rewriteAll = [&] {
    before = current;
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string data = randomBytes(rng, sizes[i]);
      const fs::path tmp = rig.dir.path() / "staging.tmp";
      testing::WriteText(tmp, data);
      fs::rename(tmp, a / names[i]);
      current[names[i]] = e2e::sha256Of(data);
    }
  };
  rewriteAll();

  ASSERT_TRUE(rig.startSignedIn(0)) << rig.why;
  ASSERT_TRUE(rig.startSignedIn(1)) << rig.why;
  const std::string room = rig.createFolder(0, "Storm");
  ASSERT_FALSE(room.empty()) << rig.why;
  ASSERT_TRUE(rig.join(1, room)) << rig.why;
  ASSERT_TRUE(rig.waitSynced(room)) << rig.why;
  const std::string devB = rig.client(1).device;
  step("in sync");

  // A block request whose sender was killed ends its download as failed
  // once its attempts are spent; the row then waits for the user's retry
  // (or a newer version). Retried here as a user would.
  auto retryFailed = [&] {
    for (auto& c : rig.clients) {
      if (!c.proc) continue;
      const json items = e2e::callResult(*c.proc, "FolderQueueItems", {room});
      if (!items.is_array()) continue;
      for (const json& it : items)
        if (it.is_object() && it.value("state", "") == "failed" && it.value("direction", "") == "down" &&
            it.contains("id") && it["id"].is_number_integer())
          (void)c.proc->call("FolderQueueRetry", {it["id"], "down"});
    }
  };

  int rewrites = 0;
  size_t mark = rig.hub->Frames().size();
  rewriteAll();
  for (int kill = 0; kill < kKills;) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    bool caughtUp = false;
    ASSERT_TRUE(e2e::eventually(
        [&] {
          if (!e2e::folderFramesFrom(*rig.hub, devB, "folder_sync_request", mark).empty()) return true;
          retryFailed();
          caughtUp = rig.inSync(room) && e2e::FolderTree::Read(b).diff(e2e::FolderTree::Read(a)).empty();
          return caughtUp;
        },
        rig.kLimit))
        << rig.tails();
    if (caughtUp) {
      // The indexes agree and both hold the new versions: the next rewrite.
      ASSERT_TRUE(rig.waitSynced(room)) << rig.why;
      const e2e::FolderTree t = e2e::FolderTree::Read(b);
      for (const std::string& rel : names) EXPECT_EQ(t.entries.at(rel), current.at(rel)) << rel;
      step("caught up after " + std::to_string(kill) + " kills; rewrite " + std::to_string(++rewrites));
      mark = rig.hub->Frames().size();
      rewriteAll();
      continue;
    }
    const size_t victim = rng() % 4 == 0 ? 0 : 1;
    const auto wait = std::chrono::milliseconds(rng() % 1500);
    std::this_thread::sleep_for(wait);
    rig.kill(victim);
    ++kill;
    for (const fs::path& folder : {a, b}) {
      const e2e::FolderTree t = e2e::FolderTree::Read(folder);
      for (const std::string& rel : names) {
        auto it = t.entries.find(rel);
        ASSERT_NE(it, t.entries.end()) << folder / rel;
        EXPECT_TRUE(it->second == before[rel] || it->second == current[rel])
            << folder / rel << " is neither version after a kill " << wait.count() << " ms in";
      }
    }
    step("kill " + std::to_string(kill) + ": " + rig.client(victim).name + " " + std::to_string(wait.count()) +
         " ms after B's request; every file old or new");
    mark = rig.hub->Frames().size();
    ASSERT_TRUE(rig.start(victim)) << rig.why;
    if (HasFailure()) return;
  }
  // Started again after the last kill: identical, indexes agreeing.
  ASSERT_TRUE(e2e::eventually(
      [&] {
        retryFailed();
        return rig.inSync(room);
      },
      rig.kLimit))
      << rig.describe(room);
  ASSERT_TRUE(rig.waitSynced(room)) << rig.why;
  const e2e::FolderTree t = e2e::FolderTree::Read(b);
  for (const std::string& rel : names) EXPECT_EQ(t.entries.at(rel), current.at(rel)) << rel;
  step("in sync after " + std::to_string(kKills) + " kills and " + std::to_string(rewrites + 1) + " rewrites");
  EXPECT_FALSE(rig.dsnLogged());
}

INSTANTIATE_TEST_SUITE_P(Seeds, FolderSyncKillStorm, ::testing::Values(uint64_t{20260119}, uint64_t{20260120}));

}  // namespace
}  // namespace pelorvane
