/*
 * Checks the step that turns a downloaded package into a staged one: the file is copied into the
 * staged folder under a name built from its version, and the state file moves to staged with the
 * copy's digest. The tests set a starting state, call StageDownloadedPackageAtPaths and then
 * compare the result, the state file on disk and the staged folder. A refusal or failed copy must
 * leave the recorded state as it was. The last test drives the state change alone, without files.
 */
#include "core/updater/staging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/crypto.h"
#include "base/files.h"
#include "support/temp_dir.h"

namespace pelorvane::core::updater {
namespace {

namespace fs = std::filesystem;
using pelorvane::testing::ReadText;
using pelorvane::testing::TempDir;
using pelorvane::testing::WriteText;

class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override { WriteText(downloaded, "package bytes"); }
  // LastError starts out filled, so a test can see that staging clears it.
  void setState(std::string_view state) {
    UpgradeRuntimeState s = DefaultState("2.11.29", clock);
    s.State = std::string(state);
    s.LastError = "old";
    fs::create_directories(statePath.parent_path());
    ASSERT_TRUE(SaveState(statePath, &s, clock));
  }

  TempDir dir;
  FakeClock clock;
  fs::path downloaded = dir / "downloads" / "upgrade_2.12.0.pkg";
  fs::path statePath = dir / "state.json";
  fs::path staged = dir / "staged";
};

TEST_F(StagingTest, FromEachStateTable) {
  struct Case {
    const char* from;
    const char* wantError;  // "" when it stages
  };
  // Staging as a whole accepts failed, although transitionStateToStaged alone refuses it, as the
  // last test shows. In the three refused states a package is already staged, being applied or
  // being rolled back.
  const Case cases[] = {
      {"idle", ""},
      {"checking", ""},
      {"downloading", ""},
      {"failed", ""},
      {"staged", "cannot stage from state staged"},
      {"applying", "cannot stage from state applying"},
      {"rollback", "cannot stage from state rollback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    // A copy from the previous case would otherwise spoil the check that a refused call writes
    // nothing.
    fs::remove_all(staged);
    setState(c.from);
    auto r = StageDownloadedPackageAtPaths(downloaded, "2.12.0", "2.11.29", statePath, staged, clock);
    auto after = LoadState(statePath);
    ASSERT_TRUE(after);
    if (std::string(c.wantError).empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->path, staged / "upgrade_2.12.0.pkg");
      EXPECT_EQ(ReadText(r->path), "package bytes");
      EXPECT_EQ(r->state.State, "staged");
      EXPECT_EQ(r->state.TargetVersion, "2.12.0");
      EXPECT_EQ(r->state.Progress, 100);
      EXPECT_TRUE(r->state.LastError.empty());
      EXPECT_EQ(after->State, "staged");
      // The downloaded file stays.
      EXPECT_TRUE(IsRegularFile(downloaded));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.wantError);
      EXPECT_EQ(after->State, c.from);
      EXPECT_FALSE(Exists(staged / "upgrade_2.12.0.pkg"));
    }
  }
}

TEST_F(StagingTest, RefusedArgumentsTable) {
  struct Case {
    fs::path downloaded;
    std::string target;
    fs::path state, staged;
    const char* want;
  };
  // Each of the first rows fills one more argument, so the checks are met one after the other. In
  // the last two the version would become part of a file name: "../2.12.0" would lead out of the
  // staged folder, and a leading v is refused as well.
  const Case cases[] = {
      {"", "", "", "", "downloaded path is required"},
      {downloaded, "", "", "", "target version is required"},
      {downloaded, "2.12.0", "", "", "state path is required"},
      {downloaded, "2.12.0", statePath, "", "staged dir is required"},
      {downloaded, "../2.12.0", statePath, staged, "invalid target version: ../2.12.0"},
      {downloaded, "v2.12.0", statePath, staged, "invalid target version: v2.12.0"},
  };
  for (const auto& c : cases) {
    auto r = StageDownloadedPackageAtPaths(c.downloaded, c.target, "2.11.29", c.state, c.staged, clock);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // This test never calls setState(), so a state file here could only come from a refused call.
  EXPECT_FALSE(Exists(statePath));
}

TEST_F(StagingTest, CopyReplacesAndFailsCleanly) {
  // Longer than the 13 new bytes, so writing over it without cutting it off would leave a tail. No
  // state file exists yet; staging has to work without one.
  WriteText(staged / "upgrade_2.12.0.pkg", "an earlier, longer copy of another package");
  auto r = StageDownloadedPackageAtPaths(downloaded, "2.12.0", "2.11.29", statePath, staged, clock);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadText(r->path), "package bytes");
  struct stat st {};
  ASSERT_EQ(::stat(r->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Only the final name may remain, with no temporary file beside it.
  for (const auto& e : fs::directory_iterator(staged)) EXPECT_EQ(e.path().filename(), "upgrade_2.12.0.pkg");

  // A copy that fails leaves the state as it was.
  setState("idle");
  // Uses another version, so the copy of 2.12.0 made above cannot hide whether a file was left
  // behind.
  auto missing = StageDownloadedPackageAtPaths(dir / "nothing.pkg", "2.13.0", "2.11.29", statePath, staged, clock);
  ASSERT_FALSE(missing);
  EXPECT_EQ(LoadState(statePath)->State, "idle");
  EXPECT_FALSE(Exists(staged / "upgrade_2.13.0.pkg"));
}

// The staged copy's digest goes into the state file; with the verified
// digest given, a copy of other bytes (the download changed after it was
// verified) is not staged.
TEST_F(StagingTest, RecordsTheCopysDigestAndRefusesOtherBytes) {
  const std::string sum = Sha256Hex(ByteView("package bytes"));
  std::string upper = sum;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  // An empty digest skips the comparison, but the copy's digest is recorded all the same. An
  // upper-case one matches too, and the record keeps the spelling of Sha256Hex.
  for (const std::string& expected : {std::string(), sum, upper}) {
    // Reset each round, because a state of staged would refuse the next call.
    setState("idle");
    auto r = StageDownloadedPackageAtPaths(downloaded, "2.12.0", "2.11.29", statePath, staged, clock, expected);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->state.PackageSHA256, sum);
    EXPECT_EQ(LoadState(statePath)->PackageSHA256, sum);
  }
  setState("idle");
  auto other = StageDownloadedPackageAtPaths(downloaded, "2.12.0", "2.11.29", statePath, staged, clock,
                                             std::string(64, 'a'));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "staged package digest mismatch");
  EXPECT_EQ(LoadState(statePath)->State, "idle");
  // The rounds above left a copy under this very name, so a mismatch must leave no package behind,
  // not even the earlier one.
  EXPECT_FALSE(Exists(staged / "upgrade_2.12.0.pkg"));
}

TEST_F(StagingTest, TransitionToStagedFromEachStart) {
  for (const char* from : {"idle", "checking", "downloading"}) {
    UpgradeRuntimeState s = DefaultState("2.11.29", clock);
    s.State = from;
    s.LastError = "x";
    ASSERT_TRUE(transitionStateToStaged(&s, "2.12.0", clock)) << from;
    EXPECT_EQ(s.State, "staged");
    EXPECT_TRUE(s.LastError.empty());
  }
  UpgradeRuntimeState s = DefaultState("2.11.29", clock);
  s.State = "failed";
  // A failed state cannot go straight to staged; the error names both ends of the refused step.
  EXPECT_EQ(transitionStateToStaged(&s, "2.12.0", clock).error().Message(), "invalid transition: failed -> staged");
}

}  // namespace
}  // namespace pelorvane::core::updater
