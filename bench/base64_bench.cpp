// Base64 of one 16 KiB chunk (the direct transfer's unit) and of 1 MiB: the
// table-driven codec beside the byte-at-a-time one it replaced.
#include <benchmark/benchmark.h>

#include "base/encoding.h"
#include "base/encoding_internal.h"

#include "bench_buffer.h"

namespace pelorvane {
namespace {

void BM_Base64Encode(benchmark::State& state) {
  Bytes data = BenchBuffer(size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Base64Encode(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Encode)->Arg(16 << 10)->Arg(1 << 20);

void BM_Base64EncodeBytewise(benchmark::State& state) {
  Bytes data = BenchBuffer(size_t(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(encoding_internal::Base64EncodeBytewise(data, encoding_internal::Base64StdAlphabet(), true));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64EncodeBytewise)->Arg(16 << 10)->Arg(1 << 20);

void BM_Base64Decode(benchmark::State& state) {
  const std::string text = Base64Encode(BenchBuffer(size_t(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(Base64Decode(text));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Decode)->Arg(16 << 10)->Arg(1 << 20);

void BM_Base64DecodeExact(benchmark::State& state) {
  const std::string text = Base64Encode(BenchBuffer(size_t(state.range(0))));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        encoding_internal::Base64DecodeExact(text, encoding_internal::Base64StdAlphabet(), true, "base64"));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64DecodeExact)->Arg(16 << 10)->Arg(1 << 20);

}  // namespace
}  // namespace pelorvane
