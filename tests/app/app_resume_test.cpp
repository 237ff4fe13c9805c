/*
 * Checks how a receiving App finds the checkpoint from which a download can resume. States are
 * written to disk as files, then looked up through a content key made from the room and the task,
 * with the task ID as the fallback. The last test makes sure that a task ID holding path parts can
 * neither read nor write outside the resume folder.
 */
#include <gtest/gtest.h>

#include "app_fakes.h"

namespace pelorvane::app {
namespace {

namespace fs = std::filesystem;

struct ResumeFixture {
  TempDir dir;
  fs::path root = dir.path() / "inst";
  std::unique_ptr<App> app;
  TransferTask task;
  ResumeFixture() {
    writeFile(root / ".pelorvane" / "manifest.json", "{}");
    app = App::New(prodConfig(), testOptions(Services{}, root / "Pelorvane-Client"));
    EXPECT_TRUE(app->detectInstallPaths());
    app->setCurrentGroup("room-1");
    task.ID = "task_100";
    task.FileName = "a.bin";
    task.FileSize = 4096;
    task.FileMD5 = "00112233445566778899aabbccddeeff";
    task.Direction = "download";
  }
  // Sets just the fields the lookup compares: task ID, content key and age.
  core::ResumeState stateOf(std::string id, std::string key, int64_t updatedAt) {
    core::ResumeState s;
    s.task_id = std::move(id);
    s.content_key = std::move(key);
    s.updated_at = updatedAt;
    return s;
  }
};

TEST(AppResume, ContentKeyOfTheRoomAndTheTask) {
  ResumeFixture f;
  EXPECT_EQ(f.app->buildTaskContentKey(&f.task), "room-1|a.bin|4096|00112233445566778899aabbccddeeff|download");
  EXPECT_EQ(f.app->buildTaskContentKey(nullptr), "");
  // The room is read when the key is built, so the same task gets a different key after a room
  // change.
  f.app->setCurrentGroup("room-2");
  EXPECT_EQ(f.app->buildTaskContentKey(&f.task).rfind("room-2|", 0), 0u);
}

TEST(AppResume, FindsTheCheckpointByContentElseByTaskID) {
  ResumeFixture f;
  EXPECT_FALSE(f.app->findReceiverResumeState(&f.task));
  EXPECT_FALSE(f.app->findReceiverResumeState(nullptr));

  // Saved under the task's own ID only.
  writeResumeState(f.root, f.stateOf("task_100", "", 5));
  auto own = f.app->findReceiverResumeState(&f.task);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->task_id, "task_100");

  // An earlier task for the same file, room and direction wins, newest first.
  const std::string key = f.app->buildTaskContentKey(&f.task);
  writeResumeState(f.root, f.stateOf("task_1", key, 7));
  writeResumeState(f.root, f.stateOf("task_2", key, 9));
  // This state is the newest of all, but its key has one character more; it must lose because keys
  // are compared whole, not by their beginning.
  writeResumeState(f.root, f.stateOf("task_3", key + "x", 11));
  auto found = f.app->findReceiverResumeState(&f.task);
  ASSERT_TRUE(found);
  // task_1 and task_2 both match the key, and 9 is later than 7. The task's own checkpoint,
  // task_100, comes after any content match.
  EXPECT_EQ(found->task_id, "task_2");

  // Without an installation root the storage path is the data root.
  AppTestAccess::setInstallPaths(*f.app, std::nullopt);
  const fs::path storage = f.dir.path() / "store";
  AppTestAccess::setStoragePath(*f.app, storage);
  // The states written under the old root are no longer seen once the data root has moved.
  EXPECT_FALSE(f.app->findReceiverResumeState(&f.task));
  writeResumeState(storage, f.stateOf("task_100", "", 1));
  EXPECT_TRUE(f.app->findReceiverResumeState(&f.task));
}

TEST(AppResume, APeersTaskIDNeverNamesAFileOutsideTheFolder) {
  ResumeFixture f;
  writeFile(f.root / "x.json", R"({"task_id":"x"})");
  // From .pelorvane/resume, "../../x" plus ".json" leads to the x.json written above, so a lookup
  // that joined the ID unchecked would find a real file.
  f.task.ID = "../../x";
  EXPECT_FALSE(f.app->findReceiverResumeState(&f.task));
  core::ResumeState s;
  s.task_id = f.task.ID;
  EXPECT_FALSE(core::SaveResumeState(f.app->resumeBaseDir(), s));
  // The queued writer is a second way to disk beside the direct save, so it must refuse the ID
  // too.
  f.app->resumeWriter()->Save(f.app->resumeBaseDir(), s);
  f.app->resumeWriter()->Close();
  EXPECT_EQ(readFile(f.root / "x.json"), R"({"task_id":"x"})");
  EXPECT_FALSE(fs::exists(f.root / ".pelorvane" / "resume"));
}

}  // namespace
}  // namespace pelorvane::app
