/*
 * Checks how an install root is laid out, recognised and searched for, along with the helpers for
 * folder names and leftover binaries. Layout and internal-path checks are pure path arithmetic on
 * folders that need not exist, while the root search and the cleanup work on real trees in a
 * temporary folder. The tables list inputs beside the wanted result, and many rows exist to
 * separate two cases that look alike.
 */
#include "core/installroot/paths.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace pelorvane::core::installroot {
namespace {

namespace fs = std::filesystem;
using pelorvane::testing::TempDir;
using pelorvane::testing::WriteText;

TEST(PathsTest, Layout) {
  Paths p = NewPaths("/opt/pv");
  EXPECT_EQ(p.Root, fs::path("/opt/pv"));
  EXPECT_EQ(p.HiddenDir, fs::path("/opt/pv/.pelorvane"));
  EXPECT_EQ(p.ManifestPath, fs::path("/opt/pv/.pelorvane/manifest.json"));
  EXPECT_EQ(p.BinDir, fs::path("/opt/pv/.pelorvane/bin"));
  EXPECT_EQ(p.RuntimeDir, fs::path("/opt/pv/.pelorvane/runtime"));
  EXPECT_EQ(p.ConfPath, fs::path("/opt/pv/.pelorvane/conf.ini"));
  EXPECT_EQ(p.LogPath, fs::path("/opt/pv/.pelorvane/pelorvane.log"));
  EXPECT_EQ(p.SQLitePath, fs::path("/opt/pv/.pelorvane/folder_sync.db"));
  EXPECT_EQ(p.FilesDir, fs::path("/opt/pv/data"));
  // NewPaths leaves these two empty; the internal-path test below fills in UserDataDir on its own
  // copy.
  EXPECT_TRUE(p.UserDataDir.empty());
  EXPECT_TRUE(p.CacheDir.empty());
  EXPECT_EQ(p.VersionedExePath("1.2.3"), fs::path("/opt/pv/.pelorvane/bin/1.2.3") / kClientExeName);
  // The "." part and the trailing slash are normalised away, so differently spelled roots give
  // equal paths.
  EXPECT_EQ(NewPaths("/opt/./pv/").HiddenDir, fs::path("/opt/pv/.pelorvane"));
}

TEST(PathsTest, InternalPathTable) {
  Paths p = NewPaths("/opt/pv");
  Paths withUser = p;
  // Only this copy has a user data folder. The rows using p also show that an empty UserDataDir
  // does not match everything.
  withUser.UserDataDir = "/home/u/.local/share/pv";
  struct Case {
    const Paths* paths;
    const char* path;
    bool want;
  };
  // Matching goes by whole path components after ".." is resolved: .pelorvane2 shares the leading
  // text but is another folder, and data/../.pelorvane leads back inside. The root itself and its
  // data folder are not internal.
  const Case cases[] = {
      {&p, "/opt/pv/.pelorvane", true},
      {&p, "/opt/pv/.pelorvane/", true},
      {&p, "/opt/pv/.pelorvane/bin/x", true},
      {&p, "/opt/pv/data/../.pelorvane/runtime", true},
      {&p, "/opt/pv", false},
      {&p, "/opt/pv/data", false},
      {&p, "/opt/pv/.pelorvane2", false},
      {&p, "/opt/pv/.pelorvane/../data", false},
      {&p, "   ", false},
      {&p, "", false},
      {&p, ".pelorvane", false},  // relative against an absolute base
      {&withUser, "/home/u/.local/share/pv/cache", true},
      {&withUser, "/home/u/.local/share", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.paths->IsInternalPath(c.path), c.want) << c.path;
}

TEST(PathsTest, FindRootTable) {
  TempDir t;
  fs::path base = t.path();
  // high: a real root with the launcher; high/a/b: bare ".pelorvane" folders;
  // high/m: a root by its manifest; plain file marker in high/f.
  fs::create_directories(base / "high/.pelorvane");
  // An empty launcher file is enough to make high qualify; its presence beside the hidden folder
  // counts, not its content.
  WriteText(base / "high" / kLauncherName, "");
  fs::create_directories(base / "high/a/.pelorvane");
  fs::create_directories(base / "high/a/b/.pelorvane");
  fs::create_directories(base / "high/a/b/c");
  // An empty JSON object is enough as well, so this root qualifies without a launcher.
  WriteText(base / "high/m/.pelorvane/manifest.json", "{}");
  fs::create_directories(base / "high/m/x");
  WriteText(base / "high/f/.pelorvane", "not a folder");
  WriteText(base / "high/m/x/file.txt", "");
  fs::create_directories(base / "bare/one/.pelorvane");
  fs::create_directories(base / "bare/one/two/.pelorvane");
  fs::create_directories(base / "bare/one/two/three");
  struct Case {
    const char* rule;
    fs::path start;
    fs::path want;
  };
  // From high/a/b/c the search passes the bare markers in b and a and goes on to high, which has
  // the launcher. In the last row no folder on the way up qualifies, so the deepest bare one, two,
  // wins over one. That row relies on no folder above the temporary one being a qualifying root.
  const Case cases[] = {
      {"qualifying root higher up beats bare folders", base / "high/a/b/c", base / "high"},
      {"manifest qualifies", base / "high/m/x", base / "high/m"},
      {"a file starts from its folder", base / "high/m/x/file.txt", base / "high/m"},
      {"a missing path is taken as a folder", base / "high/m/x/nope/deeper", base / "high/m"},
      {"a plain file marker does not count", base / "high/f", base / "high"},
      {"deepest bare folder is the fall-back", base / "bare/one/two/three", base / "bare/one/two"},
  };
  for (const auto& c : cases) {
    auto got = FindRoot(c.start);
    ASSERT_TRUE(got) << c.rule << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.rule;
  }
}

TEST(PathsTest, FindRootWithoutMarker) {
  // No folder above /proc holds a marker.
  auto got = FindRoot("/proc/self/fdinfo");
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), ErrRootNotFound));
  // The error's own text names the starting path, while callers match the kind of error through
  // ErrRootNotFound.
  EXPECT_EQ(got.error().Own(), ".pelorvane marker not found upward from /proc/self/fdinfo");
}

TEST(PathsTest, SafeDirNameTable) {
  struct Case {
    std::string in, want;
  };
  // Blanks at the ends are trimmed, and an empty result becomes "unknown". A pair of dots turns
  // into two underscores, so "a...b" gives "a__.b" with the third dot kept. A multi-byte character
  // gives one underscore, not one per byte. The "\xff" literal is split because the following b
  // would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {" 1.2.3 ", "1.2.3"}, {"1.2.3+build", "1.2.3_build"}, {"../x", "___x"},  {"", "unknown"},
      {"  ", "unknown"},    {"a...b", "a__.b"},              {"版本1", "__1"},  {"a\xff" "b", "a_b"},
      {"x/y\\z", "x_y_z"},  {"v-1_2", "v-1_2"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeDirName(c.in), c.want) << c.in;
  EXPECT_TRUE(IsSafeDirName("2.11.29"));
  EXPECT_FALSE(IsSafeDirName("../2"));
}

TEST(PathsTest, HiddenAttrAndStaleBinaries) {
  TempDir t;
  fs::create_directories(t / ".pelorvane");
  EXPECT_TRUE(EnsureHiddenAttr(t / ".pelorvane"));
  // A missing folder is reported as a failure, not created.
  EXPECT_FALSE(EnsureHiddenAttr(t / "missing"));
  fs::path exe = t / "Pelorvane-Client";
  for (const char* n : {"Pelorvane-Client", "Pelorvane-Client.old", "Pelorvane-Client.next", "Pelorvane-Client.bak"})
    WriteText(t / n, "x");
  // Takes the path of the executable and works out its .old and .next neighbours from it; the
  // executable and the .bak file have to survive.
  CleanupStaleOldBinary(exe);
  EXPECT_TRUE(fs::exists(exe));
  EXPECT_FALSE(fs::exists(t / "Pelorvane-Client.old"));
  EXPECT_FALSE(fs::exists(t / "Pelorvane-Client.next"));
  EXPECT_TRUE(fs::exists(t / "Pelorvane-Client.bak"));
}

}  // namespace
}  // namespace pelorvane::core::installroot
