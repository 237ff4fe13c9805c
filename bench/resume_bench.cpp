// Cost of the resume checkpoints on a transfer's hot path: a writer Save
// (what a route pays per chunk), writing and reading a state file whose
// completed chunks form one long run or many gaps, and choosing the next
// request window of a large file, and one direct transfer checkpoint of a
// large file with its chunks listed one by one or kept as runs.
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

// One checkpoint of a direct transfer of a 100 GiB file in 16 KiB chunks
// with a few holes: range(0) 0 lists every chunk as the record's indexes,
// 1 hands over the runs.
void BM_DirectCheckpoint(benchmark::State& state) {
  const int64_t chunks = (int64_t(100) << 30) / 16384;
  std::vector<ChunkRange> runs;
  int64_t start = 0;
  for (int64_t hole = 1000; hole < chunks; hole += 104729) {
    runs.emplace_back(start, hole);
    start = hole + 1;
  }
  runs.emplace_back(start, chunks);
  ResumeState base;
  base.task_id = "task_1700000000000000000";
  base.chunk_size = 16384;
  base.file_size = chunks * base.chunk_size;
  for (auto _ : state) {
    ResumeState s = base;
    if (state.range(0) == 0) {
      s.completed_chunks.reserve(size_t(chunks));
      for (auto [a, b] : runs)
        for (int64_t j = a; j < b; ++j) s.completed_chunks.push_back(j);
    } else {
      s.completed_ranges = runs;
    }
    benchmark::DoNotOptimize(EncodeResumeState(s));
  }
}
BENCHMARK(BM_DirectCheckpoint)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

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
