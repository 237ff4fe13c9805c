// Throughput of the digests, HMAC and AES-GCM on in-memory buffers, and of
// file hashing on a temporary file (page cache warm after the first pass).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/crypto.h"

#include "bench_buffer.h"

namespace pelorvane {
namespace {

void BM_Md5(benchmark::State& state) {
  Bytes data = BenchBuffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Md5(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Md5)->Arg(64)->Arg(4 << 10)->Arg(1 << 20);

void BM_Sha256(benchmark::State& state) {
  Bytes data = BenchBuffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Sha256(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(64)->Arg(4 << 10)->Arg(1 << 20);

void BM_Sha256Streaming(benchmark::State& state) {
  Bytes data = BenchBuffer(64 << 10);
  Sha256Hasher h;
  for (auto _ : state) h.Update(data);
  benchmark::DoNotOptimize(h.Final());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Sha256Streaming);

void BM_HmacSha256(benchmark::State& state) {
  Bytes key = BenchBuffer(32), data = BenchBuffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(HmacSha256(key, data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HmacSha256)->Arg(64)->Arg(1 << 20);

void BM_AesGcmSeal(benchmark::State& state) {
  auto g = AesGcm::New(BenchBuffer(32)).value();
  Bytes nonce(12, 0), data = BenchBuffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(g.Seal(nonce, data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AesGcmSeal)->Arg(256 << 10)->Arg(2 << 20);

// A 256 MiB file in the temporary directory, removed at exit.
struct BenchFile {
  std::filesystem::path path;
  BenchFile() : path(std::filesystem::temp_directory_path() / ("pv-bench-hash-" + std::to_string(::getpid()))) {
    std::ofstream out(path, std::ios::binary);
    Bytes block = BenchBuffer(1 << 20);
    for (int i = 0; i < 256; ++i) out.write(reinterpret_cast<const char*>(block.data()), block.size());
  }
  ~BenchFile() { std::filesystem::remove(path); }
  static const std::filesystem::path& Get() {
    static const BenchFile f;
    return f.path;
  }
};

void BM_HashFile(benchmark::State& state) {
  FileHashOptions o{.md5 = state.range(0) != 0, .sha256 = state.range(1) != 0};
  const auto& path = BenchFile::Get();
  (void)HashFile(path, o);  // warms the page cache
  uint64_t bytes = 0;
  for (auto _ : state) {
    auto r = HashFile(path, o);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    else bytes += r->size;
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_HashFile)->ArgNames({"md5", "sha256"})->Args({1, 0})->Args({0, 1})->Args({1, 1})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelorvane
