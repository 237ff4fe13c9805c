// A peer's full index of 200,000 entries (about 64 MiB of JSON) read entry
// by entry, beside a generic JSON tree of the same text. Counters: the peak
// resident memory the read added, as a multiple of the input size.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "folder/sync/peer_payloads.h"

namespace {

using namespace pelorvane::folder;

const std::string& bigIndex() {
  static const std::string text = [] {
    IndexPayload idx;
    idx.RoomID = "room";
    idx.IndexID = 42;
    for (size_t i = 0; i < kMaxIndexEntries; i++) {
      FileInfo f;
      f.RelPath = "folder/sub/" + std::string(12, 'n') + std::to_string(i) + ".dat";
      f.RelPathLower = f.RelPath;
      f.SHA256 = std::string(64, 'a');
      f.Size = static_cast<int64_t>(i) * 1000;
      f.ModTime = 1700000000000000000;
      f.BlockSize = 131072;
      f.BlocksHash = std::string(64, 'b');
      f.VersionVector.Counters = {{"device-one", i}, {"device-two", 7}};
      f.Sequence = static_cast<int64_t>(i) + 1;
      idx.Files.push_back(std::move(f));
    }
    return *MarshalPayload(idx);
  }();
  return text;
}

// VmHWM and VmRSS in bytes; the peak is reset first.
long statusKB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return 0;
}

template <class F>
void measure(benchmark::State& state, F&& read) {
  const std::string& text = bigIndex();
  double peakRatio = 0;
  for (auto _ : state) {
    malloc_trim(0);  // memory freed earlier goes back, so the peak shows this read
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long before = statusKB("VmRSS:");
    read(text);
    const long peak = statusKB("VmHWM:");
    peakRatio = static_cast<double>(peak - before) * 1024.0 / static_cast<double>(text.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["input_MiB"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["peak_over_input"] = peakRatio;
}

void BM_FolderIndexEntryByEntry(benchmark::State& state) {
  measure(state, [](const std::string& text) {
    IndexPayload got;
    auto st = UnmarshalPayload(text, got);
    if (!st || got.Files.size() != kMaxIndexEntries) {
      std::fprintf(stderr, "index read failed: %s\n", st ? "entries left out" : st.error().Message().c_str());
      std::abort();
    }
    benchmark::DoNotOptimize(got);
  });
}

void BM_FolderIndexGenericTree(benchmark::State& state) {
  measure(state, [](const std::string& text) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  });
}

BENCHMARK(BM_FolderIndexEntryByEntry)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_FolderIndexGenericTree)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
