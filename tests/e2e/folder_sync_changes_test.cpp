// Two client processes keep a folder identical through a series of changes,
// one step after the other: an edit on B reaches A, a deletion on A removes
// the file on B and keeps it among B's versions, an empty folder goes too,
// and renames of a file, of a folder of 200 files and of a name's letter
// case leave no old path and no copy behind. Each step ends with both
// folders compared file by file.
#include <fmt/format.h>

#include "folder_rig.h"

namespace pelorvane {
namespace {

namespace fs = std::filesystem;
using e2e::FolderRig;
using e2e::FolderTree;
using nlohmann::json;

constexpr size_t kBatch = 200;

std::string batchName(size_t i) { return fmt::format("f{:03}.txt", i); }

// Block requests client i sent that name a path below prefix.
size_t requestsFor(FolderRig& rig, size_t i, const std::string& prefix) {
  size_t n = 0;
  for (const std::string& f : rig.framesFrom(i, "folder_sync_request"))
    if (f.find(prefix) != std::string::npos) ++n;
  return n;
}

TEST(FolderSyncChanges, EditsDeletionsAndRenamesReachThePeer) {
  // The one scenario at the engines' own quiet periods.
  FolderRig rig(2, {}, FolderRig::kEngineDefault);
  if (!rig.ok()) GTEST_SKIP() << rig.why;
  const fs::path a = rig.client(0).folder, b = rig.client(1).folder;
  testing::WriteText(a / "doc.txt", "first version\n");
  testing::WriteText(a / "gone.txt", "deleted on A\n");
  fs::create_directories(a / "empty dir");
  fs::create_directories(a / "dir");
  testing::WriteText(a / "dir" / "keep.txt", "renamed on A\n");
  testing::WriteText(a / "Case.txt", "case-only rename\n");
  fs::create_directories(a / "batch");
  for (size_t i = 0; i < kBatch; ++i) testing::WriteText(a / "batch" / batchName(i), "batch file " + batchName(i));

  ASSERT_TRUE(rig.startSignedIn(0)) << rig.why;
  ASSERT_TRUE(rig.startSignedIn(1)) << rig.why;
  const std::string room = rig.createFolder(0, "Changes");
  ASSERT_FALSE(room.empty()) << rig.why;
  ASSERT_TRUE(rig.join(1, room)) << rig.why;
  ASSERT_TRUE(rig.waitSynced(room)) << rig.why;
  ASSERT_EQ(FolderTree::Read(b).entries.size(), FolderTree::Read(a).entries.size());

  // Each step changes one folder; afterwards both are in sync and the check
  // holds on B's side ("" when it does).
  struct Step {
    const char* what;
    bool rename;  // then the folder holds as many entries as before
    std::function<void()> change;
    std::function<std::string()> check;
  };
  auto absent = [](const fs::path& p) { return fs::exists(fs::symlink_status(p)) ? p.string() + " is left\n" : ""; };
  auto content = [](const fs::path& p, const std::string& want) {
    return testing::ReadText(p) == want ? "" : p.string() + " holds \"" + testing::ReadText(p) + "\"\n";
  };
  size_t requestsBefore = 0;
  const Step steps[] = {
      {"an edit on B reaches A", false, [&] { testing::WriteText(b / "doc.txt", "second version, written on B\n"); },
       [&] { return content(a / "doc.txt", "second version, written on B\n"); }},
      {"a deletion on A removes the file on B and keeps it in B's versions", false, [&] { fs::remove(a / "gone.txt"); },
       [&] {
         std::string out = absent(b / "gone.txt");
         json versions = e2e::callResult(rig.proc(1), "FolderListVersions", {room, "gone.txt"});
         if (!versions.is_array() || versions.empty()) out += "no version of gone.txt on B: " + versions.dump() + "\n";
         return out;
       }},
      {"an empty folder deleted on A goes on B", false, [&] { fs::remove(a / "empty dir"); },
       [&] { return absent(b / "empty dir"); }},
      {"a file renamed on A", true, [&] {
         requestsBefore = requestsFor(rig, 1, "dir/kept.txt");
         fs::rename(a / "dir" / "keep.txt", a / "dir" / "kept.txt");
       },
       [&] {
         return absent(b / "dir" / "keep.txt") + content(b / "dir" / "kept.txt", "renamed on A\n");
       }},
      {"a folder of 200 files renamed on A", true, [&] { fs::rename(a / "batch", a / "batch moved"); },
       [&] {
         std::string out = absent(b / "batch");
         for (size_t i = 0; i < kBatch; ++i) out += content(b / "batch moved" / batchName(i), "batch file " + batchName(i));
         return out;
       }},
      {"a case-only rename on A", true, [&] { fs::rename(a / "Case.txt", a / "CASE.txt"); },
       [&] { return absent(b / "Case.txt") + content(b / "CASE.txt", "case-only rename\n"); }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const size_t entriesBefore = FolderTree::Read(a).entries.size();
    s.change();
    ASSERT_TRUE(testing::Eventually([&] { return s.check().empty(); }, FolderRig::kLimit))
        << s.check() << rig.describe(room) << rig.tails();
    ASSERT_TRUE(rig.waitSynced(room)) << rig.why;
    EXPECT_EQ(s.check(), "");
    // No conflict and no copy: a rename leaves as many entries as before.
    EXPECT_EQ(rig.conflicts(0, room), 0);
    EXPECT_EQ(rig.conflicts(1, room), 0);
    if (s.rename) {
      EXPECT_EQ(FolderTree::Read(b).entries.size(), entriesBefore);
    }
  }
  // What the renames cost: B fetched each renamed file's content once.
  const size_t fileRequests = requestsFor(rig, 1, "dir/kept.txt") - requestsBefore;
  const size_t batchRequests = requestsFor(rig, 1, "batch moved/");
  const size_t caseRequests = requestsFor(rig, 1, "CASE.txt");
  RecordProperty("rename_file_block_requests", std::to_string(fileRequests));
  RecordProperty("rename_folder_block_requests", std::to_string(batchRequests));
  RecordProperty("rename_case_block_requests", std::to_string(caseRequests));
  std::printf("block requests after renames: file %zu, folder of %zu files %zu, case-only %zu\n", fileRequests,
              kBatch, batchRequests, caseRequests);
  EXPECT_LE(fileRequests, 1u);
  EXPECT_LE(batchRequests, kBatch);
  EXPECT_LE(caseRequests, 1u);
  EXPECT_FALSE(rig.dsnLogged());
}

}  // namespace
}  // namespace pelorvane
