#include "core/updater/upgrade_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "base/files.h"
#include "base/time_format.h"
#include "core/updater/upgrade_paths.h"
#include "support/temp_dir.h"

namespace pelorvane::core::updater {
namespace {

namespace fs = std::filesystem;
using pelorvane::testing::ReadText;
using pelorvane::testing::TempDir;
using pelorvane::testing::WriteText;

class UpgradeStateTest : public ::testing::Test {
 protected:
  TempDir dir;
  FakeClock clock{WallTime(std::chrono::seconds(1700000000) + std::chrono::milliseconds(250))};
  fs::path path = dir / "upgrade" / "state.json";
};

TEST_F(UpgradeStateTest, EncodesKeysInOrderWithTwoSpaces) {
  UpgradeRuntimeState s = DefaultState("1.2.3", clock);
  s.TargetVersion = "1.3.0";
  s.State = "staged";
  s.Progress = 100;
  s.LastError = "x";
  auto text = EncodeState(s);
  ASSERT_TRUE(text) << text.error().Message();
  const std::string want = "{\n  \"currentVersion\": \"1.2.3\",\n  \"targetVersion\": \"1.3.0\",\n"
                           "  \"state\": \"staged\",\n  \"progress\": 100,\n  \"lastError\": \"x\",\n"
                           "  \"updatedAt\": \"" + FormatRFC3339(clock.WallNow()) + "\"\n}";
  EXPECT_EQ(*text, want);
  // Empty target and error are left out.
  auto idle = EncodeState(DefaultState("1.2.3", clock));
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->find("targetVersion"), std::string::npos);
  EXPECT_EQ(idle->find("lastError"), std::string::npos);
  auto back = ParseState(*text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->TargetVersion, "1.3.0");
  EXPECT_EQ(back->UpdatedAt, clock.WallNow());
  EXPECT_EQ(idle->find("packageSha256"), std::string::npos);
  // The staged package's digest follows the error.
  s.PackageSHA256 = std::string(64, 'e');
  auto withDigest = EncodeState(s);
  ASSERT_TRUE(withDigest);
  EXPECT_NE(withDigest->find("  \"lastError\": \"x\",\n  \"packageSha256\": \"" + s.PackageSHA256 + "\",\n"),
            std::string::npos)
      << *withDigest;
  auto again = ParseState(*withDigest);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->PackageSHA256, s.PackageSHA256);
}

// Each file is damaged: EnsureStateFileAtPath replaces it with an idle
// record noted "state_corrupted_recovered", and a staged package stays.
TEST_F(UpgradeStateTest, DamagedFilesTable) {
  const std::string good = R"({"currentVersion":"1.2.3","state":"staged","targetVersion":"1.3.0","progress":100})";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"updatedAt not RFC 3339", R"({"currentVersion":"1.2.3","state":"idle","progress":0,"updatedAt":"yesterday"})"},
      {"state done", R"({"currentVersion":"1.2.3","state":"done","progress":0})"},
      {"progress 101", R"({"currentVersion":"1.2.3","state":"idle","progress":101})"},
      {"progress below 0", R"({"currentVersion":"1.2.3","state":"idle","progress":-0.5})"},
      {"progress a string", R"({"currentVersion":"1.2.3","state":"idle","progress":"5"})"},
      {"target leaves its folder", R"({"currentVersion":"1.2.3","state":"staged","targetVersion":"../../x","progress":100})"},
      {"target not a plain version", R"({"currentVersion":"1.2.3","state":"staged","targetVersion":"v1.3.0","progress":100})"},
      {"current leaves its folder", R"({"currentVersion":"../1","state":"idle","progress":0})"},
      {"package digest not hex",
       R"({"currentVersion":"1.2.3","state":"staged","targetVersion":"1.3.0","progress":100,"packageSha256":"../x"})"},
      {"package digest upper case",
       R"({"currentVersion":"1.2.3","state":"staged","targetVersion":"1.3.0","progress":100,"packageSha256":")" +
           std::string(64, 'E') + "\"}"},
      {"not JSON", "{\"state\":"},
      {"an array", "[]"},
      {"empty", ""},
      {"65,537 bytes", good + std::string(65537 - good.size(), ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(path, c.text);
    WriteText(dir / "upgrade" / "staged" / "upgrade_1.3.0.pkg", "package");
    auto s = EnsureStateFileAtPath(path, "1.2.3", clock);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->State, "idle");
    EXPECT_EQ(s->CurrentVersion, "1.2.3");
    EXPECT_EQ(s->LastError, "state_corrupted_recovered");
    EXPECT_TRUE(s->TargetVersion.empty());
    auto reread = LoadState(path);
    ASSERT_TRUE(reread) << reread.error().Message();
    EXPECT_EQ(reread->LastError, "state_corrupted_recovered");
    EXPECT_TRUE(IsRegularFile(dir / "upgrade" / "staged" / "upgrade_1.3.0.pkg"));
  }
}

TEST_F(UpgradeStateTest, FilesThatLoad) {
  struct Case {
    const char* name;
    std::string text;
    std::string wantState, wantCurrent;
    bool rewritten;
  };
  const Case cases[] = {
      // The size bound itself is accepted.
      {"65,536 bytes", [] {
         std::string t = R"({"currentVersion":"1.2.3","state":"staged","targetVersion":"1.3.0","progress":100})";
         return t + std::string(65536 - t.size(), ' ');
       }(), "staged", "1.2.3", false},
      {"no updatedAt", R"({"currentVersion":"1.2.3","state":"idle","progress":0})", "idle", "1.2.3", false},
      {"keys in any case, unknown keys", R"({"CURRENTVERSION":"1.0.0","State":"failed","Progress":3,"extra":[1]})",
       "failed", "1.0.0", false},
      {"empty current takes the running one", R"({"state":"idle","progress":0})", "idle", "1.2.3", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(path, c.text);
    auto s = EnsureStateFileAtPath(path, "1.2.3", clock);
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->State, c.wantState);
    EXPECT_EQ(s->CurrentVersion, c.wantCurrent);
    EXPECT_TRUE(s->LastError.empty());
    EXPECT_EQ(ReadText(path) != c.text, c.rewritten);
  }
  // A missing file is created without a note; a missing version is "unknown".
  fs::remove(path);
  auto fresh = EnsureStateFileAtPath(path, "", clock);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->CurrentVersion, "unknown");
  EXPECT_TRUE(fresh->LastError.empty());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(UpgradeStateTest, MovesTable) {
  const char* states[] = {"idle", "checking", "downloading", "staged", "applying", "rollback", "failed"};
  const std::set<std::pair<std::string, std::string>> allowed = {
      {"idle", "checking"},       {"checking", "idle"},   {"checking", "downloading"}, {"checking", "failed"},
      {"downloading", "staged"},  {"downloading", "failed"}, {"staged", "applying"},   {"staged", "idle"},
      {"applying", "idle"},       {"applying", "rollback"}, {"applying", "failed"},    {"rollback", "idle"},
      {"rollback", "failed"},     {"failed", "idle"},
  };
  for (const char* from : states) {
    for (const char* to : states) {
      const bool want = allowed.count({from, to}) > 0;
      EXPECT_EQ(CanTransition(from, to), want) << from << " -> " << to;
      UpgradeRuntimeState s = DefaultState("1.2.3", clock);
      s.State = from;
      s.TargetVersion = "1.3.0";
      s.LastError = "old";
      auto st = Transition(&s, to, "", "", 50, clock);
      EXPECT_EQ(st.has_value(), want) << from << " -> " << to;
      if (want) {
        // An empty target keeps the old one; an empty error clears it.
        EXPECT_EQ(s.TargetVersion, "1.3.0");
        EXPECT_TRUE(s.LastError.empty());
        EXPECT_EQ(s.State, to);
      } else {
        EXPECT_EQ(st.error().Message(), fmt::format("invalid transition: {} -> {}", from, to));
        EXPECT_EQ(s.State, from);
        EXPECT_EQ(s.LastError, "old");
      }
    }
  }
}

TEST_F(UpgradeStateTest, ErrorsTable) {
  UpgradeRuntimeState s = DefaultState("1.2.3", clock);
  auto progress = Transition(&s, "checking", "1.3.0", "e", 100.5, clock);
  ASSERT_FALSE(progress);
  EXPECT_EQ(progress.error().Message(), "invalid progress: 100.5");
  EXPECT_EQ(s.State, "idle");
  EXPECT_TRUE(s.TargetVersion.empty());
  EXPECT_EQ(Transition(nullptr, "checking", "", "", 0, clock).error().Message(), "upgrade state is nil");
  EXPECT_EQ(SaveState(path, nullptr, clock).error().Message(), "upgrade state is nil");
  s.State = "done";
  s.Progress = -1;
  // The state is tested first; nothing is written.
  EXPECT_EQ(SaveState(path, &s, clock).error().Message(), "invalid state: done");
  s.State = "idle";
  EXPECT_EQ(SaveState(path, &s, clock).error().Message(), "invalid progress: -1");
  EXPECT_FALSE(Exists(path));
}

// The state file cannot be replaced by a rename (a folder in its place):
// the save removes it and renames again; a folder that cannot be removed
// fails the save and leaves no temporary file.
TEST_F(UpgradeStateTest, SaveWhenTheRenameFails) {
  UpgradeRuntimeState s = DefaultState("1.2.3", clock);
  fs::create_directories(path);
  ASSERT_TRUE(SaveState(path, &s, clock));
  EXPECT_TRUE(IsRegularFile(path));
  EXPECT_TRUE(LoadState(path));

  fs::remove(path);
  fs::create_directories(path / "inside");
  auto st = SaveState(path, &s, clock);
  EXPECT_FALSE(st);
  EXPECT_TRUE(IsDirectory(path / "inside"));
  for (const auto& e : fs::directory_iterator(path.parent_path()))
    EXPECT_EQ(e.path().filename(), "state.json") << e.path();
}

TEST_F(UpgradeStateTest, SaveStampsNow) {
  UpgradeRuntimeState s = DefaultState("1.2.3", clock);
  clock.Advance(std::chrono::seconds(5));
  // The folder is not made here.
  EXPECT_FALSE(SaveState(path, &s, clock));
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(SaveState(path, &s, clock));
  EXPECT_EQ(s.UpdatedAt, clock.WallNow());
  auto back = LoadState(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->UpdatedAt, clock.WallNow());
}

TEST(UpgradePathsTest, FolderOfTheExecutable) {
  TempDir dir;
  fs::create_directories(dir / "root" / ".pelorvane" / "bin" / "1.2.3");
  EXPECT_EQ(UpgradeDirForExecutable(dir / "root" / ".pelorvane" / "bin" / "1.2.3" / "Pelorvane-Client"),
            dir.path() / "root" / ".pelorvane" / "runtime" / "upgrade");
  fs::create_directories(dir / "loose");
  EXPECT_EQ(UpgradeDirForExecutable(dir / "loose" / "Pelorvane-Client"), dir.path() / "loose" / "runtime" / "upgrade");

  SetRuntimeUpgradeDirOverride(dir / "over");
  EXPECT_EQ(*RuntimeStatePath(), dir.path() / "over" / "state.json");
  ASSERT_TRUE(EnsureUpgradeRuntimeLayout());
  for (const char* d : {"downloads", "staged", "backup"}) EXPECT_TRUE(IsDirectory(dir / "over" / d)) << d;
  SetRuntimeUpgradeDirOverride({});
  EXPECT_TRUE(getRuntimeUpgradeDirOverride().empty());
  EXPECT_EQ(PackageFileName("1.3.0"), "upgrade_1.3.0.pkg");
}

}  // namespace
}  // namespace pelorvane::core::updater
