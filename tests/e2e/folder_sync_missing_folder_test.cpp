// A and B in sync; then A's folder is removed, or replaced by an empty
// folder, while A runs or while it is stopped. A neither makes the folder
// again nor scans it: its room stands in "error" with folder_missing, the
// flag the Sync page shows its text for, A sends no deletion, and B keeps
// every file.
#include <thread>

#include "folder_scenario_steps.h"

namespace pelorvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using e2e::FolderTree;
using e2e::json;

// Whether an index client i sent since frame number from marks an entry
// deleted.
bool sentDeletion(e2e::FolderRig& rig, size_t i, size_t from) {
  for (const char* kind : {"folder_sync_index", "folder_sync_index_update"})
    for (const json& env : e2e::folderFramesFrom(*rig.hub, rig.client(i).device, kind, from))
      for (const json& f : e2e::envelopePayload(env).value("files", json::array()))
        if (f.is_object() && f.value("is_deleted", false)) return true;
  return false;
}

TEST(FolderSyncMissingFolder, NoPeerLosesAFileAndThePageSaysWhy) {
  enum How { Removed, Replaced };
  const struct Case {
    const char* what;
    How how;
    bool restart;  // A is stopped before the change and started after it
  } cases[] = {
      {"removed while A is stopped", Removed, true},
      {"replaced by an empty folder while A runs", Replaced, false},
      {"replaced by an empty folder while A is stopped", Replaced, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    e2e::FolderRig rig(2);
    if (!rig.ok()) GTEST_SKIP() << rig.why;
    const fs::path a = rig.client(0).folder, b = rig.client(1).folder;
    fs::create_directories(a / "notes" / "deep");
    testing::WriteText(a / "readme.txt", "readme\n");
    testing::WriteText(a / "notes" / "todo.txt", "one\ntwo\n");
    testing::WriteText(a / "notes" / "deep" / "leaf.md", "# leaf\n");

    const std::string room = rig.startInSync("Notes");
    ASSERT_FALSE(room.empty()) << rig.why;
    const FolderTree synced = FolderTree::Read(b);
    ASSERT_EQ(synced.entries.size(), 5u);
    const size_t mark = rig.hub->Frames().size();

    if (c.restart) rig.stop(0);
    if (c.how == Removed) {
      fs::remove_all(a);
    } else {
      fs::rename(a, rig.dir.path() / "folder-a-away");
      fs::create_directories(a);
    }
    if (c.restart) {
      ASSERT_TRUE(rig.start(0)) << rig.why;
    } else {
      // The user asks for a scan now, as the Sync page's button does.
      json now = rig.proc(0).call("FolderSyncNow", {room});
      ASSERT_TRUE(now.contains("result")) << now.dump();
    }

    json o;
    ASSERT_TRUE(testing::Eventually(
        [&] {
          o = rig.overview(0, room);
          return o.is_object() && o.value("state", "") == "error" && o.value("folder_missing", false);
        },
        rig.kLimit))
        << o.dump() << "\n"
        << rig.describe(room) << rig.tails();
    // Whatever A would have sent has had time to reach B.
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(1s);
      ASSERT_EQ(FolderTree::Read(b).diff(synced), "");
    }
    EXPECT_FALSE(sentDeletion(rig, 0, mark));
    EXPECT_EQ(FolderTree::Read(b).diff(synced), "");
    json ob = rig.overview(1, room);
    EXPECT_FALSE(ob.value("folder_missing", true)) << ob.dump();
    // A's folder is not made again, and no layout appears in its stead.
    EXPECT_EQ(fs::exists(a), c.how == Replaced);
    EXPECT_FALSE(fs::exists(a / ".pvsync"));
    if (c.how == Replaced) {
      EXPECT_TRUE(fs::is_empty(a));
    }
    o = rig.overview(0, room);
    EXPECT_EQ(o.value("state", ""), "error") << o.dump();
    EXPECT_FALSE(rig.dsnLogged());
  }
}

}  // namespace
}  // namespace pelorvane
