// The watcher on real inotify over a temporary folder.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/inotify.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "folder/store/basic_filesystem.h"
#include "folder/store/ignore.h"
#include "folder/store/watcher.h"
#include "platform/file_notify.h"
#include "support/temp_dir.h"

namespace pelorvane::folder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelorvane::testing::TempDir;
using pelorvane::testing::WriteText;

int threadCount() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) (void)e, n++;
  return n;
}

// Collects events until one for want arrives (generous bound).
bool waitFor(Chan<FSEvent>& ch, const std::string& want, std::set<std::string>* seen = nullptr) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    auto [ctx, cancel] = WithTimeout(Context(), 200ms);
    auto e = ch.Recv(ctx);
    if (!e) continue;
    if (seen) seen->insert(e->RelPath);
    if (e->RelPath == want) return true;
  }
  return false;
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "root";
    fs::create_directories(root_ / ".pvsync" / "state");
    fs::create_directories(root_ / "node_modules");
    fs::create_directories(root_ / "docs");
    fs_ = *NewBasicFilesystem(root_.string());
    auto m = NewMatcher({"node_modules/", "*.log"});
    ASSERT_TRUE(m) << m.error().Message();
    matcher_ = std::make_shared<Matcher>(std::move(*m));
  }
  TempDir tmp_;
  fs::path root_;
  std::shared_ptr<BasicFilesystem> fs_;
  std::shared_ptr<const Matcher> matcher_;
};

TEST_F(WatcherTest, InternalAndIgnoredDroppedMovedTreeSeenStopTwice) {
  {
    // The real clock's timer thread lives for the process: start it first.
    auto [warm, cancel] = WithTimeout(Context(), 1ms);
    warm.Wait();
  }
  const int baseline = threadCount();
  {
    Watcher w(fs_, matcher_, 500, nullptr);
    ASSERT_TRUE(w.Start(Context()));
    auto again = w.Start(Context());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Message(), "folder.Watcher: already started");
    auto ev = w.Events();

    WriteText(root_ / ".pvsync" / "state" / "x", "internal");
    WriteText(root_ / "node_modules" / "y", "ignored dir");
    WriteText(root_ / "docs" / "debug.log", "ignored file");
    WriteText(root_ / "docs" / "marker", "m");
    std::set<std::string> seen;
    ASSERT_TRUE(waitFor(*ev, "docs/marker", &seen));
    for (const auto& p : seen) {
      EXPECT_EQ(p.find(".pvsync"), std::string::npos) << p;
      EXPECT_EQ(p.find("node_modules/"), std::string::npos) << p;
      EXPECT_EQ(p.find(".log"), std::string::npos) << p;
    }

    // A tree with three levels moved in, then an edit at the deepest level.
    WriteText(tmp_.path() / "outside" / "l1" / "l2" / "l3" / "deep.txt", "v1");
    fs::rename(tmp_.path() / "outside", root_ / "docs" / "moved");
    ASSERT_TRUE(waitFor(*ev, "docs/moved"));
    // Poll until the deepest directory is watched (root, docs, moved, l1-l3), then edit.
    for (int i = 0; i < 2000 && w.watchCount() < 6; i++) std::this_thread::sleep_for(5ms);
    WriteText(root_ / "docs" / "moved" / "l1" / "l2" / "l3" / "deep.txt", "v2");
    EXPECT_TRUE(waitFor(*ev, "docs/moved/l1/l2/l3/deep.txt"));

    // A directory moved inside the root keeps its watch under the new name.
    fs::rename(root_ / "docs" / "moved", root_ / "renamed");
    ASSERT_TRUE(waitFor(*ev, "renamed"));
    WriteText(root_ / "renamed" / "l1" / "after.txt", "x");
    EXPECT_TRUE(waitFor(*ev, "renamed/l1/after.txt"));

    EXPECT_TRUE(w.Stop());
    EXPECT_TRUE(w.Stop());
    EXPECT_TRUE(ev->Closed());
  }
  EXPECT_EQ(threadCount(), baseline);
}

TEST_F(WatcherTest, OverflowWithoutReaderGivesOneRescan) {
  int overflowCalls = 0;
  Watcher w(fs_, matcher_, 500, [&](const std::string& p) { overflowCalls += p.empty(); });
  ASSERT_TRUE(w.Start(Context()));
  for (int i = 0; i < 600; i++) WriteText(root_ / "docs" / ("f" + std::to_string(i)), "x");
  WriteText(root_ / "docs" / "last", "x");
  // Wait until the loop has seen the last file (it is queued after the rescan).
  const auto end = std::chrono::steady_clock::now() + 20s;
  bool sawLast = false;
  while (!sawLast && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(20ms);
    // Peek without taking: Size stays under the buffer.
    if (w.Events()->Size() > 0 && overflowCalls > 0) sawLast = true;
  }
  ASSERT_TRUE(sawLast);
  ASSERT_TRUE(w.Stop());
  int rescans = 0;
  while (auto e = w.Events()->TryRecv()) rescans += e->RelPath.empty();
  EXPECT_GE(overflowCalls, 1);
  EXPECT_EQ(rescans, 1);
  auto err = w.Errors()->TryRecv();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "watcher: event buffer overflow, requesting full rescan");
}

TEST(FileNotify, ShortRecordEndsTheBuffer) {
  alignas(inotify_event) uint8_t buf[sizeof(inotify_event) * 2 + 16] = {};
  inotify_event ev{};
  ev.wd = 1;
  ev.mask = IN_CREATE;
  ev.len = 16;
  std::memcpy(buf, &ev, sizeof ev);
  std::memcpy(buf + sizeof ev, "name", 4);
  ev.len = 64;  // runs past the buffer
  std::memcpy(buf + sizeof ev + 16, &ev, sizeof ev);
  auto recs = platform::ParseNotifyRecords(buf, sizeof buf);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].name, "name");
  EXPECT_TRUE(platform::ParseNotifyRecords(buf, sizeof(inotify_event) - 1).empty());
}

}  // namespace
}  // namespace pelorvane::folder
