// The version store over a real folder and folder database.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "folder/store/basic_filesystem.h"
#include "folder/store/file.h"
#include "folder/store/local_db.h"
#include "folder/store/sqlite_pool.h"
#include "folder/store/version_store.h"
#include "support/temp_dir.h"

namespace pelorvane::folder {
namespace {

namespace fs = std::filesystem;
using pelorvane::testing::ReadText;
using pelorvane::testing::TempDir;
using pelorvane::testing::WriteText;

// Tests a store that keeps old file contents as blobs named by their SHA-256 digest and lists them
// as rows in a database. A capture copies a live file into a blob under .pvsync/versions and adds
// a row; a restore goes from digest to blob to live file. Cleanup deletes rows, and garbage
// collection then removes blobs that no row refers to and that are past a grace period. The tests
// share a fake clock through the context, so ages and row order are under their control. The later
// ones disturb a capture by threads, by changes to its source and by killing the process.
std::string sha256Hex(const std::string& s) {
  Sha256Hasher h;
  h.Update(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  return h.FinalHex();
}

// Gives the fake clock a real starting point, so that its times and the times the system puts on
// files are on the same scale.
WallTime realNow() { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }

// Sets access and modification time alike, split into seconds and the rest: 1500000000 ns becomes
// 1 s and 500000000 ns. A failed assertion here leaves only this helper, and the test goes on with
// the failure recorded.
void setMtime(const fs::path& p, WallTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// Every blob in the buckets: name -> content; checks each name is its digest.
std::map<std::string, std::string> blobsMatchingNames(const fs::path& root) {
  std::map<std::string, std::string> out;
  const fs::path dir = root / ".pvsync" / "versions";
  // Before the first capture there is no versions folder, which counts as no blobs.
  if (!fs::exists(dir)) return out;
  for (const auto& b : fs::directory_iterator(dir)) {
    // Staging files lie directly in the versions folder and blobs in bucket folders below it, so
    // only the folders are entered.
    if (!b.is_directory()) continue;
    for (const auto& e : fs::directory_iterator(b.path())) {
      const auto content = ReadText(e.path());
      EXPECT_EQ(sha256Hex(content), e.path().filename().string()) << e.path();
      // The bucket is the first two hex digits of the digest, so a blob in the wrong bucket fails
      // even if its name is right.
      EXPECT_EQ(b.path().filename().string(), e.path().filename().string().substr(0, 2));
      out[e.path().filename().string()] = content;
    }
  }
  return out;
}

// A root, a database and a fake clock for each test. The database file lies beside the root, so it
// is never among the synced files.
class VersionStore : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "root";
    fs::create_directories(root_);
    auto f = NewBasicFilesystem(root_.string());
    ASSERT_TRUE(f) << f.error().Message();
    fs_ = *f;
    auto db = OpenLocalDB(Context(), (tmp_.path() / "folder_sync.db").string());
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    clock_ = std::make_shared<FakeClock>(realNow());
    // Captures and cleanup get their time from this context. Without it, advancing clock_ would
    // have no effect on them.
    ctx_ = Context::WithClock(clock_);
  }

  // For statements with no result, used to plant or delete rows behind the store's back.
  void exec(const std::string& sql) {
    auto lease = db_->DB().Acquire(Context());
    ASSERT_TRUE(lease);
    ASSERT_TRUE((*lease)->Exec(Context(), sql));
  }
  // Reads one integer from the first row. It uses EXPECT because the ASSERT macros can't be used
  // in a function that returns a value.
  int64_t count(const std::string& sql) {
    auto lease = db_->DB().Acquire(Context());
    auto q = (*lease)->Prepare(sql);
    EXPECT_TRUE(q);
    auto row = q->Step(Context());
    EXPECT_TRUE(row && *row);
    return q->Int(0);
  }
  Status capture(const std::string& rel) { return CaptureVersion(ctx_, fs_.get(), db_.get(), "room1", rel); }

  // Members are destroyed in reverse order, so the database is closed before the temp folder that
  // holds it is removed.
  TempDir tmp_;
  fs::path root_;
  std::shared_ptr<BasicFilesystem> fs_;
  std::unique_ptr<LocalDB> db_;
  std::shared_ptr<FakeClock> clock_;
  Context ctx_;
};

TEST_F(VersionStore, EdgeCases) {
  WriteText(root_ / "a.txt", "alpha");
  const std::string d = sha256Hex("alpha");

  // The same unchanged file twice: two rows, one blob.
  ASSERT_TRUE(capture("a.txt"));
  // Gives the second row a later capture time; the strict newest-first comparison below depends on
  // it.
  clock_->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(capture("a.txt"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_versions WHERE rel_path='a.txt'"), 2);
  auto blobs = blobsMatchingNames(root_);
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_EQ(blobs.begin()->first, d);

  // A missing path stores nothing; internal paths are refused.
  ASSERT_TRUE(capture("missing.txt"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_versions WHERE rel_path='missing.txt'"), 0);
  // The store's own folder must not be captured, or versions would be made of its blobs and state.
  for (const char* p : {".pvsync/state/x", ".pvsync", ".pvsync/versions/ab/cd"}) {
    auto st = capture(p);
    ASSERT_FALSE(st) << p;
    EXPECT_EQ(st.error().Message(), "CaptureVersion: reserved sync path");
  }
  // Missing dependencies come back as an error, not a crash.
  EXPECT_EQ(CaptureVersion(ctx_, nullptr, db_.get(), "room1", "a.txt").error().Message(), "CaptureVersion: nil fs or db");

  // Lists: newest first, paths once and sorted.
  WriteText(root_ / "B.txt", "bee");
  ASSERT_TRUE(capture("B.txt"));
  auto paths = ListVersionedPaths(ctx_, db_.get(), "room1");
  ASSERT_TRUE(paths);
  // The order is by byte value: B is 0x42 and a is 0x61, so B.txt comes first. a.txt has two rows
  // but appears once, and missing.txt not at all.
  EXPECT_EQ(*paths, (std::vector<std::string>{"B.txt", "a.txt"}));
  auto versions = ListVersions(ctx_, db_.get(), "room1", "a.txt");
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), 2u);
  EXPECT_GT((*versions)[0].CapturedAt, (*versions)[1].CapturedAt);
  EXPECT_EQ((*versions)[0].SHA256, d);
  EXPECT_EQ((*versions)[0].Size, 5);
  // An unknown path gives an empty list, not an error.
  EXPECT_TRUE(ListVersions(ctx_, db_.get(), "room1", "none")->empty());

  // Restore: bad digests, a good one, a collected one.
  struct BadDigest {
    std::string digest, message;
  };
  // A digest must be exactly 64 hex digits. These have 63, then 64 of a letter that isn't hex,
  // then 65.
  for (const auto& c : std::vector<BadDigest>{{d.substr(0, 63), "RestoreVersion: bad sha256"},
                                              {std::string(64, 'g'), "RestoreVersion: bad sha256"},
                                              {d + "0", "RestoreVersion: bad sha256"}}) {
    auto st = RestoreVersion(fs_.get(), c.digest, "a.txt");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.message);
  }
  EXPECT_EQ(RestoreVersion(fs_.get(), d, ".pvsync/state/a").error().Message(), "RestoreVersion: reserved sync path");
  WriteText(root_ / "a.txt", "changed");
  ASSERT_TRUE(RestoreVersion(fs_.get(), d, "a.txt"));
  EXPECT_EQ(ReadText(root_ / "a.txt"), "alpha");
  WriteText(root_ / "a.txt", "live");
  // A well-formed digest with no blob behind it stands for one already collected.
  auto gone = RestoreVersion(fs_.get(), sha256Hex("never stored"), "a.txt");
  ASSERT_FALSE(gone);
  // rfind with position 0 tests for a prefix.
  EXPECT_EQ(gone.error().Message().rfind("RestoreVersion: open blob: ", 0), 0u) << gone.error().Message();
  // The failed restore must leave the live content alone, so the blob has to be opened before the
  // target is touched.
  EXPECT_EQ(ReadText(root_ / "a.txt"), "live");

  // Maintenance text.
  EXPECT_EQ(versionMaintenanceLine(3, 2, std::chrono::hours(720), 200),
            "[folder] maintenance: versions cleaned=3 blobs removed=2 (retain 720h0m0s/200)");
  EXPECT_EQ(goDurationText(std::chrono::seconds(61)), "1m1s");
  EXPECT_EQ(goDurationText(Duration(0)), "0s");
}

// Checks both limits at once, 30 days (720 hours) and 200 rows per path. The rows are planted
// directly, so their times are exact. CleanupVersions takes no room, so rows of room r are
// covered.
TEST_F(VersionStore, CleanupTable) {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->WallNow().time_since_epoch()).count();
  // The cast makes the product 64-bit; a day is 86400000000000 ns, far beyond 32 bits.
  const int64_t day = int64_t(86400) * 1000000000;
  // One transaction around the 208 inserts, so they are committed together.
  std::string sql = "BEGIN;";
  for (int i = 0; i < 205; i++)
    sql += "INSERT INTO local_versions VALUES ('r','many','x',1," + std::to_string(now - 1000 - i) + ");";
  sql += "INSERT INTO local_versions VALUES ('r','few','x',1," + std::to_string(now - 31 * day) + ");";
  sql += "INSERT INTO local_versions VALUES ('r','few','x',1," + std::to_string(now - 1 * day) + ");";
  sql += "INSERT INTO local_versions VALUES ('r','few','x',1," + std::to_string(now - 2 * day) + ");";
  sql += "COMMIT;";
  exec(sql);
  auto res = CleanupVersions(ctx_, db_.get(), std::chrono::hours(720), 200);
  ASSERT_FALSE(res.err) << res.err.Message();
  // Five rows of many are above the limit of 200, and one row of few is 31 days old: 5 + 1 = 6.
  EXPECT_EQ(res.count, 6);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_versions WHERE rel_path='many'"), 200);
  // The five oldest went.
  EXPECT_EQ(count("SELECT MIN(captured_at) FROM local_versions WHERE rel_path='many'"), now - 1000 - 199);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_versions WHERE rel_path='few'"), 2);
}

// A blob is removed only if no row refers to it and it is older than the grace period, which these
// cases place between 5 and 11 minutes.
TEST_F(VersionStore, GarbageCollectionGraceAndReferences) {
  // Nothing has been captured yet, so a store without blobs must be a normal, empty result.
  auto none = GCOrphanBlobs(ctx_, fs_.get(), db_.get(), "room1");
  EXPECT_FALSE(none.err);
  EXPECT_EQ(none.count, 0);

  for (const char* c : {"kept", "young", "old"}) {
    WriteText(root_ / c, c);
    ASSERT_TRUE(capture(c));
    clock_->Advance(std::chrono::seconds(1));
  }
  const auto vdir = root_ / ".pvsync" / "versions";
  auto blob = [&](const std::string& c) { return vdir / sha256Hex(c).substr(0, 2) / sha256Hex(c); };
  // Leaves two blobs without a row, while kept stays referenced.
  exec("DELETE FROM local_versions WHERE rel_path IN ('young','old')");
  const auto now = clock_->WallNow();
  // At 48 hours this is far past the grace period, so only its row can save it.
  setMtime(blob("kept"), now - std::chrono::hours(48));
  setMtime(blob("young"), now - std::chrono::minutes(5));
  setMtime(blob("old"), now - std::chrono::minutes(11));
  WriteText(vdir / ".tmp-1-00", "staging");
  setMtime(vdir / ".tmp-1-00", now - std::chrono::hours(48));

  auto res = GCOrphanBlobs(ctx_, fs_.get(), db_.get(), "room1");
  ASSERT_FALSE(res.err) << res.err.Message();
  // Just old. The staging file is 48 hours old but must also stay: GC doesn't treat it as a blob.
  EXPECT_EQ(res.count, 1);
  EXPECT_TRUE(fs::exists(blob("kept")));
  EXPECT_TRUE(fs::exists(blob("young")));
  EXPECT_FALSE(fs::exists(blob("old")));
  EXPECT_TRUE(fs::exists(vdir / ".tmp-1-00"));

  // A capture that reuses an old orphan blob refreshes its time, so GC keeps
  // it while the new row lands.
  exec("DELETE FROM local_versions");
  // The blob for the content "kept" is now both unreferenced and old. Capturing again, which has
  // the same content, reuses it and must renew its time; without that the next GC would delete it.
  setMtime(blob("kept"), now - std::chrono::hours(48));
  WriteText(root_ / "again", "kept");
  ASSERT_TRUE(capture("again"));
  exec("DELETE FROM local_versions");
  EXPECT_EQ(GCOrphanBlobs(ctx_, fs_.get(), db_.get(), "room1").count, 0);
  EXPECT_TRUE(fs::exists(blob("kept")));
}

// A restore must check what it copies and what kind of file it opens, and must not touch the live
// file when either is wrong.
TEST_F(VersionStore, BadBlobsAreNeverRestored) {
  WriteText(root_ / "a.txt", "original");
  ASSERT_TRUE(capture("a.txt"));
  const std::string d = sha256Hex("original");
  const auto path = root_ / ".pvsync" / "versions" / d.substr(0, 2) / d;
  // Both words have 8 letters, so the size still fits and only the digest shows the change.
  WriteText(path, "tampered");
  WriteText(root_ / "a.txt", "live");
  auto st = RestoreVersion(fs_.get(), d, "a.txt");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("RestoreVersion: copy: ", 0), 0u) << st.error().Message();
  EXPECT_EQ(ReadText(root_ / "a.txt"), "live");

  // A link or a FIFO under the blob's name is not opened.
  WriteText(tmp_.path() / "outside", "original");
  fs::remove(path);
  fs::create_symlink(tmp_.path() / "outside", path);
  EXPECT_FALSE(RestoreVersion(fs_.get(), d, "a.txt"));
  fs::remove(path);
  // Opening a FIFO for reading normally blocks until a writer appears, so a plain open would hang
  // the test here.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto fifo = RestoreVersion(fs_.get(), d, "a.txt");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().Message().rfind("RestoreVersion: open blob: ", 0), 0u) << fifo.error().Message();
  EXPECT_EQ(ReadText(root_ / "a.txt"), "live");
  // No temp file left beside the live file.
  for (const auto& e : fs::directory_iterator(root_))
    EXPECT_EQ(e.path().filename().string().find(".pvsync.tmp."), std::string::npos);
}

// The clock isn't advanced, so all captures can carry the same time. Staging names and rows must
// still not clash.
TEST_F(VersionStore, SixteenThreadsInOneClockTick) {
  constexpr int kThreads = 16;
  // Each file has its own length and letter, so there must be 16 different blobs. For f3 that is
  // 100003 times d, as checked at the end.
  for (int i = 0; i < kThreads; i++) WriteText(root_ / ("f" + std::to_string(i)), std::string(100000 + i, 'a' + i % 26));
  std::vector<std::thread> threads;
  // Each thread writes its own int. A vector of bool packs its elements into shared bytes, and
  // concurrent writes to it would be a data race.
  std::vector<int> ok(kThreads, 0);
  for (int i = 0; i < kThreads; i++)
    threads.emplace_back([&, i] { ok[i] = capture("f" + std::to_string(i)) ? 1 : 0; });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; i++) EXPECT_EQ(ok[i], 1) << i;
  EXPECT_EQ(blobsMatchingNames(root_).size(), size_t(kThreads));
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_versions"), kThreads);
  auto list = ListVersions(ctx_, db_.get(), "room1", "f3");
  ASSERT_TRUE(list && list->size() == 1);
  EXPECT_EQ((*list)[0].SHA256, sha256Hex(std::string(100003, 'd')));
}

// A file that changes while its copy runs: no row, so the torn content is
// never listed or restorable; what was copied is a blob named by its own
// digest, left to GC.
TEST_F(VersionStore, TornCaptureGetsNoRow) {
  const std::string body(3 << 20, 'o');  // three copy pieces
  const fs::path file = root_ / "doc.bin";
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  // The first case captures this by reference, so it uses the descriptor opened in the current
  // round.
  int early = -1;
  const Case cases[] = {
      {"mtime through an earlier descriptor",
       [&] {
         // Changes the modification time through the descriptor, without using the path or
         // altering the content.
         const struct timespec times[2] = {{1000, 0}, {1000, 0}};
         ASSERT_EQ(::futimens(early, times), 0);
       }},
      {"replaced by another file",
       [&] {
         // The replacement has the same length, so comparing sizes wouldn't reveal it.
         WriteText(root_ / "other.bin", std::string(3 << 20, 'n'));
         fs::rename(root_ / "other.bin", file);
       }},
      {"deleted", [&] { fs::remove(file); }},
      {"mode changed", [&] { fs::permissions(file, fs::perms(0600)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Earlier cases replace or delete the file, so each round starts from the same content and
    // mode.
    WriteText(file, body);
    fs::permissions(file, fs::perms(0644));
    early = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(early, 0);
    int calls = 0;
    auto st = captureVersionObserved(ctx_, fs_.get(), db_.get(), "room1", "doc.bin", [&](int64_t copied) {
      // Makes the change once, on the first progress call. Fewer bytes than the whole must have
      // been copied by then, or the change wouldn't fall inside the copy.
      if (calls++ == 0) {
        EXPECT_LT(copied, int64_t(body.size()));
        c.change();
      }
    });
    ::close(early);
    ASSERT_FALSE(st);
    EXPECT_TRUE(errors::Is(st.error(), errFileInUse)) << st.error().Message();
    // More than one call means that copying went on after the change, so the capture noticed it
    // later and not by a failed start.
    EXPECT_GT(calls, 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM local_versions"), 0);
    EXPECT_TRUE(ListVersionedPaths(ctx_, db_.get(), "room1")->empty());
    // Called for its checks only: a blob left by the refused capture must still match its name.
    blobsMatchingNames(root_);
  }
  // The same file left alone is captured.
  WriteText(file, body);
  // The control case: the same call with an observer that changes nothing succeeds, so the
  // failures above come from the changes.
  ASSERT_TRUE(captureVersionObserved(ctx_, fs_.get(), db_.get(), "room1", "doc.bin", [](int64_t) {}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_versions"), 1);
}

// Kills a child process in the middle of a capture. Whatever it leaves must not be found as a
// blob, and later captures must work.
TEST_F(VersionStore, KilledCaptureLeavesNoWrongBlob) {
  for (int round = 0; round < 3; round++) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Streams forever: killed mid-copy.
      std::string chunk(65536, 'k');
      // Never returns 0, the end of input, so the copy can't finish and the child can't reach the
      // step that names a blob.
      VersionReader r = [&](void* b, size_t n) -> Result<size_t> {
        const size_t m = std::min(n, chunk.size());
        std::memcpy(b, chunk.data(), m);
        return m;
      };
      (void)captureVersionFromReader(Context(), fs_.get(), db_.get(), "room1", "big", r);
      ::_exit(0);
    }
    // Wait until the child writes its temp file, then kill it.
    const auto vdir = root_ / ".pvsync" / "versions";
    // Bounded at 2000 tries of 5 ms, about 10 seconds, so a child that never writes can't hang the
    // test.
    for (int i = 0; i < 2000; i++) {
      bool any = false;
      // The child may be creating the folder and files during the scan. The error code overloads
      // report that without throwing.
      std::error_code ec;
      if (fs::exists(vdir, ec))
        for (const auto& e : fs::directory_iterator(vdir, ec))
          if (e.is_regular_file() && fs::file_size(e.path(), ec) > 0) any = true;
      if (any) break;
      ::usleep(5000);
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Confirms that the child died by the signal and didn't leave by itself, which would mean the
    // capture had returned.
    EXPECT_TRUE(WIFSIGNALED(status));
  }
  // Staging files directly under versions may remain; this looks only inside the buckets.
  EXPECT_TRUE(blobsMatchingNames(root_).empty());
  // A capture after the crash still works.
  WriteText(root_ / "a", "after");
  ASSERT_TRUE(capture("a"));
  EXPECT_EQ(blobsMatchingNames(root_).size(), 1u);
}

}  // namespace
}  // namespace pelorvane::folder
