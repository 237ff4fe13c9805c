#include "core/updater/version_cleanup.h"

#include <gtest/gtest.h>

#include <future>

#include "base/files.h"
#include "core/installroot/manifest.h"
#include "support/temp_dir.h"

namespace pelorvane::core::updater {
namespace {

namespace fs = std::filesystem;
using pelorvane::testing::TempDir;
using pelorvane::testing::WriteText;

TEST(VersionCleanupTest, KeepsTheTwoNewestAndTheCurrentAfterTheDelay) {
  TempDir dir;
  auto paths = installroot::NewPaths(dir.path());
  installroot::Manifest m;
  int64_t at = 100;
  for (const char* v : {"1.0.0", "1.1.0", "1.2.0", "1.3.0", "2.0.0"}) {
    m.versions.push_back({v, installroot::ClientEntryPath(v), at++});
    WriteText(paths.VersionedExePath(v), "exe");
  }
  m.current = "1.0.0";
  // An unsafe name only leaves the manifest.
  m.versions.push_back({"../escape", "x", 1});
  fs::create_directories(dir / "escape");
  ASSERT_TRUE(installroot::WriteManifest(paths.ManifestPath, m, 1));

  auto clock = std::make_shared<FakeClock>();
  auto done = std::async(std::launch::async, [&] { return CleanupOldVersions(Context::WithClock(clock), paths); });
  ASSERT_TRUE(clock->WaitForTimerDueIn(std::chrono::seconds(30)));
  EXPECT_TRUE(IsDirectory(paths.VersionedBinDir("1.1.0")));
  clock->Advance(std::chrono::seconds(30));
  auto r = done.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->removed, (std::vector<std::string>{"1.1.0", "1.2.0", "../escape"}));
  EXPECT_TRUE(r->failed.empty());
  EXPECT_EQ(r->foldersRemoved, (std::vector<std::string>{"1.1.0", "1.2.0"}));
  EXPECT_TRUE(r->manifestWriteError.empty());
  for (const char* gone : {"1.1.0", "1.2.0"}) EXPECT_FALSE(Exists(paths.VersionedBinDir(gone))) << gone;
  for (const char* kept : {"1.0.0", "1.3.0", "2.0.0"}) EXPECT_TRUE(IsDirectory(paths.VersionedBinDir(kept))) << kept;
  EXPECT_TRUE(IsDirectory(dir / "escape"));
  auto after = installroot::ReadManifest(paths.ManifestPath);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->versions.size(), 3u);
  EXPECT_EQ((*after)->current, "1.0.0");

  // Nothing left to prune: the manifest is not rewritten.
  auto before = fs::last_write_time(paths.ManifestPath);
  auto again = CleanupOldVersions(Context::Background(), paths, Duration::zero());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->removed.empty());
  EXPECT_EQ(fs::last_write_time(paths.ManifestPath), before);
}

TEST(VersionCleanupTest, NoManifestAndCancellation) {
  TempDir dir;
  auto paths = installroot::NewPaths(dir.path());
  auto none = CleanupOldVersions(Context::Background(), paths, Duration::zero());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->removed.empty());
  EXPECT_FALSE(Exists(paths.ManifestPath));
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(CleanupOldVersions(ctx, paths));
}

// What the clean-up logs: each folder removed or left with its error, and a
// manifest that could not be read is not called a failed write.
TEST(VersionCleanupTest, LogLinesTable) {
  VersionCleanupResult mixed;
  mixed.removed = {"1.1.0", "1.2.0", "../escape"};
  mixed.foldersRemoved = {"1.1.0"};
  mixed.failed = {{"1.2.0", "remove: busy"}};
  VersionCleanupResult unwritten;
  unwritten.manifestWriteError = "rename: denied";
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  struct Case {
    const char* name;
    Result<VersionCleanupResult> res;
    Context ctx;
    std::vector<std::string> want;
  } cases[] = {
      {"folders", mixed, Context::Background(),
       {"cleanup version 1.1.0 removed", "cleanup version 1.2.0 failed: remove: busy"}},
      {"manifest not written", unwritten, Context::Background(), {"cleanup manifest write failed: rename: denied"}},
      {"manifest not read", Fail(Error::New("parse manifest: bad")), Context::Background(),
       {"cleanup manifest read failed: parse manifest: bad"}},
      {"wait ended", Fail(ErrCanceled), ended, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionCleanupLogLines(c.res, c.ctx), c.want) << c.name;
}

// A damaged manifest stops the clean-up with its read error; nothing goes.
TEST(VersionCleanupTest, ADamagedManifestIsAReadError) {
  TempDir dir;
  auto paths = installroot::NewPaths(dir.path());
  WriteText(paths.ManifestPath, "{not json");
  WriteText(paths.VersionedExePath("1.0.0"), "exe");
  auto r = CleanupOldVersions(Context::Background(), paths, Duration::zero());
  ASSERT_FALSE(r);
  const auto lines = VersionCleanupLogLines(r, Context::Background());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("cleanup manifest read failed: ")) << lines[0];
  EXPECT_TRUE(IsDirectory(paths.VersionedBinDir("1.0.0")));
}

}  // namespace
}  // namespace pelorvane::core::updater
