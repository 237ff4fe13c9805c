// The folder scanner over real temp folders and SQLite files: rows, blocks,
// deletion marks, case conflicts, quiet periods on a fake clock, the
// retry memory and the queue view's scan rows.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/json.h"
#include "base/context.h"
#include "folder/store/blocks.h"
#include "folder/store/ignore.h"
#include "folder/store/local_db.h"
#include "folder/store/scanner.h"
#include "folder/store/sqlite_pool.h"
#include "base/json.h"
#include "folder/store/version_vector.h"
#include "support/temp_dir.h"

namespace pelorvane::folder {
namespace {

namespace fs = std::filesystem;
using pelorvane::testing::TempDir;
using pelorvane::testing::WriteText;
using namespace std::chrono_literals;

struct Row {
  int64_t sequence = -1;
  int type = -1;
  std::string sha256;  // "NULL" when null
  int64_t size = 0;
  int64_t mtime = 0;
  std::string vv;
  bool deleted = false;
  int64_t blockSize = 0;
  std::string blocksHash;
  std::string previous;
  int64_t blocks = 0;
};

class ScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "root";
    fs::create_directories(root_);
    auto db = OpenLocalDB(Context(), (tmp_.path() / "folder_sync.db").string());
    ASSERT_TRUE(db) << db.error().Message();
    db_ = std::move(*db);
    auto f = NewBasicFilesystem(root_.string());
    ASSERT_TRUE(f) << f.error().Message();
    fs_ = *f;
    ASSERT_TRUE(fs_->PrepareInternalLayout());
    clock_ = std::make_shared<FakeClock>();
    counter_ = std::make_shared<localCounter>();
    make(nullptr);
  }
  void make(std::shared_ptr<const Matcher> m) {
    auto s = NewScanner(fs_, db_, std::move(m), "room1", "dev1", counter_);
    ASSERT_TRUE(s) << s.error().Message();
    sc_ = std::move(*s);
    sc_->SetClock(clock_);
  }
  ScanResult full() {
    auto r = sc_->FullScan(Context());
    EXPECT_FALSE(r.err) << r.err.Message();
    return r.counts;
  }
  std::optional<Row> row(const std::string& rel) {
    auto lease = db_->DB().Acquire(Context());
    auto q = (*lease)->Prepare(
        "SELECT sequence, type, IFNULL(sha256,'NULL'), size, mtime, version_vector, is_deleted, IFNULL(block_size,0), "
        "IFNULL(blocks_hash,'NULL'), IFNULL(previous_blocks_hash,'NULL'), "
        "(SELECT COUNT(*) FROM blocks WHERE file_sequence = local_files.sequence) "
        "FROM local_files WHERE room_id='room1' AND device_id='self' AND rel_path=?");
    (void)q->Bind(1, std::string_view(rel));
    auto r = q->Step(Context());
    if (!r || !*r) return std::nullopt;
    return Row{q->Int(0), int(q->Int(1)), q->Text(2), q->Int(3), q->Int(4), q->Text(5), q->Int(6) != 0, q->Int(7),
               q->Text(8), q->Text(9), q->Int(10)};
  }
  int64_t count(const std::string& sql) {
    auto lease = db_->DB().Acquire(Context());
    auto q = (*lease)->Prepare(sql);
    EXPECT_TRUE(q) << q.error().Message();
    auto r = q->Step(Context());
    return q->Int(0);
  }
  fs::path p(const std::string& rel) { return root_ / rel; }

  TempDir tmp_;
  fs::path root_;
  std::shared_ptr<LocalDB> db_;
  std::shared_ptr<BasicFilesystem> fs_;
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<localCounter> counter_;
  std::unique_ptr<Scanner> sc_;
};

const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST_F(ScannerTest, NewScannerErrors) {
  struct Case {
    bool fs, db, counter;
    std::string room, dev, want;
  } cases[] = {
      {false, true, true, "r", "d", "folder.NewScanner: nil fs/ldb/counter"},
      {true, false, true, "r", "d", "folder.NewScanner: nil fs/ldb/counter"},
      {true, true, false, "r", "d", "folder.NewScanner: nil fs/ldb/counter"},
      {true, true, true, "", "d", "folder.NewScanner: empty roomID or selfDeviceID"},
      {true, true, true, "r", "", "folder.NewScanner: empty roomID or selfDeviceID"},
  };
  for (const auto& c : cases) {
    auto s = NewScanner(c.fs ? fs_ : nullptr, c.db ? db_ : nullptr, nullptr, c.room, c.dev,
                        c.counter ? counter_ : nullptr);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.want);
  }
}

// The kinds of entries a folder holds, with what one full scan makes of them.
TEST_F(ScannerTest, FullScanEntryKinds) {
  auto m = NewMatcher({"*.skip", "skipdir/"});
  ASSERT_TRUE(m);
  make(std::make_shared<Matcher>(*m));
  WriteText(p("a.txt"), "hello");
  WriteText(p("empty.bin"), "");
  WriteText(p("d/b.txt"), "bee");
  WriteText(p("x.skip"), "ignored");
  WriteText(p("skipdir/in.txt"), "ignored");
  WriteText(p(".pvsync/state/x.json"), "{}");
  WriteText(p(".pvsync.tmp.abcdef12"), "temp");
  WriteText(p("back\\slash.txt"), "bad name");
  WriteText(p(std::string("bad\xff") + ".txt"), "bad bytes");
  fs::create_symlink("a.txt", p("link"));
  ASSERT_EQ(::mkfifo(p("fifo").c_str(), 0644), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string sp = p("sock").string();
  ASSERT_LT(sp.size(), sizeof sa.sun_path);
  std::memcpy(sa.sun_path, sp.c_str(), sp.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);

  auto r = full();
  ::close(sock);
  // a.txt, empty.bin, d, d/b.txt, link, fifo, sock
  EXPECT_EQ(r.FilesScanned, 7);
  EXPECT_EQ(r.FilesAdded, 4);
  EXPECT_EQ(r.FilesDeferred, 0);
  // x.skip, skipdir, .pvsync, the temp file, the two names the rules cannot carry
  EXPECT_EQ(r.IgnoredEntries, 6);
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_files"), 4);

  auto a = row("a.txt");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->type, 0);
  EXPECT_EQ(a->sha256, "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  EXPECT_EQ(a->size, 5);
  EXPECT_EQ(a->blockSize, 131072);
  EXPECT_EQ(a->blocks, 1);
  EXPECT_EQ(a->previous, "NULL");
  EXPECT_EQ(a->vv.substr(0, 16), R"([{"id":"dev1","v)");
  auto e = row("empty.bin");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->sha256, kEmptySha);
  EXPECT_EQ(e->blocks, 0);
  EXPECT_EQ(e->blockSize, 131072);
  auto d = row("d");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->type, 1);
  EXPECT_EQ(d->sha256, "NULL");
  EXPECT_EQ(d->blocksHash, "NULL");
  EXPECT_EQ(d->size, 0);
  EXPECT_FALSE(row("link"));
  EXPECT_FALSE(row("fifo"));
  // Each change drew its own counter value.
  EXPECT_EQ(counter_->Peek(), 4u);

  // The second scan changes nothing.
  auto r2 = full();
  EXPECT_EQ(r2.FilesUnchanged, 4);
  EXPECT_EQ(r2.FilesAdded + r2.FilesModified + r2.FilesDeleted, 0);
  EXPECT_EQ(counter_->Peek(), 4u);
}

TEST_F(ScannerTest, ChangesKeepSequenceAndMarkDeletions) {
  WriteText(p("f.txt"), "one");
  WriteText(p("keep.txt"), "keep");
  WriteText(p("gone.txt"), "gone");
  WriteText(p("dir/x"), "x");
  full();
  auto before = *row("f.txt");
  auto keepBefore = *row("keep.txt");
  auto dirBefore = *row("dir");
  auto goneBefore = *row("gone.txt");

  WriteText(p("f.txt"), std::string(300000, 'z'));  // three blocks
  fs::remove(p("gone.txt"));
  // Same content, other time.
  auto t = fs::last_write_time(p("keep.txt"));
  fs::last_write_time(p("keep.txt"), t + 5s);
  fs::last_write_time(p("dir"), t + 7s);
  auto r = full();
  EXPECT_EQ(r.FilesModified, 1);
  EXPECT_EQ(r.FilesDeleted, 1);
  EXPECT_EQ(r.FilesUnchanged, 3);  // keep.txt (mtime only), dir, dir/x

  auto after = *row("f.txt");
  EXPECT_EQ(after.sequence, before.sequence);
  EXPECT_EQ(after.blocks, 3);
  EXPECT_EQ(after.previous, before.blocksHash);
  EXPECT_NE(after.vv, before.vv);
  auto keep = *row("keep.txt");
  EXPECT_EQ(keep.vv, keepBefore.vv);
  EXPECT_EQ(keep.sequence, keepBefore.sequence);
  EXPECT_NE(keep.mtime, keepBefore.mtime);
  EXPECT_EQ(row("dir")->mtime, dirBefore.mtime);
  auto gone = *row("gone.txt");
  EXPECT_TRUE(gone.deleted);
  // The content columns stay; the vector moves.
  EXPECT_EQ(gone.sha256, goneBefore.sha256);
  EXPECT_EQ(gone.blocks, goneBefore.blocks);
  EXPECT_NE(gone.vv, goneBefore.vv);

  // The file comes back: the same row is live again.
  WriteText(p("gone.txt"), "back");
  auto r2 = full();
  EXPECT_EQ(r2.FilesModified, 1);
  EXPECT_FALSE(row("gone.txt")->deleted);
  EXPECT_EQ(row("gone.txt")->sequence, gone.sequence);
}

TEST_F(ScannerTest, IgnoredLinkAndInternalRows) {
  WriteText(p("later.skip"), "x");
  WriteText(p("target"), "t");
  full();
  ASSERT_TRUE(row("later.skip"));
  fs::remove(p("target"));
  fs::create_symlink("later.skip", p("target"));
  auto m = NewMatcher({"*.skip"});
  make(std::make_shared<Matcher>(*m));
  // A path scan of the ignored path leaves its row alone; a link's row too.
  ASSERT_TRUE(sc_->ScanPath(Context(), "later.skip"));
  ASSERT_TRUE(sc_->ScanPath(Context(), "target"));
  EXPECT_FALSE(row("later.skip")->deleted);
  EXPECT_FALSE(row("target")->deleted);
  // A full scan marks the ignored row deleted, never the link's.
  auto r = full();
  EXPECT_EQ(r.FilesDeleted, 1);
  EXPECT_TRUE(row("later.skip")->deleted);
  EXPECT_FALSE(row("target")->deleted);
  // Internal paths: scanned at once, never written.
  EXPECT_TRUE(sc_->ScanPath(Context(), ".pvsync/state/x"));
  EXPECT_FALSE(row(".pvsync/state/x"));
  auto empty = sc_->ScanPath(Context(), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "ScanPath: empty path");
}

// A rename that changes only the letter case is a rename: the old name is
// marked deleted and the new one indexed at once, by a full scan or by the
// path scans of the watcher in either order, with no conflict. Two names
// on disk at once that differ only in case are a clash.
TEST_F(ScannerTest, CaseOnlyRename) {
  const std::string conflictRows = "SELECT COUNT(*) FROM conflicts WHERE conflict_type='case_conflict'";
  struct Case {
    const char* what;
    std::vector<std::string> pathScans;  // none: a full scan
  };
  const Case cases[] = {
      {"full scan", {}},
      {"new name scanned first", {"Foo.txt", "foo.txt"}},
      {"old name scanned first", {"foo.txt", "Foo.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (auto& e : fs::directory_iterator(root_))
      if (e.path().filename() != ".pvsync") fs::remove_all(e.path());  // the folder stays bound
    WriteText(p("foo.txt"), "foo");
    full();
    const std::string before = row("foo.txt")->vv;
    fs::rename(p("foo.txt"), p("Foo.txt"));
    if (c.pathScans.empty()) {
      auto r = full();
      EXPECT_EQ(r.CaseConflicts, 0);
      EXPECT_EQ(r.FilesAdded, 1);
    }
    for (const auto& path : c.pathScans) EXPECT_TRUE(sc_->ScanPath(Context(), path));
    ASSERT_TRUE(row("Foo.txt"));
    EXPECT_FALSE(row("Foo.txt")->deleted);
    EXPECT_TRUE(row("foo.txt")->deleted);
    EXPECT_NE(row("foo.txt")->vv, before);
    EXPECT_EQ(count(conflictRows), 0);
    EXPECT_EQ(full().FilesAdded, 0);
  }

  // A folder renamed in case takes the rows below it along.
  fs::create_directories(p("dir"));
  WriteText(p("dir/a.txt"), "a");
  full();
  fs::rename(p("dir"), p("DIR"));
  full();
  EXPECT_TRUE(row("dir")->deleted);
  EXPECT_TRUE(row("dir/a.txt")->deleted);
  EXPECT_FALSE(row("DIR/a.txt")->deleted);
  EXPECT_EQ(count(conflictRows), 0);

  // Both spellings on disk: the new one is a clash and gets no row.
  WriteText(p("bar.txt"), "bar");
  full();
  WriteText(p("Bar.txt"), "other");
  auto r = full();
  EXPECT_EQ(r.CaseConflicts, 1);
  EXPECT_FALSE(row("Bar.txt"));
  EXPECT_FALSE(row("bar.txt")->deleted);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conflicts WHERE rel_path='Bar.txt' AND conflict_type='case_conflict' "
                  "AND peer_device_id='self' AND my_vv='[]' AND status='open'"),
            1);
}

// Quiet periods on the fake clock: a new file waits, a changed one waits
// again, a forced scan rehashes an unchanged file.
TEST_F(ScannerTest, QuietPeriod) {
  sc_->SetQuietPeriod(10s);
  WriteText(p("new.txt"), "new");
  auto r = full();
  EXPECT_EQ(r.FilesDeferred, 1);
  EXPECT_FALSE(row("new.txt"));
  EXPECT_EQ(sc_->DeferredPaths(), std::vector<std::string>{"new.txt"});
  EXPECT_EQ(sc_->retryPaths(), std::vector<std::string>{"new.txt"});
  auto items = sc_->DeferredScanItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].State, "queued");
  EXPECT_EQ(items[0].ErrorText, "file_busy");
  EXPECT_EQ(items[0].FileSize, 3);

  clock_->Advance(9s);
  auto busy = sc_->ScanPath(Context(), "new.txt");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(errors::Is(busy.error(), errFileInUse));
  EXPECT_FALSE(row("new.txt"));
  clock_->Advance(1s);
  ASSERT_TRUE(sc_->ScanPath(Context(), "new.txt"));
  ASSERT_TRUE(row("new.txt"));
  EXPECT_TRUE(sc_->DeferredPaths().empty());

  // Forced: same size and time, hashed again once quiet, only mtime touched.
  auto before = *row("new.txt");
  EXPECT_FALSE(sc_->ScanPathForced(Context(), "new.txt"));
  clock_->Advance(10s);
  ASSERT_TRUE(sc_->ScanPath(Context(), "new.txt"));
  auto after = *row("new.txt");
  EXPECT_EQ(after.vv, before.vv);
  EXPECT_EQ(after.sequence, before.sequence);
  EXPECT_TRUE(sc_->DeferredPaths().empty());
}

// A file last written at least the quiet period ago is quiet at first
// sight, in a full scan (hashed ahead or not) and in a path scan; one
// written a moment ago, or stamped ahead of the clock, still waits.
TEST_F(ScannerTest, QuietAtFirstSightByModificationTime) {
  struct Case {
    const char* name;
    std::chrono::seconds age;  // before the clock's wall time; negative: ahead
    bool quiet;
  } cases[] = {
      {"old.txt", 24h, true},     {"exact.txt", 10s, true}, {"recent.txt", 9s, false},
      {"now.txt", 0s, false},     {"ahead.txt", -1h, false},
  };
  sc_->SetQuietPeriod(10s);
  const auto stamp = [&](const std::string& rel, std::chrono::seconds age) {
    const auto wall = clock_->WallNow() - age;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count();
    const struct timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p(rel).c_str(), ts, 0), 0);
  };
  for (const auto& c : cases) {
    WriteText(p(c.name), c.name);
    stamp(c.name, c.age);
  }
  auto r = full();
  int64_t waiting = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(row(c.name).has_value(), c.quiet);
    waiting += c.quiet ? 0 : 1;
  }
  EXPECT_EQ(r.FilesDeferred, waiting);
  EXPECT_EQ(r.FilesAdded, std::size(cases) - waiting);

  // A change the watcher reports later, to a file last written long ago
  // (an install keeps the sender's time), is taken at once; a fresh write
  // to the same file waits its quiet period.
  WriteText(p("old.txt"), "edited, old time");
  stamp("old.txt", 1h);
  ASSERT_TRUE(sc_->ScanPath(Context(), "old.txt"));
  EXPECT_EQ(row("old.txt")->size, 16);
  WriteText(p("old.txt"), "edited just now");
  stamp("old.txt", 1s);
  auto busy = sc_->ScanPath(Context(), "old.txt");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(errors::Is(busy.error(), errFileInUse));
  EXPECT_EQ(row("old.txt")->size, 16);
  clock_->Advance(10s);
  ASSERT_TRUE(sc_->ScanPath(Context(), "old.txt"));
  EXPECT_EQ(row("old.txt")->size, 15);
}

// The three mends: a file over 16 GiB no longer ends the full scan, special
// entries are skipped, and a path scan of a directory covers its subtree.
TEST_F(ScannerTest, OversizeFileIsAPathFailure) {
  WriteText(p("a.txt"), "a");
  WriteText(p("old.txt"), "old");
  full();
  fs::remove(p("old.txt"));
  {
    int fd = ::open(p("big.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kMaxIndexedFileSize + 1), 0) << "sparse files needed";
    ::close(fd);
  }
  WriteText(p("z.txt"), "after the big one");
  auto r = sc_->FullScan(Context());
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(row("z.txt"));
  EXPECT_TRUE(row("old.txt")->deleted);
  EXPECT_FALSE(row("big.bin"));
  EXPECT_FALSE(sc_->folderFailure());
  auto items = sc_->DeferredScanItems();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].RelPath, "big.bin");
  EXPECT_EQ(items[0].State, "failed");
  EXPECT_EQ(items[0].ErrorText, "scan_failed");
  EXPECT_EQ(items[0].ID, scanQueueID("room1", "big.bin"));

  // The path scan gives the Part's error, wrapping errFileTooLarge.
  auto e = sc_->ScanPath(Context(), "big.bin");
  ASSERT_FALSE(e);
  EXPECT_TRUE(errors::Is(e.error(), errFileTooLarge));
  EXPECT_EQ(e.error().Message(), "file \"big.bin\" exceeds NFR-040 limit (17179869185 > 17179869184): "
                                 "folder: file exceeds 16 GiB (NFR-040)");
  fs::remove(p("big.bin"));
  clock_->Advance(30s);
  EXPECT_EQ(sc_->retryPaths(), std::vector<std::string>{"big.bin"});
  ASSERT_TRUE(sc_->ScanPath(Context(), "big.bin"));
  EXPECT_TRUE(sc_->DeferredScanItems().empty());
}

// Files of many blocks, small and large (large ones are hashed on two lanes),
// get the blocks and digest ComputeBlocks gives for their bytes.
TEST_F(ScannerTest, ManyBlockFilesMatchComputeBlocks) {
  const std::vector<size_t> sizes{(3u << 20) + 1, 16u << 20, (41u << 20) + 12345};
  for (size_t i = 0; i < sizes.size(); i++) {
    std::string body(sizes[i], '\0');
    uint64_t x = 0x1234567 + i;
    for (auto& c : body) c = char((x = x * 6364136223846793005ull + 1442695040888963407ull) >> 56);
    WriteText(p("big" + std::to_string(i)), body);
  }
  full();
  for (size_t i = 0; i < sizes.size(); i++) {
    SCOPED_TRACE(sizes[i]);
    const std::string rel = "big" + std::to_string(i);
    auto r = row(rel);
    ASSERT_TRUE(r);
    const std::string body = pelorvane::testing::ReadText(p(rel));
    size_t pos = 0;
    auto want = ComputeBlocks(
        [&](uint8_t* b, size_t n) -> Result<size_t> {
          const size_t k = std::min(n, body.size() - pos);
          std::memcpy(b, body.data() + pos, k);
          pos += k;
          return k;
        },
        blockSizeForFile(int64_t(body.size())));
    ASSERT_TRUE(want);
    EXPECT_EQ(r->sha256, want->sha256);
    EXPECT_EQ(r->blockSize, blockSizeForFile(int64_t(body.size())));
    EXPECT_EQ(r->blocksHash, *BlocksHash(want->blocks));
    EXPECT_EQ(r->blocks, int64_t(want->blocks.size()));
  }
}

TEST_F(ScannerTest, PathScanOfDirectoryCoversSubtree) {
  WriteText(p("a/one.txt"), "1");
  WriteText(p("a/deep/two.txt"), "2");
  WriteText(p("b.txt"), "b");
  ASSERT_TRUE(sc_->ScanPath(Context(), "a"));
  EXPECT_TRUE(row("a"));
  EXPECT_TRUE(row("a/one.txt"));
  EXPECT_TRUE(row("a/deep/two.txt"));
  EXPECT_FALSE(row("b.txt"));  // outside the directory

  // A moved folder: the gone path takes its rows along, the new one is indexed.
  WriteText(p("ab.txt"), "sibling with a longer name");
  ASSERT_TRUE(sc_->ScanPath(Context(), "ab.txt"));
  fs::rename(p("a"), p("moved"));
  ASSERT_TRUE(sc_->ScanPath(Context(), "a"));
  ASSERT_TRUE(sc_->ScanPath(Context(), "moved"));
  EXPECT_TRUE(row("a")->deleted);
  EXPECT_TRUE(row("a/one.txt")->deleted);
  EXPECT_TRUE(row("a/deep/two.txt")->deleted);
  EXPECT_FALSE(row("ab.txt")->deleted);
  EXPECT_TRUE(row("moved/deep/two.txt"));
  EXPECT_FALSE(row("moved/deep/two.txt")->deleted);

  // A file removed inside a directory is marked by the directory's scan.
  fs::remove(p("moved/one.txt"));
  ASSERT_TRUE(sc_->ScanPath(Context(), "moved"));
  EXPECT_TRUE(row("moved/one.txt")->deleted);
}

// A scan's writes go in batches over many files; a journal replay that
// writes through another connection in the middle of one, and a writer
// beside the scan, both get the lock, and every row lands.
TEST_F(ScannerTest, BatchedWritesLetOtherWritersIn) {
  constexpr int kFiles = 600;
  for (int i = 0; i < kFiles; i++) WriteText(p(fmt::format("p/{:03}.txt", i)), fmt::format("file {}", i));
  auto exec = [&](const std::string& sql) {
    auto lease = db_->DB().Acquire(Context());
    ASSERT_TRUE(lease);
    ASSERT_TRUE((*lease)->Exec(Context(), sql));
  };
  exec("INSERT INTO pending_installs VALUES ('room1', 'p/300.txt', '{}')");
  std::vector<std::string> replayed;
  sc_->SetInstallRecovery([&](const Context& ctx, const std::string& rel) -> Status {
    if (rel != "p/300.txt") return Ok();
    replayed.push_back(rel);
    auto lease = db_->DB().Acquire(ctx);
    if (!lease) return Fail(lease.error());
    return (*lease)->Transaction(ctx, [&](sqlite::Connection& c) {
      return c.Exec(ctx, "DELETE FROM pending_installs WHERE rel_path = 'p/300.txt'; "
                         "INSERT INTO peer_devices VALUES ('replay', 'x', NULL, NULL, 1)");
    });
  });
  std::atomic<bool> done{false};
  std::atomic<int> written{0}, failed{0};
  std::thread writer([&] {
    for (int i = 0; !done || i < 5; i++) {
      auto lease = db_->DB().Acquire(Context());
      const std::string sql = fmt::format("INSERT INTO peer_devices VALUES ('w', '{}', NULL, NULL, 1)", i);
      auto st = lease ? (*lease)->Transaction(Context(), [&](sqlite::Connection& c) { return c.Exec(Context(), sql); })
                      : Status(Fail(lease.error()));
      st ? written++ : failed++;
      std::this_thread::sleep_for(1ms);
    }
  });
  auto r = sc_->FullScan(Context());
  done = true;
  writer.join();
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.counts.FilesAdded, kFiles + 1);  // the files and "p"
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_files WHERE room_id='room1' AND type = 0"), kFiles);
  EXPECT_EQ(replayed, std::vector<std::string>{"p/300.txt"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM pending_installs"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM peer_devices WHERE room_id = 'replay'"), 1);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM peer_devices WHERE room_id = 'w'"), written.load());
}

TEST_F(ScannerTest, CancelledScanIsNoFailure) {
  WriteText(p("a.txt"), "a");
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  auto r = sc_->FullScan(ctx);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(errors::Is(r.err, ErrCanceled));
  EXPECT_FALSE(sc_->folderFailure());
  EXPECT_TRUE(sc_->retryPaths().empty());
}

// Back-off and queue rows of the retry memory, as one table of steps.
TEST_F(ScannerTest, RetryBackoffAndQueueRows) {
  const Error boom = Error::New("boom");
  std::lock_guard lk(sc_->scanMu());  // recordScanResult runs under the lock
  struct Step {
    int failures;
    Duration wait;
  } steps[] = {{1, 1s}, {2, 2s}, {3, 4s}, {4, 8s}, {5, 16s}, {6, 30s}, {7, 30s}, {8, 30s}};
  for (const auto& s : steps) {
    sc_->recordScanResult("p", boom);
    sc_->scanMu().unlock();
    EXPECT_TRUE(sc_->retryPaths().empty()) << s.failures;
    clock_->Advance(s.wait - 1ns);
    EXPECT_TRUE(sc_->retryPaths().empty()) << s.failures;
    clock_->Advance(1ns);
    EXPECT_EQ(sc_->retryPaths(), std::vector<std::string>{"p"}) << s.failures;
    sc_->scanMu().lock();
  }
  // Busy after failure: deferred instead, failure gone.
  sc_->recordScanResult("p", errFileInUse);
  sc_->recordScanResult("q", boom);
  sc_->recordScanResult("c", ErrCanceled);
  sc_->scanMu().unlock();
  auto items = sc_->DeferredScanItems();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].RelPath, "p");
  EXPECT_EQ(items[0].State, "queued");
  EXPECT_EQ(items[1].RelPath, "q");
  EXPECT_EQ(items[1].State, "failed");
  EXPECT_EQ(items[1].Direction, "up");
  EXPECT_EQ(items[1].DetectedAt,
            std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->WallNow().time_since_epoch()).count());
  EXPECT_EQ(sc_->retryPaths(), std::vector<std::string>{"p"});  // q waits 1 s
  // The retry button makes q due now; only failed rows can be retried.
  EXPECT_TRUE(sc_->RetryFailedScan(scanQueueID("room1", "q")));
  EXPECT_FALSE(sc_->RetryFailedScan(scanQueueID("room1", "p")));
  EXPECT_FALSE(sc_->RetryFailedScan(5));
  EXPECT_EQ(sc_->retryPaths(), (std::vector<std::string>{"p", "q"}));
  // A whole-folder failure comes first and alone once due.
  sc_->scanMu().lock();
  sc_->recordScanResult("", errFileInUse);
  sc_->scanMu().unlock();
  EXPECT_EQ(sc_->retryPaths(), (std::vector<std::string>{"p", "q"}));
  clock_->Advance(1s);
  EXPECT_EQ(sc_->retryPaths(), std::vector<std::string>{""});
  items = sc_->DeferredScanItems();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].RelPath, "");
  EXPECT_EQ(items[0].State, "failed");
  sc_->scanMu().lock();
}

TEST(ScanQueueID, NegativeStableDistinct) {
  std::set<int64_t> ids;
  for (int i = 0; i < 2000; i++) {
    int64_t id = scanQueueID("room", "p" + std::to_string(i));
    EXPECT_LT(id, 0);
    EXPECT_GE(id, -4503599627370496);
    EXPECT_EQ(id, scanQueueID("room", "p" + std::to_string(i)));
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 2000u);
  // The zero byte keeps room and path apart.
  EXPECT_NE(scanQueueID("ab", "c"), scanQueueID("a", "bc"));
  // FNV-1a of a single zero byte: 0xaf63bd4c8601b7df.
  EXPECT_EQ(scanQueueID("", ""), -static_cast<int64_t>((0xaf63bd4c8601b7dfull & ((1ull << 52) - 1)) + 1));
}

TEST(VersionVector, SetOrInsertAndJSON) {
  Vector v;
  EXPECT_EQ(v.MarshalJSON(), "[]");
  v = v.setOrInsert("b", 5).setOrInsert("a", 2).setOrInsert("c", 1).setOrInsert("b", 3);
  EXPECT_EQ(v.MarshalJSON(), R"([{"id":"a","v":2},{"id":"b","v":5},{"id":"c","v":1}])");
  v = v.setOrInsert("b", 9);
  EXPECT_EQ(v.Counters[1].Value, 9u);

  Vector r;
  ASSERT_TRUE(r.UnmarshalJSON(R"([{"id":"z","v":1},{"id":"a","v":18446744073709551615}])"));
  EXPECT_EQ(r.MarshalJSON(), R"([{"id":"a","v":18446744073709551615},{"id":"z","v":1}])");
  struct Bad {
    const char* text;
    const char* want;
  } bad[] = {
      {R"([{"id":"a","v":1},{"id":"a","v":2}])", "Vector.UnmarshalJSON: duplicate ID \"a\""},
      {R"([{"id":1,"v":1}])", "Vector.UnmarshalJSON: field \"id\": expected string, got number: wrong JSON type"},
      {R"([{"id":"a","v":-1}])", "Vector.UnmarshalJSON: field \"v\": -1 does not fit uint64: number out of range"},
      {R"([{"id":"a","v":1.5}])",
       "Vector.UnmarshalJSON: field \"v\": expected unsigned integer, got number: wrong JSON type"},
      {R"({"id":"a"})", "Vector.UnmarshalJSON: expected array, got object: wrong JSON type"},
      {"[1]", "Vector.UnmarshalJSON: counter: expected object, got number: wrong JSON type"},
  };
  for (const auto& b : bad) {
    Vector keep = r;
    auto s = keep.UnmarshalJSON(b.text);
    ASSERT_FALSE(s) << b.text;
    EXPECT_EQ(s.error().Message(), b.want);
    EXPECT_EQ(keep, r) << b.text;
  }
  {
    Vector keep = r;
    auto s = keep.UnmarshalJSON("[");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message().rfind("Vector.UnmarshalJSON: json: parse error", 0), 0u) << s.error().Message();
    EXPECT_TRUE(errors::Is(s.error(), ErrJsonSyntax));
    EXPECT_EQ(keep, r);
  }
  localCounter c(41);
  EXPECT_EQ(c.Next(), 42u);
}

}  // namespace
}  // namespace pelorvane::folder
