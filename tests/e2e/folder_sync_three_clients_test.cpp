// Three client processes of one account: C joins late, while A is offline,
// and gets the folder from B; all three edit different files at once and end
// identical; A is offline while B edits and catches up once it is back.
#include "folder_scenario_steps.h"

namespace pelorvane {
namespace {

namespace fs = std::filesystem;
using e2e::json;

TEST(FolderSyncThreeClients, LateJoinerConcurrentEditsAndCatchUp) {
  e2e::FolderRig rig(3);
  if (!rig.ok()) GTEST_SKIP() << rig.why;
  const fs::path a = rig.client(0).folder, b = rig.client(1).folder, c = rig.client(2).folder;
  fs::create_directories(a / "shared" / "deep");
  testing::WriteText(a / "shared" / "deep" / "plan.txt", "plan\n");
  testing::WriteText(a / "a.txt", "a0\n");
  testing::WriteText(a / "b.txt", "b0\n");
  testing::WriteText(a / "c.txt", "c0\n");
  e2e::writeRandomFile(a / "shared" / "data.bin", size_t{5} << 20);

  ASSERT_TRUE(rig.startSignedIn(0)) << rig.why;
  ASSERT_TRUE(rig.startSignedIn(1)) << rig.why;
  const std::string room = rig.createFolder(0, "Team");
  ASSERT_FALSE(room.empty()) << rig.why;
  ASSERT_TRUE(rig.join(1, room)) << rig.why;
  ASSERT_TRUE(rig.waitSynced(room)) << rig.why;

  // C joins while A, the folder's first device, is offline: B serves it.
  rig.stop(0);
  ASSERT_TRUE(rig.startSignedIn(2)) << rig.why;
  ASSERT_TRUE(rig.join(2, room)) << rig.why;
  ASSERT_TRUE(rig.waitSynced(room)) << rig.why;
  EXPECT_EQ(e2e::FolderTree::Read(c).diff(e2e::FolderTree::Read(b)), "");
  ASSERT_TRUE(rig.start(0)) << rig.why;
  ASSERT_TRUE(rig.waitSynced(room)) << rig.why;

  // Three edits of three files at once.
  testing::WriteText(a / "a.txt", "a1 from A\n");
  testing::WriteText(b / "b.txt", "b1 from B\n");
  testing::WriteText(c / "c.txt", "c1 from C\n");
  ASSERT_TRUE(rig.waitSynced(room)) << rig.why;
  for (const fs::path& f : {a, b, c}) {
    EXPECT_EQ(testing::ReadText(f / "a.txt"), "a1 from A\n") << f;
    EXPECT_EQ(testing::ReadText(f / "b.txt"), "b1 from B\n") << f;
    EXPECT_EQ(testing::ReadText(f / "c.txt"), "c1 from C\n") << f;
  }

  // A offline while B edits, adds and deletes; back, A catches up.
  rig.stop(0);
  testing::WriteText(b / "shared" / "deep" / "plan.txt", "plan, second draft\n");
  testing::WriteText(b / "shared" / "new from B.txt", "new\n");
  fs::remove(b / "c.txt");
  ASSERT_TRUE(rig.waitSynced(room)) << rig.why;
  ASSERT_TRUE(rig.start(0)) << rig.why;
  ASSERT_TRUE(rig.waitSynced(room)) << rig.why;
  EXPECT_EQ(testing::ReadText(a / "shared" / "deep" / "plan.txt"), "plan, second draft\n");
  EXPECT_EQ(testing::ReadText(a / "shared" / "new from B.txt"), "new\n");
  EXPECT_FALSE(fs::exists(a / "c.txt"));
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(e2e::conflictsOf(rig, i, room), json::array()) << i;
  EXPECT_FALSE(rig.dsnLogged());
}

}  // namespace
}  // namespace pelorvane
