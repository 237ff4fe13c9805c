// Another program swaps a directory on the way for a link to a folder
// outside the root, and a file for another, while the file system works:
// nothing outside the root is ever read, created or renamed, and every
// refusal is errLinkOrReplaced.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "folder/store/basic_filesystem.h"
#include "store_fixture.h"

namespace pelorvane::folder::testing {
namespace {

int exchange(int dirA, const char* a, int dirB, const char* b) {
  return int(::syscall(SYS_renameat2, dirA, a, dirB, b, RENAME_EXCHANGE));
}

class Race : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "root";
    outside_ = tmp_ / "outside";
    WriteText(outside_ / "f", "OUTSIDE: this must never be read");
    WriteText(root_ / "d" / "f", "inside f");
    WriteText(root_ / "d" / "g", "inside g, longer");
    WriteText(root_ / "d" / "r1", "renamed back and forth");
    fs::create_directory_symlink("../outside", root_ / "d.link");
    before_ = snapshot(outside_);
    auto f = NewBasicFilesystem(root_.string());
    ASSERT_TRUE(f);
    fs_ = *f;
    rootFd_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    realDirFd_ = ::open((root_ / "d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(rootFd_, 0);
    ASSERT_GE(realDirFd_, 0);
  }
  void TearDown() override {
    ::close(rootFd_);
    ::close(realDirFd_);
  }

  // Swaps until stop: "d" with the link "d.link" and, inside the real
  // directory, "f" with "g". Each exchange is atomic, so both names always exist.
  void swapper(std::atomic<bool>& stop, std::atomic<long>& swaps) {
    while (!stop.load()) {
      if (exchange(rootFd_, "d", rootFd_, "d.link") == 0) swaps++;
      (void)exchange(realDirFd_, "f", realDirFd_, "g");
    }
    // Leave the real directory at "d".
    struct stat st {};
    if (::fstatat(rootFd_, "d", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      (void)exchange(rootFd_, "d", rootFd_, "d.link");
    }
  }

  TempDir tmp_;
  fs::path root_;
  fs::path outside_;
  std::map<std::string, std::string> before_;
  std::shared_ptr<BasicFilesystem> fs_;
  int rootFd_ = -1;
  int realDirFd_ = -1;
};

TEST_F(Race, SwappedDirectoriesAndFilesNeverLeadOutside) {
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread t([&] { swapper(stop, swaps); });
  long refused = 0, done = 0;
  bool renamed = false;  // r1 is at r2
  std::string unexpected;
  auto refusal = [&](const Error& e, const char* op) {
    refused++;
    if (!errors::Is(e, errLinkOrReplaced) && unexpected.empty()) unexpected = std::string(op) + ": " + e.Message();
  };
  for (int i = 0; i < 3000; ++i) {
    if (auto f = fs_->Open("d/f")) {
      const std::string text = readAll(*f);
      if (!text.starts_with("inside") && unexpected.empty()) unexpected = "read: " + text;
      done++;
    } else {
      refusal(f.error(), "open");
    }
    if (auto m = fs_->Stat("d/f")) {
      if (m->Size != 8 && m->Size != 16 && unexpected.empty()) unexpected = "stat size " + std::to_string(m->Size);
      done++;
    } else {
      refusal(m.error(), "stat");
    }
    if (auto st = fs_->MkdirAll("d/m/n"); st) {
      done++;
    } else {
      refusal(st.error(), "mkdir");
    }
    if (auto st = renamed ? fs_->Rename("d/r2", "d/r1") : fs_->Rename("d/r1", "d/r2"); st) {
      renamed = !renamed;
      done++;
    } else {
      refusal(st.error(), "rename");
    }
    if (auto st = fs_->Walk([](const std::string&, const FileMetadata&) { return Ok(); }); st) {
      done++;
    } else {
      refusal(st.error(), "walk");
    }
  }
  stop = true;
  t.join();
  EXPECT_EQ(unexpected, "");
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(done, 0);
  // Nothing outside changed; what was created and renamed is inside.
  EXPECT_EQ(snapshot(outside_), before_);
  EXPECT_TRUE(fs::is_directory(root_ / "d" / "m" / "n"));
  EXPECT_TRUE(fs::exists(root_ / "d" / (renamed ? "r2" : "r1")));
  RecordProperty("refused", std::to_string(refused));
}

}  // namespace
}  // namespace pelorvane::folder::testing
