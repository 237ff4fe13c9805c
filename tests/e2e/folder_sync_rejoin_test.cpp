// B leaves the folder room and joins it again with the same folder: its
// next edit reaches A (its counter never restarts below what A has seen
// from it), and both end identical with no conflict.
#include "folder_scenario_steps.h"

namespace pelorvane {
namespace {

namespace fs = std::filesystem;
using e2e::callResult;
using e2e::json;

bool engineRuns(e2e::FolderRig& rig, size_t i, const std::string& room) {
  json list = callResult(rig.proc(i), "FolderListActiveEngines");
  if (!list.is_array()) return false;
  for (const json& e : list)
    if (e.value("room_id", "") == room) return true;
  return false;
}

TEST(FolderSyncRejoin, EditAfterRejoinReachesA) {
  e2e::FolderRig rig(2);
  if (!rig.ok()) GTEST_SKIP() << rig.why;
  const fs::path a = rig.client(0).folder, b = rig.client(1).folder;
  fs::create_directories(a / "notes");
  testing::WriteText(a / "notes" / "todo.txt", "one\n");
  testing::WriteText(a / "readme.txt", "readme\n");

  ASSERT_TRUE(rig.startSignedIn(0)) << rig.why;
  ASSERT_TRUE(rig.startSignedIn(1)) << rig.why;
  const std::string room = rig.createFolder(0, "Notes");
  ASSERT_FALSE(room.empty()) << rig.why;
  ASSERT_TRUE(rig.join(1, room)) << rig.why;
  ASSERT_TRUE(rig.waitSynced(room)) << rig.why;
  // B's edits before it leaves raise its counter on A's side.
  for (int i = 0; i < 3; ++i) {
    testing::WriteText(b / "notes" / "todo.txt", "one\nfrom B " + std::to_string(i) + "\n");
    ASSERT_TRUE(rig.waitSynced(room)) << rig.why;
  }

  json left = rig.proc(1).call("FolderLeaveRoom", {room});
  ASSERT_TRUE(left.contains("result")) << left.dump();
  ASSERT_TRUE(e2e::eventually([&] { return !engineRuns(rig, 1, room); }, rig.kLimit));
  ASSERT_TRUE(rig.join(1, room)) << rig.why;
  ASSERT_TRUE(rig.waitSynced(room)) << rig.why;

  testing::WriteText(b / "notes" / "todo.txt", "one\nafter the rejoin\n");
  testing::WriteText(b / "new on b.txt", "new\n");
  ASSERT_TRUE(rig.waitSynced(room)) << rig.why;
  EXPECT_EQ(testing::ReadText(a / "notes" / "todo.txt"), "one\nafter the rejoin\n");
  EXPECT_EQ(testing::ReadText(a / "new on b.txt"), "new\n");
  EXPECT_EQ(e2e::conflictsOf(rig, 0, room), json::array());
  EXPECT_EQ(e2e::conflictsOf(rig, 1, room), json::array());
  EXPECT_FALSE(rig.dsnLogged());
}

}  // namespace
}  // namespace pelorvane
