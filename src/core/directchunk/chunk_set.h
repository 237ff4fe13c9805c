// Chunk bookkeeping of a receiver: the received chunks as sorted runs
// (O(log n) per chunk, memory by the number of gaps), and the request window
// built from them by the rule of BuildMissingChunkWindow without walking the
// whole file.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace pelorvane::core::directchunk {

class ChunkSet {
 public:
  bool Contains(int64_t index) const;
  // False when it was already in the set.
  bool Insert(int64_t index);
  // Adds [start, end) (within [0, INT64_MAX)); returns how many were new.
  // O(log n) plus the runs it merges.
  int64_t InsertRange(int64_t start, int64_t end);
  void Clear();
  int64_t Count() const { return count_; }
  // Chunks from 0 without a gap.
  int64_t ContiguousPrefix() const;
  // Ascending.
  std::vector<int64_t> Indexes() const;
  // The runs [start, end), ascending; as many as there are gaps, not chunks.
  std::vector<std::pair<int64_t, int64_t>> Runs() const;
  // Every index of [0, total) not in the set, ascending, until fn returns false.
  template <class F>
  void ForEachMissing(int64_t total, F fn) const {
    int64_t next = 0;
    for (const auto& [start, end] : runs_) {
      if (start >= total) break;
      for (int64_t j = next; j < start; ++j)
        if (!fn(j)) return;
      next = end;
    }
    for (int64_t j = next; j < total; ++j)
      if (!fn(j)) return;
  }

 private:
  std::map<int64_t, int64_t> runs_;  // start -> end (exclusive), disjoint, not touching
  int64_t count_ = 0;
};

// At most window (at least 1) chunks of [0, total) not received whose
// back-off (RetryBackoff) has passed: those requested before first, then
// the others, each group ascending; the same choice as
// BuildMissingChunkWindow. Costs O((|retryCount| + window) log n).
std::vector<int64_t> MissingChunkWindow(const ChunkSet& received, int64_t total, int64_t window, WallTime now,
                                        const std::map<int64_t, WallTime>& lastRequested,
                                        const std::map<int64_t, int64_t>& retryCount);

}  // namespace pelorvane::core::directchunk
