// Root's file work in a folder another user changes: whatever is swapped in
// while it runs, nothing outside the folder is read, written, chowned or
// removed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "platform/dir_at.h"
#include "support/temp_dir.h"

namespace pelorvane::platform {
namespace {

namespace fs = std::filesystem;
using pelorvane::testing::TempDir;

struct Victim {
  explicit Victim(const fs::path& at) : dir(at) {
    fs::create_directories(dir / "inner");
    WriteFileAtomic(dir / "secret", "keep me", 0600).value();
    WriteFileAtomic(dir / "inner" / "deep", "keep me too", 0600).value();
    struct stat st {};
    ::stat((dir / "secret").c_str(), &st);
    secretIno = st.st_ino;
  }
  // Everything there as it was made.
  void expectIntact() const {
    EXPECT_EQ(ReadFileBounded(dir / "secret", 100).value_or("?"), "keep me");
    EXPECT_EQ(ReadFileBounded(dir / "inner" / "deep", 100).value_or("?"), "keep me too");
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, secretIno);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) n++;
    EXPECT_EQ(n, 3u) << "the outside folder gained or lost entries";
  }
  fs::path dir;
  ino_t secretIno = 0;
};

// Swaps links to the victim in for the names the work uses, until stopped.
class Swapper {
 public:
  Swapper(fs::path folder, fs::path victim) : folder_(std::move(folder)), victim_(std::move(victim)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Swapper() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    for (unsigned i = 0; !stop_; i++) {
      std::error_code ec;
      if (i % 2) {
        fs::remove(folder_ / "config.yaml", ec);
        fs::create_symlink(i % 4 == 1 ? victim_ / "secret" : victim_, folder_ / "config.yaml", ec);
      } else {
        // A real folder, then a link in its place.
        fs::remove_all(folder_ / "sub", ec);
        if (i % 3 == 0) {
          if (fs::create_directory(folder_ / "sub", ec)) fs::create_directory(folder_ / "sub" / "x", ec);
        } else {
          fs::create_symlink(victim_, folder_ / "sub", ec);
        }
      }
      fs::create_symlink(victim_, folder_ / ("l" + std::to_string(i % 8)), ec);
    }
  }
  fs::path folder_, victim_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(DirAtTest, WorkInAChangingFolderStaysInsideIt) {
  TempDir tmp;
  Victim victim(tmp / "victim");
  const fs::path parent = tmp / "parent";
  fs::create_directories(parent);
  auto pfd = OpenRootDirChain(parent);
  if (!pfd && errors::Is(pfd.error(), ErrUntrustedDir) && ::geteuid() != 0) GTEST_SKIP() << "needs root-owned folders";
  ASSERT_TRUE(pfd) << pfd.error().Message();
  for (int round = 0; round < 40; round++) {
    auto folder = OpenSubdirAt(pfd->get(), "Relay", 0700);
    ASSERT_TRUE(folder) << folder.error().Message();
    {
      Swapper swap(parent / "Relay", victim.dir);
      for (int i = 0; i < 20; i++) {
        // Writes land in the folder (a link at the name is replaced, not followed).
        ASSERT_TRUE(WriteFileAt(folder->get(), "config.yaml", "new", 0644, ::geteuid(), ::getegid()));
        auto read = ReadFileAt(folder->get(), "config.yaml", 100);
        if (read) {
          EXPECT_NE(*read, "keep me");
        }
        auto sub = OpenSubdirAt(folder->get(), "sub", 0700);
        if (sub) {
          struct stat st {};
          ASSERT_EQ(::fstat(sub->get(), &st), 0);
          struct stat outside {};
          ASSERT_EQ(::stat(victim.dir.c_str(), &outside), 0);
          EXPECT_NE(st.st_ino, outside.st_ino);
          (void)WriteFileAt(sub->get(), "secret", "overwritten", 0600);
        }
      }
      // While entries keep coming the removal may find the folder not empty yet.
      (void)RemoveTreeAt(pfd->get(), "Relay");
    }
    EXPECT_TRUE(RemoveTreeAt(pfd->get(), "Relay"));
    EXPECT_FALSE(fs::exists(parent / "Relay"));
    victim.expectIntact();
  }
}

TEST(DirAtTest, RefusesLinksAndUntrustedLevels) {
  TempDir tmp;
  Victim victim(tmp / "victim");
  fs::create_directories(tmp / "parent");
  fs::create_symlink(victim.dir, tmp / "parent" / "Relay");
  fs::create_symlink(victim.dir / "secret", tmp / "parent" / "file");
  auto pfd = OpenRootDirChain(tmp / "parent");
  if (!pfd && ::geteuid() != 0) GTEST_SKIP() << "needs root-owned folders";
  ASSERT_TRUE(pfd) << pfd.error().Message();
  auto sub = OpenSubdirAt(pfd->get(), "Relay", 0700);
  ASSERT_FALSE(sub);
  EXPECT_TRUE(errors::Is(sub.error(), ErrUntrustedDir)) << sub.error().Message();
  auto read = ReadFileAt(pfd->get(), "file", 100);
  ASSERT_FALSE(read);
  EXPECT_TRUE(errors::Is(read.error(), ErrNotRegular)) << read.error().Message();
  EXPECT_FALSE(ReadFileAt(pfd->get(), "../victim/secret", 100));
  EXPECT_FALSE(WriteFileAt(pfd->get(), "../victim/secret", "x", 0600));
  // A link is removed as an entry; what it points at stays.
  ASSERT_TRUE(RemoveTreeAt(pfd->get(), "Relay"));
  ASSERT_TRUE(RemoveTreeAt(pfd->get(), "file"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "parent" / "Relay")));
  victim.expectIntact();

  // A chain through a link, or through a folder others may write, is not trusted.
  fs::create_symlink(tmp / "parent", tmp / "via-link");
  auto linked = OpenRootDirChain(tmp / "via-link" / "x");
  ASSERT_FALSE(linked);
  EXPECT_TRUE(errors::Is(linked.error(), ErrUntrustedDir)) << linked.error().Message();
  fs::create_directories(tmp / "open");
  fs::permissions(tmp / "open", fs::perms(0777));
  auto open = OpenRootDirChain(tmp / "open" / "x");
  ASSERT_FALSE(open);
  EXPECT_TRUE(errors::Is(open.error(), ErrUntrustedDir)) << open.error().Message();
  EXPECT_FALSE(fs::exists(tmp / "open" / "x"));
}

}  // namespace
}  // namespace pelorvane::platform
