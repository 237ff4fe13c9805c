// Two client processes, two devices of one account: A binds a folder of
// nested folders, an empty file, a 40 MiB file and names with spaces and
// CJK; B joins the room with an empty folder and ends with the same files.
#include "folder_rig.h"

namespace pelorvane {
namespace {

namespace fs = std::filesystem;

TEST(FolderSyncJoin, JoinerReceivesTheWholeTree) {
  e2e::FolderRig rig(2);
  if (!rig.ok()) GTEST_SKIP() << rig.why;
  const fs::path a = rig.client(0).folder;
  fs::create_directories(a / "项目 资料" / "2026 季度" / "深 层");
  fs::create_directories(a / "nested" / "one" / "two");
  testing::WriteText(a / "read me.txt", "hello from A\n");
  testing::WriteText(a / "项目 资料" / "笔记 一.md", "# 笔记\n内容\n");
  testing::WriteText(a / "项目 資料.txt", "繁體\n");
  testing::WriteText(a / "项目 资料" / "2026 季度" / "深 层" / "サンプル ファイル.txt", "deep\n");
  testing::WriteText(a / "nested" / "one" / "two" / "leaf.txt", "leaf\n");
  testing::WriteText(a / "empty file", "");
  e2e::writeRandomFile(a / "nested" / "big blob.bin", size_t{40} << 20);
  const e2e::FolderTree source = e2e::FolderTree::Read(a);

  ASSERT_TRUE(rig.startSignedIn(0)) << rig.why;
  ASSERT_TRUE(rig.startSignedIn(1)) << rig.why;
  ASSERT_NE(rig.client(0).device, rig.client(1).device) << "the clients must be two devices";
  const std::string room = rig.createFolder(0, "Docs");
  ASSERT_FALSE(room.empty()) << rig.why;
  ASSERT_TRUE(rig.join(1, room)) << rig.why;
  EXPECT_EQ(rig.api->Members(room), (std::vector<std::string>{rig.client(0).device, rig.client(1).device}));

  ASSERT_TRUE(rig.waitSynced(room)) << rig.why;
  // A's files as they were written, now on both.
  EXPECT_EQ(e2e::FolderTree::Read(a).diff(source), "");
  EXPECT_EQ(e2e::FolderTree::Read(rig.client(1).folder).diff(source), "");
  EXPECT_EQ(fs::file_size(rig.client(1).folder / "empty file"), 0u);
  EXPECT_FALSE(rig.dsnLogged());
  // The rig's short quiet period is the one the engines run with.
  EXPECT_NE(rig.logs().find("PELORVANE_TEST_FOLDER_QUIET_MS: the engine's quiet period is 1000 ms"), std::string::npos);
}

}  // namespace
}  // namespace pelorvane
