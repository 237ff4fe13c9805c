// Cost of the resume checkpoints on a transfer's hot path: a writer Save
// (what a route pays per chunk), writing and reading a state file whose
// completed chunks form one long run or many gaps, and choosing the next
// request window of a large file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "core/resume/resume_state.h"
#include "core/resume/resume_window.h"
#include "core/resume/resume_writer.h"

namespace pelorvane::core {
namespace {

ResumeState stateWith(int64_t chunks, int64_t stride) {
  ResumeState s;
  s.task_id = "task_1700000000000000000";
  s.chunk_size = 16384;
  s.file_size = chunks * stride * s.chunk_size;
  for (int64_t i = 0; i < chunks; ++i) s.completed_chunks.push_back(i * stride);
  return s;
}

void BM_ResumeWriterSave(benchmark::State& state) {
  const std::filesystem::path base =
      std::filesystem::temp_directory_path() / ("pv_resume_bench_" + std::to_string(::getpid()));
  ResumeState s = stateWith(state.range(0), 1);
  {
    ResumeWriter w;
    for (auto _ : state) {
      s.bytes_done++;
      w.Save(base, s);
    }
  }
  std::filesystem::remove_all(base);
}
BENCHMARK(BM_ResumeWriterSave)->Arg(16)->Arg(65536);

// range(0) chunks; range(1) 1 for one run, 2 for a gap after every chunk.
void BM_ResumeStateEncode(benchmark::State& state) {
  ResumeState s = stateWith(state.range(0), state.range(1));
  for (auto _ : state) benchmark::DoNotOptimize(EncodeResumeState(s));
}
BENCHMARK(BM_ResumeStateEncode)->Args({65536, 1})->Args({65536, 2});

void BM_ResumeStateDecode(benchmark::State& state) {
  std::string text = *EncodeResumeState(stateWith(state.range(0), state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(DecodeResumeState(text));
  state.SetBytesProcessed(state.iterations() * int64_t(text.size()));
}
BENCHMARK(BM_ResumeStateDecode)->Args({65536, 1})->Args({65536, 2});

void BM_MissingChunkWindow(benchmark::State& state) {
  const int64_t total = state.range(0);
  std::vector<int64_t> completed;
  for (int64_t i = 0; i < total / 2; ++i) completed.push_back(i);
  std::map<int64_t, int64_t> retries = {{total / 2, 1}};
  std::map<int64_t, WallTime> last = {{total / 2, WallTime()}};
  const WallTime now = WallTime(std::chrono::seconds(1700000000));
  for (auto _ : state) benchmark::DoNotOptimize(BuildMissingChunkWindow(completed, total, 128, now, &last, &retries));
}
BENCHMARK(BM_MissingChunkWindow)->Arg(1 << 16)->Arg(1 << 20);

}  // namespace
}  // namespace pelorvane::core
