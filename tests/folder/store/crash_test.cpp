// Crash safety: a child process using the folder store is SIGKILLed in the
// middle of its work; what it leaves is either the old or the new state,
// and a part it was writing resumes in a fresh process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "folder/store/local_db.h"
#include "folder/store/part_file.h"
#include "folder/store/scanner.h"
#include "folder/store/sqlite_pool.h"
#include "folder/store/version_store.h"
#include "folder/store/part_owner_record.h"
#include "folder/store/temp_file.h"
#include "store_fixture.h"
#include "support/child_process.h"
#include "support/eventually.h"

namespace pelorvane::folder::testing {
namespace {

// Starts this same test binary again as a child, kills it in the middle of its work, and checks
// what is left on disk and in the database. Environment variables choose the child's work, and it
// appends a number to a progress file as it goes. The parent polls that file, the database or the
// staging area to decide when to kill. The Crash tests then open the same root in their own
// process and check it or carry on from it. File contents are computed from a counter, so the
// parent can rebuild what it needs to compare. The last test stands apart and measures memory
// while a huge sparse part is hashed.
constexpr size_t kBlock = 1 << 20;
// Below 26, so no two blocks share a fill letter.
constexpr int kBlocks = 24;
constexpr size_t kTempSize = 256 * 1024;

// Depends on i alone, so parent and child build the same bytes. The index at the front and the
// letter behind it make a misplaced block change the file's digest.
std::string block(int i) {
  std::string b(kBlock, char('A' + i % 26));
  std::memcpy(b.data(), &i, sizeof i);
  return b;
}

// Several copy pieces, different each round.
std::string captureBody(long i) {
  // The letter comes round again after 26 rounds, but the counter in the first bytes does not, so
  // each round has its own digest.
  std::string b(5 << 20, char('a' + i % 26));
  std::memcpy(b.data(), &i, sizeof i);
  return b;
}

// An unset variable becomes an empty string, because building a std::string from a null pointer is
// undefined.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The stream is opened, flushed and closed within the call, so the line is with the kernel on
// return and outlives a SIGKILL.
void progress(const std::string& file, long n) {
  const std::string line = std::to_string(n) + "\n";
  std::ofstream(file, std::ios::app) << line << std::flush;
}

// Gives -1 while the file is missing or empty, so even a threshold of 0 waits for the first step.
long lastProgress(const fs::path& file) {
  std::ifstream in(file);
  long n = -1, v;
  while (in >> v) n = v;
  return n;
}

// The crash tests' child: runs only when started by them.
TEST(CrashChild, Run) {
  const std::string mode = env("PV_CRASH_MODE");
  if (mode.empty()) GTEST_SKIP() << "only as the crash tests' child";
  auto fsr = NewBasicFilesystem(env("PV_CRASH_ROOT"));
  // Failures leave through _Exit with a code that tells the step. The parent then sees a normal
  // exit where it demands death by signal.
  if (!fsr) std::_Exit(2);
  if (!(*fsr)->PrepareInternalLayout()) std::_Exit(2);
  const std::string rel = env("PV_CRASH_REL");
  const std::string prog = env("PV_CRASH_PROGRESS");
  if (mode == "scan" || mode == "capture") {
    auto db = OpenLocalDB(Context(), env("PV_CRASH_DB"));
    if (!db) std::_Exit(8);
    std::shared_ptr<LocalDB> ldb = std::move(*db);
    if (mode == "capture") {
      // Rewrites the file and captures it, for ever.
      for (long i = 1;; ++i) {
        WriteText(fs::path(env("PV_CRASH_ROOT")) / rel, captureBody(i));
        if (!CaptureVersion(Context(), fsr->get(), ldb.get(), "room1", rel)) std::_Exit(9);
        // Written only after the capture returned, so a progress of n means n finished captures.
        progress(prog, i);
      }
    }
    auto sc = NewScanner(*fsr, ldb, nullptr, "room1", "dev1", std::make_shared<localCounter>());
    if (!sc) std::_Exit(10);
    // 1 means the scan is about to run, 2 that it succeeded, 3 that it failed. The parent expects
    // to find 1 after the kill.
    progress(prog, 1);
    auto r = (*sc)->FullScan(Context());
    progress(prog, r.err ? 3 : 2);
    // Stays alive after the scan, so that the kill still ends the process and the progress value
    // alone tells whether it came too late.
    for (;;) ::pause();
  }
  if (mode == "part") {
    auto p = (*fsr)->OpenPart(rel, "crash000");
    if (!p) std::_Exit(3);
    for (long n = 0;; ++n) {
      // Starts again at block 0 after the last one: step 24 rewrites block 0 with the same bytes.
      const int i = int(n % kBlocks);
      const std::string b = block(i);
      if (!(*p)->WriteAt(b.data(), b.size(), int64_t(i) * int64_t(kBlock))) std::_Exit(4);
      progress(prog, n);
    }
  }
  for (long i = 1;; ++i) {
    if (mode == "temp") {
      auto t = (*fsr)->CreateTemp(rel);
      if (!t) std::_Exit(5);
      // One letter fills the whole body, so a target mixed from two rounds can be told by its
      // bytes.
      const std::string body(kTempSize, char('a' + i % 26));
      if (!(*t)->Write(body.data(), body.size()) || !(*t)->Commit()) std::_Exit(6);
    } else {
      // Any mode not handled above lands here, in practice "record". The same part is opened,
      // written and closed again and again, and the parent then reads its owner record.
      auto p = (*fsr)->OpenPart(rel, "record00");
      if (!p || !(*p)->WriteAt("x", 1, i % 1000) || !(*p)->Close()) std::_Exit(7);
    }
    progress(prog, i);
  }
}

class Crash : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "root";
    fs::create_directories(root_);
    char self[4096];
    // readlink adds no terminating zero, so the length it returns is what bounds the copy into
    // self_.
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self_.assign(self, size_t(n));
  }
  // Starts the child, lets it get past `after` steps, then kills it.
  void runAndKill(const std::string& mode, const std::string& rel, long after) {
    const fs::path prog = tmp_ / (mode + ".progress");
    runAndKillWhen(mode, rel, [&] { return lastProgress(prog) >= after; });
  }
  // Starts the child and kills it once ready() holds.
  void runAndKillWhen(const std::string& mode, const std::string& rel, const std::function<bool()>& ready) {
    const fs::path prog = tmp_ / (mode + ".progress");
    // A file left by an earlier round of the same mode would meet the condition at once, before
    // the new child had done anything.
    fs::remove(prog);
    // env sets the variables for the child alone, and the filter makes it run only CrashChild.Run.
    pid_t pid = pelorvane::testing::SpawnLogged(
        {"/usr/bin/env", "PV_CRASH_MODE=" + mode, "PV_CRASH_ROOT=" + root_.string(), "PV_CRASH_REL=" + rel,
         "PV_CRASH_PROGRESS=" + prog.string(), "PV_CRASH_DB=" + db().string(), self_,
         "--gtest_filter=CrashChild.Run"},
        (tmp_ / (mode + ".log")).string());
    ASSERT_GT(pid, 0);
    // The result is kept and checked later, so that the child is killed and reaped even when the
    // wait timed out.
    const bool reached = pelorvane::testing::Eventually(ready);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(reached) << ReadText(tmp_ / (mode + ".log"));
    // A child that ended by itself stays a zombie until waitpid and reports a normal exit here,
    // not a signal.
    ASSERT_TRUE(WIFSIGNALED(status));
  }

  // Lies beside root_, like the logs and progress files, so a scan of the root does not meet it.
  fs::path db() const { return tmp_ / "folder_sync.db"; }

  TempDir tmp_;
  fs::path root_;
  std::string self_;
};

TEST_F(Crash, KilledPartWriterResumesToAnIdenticalFile) {
  // Step 29 is the second write of block 5, so the kill falls while blocks are being rewritten in
  // a part that already has its full size.
  runAndKill("part", "docs/big.bin", kBlocks + 5);  // past the end once: every block written
  auto f = NewBasicFilesystem(root_.string());
  ASSERT_TRUE(f);
  // Uses the child's path and id. The plain part name expected below shows that the dead process's
  // part was taken over.
  auto p = (*f)->OpenPart("docs/big.bin", "crash000");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->partRel(), "docs/" + partFileName("docs/big.bin", "crash000"));  // abandoned, resumed
  auto size = (*p)->Size();
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, int64_t(kBlocks) * int64_t(kBlock));
  // Whatever block was cut short is written again.
  Sha256Hasher want;
  for (int i = 0; i < kBlocks; ++i) {
    const std::string b = block(i);
    ASSERT_TRUE((*p)->WriteAt(b.data(), b.size(), int64_t(i) * int64_t(kBlock)));
    want.Update(ByteView(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
  }
  const std::string digest = want.FinalHex();
  // The part's own digest must equal the one built in memory from the same blocks, and after the
  // commit the installed file must give it too.
  EXPECT_EQ(*(*p)->ContentSHA256(), digest);
  ASSERT_TRUE((*p)->commitChecked(false));
  const std::string installed = ReadText(root_ / "docs/big.bin");
  EXPECT_EQ(Sha256Hex(ByteView(reinterpret_cast<const uint8_t*>(installed.data()), installed.size())), digest);
}

TEST_F(Crash, KilledCommitLeavesTheOldOrTheNewTarget) {
  // The first target is of one letter and full length too, so the checks below accept old and new
  // contents alike.
  WriteText(root_ / "t.txt", std::string(kTempSize, 'a'));
  for (long after : {3, 17, 40}) {
    runAndKill("temp", "t.txt", after);
    const std::string text = ReadText(root_ / "t.txt");
    // Also ensures that text[0] exists for the next check.
    ASSERT_EQ(text.size(), kTempSize);
    EXPECT_EQ(text.find_first_not_of(text[0]), std::string::npos) << "a partial target after " << after;
  }
}

TEST_F(Crash, KilledRecordWriteLeavesAWholeRecord) {
  // The rounds share one root, so the later ones start from a part and record that a killed
  // process left.
  for (long after : {2, 11, 29}) {
    runAndKill("record", "r.bin", after);
    const fs::path rec =
        root_ / ".pvsync/state/parts" / (partFileName("r.bin", "record00") + ".json");
    auto r = parsePartOwnerRecord(ReadText(rec));
    ASSERT_TRUE(r) << "a partial record after " << after << ": " << ReadText(rec);
    EXPECT_EQ(r->final, "r.bin");
  }
}

std::string sha256Of(const std::string& s) {
  return Sha256Hex(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Returns -1 on any failure, which a polling caller takes as not there yet.
int64_t countRows(LocalDB& db, const std::string& sql) {
  auto lease = db.DB().Acquire(Context());
  if (!lease) return -1;
  auto q = (*lease)->Prepare(sql);
  if (!q) return -1;
  auto r = q->Step(Context());
  return r && *r ? q->Int(0) : -1;
}

// SQLite answers "ok" for a sound database. Errors come back as text, so a failed comparison shows
// them.
std::string integrity(LocalDB& db) {
  auto lease = db.DB().Acquire(Context());
  if (!lease) return "no connection";
  auto q = (*lease)->Prepare("PRAGMA integrity_check");
  if (!q) return q.error().Message();
  auto r = q->Step(Context());
  return r && *r ? q->Text(0) : "no answer";
}

// Checks every live own file row against the file it names: the row's digest
// and a complete, contiguous block list whose digests match the bytes.
// Returns the paths of the rows.
std::set<std::string> checkFileRows(LocalDB& db, const fs::path& root) {
  // The fields are in another order than the selected columns, which is why the rows are filled
  // from columns 0, 2, 1, 3.
  struct RowBlocks {
    int64_t seq, size;
    std::string rel, sha;
  };
  std::vector<RowBlocks> rows;
  auto lease = db.DB().Acquire(Context());
  EXPECT_TRUE(lease);
  if (!lease) return {};
  // The device's own rows are stored under 'self', not under the "dev1" handed to NewScanner.
  auto q = (*lease)->Prepare(
      "SELECT sequence, rel_path, size, IFNULL(sha256,'') FROM local_files "
      "WHERE room_id='room1' AND device_id='self' AND type=0 AND is_deleted=0");
  EXPECT_TRUE(q);
  for (auto r = q->Step(Context()); r && *r; r = q->Step(Context()))
    rows.push_back({q->Int(0), q->Int(2), q->Text(1), q->Text(3)});
  std::set<std::string> out;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rel);
    out.insert(row.rel);
    const std::string content = ReadText(root / row.rel);
    EXPECT_EQ(row.size, int64_t(content.size()));
    EXPECT_EQ(row.sha, sha256Of(content));
    auto b = (*lease)->Prepare("SELECT block_index, offset, size, sha256 FROM blocks WHERE file_sequence=? "
                               "ORDER BY block_index");
    EXPECT_TRUE(b && b->Bind(1, row.seq));
    // next is the offset where the following block must start. Blocks of 1000, 1000 and 500 move
    // it to 1000, 2000 and 2500, and a gap or overlap breaks the comparison.
    int64_t next = 0, index = 0;
    for (auto r = b->Step(Context()); r && *r; r = b->Step(Context())) {
      EXPECT_EQ(b->Int(0), index++);
      EXPECT_EQ(b->Int(1), next);
      const int64_t size = b->Int(2);
      EXPECT_GT(size, 0);
      // substr would quietly shorten a range that runs past the end, so that case is reported here
      // and the loop ends.
      if (next + size > int64_t(content.size())) {
        ADD_FAILURE() << "block past the end";
        break;
      }
      EXPECT_EQ(b->Text(3), sha256Of(content.substr(size_t(next), size_t(size))));
      next += size;
    }
    // Catches a missing tail. An empty file passes with no blocks, as both sides are 0.
    EXPECT_EQ(next, int64_t(content.size())) << "incomplete block list";
  }
  return out;
}

TEST_F(Crash, KilledFullScanLeavesWholeRowsAndTheNextScanAddsTheRest) {
  // Mostly small files in nested folders, a few of several blocks.
  std::set<std::string> all;
  for (int i = 0; i < 640; i++) {
    const std::string rel = "d" + std::to_string(i % 8) + "/s" + std::to_string(i % 5) + "/f" + std::to_string(i);
    // Sizes run from empty, as for i = 33, to about 370 kB. The seven multiples of 97 get a little
    // over 3 MiB instead.
    size_t size = size_t(i % 11) * 37000 + size_t(i % 3);
    if (i % 97 == 0) size = size_t(3 << 20) + size_t(i);
    std::string body(size, char('a' + i % 26));
    // The stamp every 4096 bytes keeps files with the same letter apart. Bodies shorter than an
    // int stay without one.
    for (size_t at = 0; at + sizeof i <= body.size(); at += 4096) std::memcpy(body.data() + at, &i, sizeof i);
    WriteText(root_ / rel, body);
    all.insert(rel);
  }
  // Stays open through all the kills, so the parent can count rows while the child is writing.
  auto opened = OpenLocalDB(Context(), db().string());
  ASSERT_TRUE(opened) << opened.error().Message();
  std::shared_ptr<LocalDB> ldb = std::move(*opened);
  const std::string files =
      "SELECT COUNT(*) FROM local_files WHERE room_id='room1' AND device_id='self' AND type=0";
  const fs::path prog = tmp_ / "scan.progress";
  // Each round goes on from the rows of the one before, and the last threshold still leaves files
  // to add out of 640.
  for (int64_t after : {40, 220, 430}) {
    SCOPED_TRACE(after);
    runAndKillWhen("scan", "", [&] { return countRows(*ldb, files) >= after; });
    EXPECT_EQ(lastProgress(prog), 1) << "the scan ended before the kill";
    auto rows = checkFileRows(*ldb, root_);
    // At least, not exactly: the child may add more rows between the last poll and the kill.
    EXPECT_GE(int64_t(rows.size()), after);
    EXPECT_LT(rows.size(), all.size());
  }
  const auto before = checkFileRows(*ldb, root_);
  // Has no type filter, so it counts directories as well as files.
  const std::string own = "SELECT COUNT(*) FROM local_files WHERE room_id='room1' AND device_id='self'";
  const int64_t rowsBefore = countRows(*ldb, own);
  auto rootFs = NewBasicFilesystem(root_.string());
  ASSERT_TRUE(rootFs);
  auto sc = NewScanner(*rootFs, ldb, nullptr, "room1", "dev1", std::make_shared<localCounter>());
  ASSERT_TRUE(sc);
  auto r = (*sc)->FullScan(Context());
  ASSERT_FALSE(r.err) << r.err.Message();
  // Files and directories both count as added.
  EXPECT_EQ(r.counts.FilesAdded, countRows(*ldb, own) - rowsBefore);
  // With 450 of the 640 files present before, at least 190 must be added. Directories still
  // missing can raise the count.
  EXPECT_GE(r.counts.FilesAdded, int64_t(all.size() - before.size()));
  // The two counts cover all own rows, so rows saved before the kills were recognised and not
  // handled a second time.
  EXPECT_EQ(r.counts.FilesUnchanged + r.counts.FilesAdded, countRows(*ldb, own));
  EXPECT_EQ(r.counts.FilesDeleted, 0);
  EXPECT_EQ(checkFileRows(*ldb, root_), all);
  EXPECT_EQ(integrity(*ldb), "ok");
}

// Blobs in the buckets whose name is not the digest of their bytes.
std::vector<std::string> misnamedBlobs(const fs::path& root, std::set<std::string>* names) {
  std::vector<std::string> bad;
  const fs::path dir = root / ".pvsync" / "versions";
  if (!fs::exists(dir)) return bad;
  for (const auto& b : fs::directory_iterator(dir)) {
    // Skips plain files lying next to the buckets, where unfinished staging files are. A bucket is
    // named by the first two digits of its blobs' digests.
    if (!b.is_directory()) continue;
    for (const auto& e : fs::directory_iterator(b.path())) {
      const std::string name = e.path().filename().string();
      if (sha256Of(ReadText(e.path())) != name || name.substr(0, 2) != b.path().filename().string())
        bad.push_back(name);
      if (names) names->insert(name);
    }
  }
  return bad;
}

// A non-empty plain file directly under versions, outside the buckets, is a copy in progress.
// While the directory is missing the answer is false.
bool stagingWritten(const fs::path& root) {
  std::error_code ec;
  const fs::path dir = root / ".pvsync" / "versions";
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file(ec) && fs::file_size(e.path(), ec) > 0) return true;
  return false;
}

TEST_F(Crash, KilledCaptureVersionLeavesOnlyBlobsNamedByTheirDigest) {
  auto opened = OpenLocalDB(Context(), db().string());
  ASSERT_TRUE(opened) << opened.error().Message();
  std::shared_ptr<LocalDB> ldb = std::move(*opened);
  const fs::path prog = tmp_ / "capture.progress";
  // The child counts from 1, so even 0 asks for one finished capture before the kill.
  for (long after : {0, 3, 7}) {
    SCOPED_TRACE(after);
    // Killed while a capture is copying into its staging file.
    runAndKillWhen("capture", "big.bin", [&] { return lastProgress(prog) >= after && stagingWritten(root_); });
    std::set<std::string> names;
    EXPECT_TRUE(misnamedBlobs(root_, &names).empty());
    // Every row names a blob that is there.
    auto lease = ldb->DB().Acquire(Context());
    ASSERT_TRUE(lease);
    auto q = (*lease)->Prepare("SELECT sha256 FROM local_versions WHERE room_id='room1' AND rel_path='big.bin'");
    ASSERT_TRUE(q);
    int rows = 0;
    for (auto r = q->Step(Context()); r && *r; r = q->Step(Context()), rows++)
      EXPECT_TRUE(names.count(q->Text(0))) << q->Text(0);
    // Each restarted child begins with the same bodies again, so only this round's number is
    // required, not a sum over the rounds.
    EXPECT_GE(rows, after);
  }
  EXPECT_EQ(integrity(*ldb), "ok");
  auto rootFs = NewBasicFilesystem(root_.string());
  ASSERT_TRUE(rootFs);
  WriteText(root_ / "after.txt", "after the crash");
  ASSERT_TRUE(CaptureVersion(Context(), rootFs->get(), ldb.get(), "room1", "after.txt"));
  std::set<std::string> names;
  EXPECT_TRUE(misnamedBlobs(root_, &names).empty());
  EXPECT_TRUE(names.count(sha256Of("after the crash")));
}

// atol skips the blanks after the field name and stops at the unit. A missing field gives -1.
long rssKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

TEST(StreamingDigest, FiveGiBSparsePartKeepsMemoryNearOneBlock) {
  TempDir tmp;
  auto f = NewBasicFilesystem(tmp.path().string());
  ASSERT_TRUE(f);
  auto p = (*f)->OpenPart("huge.bin", "");
  ASSERT_TRUE(p);
  // The ll suffix matters, since 5 << 30 does not fit a 32-bit int.
  const int64_t size = 5ll << 30;
  // One byte at the last offset makes the file 5 GiB long while the rest stays a hole that takes
  // almost no disk.
  ASSERT_TRUE((*p)->WriteAt("!", 1, size - 1));
  // Reset the peak so it shows this check alone.
  std::ofstream("/proc/self/clear_refs") << "5";
  const long before = rssKiB("VmRSS:");
  auto digest = (*p)->ContentSHA256();
  ASSERT_TRUE(digest) << digest.error().Message();
  EXPECT_EQ(digest->size(), 64u);
  const long peak = rssKiB("VmHWM:");
  ASSERT_GT(before, 0);
  // Allows 32 MiB of growth, so reading the whole file into memory would fail by far.
  EXPECT_LT(peak - before, 32 * 1024) << "peak " << peak << " KiB, before " << before << " KiB";
  ASSERT_TRUE((*p)->Abort());
}

}  // namespace
}  // namespace pelorvane::folder::testing
