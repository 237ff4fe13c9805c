// A part file of 2 GiB written block by block through the rooted file
// system, checked by its streaming SHA-256 and installed, beside sha256sum
// of the installed file in the same run (page cache warm for both). One
// run, not Google Benchmark:
//
//   pv_folder_store_bench [folder] [MiB]
//
// The goal is the ratio sha256sum time / our check time of at least 0.9.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_measure.h"
#include "folder/store/basic_filesystem.h"
#include "folder/store/blocks.h"
#include "folder/store/local_db.h"
#include "folder/store/part_file.h"
#include "folder/store/version_store.h"
#include "folder/store/watcher.h"
#include <fcntl.h>

using namespace pelorvane;
namespace fs = std::filesystem;

namespace {

// Runs cmd through the shell and collects what it writes to standard output. The exit status is
// dropped and a failed popen gives an empty string, so callers can judge a command only by its
// text.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

// ComputeBlocks of the installed file at its rule's block size, beside the
// sha256sum time of the same file.
bool blocksSection(const std::string& path, int64_t size, double sumSec, const std::string& theirs) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The block size follows from the file's size, so a run with another MiB argument may measure
  // ComputeBlocks with other blocks.
  const int64_t bs = folder::blockSizeForFile(size);
  auto t0 = bench::Steady::now();
  auto r = folder::ComputeBlocks(
      [fd](uint8_t* buf, size_t n) -> Result<size_t> {
        // A short read is passed on as its own count, and 0 tells of the end of the file; only a
        // negative result becomes an error.
        ssize_t k = ::read(fd, buf, n);
        if (k < 0) return Fail("read failed");
        return size_t(k);
      },
      bs);
  const double sec = bench::since(t0);
  ::close(fd);
  if (!r) return false;
  printf("ComputeBlocks (block %lld, %zu blocks): %.2f s (%.0f MiB/s)\n", (long long)bs, r->blocks.size(), sec,
         double(size) / 1048576.0 / sec);
  // sha256sum prints the hex digest first and the file name after it, hence the prefix comparison
  // instead of equality. The ratio is above 1 when ComputeBlocks is the faster one: 10 s against 8
  // s gives 1.25.
  printf("ratio sha256sum / ComputeBlocks: %.2f (goal >= 0.9), digests %s\n", sumSec / sec,
         theirs.starts_with(r->sha256) ? "agree" : "DIFFER");
  return theirs.starts_with(r->sha256);
}

// 20,000 file rows with one block each in one transaction.
bool rowsSection(const std::string& dir) {
  auto db = folder::OpenLocalDB(Context(), dir + "/folder_sync.db");
  if (!db) return false;
  auto lease = (*db)->DB().Acquire(Context());
  if (!lease) return false;
  const int rows = 20000;
  // The clock covers preparing both statements and the transaction as a whole, not just the
  // inserts.
  auto t0 = bench::Steady::now();
  auto st = (*lease)->Transaction(Context(), [&](folder::sqlite::Connection& c) -> Status {
    auto f = c.Prepare(
        "INSERT INTO local_files(room_id, device_id, rel_path, rel_path_lower, type, sha256, size, mtime,"
        " version_vector, block_size, blocks_hash) VALUES ('bench', 'self', ?, ?, 0, ?, 1, 1, '[]', 131072, ?)");
    // Without a column list the values go by the table's column order: the file row's sequence,
    // block index 0, offset 0, size 1 and the digest.
    auto b = c.Prepare("INSERT INTO blocks VALUES (?, 0, 0, 1, ?)");
    if (!f || !b) return Fail("prepare failed");
    const std::string digest(64, 'a');
    for (int i = 0; i < rows; i++) {
      const std::string path = "dir/File" + std::to_string(i) + ".txt";
      // Both statements are prepared once and reused, so each turn resets them before binding the
      // next row's values.
      f->Reset();
      (void)f->Bind(1, path);
      (void)f->Bind(2, folder::LowerPath(path));
      (void)f->Bind(3, digest);
      (void)f->Bind(4, digest);
      if (auto s = f->Run(Context()); !s) return s;
      // The block points at its file row by a computed number instead of one read back: File0 is
      // taken as sequence 1 and File19999 as 20000. This rests on the table numbering its rows
      // from 1 without gaps.
      b->Reset();
      (void)b->Bind(1, int64_t(i + 1));
      (void)b->Bind(2, digest);
      if (auto s = b->Run(Context()); !s) return s;
    }
    return Ok();
  });
  const double sec = bench::since(t0);
  if (!st) {
    fprintf(stderr, "%s\n", st.error().Message().c_str());
    return false;
  }
  printf("%d file rows with blocks in one transaction: %.2f s (%.0f rows/s)\n", rows, sec, rows / sec);
  return true;
}

// The second field of statm is the resident set in pages, turned into KiB by the page size: 1000
// pages of 4096 bytes give 4000 KiB. An unreadable file gives 0.
long currentRssKiB() {
  long pages = 0, resident = 0;
  FILE* f = ::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  ::fclose(f);
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// CaptureVersion of the installed file beside cp of it followed by
// sha256sum of the copy.
bool versionSection(const std::string& dir, const std::shared_ptr<folder::BasicFilesystem>& files, int64_t mib) {
  auto db = folder::OpenLocalDB(Context(), dir + "/versions.db");
  if (!db) return false;
  auto t0 = bench::Steady::now();
  auto st = folder::CaptureVersion(Context(), files.get(), db->get(), "bench", "bench.bin");
  const double ours = bench::since(t0);
  if (!st) {
    fprintf(stderr, "%s\n", st.error().Message().c_str());
    return false;
  }
  t0 = bench::Steady::now();
  // The output is ignored, since only the time counts here; && keeps sha256sum from starting
  // before the copy is complete.
  run("cp '" + dir + "/bench.bin' '" + dir + "/bench.copy' && sha256sum '" + dir + "/bench.copy'");
  const double theirs = bench::since(t0);
  fs::remove(dir + "/bench.copy");
  printf("CaptureVersion of %lld MiB: %.2f s; cp + sha256sum: %.2f s; ratio %.2f (goal >= 1.0)\n", (long long)mib,
         ours, theirs, theirs / ours);
  return true;
}

// Watcher start over 20,000 directories.
bool watcherSection(const std::string& dir) {
  const std::string tree = dir + "/watchtree";
  // 200 directories with 100 each make 20,000 leaves, plus their 200 parents and the root.
  // Directories kept from an earlier run are accepted as they are.
  for (int i = 0; i < 200; i++)
    for (int j = 0; j < 100; j++) fs::create_directories(tree + "/d" + std::to_string(i) + "/e" + std::to_string(j));
  auto files = folder::NewBasicFilesystem(tree);
  if (!files) return false;
  // Sampled after the tree is built, so the growth printed below covers the watcher's construction
  // and start but not the making of the directories.
  const long before = currentRssKiB();
  folder::Watcher w(*files, nullptr, 500, nullptr);
  auto t0 = bench::Steady::now();
  auto st = w.Start(Context());
  const double sec = bench::since(t0);
  if (!st) {
    fprintf(stderr, "%s\n", st.error().Message().c_str());
    return false;
  }
  // The count and the memory are read while the watcher still runs, before Stop.
  printf("watcher start over %zu directories: %.2f s, RSS +%ld KiB\n", w.watchCount(), sec, currentRssKiB() - before);
  (void)w.Stop();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "";
  const int64_t mib = argc > 2 ? std::atoll(argv[2]) : 2048;
  // Set only for a temporary folder created here; a folder named on the command line is kept at
  // the end.
  bool made = false;
  if (dir.empty()) {
    char tmpl[] = "/tmp/pv_folder_bench_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return 1;
    dir = tmpl;
    made = true;
  }
  auto files = folder::NewBasicFilesystem(dir);
  if (!files) {
    fprintf(stderr, "%s\n", files.error().Message().c_str());
    return 1;
  }
  auto part = (*files)->OpenPart("bench.bin", "bench000");
  if (!part) {
    fprintf(stderr, "%s\n", part.error().Message().c_str());
    return 1;
  }
  const size_t block = 1 << 20;
  std::vector<uint8_t> buf(block);
  // The xorshift state must start at a value other than zero, because zero would only produce
  // zeros. The fixed start gives the same bytes in every run.
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (auto& b : buf) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = uint8_t(x);
  }
  auto t0 = bench::Steady::now();
  for (int64_t i = 0; i < mib; ++i) {
    // The block's index overwrites its first 8 bytes, so no two blocks of the file are equal
    // although they share one buffer.
    std::memcpy(buf.data(), &i, sizeof i);
    if (!(*part)->WriteAt(buf.data(), block, i * int64_t(block))) return 1;
  }
  const double writeSec = bench::since(t0);
  // The digest is taken from the part before it is installed, and is later compared with what
  // sha256sum reads from the installed file.
  t0 = bench::Steady::now();
  auto digest = (*part)->ContentSHA256();
  const double checkSec = bench::since(t0);
  if (!digest) return 1;
  // The sections below and sha256sum read bench.bin under its final name, so the install has to
  // come before them.
  t0 = bench::Steady::now();
  if (auto st = (*part)->commitChecked(false); !st) {
    fprintf(stderr, "%s\n", st.error().Message().c_str());
    return 1;
  }
  const double installSec = bench::since(t0);
  const std::string target = dir + "/bench.bin";
  t0 = bench::Steady::now();
  const std::string theirs = run("sha256sum '" + target + "'");
  const double sumSec = bench::since(t0);
  const double gib = double(mib) / 1024.0;
  printf("part of %.2f GiB: write %.2f s (%.0f MiB/s), install (flush, rename) %.2f s\n", gib, writeSec,
         double(mib) / writeSec, installSec);
  printf("streaming SHA-256 check: %.2f s (%.0f MiB/s)\n", checkSec, double(mib) / checkSec);
  printf("sha256sum:               %.2f s (%.0f MiB/s)\n", sumSec, double(mib) / sumSec);
  printf("ratio sha256sum / check: %.2f (goal >= 0.9)\n", sumSec / checkSec);
  printf("digests %s\n", theirs.starts_with(*digest) ? "agree" : "DIFFER");
  // The size is worked out in bytes from the MiB written: 2048 times 1,048,576 is 2,147,483,648.
  if (!blocksSection(target, int64_t(mib) * int64_t(block), sumSec, theirs)) return 1;
  if (!rowsSection(dir)) return 1;
  if (!versionSection(dir, *files, mib)) return 1;
  if (!watcherSection(dir)) return 1;
  printf("peak RSS: %ld KiB\n", bench::peakRssKiB());
  if (made) fs::remove_all(dir);
  // The exit status depends on the digests and on each section finishing; a ratio below its goal
  // is printed but does not fail the run.
  return theirs.starts_with(*digest) ? 0 : 1;
}
