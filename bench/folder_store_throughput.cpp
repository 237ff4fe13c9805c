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
#include "folder/store/part_file.h"

using namespace pelorvane;
namespace fs = std::filesystem;

namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "";
  const int64_t mib = argc > 2 ? std::atoll(argv[2]) : 2048;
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
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (auto& b : buf) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    b = uint8_t(x);
  }
  auto t0 = bench::Steady::now();
  for (int64_t i = 0; i < mib; ++i) {
    std::memcpy(buf.data(), &i, sizeof i);
    if (!(*part)->WriteAt(buf.data(), block, i * int64_t(block))) return 1;
  }
  const double writeSec = bench::since(t0);
  t0 = bench::Steady::now();
  auto digest = (*part)->ContentSHA256();
  const double checkSec = bench::since(t0);
  if (!digest) return 1;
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
  printf("peak RSS: %ld KiB\n", bench::peakRssKiB());
  if (made) fs::remove_all(dir);
  return theirs.starts_with(*digest) ? 0 : 1;
}
