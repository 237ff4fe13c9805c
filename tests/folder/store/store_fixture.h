// A real folder tree for the rooted file system's tests: a sync root with
// files, links inside and outside it, a FIFO, a socket and a device node,
// and a folder outside the root that nothing may touch.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "folder/store/basic_filesystem.h"
#include "support/temp_dir.h"

namespace pelorvane::folder::testing {

namespace fs = std::filesystem;
using pelorvane::testing::ReadText;
using pelorvane::testing::TempDir;
using pelorvane::testing::WriteText;

// Every entry below dir, by relative path: its kind and, for files, content.
inline std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const auto rel = fs::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      out[rel] = "link:" + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      out[rel] = "file:" + ReadText(it->path());
    } else if (it->is_directory()) {
      out[rel] = "dir";
    } else {
      out[rel] = "other";
    }
  }
  return out;
}

class StoreTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "root";
    outside_ = tmp_ / "outside";
    WriteText(outside_ / "secret.txt", "OUTSIDE SECRET CONTENT");
    WriteText(root_ / "a.txt", "hello");
    WriteText(root_ / "docs" / "b.txt", "bee");
    WriteText(root_ / "docs" / "sub" / "c.txt", "sea");
    fs::create_directories(root_ / "empty");
    fs::create_symlink("a.txt", root_ / "link_in");
    fs::create_symlink("docs", root_ / "dirlink_in");
    fs::create_symlink("../outside", root_ / "dirlink_out");
    fs::create_symlink("../outside/secret.txt", root_ / "link_out");
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mknod((root_ / "dev").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0) << "mknod needs root";
    sock_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::string sp = (root_ / "sock").string();
    ASSERT_LT(sp.size(), sizeof sa.sun_path);
    std::memcpy(sa.sun_path, sp.c_str(), sp.size() + 1);
    ASSERT_EQ(::bind(sock_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    outsideBefore_ = snapshot(outside_);
    auto fsr = NewBasicFilesystem(root_.string());
    ASSERT_TRUE(fsr) << fsr.error().Message();
    fs_ = *fsr;
  }
  void TearDown() override {
    if (sock_ >= 0) ::close(sock_);
    // Nothing outside the root was ever created, changed or removed.
    EXPECT_EQ(snapshot(outside_), outsideBefore_);
  }

  TempDir tmp_;
  fs::path root_;
  fs::path outside_;
  int sock_ = -1;
  std::map<std::string, std::string> outsideBefore_;
  std::shared_ptr<BasicFilesystem> fs_;
};

inline std::string readAll(File& f) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = f.Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace pelorvane::folder::testing
