// The watcher on real inotify over a temporary folder.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/inotify.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "folder/store/basic_filesystem.h"
#include "folder/store/ignore.h"
#include "folder/store/own_writes.h"
#include "folder/store/watcher.h"
#include "platform/file_notify.h"
#include "support/eventually.h"
#include "support/fake_notifier.h"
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

// The engine's own writes, as OwnWrites expects them, never reach the
// watcher's events or its change callback; a later user change at the same
// path, or a write that is not what was expected, does.
TEST_F(WatcherTest, OwnWritesAreSkipped) {
  WriteText(root_ / "docs" / "gone.txt", "to be removed");
  OwnWrites own;
  std::set<std::string> changed;
  std::mutex mu;
  Watcher w(fs_, matcher_, 500, [&](const std::string& p) {
    std::lock_guard lk(mu);
    changed.insert(p);
  });
  w.SetSkip([&](const std::string& rel) { return own.Pending(rel) && own.Matches(rel, fs_->Stat(rel)); });
  ASSERT_TRUE(w.Start(Context()));
  // An install: written elsewhere, stamped, renamed into place.
  const int64_t sent = 1600000000000000000;
  const fs::path staged = tmp_.path() / "staged";
  WriteText(staged, "installed");
  const struct timespec ts[2] = {{0, UTIME_OMIT}, {sent / 1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, staged.c_str(), ts, 0), 0);
  own.ExpectFile("docs/own.txt", 9, sent);
  fs::rename(staged, root_ / "docs" / "own.txt");
  own.ExpectGone("docs/gone.txt");
  fs::remove(root_ / "docs" / "gone.txt");
  own.ExpectFile("docs/other.txt", 1, 0);  // not what lands there
  WriteText(root_ / "docs" / "other.txt", "a user's file");
  std::set<std::string> seen;
  ASSERT_TRUE(waitFor(*w.Events(), "docs/other.txt", &seen));
  WriteText(root_ / "docs" / "sentinel", "x");
  ASSERT_TRUE(waitFor(*w.Events(), "docs/sentinel", &seen));
  EXPECT_FALSE(seen.count("docs/own.txt"));
  EXPECT_FALSE(seen.count("docs/gone.txt"));
  {
    std::lock_guard lk(mu);
    EXPECT_FALSE(changed.count("docs/own.txt"));
    EXPECT_FALSE(changed.count("docs/gone.txt"));
    EXPECT_TRUE(changed.count("docs/other.txt"));
  }
  EXPECT_FALSE(own.Pending("docs/other.txt"));
  // The user edits the installed file: seen, and the expectation is gone.
  WriteText(root_ / "docs" / "own.txt", "edited by the user");
  ASSERT_TRUE(waitFor(*w.Events(), "docs/own.txt"));
  EXPECT_FALSE(own.Pending("docs/own.txt"));
  ASSERT_TRUE(w.Stop());
}

TEST(OwnWrites, BoundedOldestGoesFirst) {
  OwnWrites own(2);
  own.ExpectFile("a", 1, 1);
  own.ExpectGone("b");
  own.ExpectFile("a", 2, 2);  // again: now the newest
  own.ExpectGone("c");
  EXPECT_EQ(own.Size(), 2u);
  EXPECT_TRUE(own.Pending("a"));
  EXPECT_FALSE(own.Pending("b"));
  EXPECT_TRUE(own.Pending("c"));
  FileMetadata m;
  m.Size = 2;
  m.ModTime = WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(2)));
  EXPECT_TRUE(own.Matches("a", m));
  EXPECT_TRUE(own.Pending("a"));
  m.Size = 3;
  EXPECT_FALSE(own.Matches("a", m));
  EXPECT_FALSE(own.Pending("a"));
  EXPECT_FALSE(own.Matches("c", m));  // something is there
  EXPECT_FALSE(own.Matches("never", Result<FileMetadata>(Fail(ErrNotExist))));
}

// The watcher over the scriptable notifier: records arrive exactly as a test
// pushes them, so overflow and failed registrations are exact.
class ScriptedWatcher : public WatcherTest {
 protected:
  std::unique_ptr<Watcher> start(pelorvane::testing::FakeNotifier& n, int buf,
                                 std::function<void(const std::string&)> onChange = nullptr) {
    auto w = std::make_unique<Watcher>(fs_, matcher_, buf, std::move(onChange));
    w->SetNotifierFactory(n.Factory());
    EXPECT_TRUE(w->Start(Context()));
    return w;
  }
  static platform::NotifyRecord rec(int wd, uint32_t mask, std::string name = "", uint32_t cookie = 0) {
    return platform::NotifyRecord{wd, mask, cookie, std::move(name)};
  }
  static std::vector<std::string> drain(Chan<FSEvent>& ch) {
    std::vector<std::string> out;
    while (auto e = ch.TryRecv()) out.push_back(e->RelPath.empty() ? "<rescan>" : e->RelPath);
    return out;
  }
  std::string abs(const std::string& rel) const { return rel.empty() ? root_.string() : (root_ / rel).string(); }
};

TEST_F(ScriptedWatcher, QueueOverflowGivesOneRescanInPlaceOfWhatWaited) {
  using pelorvane::testing::Eventually;
  struct Case {
    std::string name;
    int files;            // file creates pushed first
    bool kernelOverflow;  // an IN_Q_OVERFLOW record follows them
    int after;            // file writes pushed after
    std::vector<std::string> want;
  };
  // The 501st event finds the buffer full: the 500 waiting and itself become one rescan.
  std::vector<std::string> bufferFull{"<rescan>"};
  for (int i = 501; i < 600; i++) bufferFull.push_back("docs/f" + std::to_string(i));
  std::vector<Case> cases{
      {"kernel overflow replaces the waiting events", 3, true, 2, {"<rescan>", "docs/g0", "docs/g1"}},
      {"kernel overflow with nothing waiting", 0, true, 0, {"<rescan>"}},
      {"600 events, buffer 500, no reader", 600, false, 0, bufferFull},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    pelorvane::testing::FakeNotifier n;
    std::atomic<int> rescansTold{0};
    std::atomic<bool> sawEnd{false};
    auto w = start(n, 500, [&](const std::string& p) {
      rescansTold += p.empty();
      if (p == "docs/end") sawEnd = true;
    });
    const int docs = n.Wd(abs("docs"));
    ASSERT_GT(docs, 0);
    std::vector<platform::NotifyRecord> recs;
    for (int i = 0; i < c.files; i++) recs.push_back(rec(docs, IN_CREATE, "f" + std::to_string(i)));
    if (c.kernelOverflow) recs.push_back(rec(-1, IN_Q_OVERFLOW));
    for (int i = 0; i < c.after; i++) recs.push_back(rec(docs, IN_CLOSE_WRITE, "g" + std::to_string(i)));
    recs.push_back(rec(docs, IN_CREATE, "end"));
    n.Push(std::move(recs));
    // Nothing is read until the watcher has handled the last record.
    ASSERT_TRUE(Eventually([&] { return sawEnd.load(); }));
    auto ev = w->Events();
    std::vector<std::string> got;
    ASSERT_TRUE(Eventually([&] {
      auto more = drain(*ev);
      got.insert(got.end(), more.begin(), more.end());
      return !got.empty() && got.back() == "docs/end";
    }));
    got.pop_back();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(rescansTold, 1);
    auto err = w->Errors()->TryRecv();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Message(), "watcher: event buffer overflow, requesting full rescan");
    EXPECT_TRUE(w->Stop());
  }
}

TEST_F(ScriptedWatcher, WatchLimitIsAnAddFailureLoggedOncePerRoom) {
  using pelorvane::testing::Eventually;
  fs::create_directories(root_ / "docs" / "a" / "b");
  fs::create_directories(root_ / "more");
  const fs::path root2 = tmp_.path() / "root2";
  fs::create_directories(root2 / "x" / "y");
  auto fs2 = *NewBasicFilesystem(root2.string());
  struct Case {
    std::string name;
    Error err;
    int logLines;  // per room
  };
  const std::vector<Case> cases{
      {"watch limit", platform::WatchLimitError(), 1},
      {"other failure", Error::New("inotify_add_watch: Permission denied"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pelorvane::testing::FakeNotifier n1, n2;
    n1.FailAddsAfter(2, c.err);
    n2.FailAddsAfter(1, c.err);
    ::testing::internal::CaptureStderr();
    auto w1 = start(n1, 500);
    Watcher w2(fs2, nullptr, 500, nullptr);
    w2.SetNotifierFactory(n2.Factory());
    ASSERT_TRUE(w2.Start(Context()));
    // Root and one more directory watched in the first room, the root alone in
    // the second; every other directory was refused and reported.
    EXPECT_EQ(n1.Watched(), 2u);
    EXPECT_EQ(n2.Watched(), 1u);
    EXPECT_EQ(n1.Refused().size(), 3u);  // of docs, docs/a, docs/a/b, more
    EXPECT_EQ(n2.Refused().size(), 2u);
    // A directory that appears later is refused again: reported, not logged again.
    fs::create_directories(root_ / "new");
    n1.Push({rec(n1.Wd(abs("")), IN_CREATE | IN_ISDIR, "new")});
    ASSERT_TRUE(Eventually([&] { return n1.Refused().size() == 4u; }));
    ASSERT_TRUE(Eventually([&] { return w1->Events()->Size() == 1; }));
    EXPECT_TRUE(w1->Stop());
    EXPECT_TRUE(w2.Stop());
    const std::string log = ::testing::internal::GetCapturedStderr();
    auto lines = [&](const std::string& root) {
      int k = 0;
      const std::string want = "[folder] watcher: inotify watch limit reached under " + root + "\n";
      for (size_t at = log.find(want); at != std::string::npos; at = log.find(want, at + 1)) k++;
      return k;
    };
    EXPECT_EQ(lines(root_.string()), c.logLines) << log;
    EXPECT_EQ(lines(root2.string()), c.logLines) << log;
    int reported = 0;
    while (auto e = w1->Errors()->TryRecv()) {
      EXPECT_EQ(e->Message().rfind("watcher.Add(" + root_.string() + "/", 0), 0u) << e->Message();
      reported++;
    }
    EXPECT_EQ(reported, 4);
    fs::remove(root_ / "new");
  }
}

TEST_F(ScriptedWatcher, WatchesFollowMovesAndGoOnIgnoredOrMoveOut) {
  using pelorvane::testing::Eventually;
  fs::create_directories(root_ / "docs" / "a" / "b");
  pelorvane::testing::FakeNotifier n;
  auto w = start(n, 500);
  const int top = n.Wd(abs("")), docs = n.Wd(abs("docs")), a = n.Wd(abs("docs/a")), b = n.Wd(abs("docs/a/b"));
  ASSERT_TRUE(top > 0 && docs > 0 && a > 0 && b > 0);
  auto ev = w->Events();
  auto next = [&](const std::string& end) {
    std::vector<std::string> got;
    EXPECT_TRUE(Eventually([&] {
      auto more = drain(*ev);
      got.insert(got.end(), more.begin(), more.end());
      return !got.empty() && got.back() == end;
    }));
    return got;
  };
  // docs/a moved to top/a inside the root: its subtree keeps its watches
  // under the new names.
  n.Push({rec(docs, IN_MOVED_FROM | IN_ISDIR, "a", 7), rec(top, IN_MOVED_TO | IN_ISDIR, "a", 7),
          rec(b, IN_CLOSE_WRITE, "deep.txt")});
  EXPECT_EQ(next("a/b/deep.txt"), (std::vector<std::string>{"docs/a", "a", "a/b/deep.txt"}));
  // IN_IGNORED: that watch is forgotten, later records of it dropped.
  const size_t before = w->watchCount();
  n.Push({rec(b, IN_IGNORED), rec(b, IN_CREATE, "lost.txt"), rec(top, IN_CREATE, "mark1")});
  EXPECT_EQ(next("mark1"), (std::vector<std::string>{"mark1"}));
  EXPECT_EQ(w->watchCount(), before - 1);
  // A directory moved out of the root (no IN_MOVED_TO): its watches go.
  n.Push({rec(top, IN_MOVED_FROM | IN_ISDIR, "a", 9), rec(top, IN_CREATE, "mark2")});
  EXPECT_EQ(next("mark2"), (std::vector<std::string>{"a", "mark2"}));
  ASSERT_TRUE(Eventually([&] { return w->watchCount() == before - 2; }));
  n.Push({rec(a, IN_CREATE, "gone.txt"), rec(top, IN_CREATE, "mark3")});
  EXPECT_EQ(next("mark3"), (std::vector<std::string>{"mark3"}));
  EXPECT_TRUE(w->Stop());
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
