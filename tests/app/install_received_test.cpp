#include "app/install_received.h"

#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <set>
#include <thread>

#include "app_fakes.h"
#include "base/files.h"
#include "base/task.h"
#include "common/peer_frames.h"
#include "platform/shell_open.h"
#include "support/temp_dir.h"

namespace pelorvane::app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using pelorvane::testing::ReadText;
using pelorvane::testing::TempDir;
using pelorvane::testing::WriteText;

TEST(ReceiveNames, Candidates) {
  struct Case {
    const char* path;
    int n;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{
           {"/in/report.pdf", 0, "/in/report.pdf"},
           {"/in/report.pdf", 1, "/in/report (1).pdf"},
           {"/in/archive.tar.gz", 2, "/in/archive.tar (2).gz"},
           {"/in/README", 3, "/in/README (3)"},
           {"/in/.env", 1, "/in/ (1).env"},
           {"/in.d/data", 1, "/in.d/data (1)"},  // a dot before the last separator is no extension
           {"C:\\in\\report.pdf", 1, "C:\\in\\report (1).pdf"},
           {"/in/x.", 999, "/in/x (999)."},
       }) {
    EXPECT_EQ(onlineReceiveName(c.path, c.n), c.want) << c.path << " " << c.n;
  }
}

TEST(ReceiveNames, RecognisesNumberedNames) {
  struct Case {
    const char* name;
    const char* file;
    bool want;
  };
  for (const auto& c : std::vector<Case>{
           {"report.pdf", "report.pdf", true},
           {"report (1).pdf", "report.pdf", true},
           {"report (999).pdf", "report.pdf", true},
           {"report (1000).pdf", "report.pdf", false},
           {"report (0).pdf", "report.pdf", false},
           {"report (01).pdf", "report.pdf", false},
           {"report ().pdf", "report.pdf", false},
           {"report (1) .pdf", "report.pdf", false},
           {"other (1).pdf", "report.pdf", false},
           {" (3).env", ".env", true},
           {"data (2)", "data", true},
           {"report (1).pdf", "folder/report.pdf", true},
           {"x", "", false},
       }) {
    EXPECT_EQ(isOnlineReceiveName(c.name, c.file), c.want) << c.name << " / " << c.file;
  }
}

TEST(ReceiveNames, PeerNamesBecomeSafeBaseNames) {
  struct Case {
    std::string offered;
    std::string want;  // empty: refused
  };
  for (const auto& c : std::vector<Case>{
           {"report.pdf", "report.pdf"},
           {"../../etc/passwd", "passwd"},
           {"..\\..\\Windows\\evil.dll", "evil.dll"},
           {"/abs/path/名字.txt", "名字.txt"},
           {"a b (1).txt", "a b (1).txt"},
           {"", std::string(kFallbackReceivedName)},
           {".", std::string(kFallbackReceivedName)},
           {"..", std::string(kFallbackReceivedName)},
           {"dir/", std::string(kFallbackReceivedName)},
           {"dir/..", std::string(kFallbackReceivedName)},
           {std::string("a\0b", 3), ""},
           {std::string("pwn_nul.txt\0../../x", 19), ""},
           {"line\nbreak", ""},
           {"tab\there", ""},
           {"del\x7f", ""},
           {"CON", ""},
           {"con.txt", ""},
           {"Nul .tar.gz", ""},
           {"COM1", ""},
           {"lpt9.log", ""},
           {"COM10", "COM10"},
           {"CONSOLE.txt", "CONSOLE.txt"},
           {std::string(255, 'a'), std::string(255, 'a')},
           {std::string(256, 'a'), ""},
           {std::string(256, 'a') + "\u202e", ""},
           {std::string(255, 'a') + "\u202e", std::string(255, 'a')},
           {"nul\u202e", ""},
       }) {
    auto got = SafeReceivedBaseName(c.offered);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.offered;
      EXPECT_TRUE(errors::Is(got.error(), ErrUnsafeFileName));
    } else {
      ASSERT_TRUE(got) << c.offered << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(ReceivedFileDestination("/store", "x/../y.bin").value(), fs::path("/store/y.bin"));
}

class InstallTest : public ::testing::Test {
 protected:
  fs::path temp(const std::string& content = "payload") {
    fs::path p = dir / (".part-" + std::to_string(counter++));
    WriteText(p, content);
    return p;
  }
  TempDir dir;
  int counter = 0;
};

TEST_F(InstallTest, FreeNames) {
  fs::path dest = dir / "report.pdf";
  auto first = installOnlineReceiveFile(temp("one"), dest);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, dest);
  WriteText(dir / "report (1).pdf", "taken");
  auto third = installOnlineReceiveFile(temp("three"), dest);
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, dir / "report (2).pdf");
  EXPECT_EQ(ReadText(dest), "one");
  EXPECT_EQ(ReadText(dir / "report (1).pdf"), "taken");
  EXPECT_EQ(ReadText(*third), "three");
}

TEST_F(InstallTest, SpecialEntries) {
  // A folder or a link at the plain name stops at once.
  fs::create_directory(dir / "a.bin");
  fs::create_symlink("/etc/passwd", dir / "b.bin");
  for (const char* name : {"a.bin", "b.bin"}) {
    fs::path t = temp();
    auto r = installOnlineReceiveFile(t, dir / name);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(errors::Is(r.error(), ErrFileDestinationOccupied));
    EXPECT_EQ(r.error().Message(), "file destination is occupied");
    EXPECT_TRUE(fs::exists(t));  // left in place
  }
  // At a numbered name it is skipped.
  WriteText(dir / "c.bin", "x");
  fs::create_directory(dir / "c (1).bin");
  EXPECT_EQ(installOnlineReceiveFile(temp(), dir / "c.bin").value(), dir / "c (2).bin");
  EXPECT_EQ(fs::read_symlink(dir / "b.bin"), "/etc/passwd");
}

TEST_F(InstallTest, AllThousandNamesTaken) {
  fs::path dest = dir / "full.txt";
  for (int n = 0; n <= 999; ++n) WriteText(onlineReceiveName(dest.string(), n), "x");
  auto r = installOnlineReceiveFile(temp(), dest);
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrFileDestinationOccupied));
}

TEST_F(InstallTest, RacingInstallsNeverShareOrOverwriteAName) {
  constexpr int kWriters = 16;
  std::vector<fs::path> temps;
  for (int i = 0; i < kWriters; ++i) temps.push_back(temp("w" + std::to_string(i)));
  std::vector<Result<fs::path>> results(kWriters, Fail("not run"));
  std::atomic<bool> go{false};
  {
    TaskGroup g;
    for (int i = 0; i < kWriters; ++i) {
      g.Spawn("install", [&, i] {
        while (!go) std::this_thread::yield();
        results[i] = installOnlineReceiveFile(temps[i], dir / "same.dat");
      });
    }
    go = true;
  }
  std::set<fs::path> names;
  for (int i = 0; i < kWriters; ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().Message();
    names.insert(*results[i]);
    EXPECT_EQ(ReadText(*results[i]), "w" + std::to_string(i));
  }
  EXPECT_EQ(names.size(), static_cast<size_t>(kWriters));
}

TEST_F(InstallTest, IdentityCheck) {
  fs::path t = temp("12345");
  auto info = StatReceivedFile(t);
  ASSERT_TRUE(info);
  fs::path dest = dir / "f.bin";
  // Wrong size, missing file, touched file, replaced file.
  auto wrongSize = installVerifiedOnlineReceiveFile(t, dest, 4, info.value());
  ASSERT_FALSE(wrongSize);
  EXPECT_TRUE(errors::Is(wrongSize.error(), ErrVerifiedTempChanged));
  EXPECT_FALSE(installVerifiedOnlineReceiveFile(dir / "missing", dest, 5, std::nullopt));

  struct timeval tv[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimes(t.c_str(), tv), 0);
  auto touched = installVerifiedOnlineReceiveFile(t, dest, 5, info.value());
  ASSERT_FALSE(touched);
  EXPECT_EQ(touched.error().Message(), "verified temporary file changed before saving");
  EXPECT_TRUE(fs::exists(t));
  EXPECT_FALSE(fs::exists(dest));

  info = StatReceivedFile(t);
  fs::path other = temp("12345");
  fs::rename(other, t);  // same size, other file
  EXPECT_FALSE(installVerifiedOnlineReceiveFile(t, dest, 5, info.value()));
  // Without information the kind and size suffice.
  EXPECT_EQ(installVerifiedOnlineReceiveFile(t, dest, 5, std::nullopt).value(), dest);
}

// A download task as the retrying installations see it.
class FakeHost : public ReceiveInstallHost {
 public:
  explicit FakeHost(int64_t size) : size_(size) {}
  int64_t ExpectedSize() override { return size_; }
  Status RecordDeliveryIntent(const fs::path&) override { return intent_; }
  Status CheckTask() override { return Ok(); }
  bool TaskEnded() override { return ended; }
  bool TaskStillActive() override { return !ended; }
  Error CancellationError() override { return kCancelled; }
  void SetConnectionStage(std::string_view s) override {
    std::lock_guard lk(mu);
    stages.emplace_back(s);
  }
  void RememberReceivedFile(const fs::path& p) override { remembered = p; }

  inline static const Error kCancelled = Error::New("transfer_terminated");
  Status intent_;
  std::atomic<bool> ended{false};
  std::mutex mu;
  std::vector<std::string> stages;
  fs::path remembered;

 private:
  int64_t size_;
};

// Runs fn while advancing the fake clock each time the routine sleeps.
Status runWithClock(const std::shared_ptr<FakeClock>& clock, Duration step, const std::function<Status()>& fn) {
  std::atomic<bool> done{false};
  Status result;
  TaskGroup g;
  g.Spawn("install", [&] {
    result = fn();
    done = true;
  });
  while (!done) {
    if (clock->WaitForTimers(1, 20ms)) clock->Advance(step);
  }
  g.Join();
  return result;
}

// A rename that fails with err until the fake clock reaches until.
MoveNoReplaceFunc failingUntil(std::shared_ptr<FakeClock> clock, TimePoint until, Error err, std::atomic<int>* calls) {
  return [=](const fs::path& from, const fs::path& to) -> Status {
    ++*calls;
    if (clock->Now() < until) return Fail(err);
    return MoveReceivedFileNoReplace(from, to);
  };
}

TEST_F(InstallTest, BriefRetryOutlastsShortBusySpellsOnly) {
  struct Case {
    Duration busy;
    bool ok;
  };
  for (const auto& c : std::vector<Case>{{2s, true}, {5s, false}}) {
    auto clock = std::make_shared<FakeClock>();
    Context ctx = Context::WithClock(clock);
    fs::path t = temp("12345");
    FakeHost host(5);
    std::atomic<int> calls{0};
    const TimePoint start = clock->Now();
    auto move = failingUntil(clock, start + c.busy, Error("rename", ErrFileBusy), &calls);
    Status st = runWithClock(clock, 100ms, [&] {
      return finalizeReceivedFileWithIdentity(ctx, host, t, dir / "busy.bin", StatReceivedFile(t).value(), move);
    });
    EXPECT_EQ(st.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(host.remembered, dir / "busy.bin");
    } else {
      EXPECT_TRUE(errors::Is(st.error(), ErrFileBusy));
      EXPECT_GE(clock->Now() - start, 3s);
      EXPECT_LT(clock->Now() - start, 3200ms);
      EXPECT_TRUE(fs::exists(t));
    }
    EXPECT_TRUE(host.stages.empty());
    fs::remove(dir / "busy.bin");
  }
}

TEST_F(InstallTest, BriefRetryGivesUpAtOnceOnOtherErrorsAndEndedTasks) {
  Context ctx;
  fs::path t = temp("12345");
  FakeHost host(5);
  std::atomic<int> calls{0};
  auto full = failingUntil(std::make_shared<FakeClock>(), TimePoint::max(), Error("rename", ErrDiskFull), &calls);
  Status st = finalizeReceivedFileWithIdentity(ctx, host, t, dir / "x.bin", std::nullopt, full);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errors::Is(st.error(), ErrDiskFull));
  EXPECT_EQ(calls, 1);

  host.ended = true;
  st = finalizeReceivedFileWithIdentity(ctx, host, t, dir / "x.bin", std::nullopt);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Same(FakeHost::kCancelled));

  FakeHost refused(5);
  refused.intent_ = Fail("intent refused");
  EXPECT_FALSE(finalizeReceivedFileWithIdentity(ctx, refused, t, dir / "x.bin", std::nullopt));
  EXPECT_TRUE(fs::exists(t));
  EXPECT_FALSE(fs::exists(dir / "x.bin"));
}

TEST_F(InstallTest, BlockedSaveWaitsForSpaceAndShowsTheStage) {
  auto clock = std::make_shared<FakeClock>();
  Context ctx = Context::WithClock(clock);
  fs::path t = temp("12345");
  FakeHost host(5);
  std::atomic<int> calls{0};
  auto move = failingUntil(clock, clock->Now() + 10s, Error("rename", ErrDiskFull), &calls);
  Status st = runWithClock(clock, 1s, [&] {
    return saveVerifiedOnlinePGFile(ctx, host, t, dir / "pg.bin", StatReceivedFile(t).value(), move);
  });
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(host.remembered, dir / "pg.bin");
  EXPECT_EQ(calls, 11);  // once a second, installed at the first tick after space came back
  EXPECT_EQ(host.stages, (std::vector<std::string>{"saving", "save_blocked"}));
}

TEST_F(InstallTest, BlockedSaveEndsWhenTheTaskEnds) {
  auto clock = std::make_shared<FakeClock>();
  Context ctx = Context::WithClock(clock);
  fs::path t = temp("12345");
  fs::create_directory(dir / "occupied.bin");
  FakeHost host(5);
  Status st;
  TaskGroup g;
  g.Spawn("save", [&] { st = saveVerifiedOnlinePGFile(ctx, host, t, dir / "occupied.bin", StatReceivedFile(t).value()); });
  ASSERT_TRUE(clock->WaitForTimers(1));
  host.ended = true;
  clock->Advance(1s);
  g.Join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Same(FakeHost::kCancelled));
  EXPECT_TRUE(fs::exists(t));

  // Information that does not fit fails before anything happens.
  FakeHost other(6);
  Status wrong = saveVerifiedOnlinePGFile(ctx, other, t, dir / "y.bin", StatReceivedFile(t).value());
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(errors::Is(wrong.error(), ErrVerifiedTempChanged));
  EXPECT_TRUE(other.stages.empty());
  EXPECT_FALSE(saveVerifiedOnlinePGFile(ctx, host, t, dir / "y.bin", std::nullopt));
}

// Offered names as they reach the disk, through each way a route hands a
// name to the installation: the routes' safe destination with the brief-retry
// routine, and the plain join with the identity check and the blocked-save
// routine.
TEST_F(InstallTest, OfferedNamesReachTheDiskWithoutControlOrOverrideCharacters) {
  const std::string fallback(kFallbackReceivedName);
  struct Case {
    std::string offered;
    std::string onDisk;
  };
  for (const auto& c : std::vector<Case>{
           {"pwn_\u202etxt.exe", "pwn_txt.exe"},
           {"\u2066evil\u2069.txt", "evil.txt"},
           {"\u2067a\u2068b\u202a\u202b\u202c\u202d.pdf", "ab.pdf"},
           {"\u200eleft\u200fright\u061c.doc", "leftright.doc"},
           {std::string("x\0y", 3), "xy"},
           {"line\r\nbreak\x1b[0m.txt", "linebreak[0m.txt"},
           {"del\x7f.bin", "del.bin"},
           {"c1\u0080\u0085\u009f.bin", "c1.bin"},
           {"\xe2\x01\x80\xae.txt", ".txt"},  // an override split by a control character
           {"", fallback},
           {".", fallback},
           {"..", fallback},
           {"\x01\x02\x1f", fallback},
           {"\t\x7f\u0080\u009f", fallback},
           {"\u202e", fallback},
           {".\u202e.", fallback},
           {"\x01.", fallback},
           {std::string("\xe2\x80\x00\xae", 4), fallback},
           {"报告.pdf", "报告.pdf"},
           {"notes.", "notes."},
           {"...", "..."},
           {"été\u00a0v2.txt", "été\u00a0v2.txt"},  // U+00A0 and U+00E9 are no control characters
           {"a b (1).txt", "a b (1).txt"},
       }) {
    const std::string label = ::testing::PrintToString(c.offered);
    EXPECT_EQ(ReceivedNameOnDisk(c.offered), c.onDisk) << label;
    // The routes' destination, then the brief-retry routine.
    {
      const fs::path folder = dir / ("routed-" + std::to_string(counter));
      fs::create_directory(folder);
      fs::path t = temp("routed");
      auto dest = ReceivedFileDestination(folder, c.offered);
      // The routes take no name with a control character: the offer's filter.
      if (!common::CheckPeerFileName(c.offered)) {
        ASSERT_FALSE(dest) << label;
        EXPECT_TRUE(errors::Is(dest.error(), ErrUnsafeFileName)) << label;
        dest = folder / c.onDisk;
      }
      ASSERT_TRUE(dest) << label << ": " << dest.error().Message();
      EXPECT_EQ(*dest, folder / c.onDisk) << label;
      FakeHost host(6);
      Status st = finalizeReceivedFileWithIdentity(Context(), host, t, *dest, StatReceivedFile(t).value());
      ASSERT_TRUE(st) << label << ": " << st.error().Message();
      EXPECT_EQ(host.remembered, folder / c.onDisk) << label;
      EXPECT_EQ(ReadText(folder / c.onDisk), "routed") << label;
      EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << label;
    }
    // The plain join, installed as it is, and by the blocked-save routine.
    {
      const fs::path folder = dir / ("joined-" + std::to_string(counter));
      fs::create_directory(folder);
      fs::path t = temp("joined");
      auto first = installVerifiedOnlineReceiveFile(t, folder / c.offered, 6, StatReceivedFile(t).value());
      ASSERT_TRUE(first) << label << ": " << first.error().Message();
      EXPECT_EQ(*first, folder / c.onDisk) << label;
      fs::path t2 = temp("second");
      FakeHost host(6);
      Status st = saveVerifiedOnlinePGFile(Context(), host, t2, folder / c.offered, StatReceivedFile(t2).value());
      ASSERT_TRUE(st) << label << ": " << st.error().Message();
      EXPECT_EQ(host.remembered, fs::path(onlineReceiveName((folder / c.onDisk).string(), 1))) << label;
      EXPECT_EQ(ReadText(folder / c.onDisk), "joined") << label;
      EXPECT_EQ(ReadText(host.remembered), "second") << label;
      EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2) << label;
    }
  }
}

// The folder of a completed download opens when the file lies under the name
// on disk of its offered name (or a numbered one), not under the raw name.
TEST_F(InstallTest, TheFolderOpensForTheNameOnDisk) {
  auto opener = std::make_shared<platform::FakeShellOpener>();
  AppOptions o = testOptions(Services{}, dir / "Pelorvane-Client");
  o.shellOpener = opener;
  auto app = App::New(prodConfig(), o);
  const std::string offered = "pwn_\u202etxt.exe";
  WriteText(dir / "pwn_txt (1).exe", "12345");
  WriteText(dir / offered, "12345");
  auto task = std::make_shared<TransferTask>();
  task->ID = "task_1";
  task->Status = std::string(task_status::kCompleted);
  task->Direction = "download";
  task->FileName = offered;
  task->FileSize = 5;
  task->Path = (dir / "pwn_txt (1).exe").string();
  AppTestAccess::setActiveTask(*app, task);
  ASSERT_TRUE(app->OpenDownloadedFileFolder("task_1"));
  EXPECT_EQ(opener->Opened(), std::vector<fs::path>{dir.path()});
  task->Path = (dir / offered).string();
  EXPECT_EQ(app->OpenDownloadedFileFolder("task_1").error().Message(), "暂时无法定位已下载的文件");
  AppTestAccess::setActiveTask(*app, nullptr);
}

TEST_F(InstallTest, RenameErrorClasses) {
  fs::path t = temp();
  WriteText(dir / "exists", "x");
  Status exists = MoveReceivedFileNoReplace(t, dir / "exists");
  ASSERT_FALSE(exists);
  EXPECT_TRUE(errors::Is(exists.error(), ErrExist));
  EXPECT_EQ(ReadText(dir / "exists"), "x");
  Status missing = MoveReceivedFileNoReplace(dir / "nope", dir / "new");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrNotExist));
  EXPECT_FALSE(retryableFileRename(exists.error()));
  EXPECT_TRUE(retryableFileRename(Error("x", ErrFileBusy)));
  EXPECT_TRUE(retryableFileRename(Error("x", ErrAccessDenied)));
  EXPECT_FALSE(retryableFileRename(Error("x", ErrDiskFull)));
}

}  // namespace
}  // namespace pelorvane::app
