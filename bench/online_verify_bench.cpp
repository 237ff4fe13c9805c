// The received-file verification on a 1 GiB file beside a bare MD5 of the
// same file read in the same 64 KiB pieces, in one run with a warm page
// cache. The counter "ratio" is bare time / verification time (goal 0.95
// or better).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "base/crypto.h"
#include "core/receive/receive_verify.h"

namespace pelorvane {
namespace {

// Has to match what GiBFile writes, 1024 blocks of 1 MiB, because the verifier is given this value
// as the size to expect.
constexpr int64_t kFileBytes = int64_t(1) << 30;

// The process id in the name keeps two benchmark processes off each other's file. The digest is
// taken from the blocks as they are written, so it doesn't depend on reading the file back.
struct GiBFile {
  std::filesystem::path path;
  std::string md5;
  GiBFile() : path(std::filesystem::temp_directory_path() / ("pv-bench-verify-" + std::to_string(::getpid()))) {
    std::ofstream out(path, std::ios::binary);
    Bytes block(1 << 20);
    Md5Hasher h;
    for (int i = 0; i < 1024; ++i) {
      // The product is 64-bit and its bits 13 to 20 become the byte: j + i = 1 gives 2654435761 >>
      // 13 = 324027, stored as 187. Block i is block 0 moved on by i bytes, so the blocks are not
      // identical copies.
      for (size_t j = 0; j < block.size(); ++j) block[j] = static_cast<uint8_t>((j + size_t(i)) * 2654435761u >> 13);
      out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size()));
      h.Update(block);
    }
    md5 = h.FinalHex();
  }
  ~GiBFile() { std::filesystem::remove(path); }
  // Built on the first call and kept until the process exits, when the destructor removes the
  // file.
  static const GiBFile& Get() {
    static const GiBFile f;
    return f;
  }
};

std::string bareMd5(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  Md5Hasher h;
  // Uses the verifier's own read size, so both sides issue reads of equal length and the ratio
  // doesn't measure a difference in system calls.
  std::vector<uint8_t> buf(core::kVerifyReadBytes);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    h.Update(ByteView(buf.data(), size_t(n)));
  }
  ::close(fd);
  return h.FinalHex();
}

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void BM_VerifyOnlineReceiveFile1GiB(benchmark::State& state) {
  const GiBFile& f = GiBFile::Get();
  (void)bareMd5(f.path);  // warms the page cache
  double bare = 0, verify = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::string d = bareMd5(f.path);
    auto t1 = std::chrono::steady_clock::now();
    auto ok = core::verifyOnlineReceiveFile(Context::Background(), f.path, kFileBytes, f.md5);
    auto t2 = std::chrono::steady_clock::now();
    // ok holds either an error or a bool, so both a failed call and a false answer stop the
    // benchmark.
    if (d != f.md5 || !ok || !*ok) state.SkipWithError("the file did not verify");
    bare += seconds(t1 - t0);
    verify += seconds(t2 - t1);
    state.SetIterationTime(seconds(t2 - t1));
  }
  const double n = double(state.iterations());
  state.SetBytesProcessed(state.iterations() * kFileBytes);
  state.counters["bare_MiBps"] = n * 1024 / bare;
  state.counters["verify_MiBps"] = n * 1024 / verify;
  // A ratio of summed times, not a mean of ratios: 9.5 s bare against 10 s verifying gives 0.95.
  state.counters["ratio"] = bare / verify;
}
BENCHMARK(BM_VerifyOnlineReceiveFile1GiB)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelorvane
