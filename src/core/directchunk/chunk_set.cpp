/*
 * Keeps the received chunk indexes as sorted half-open runs, start mapped to end, and picks the
 * missing ones to ask for next. Both insert paths merge runs that overlap or touch, so
 * neighbouring runs always have a gap between them; lookups and the contiguous prefix rely on
 * that. The count changes only by indexes that are new.
 */
#include "core/directchunk/chunk_set.h"

#include <algorithm>

#include "core/resume/resume_window.h"

namespace pelorvane::core::directchunk {

bool ChunkSet::Contains(int64_t index) const {
  // Only the last run starting at or before index can hold it, since runs never overlap.
  auto it = runs_.upper_bound(index);
  if (it == runs_.begin()) return false;
  --it;
  return index < it->second;
}

bool ChunkSet::Insert(int64_t index) {
  auto next = runs_.upper_bound(index);
  if (next != runs_.begin()) {
    auto prev = std::prev(next);
    if (index < prev->second) return false;
    if (prev->second == index) {
      prev->second = index + 1;
      // The new index may close the gap: with [0,3) and [4,6), inserting 3 leaves [0,6).
      if (next != runs_.end() && next->first == index + 1) {
        prev->second = next->second;
        runs_.erase(next);
      }
      ++count_;
      return true;
    }
  }
  if (next != runs_.end() && next->first == index + 1) {
    // A map key cannot change in place, so the run is re-added under its new start; its end is
    // read before the erase invalidates next.
    const int64_t end = next->second;
    runs_.erase(next);
    runs_.emplace(index, end);
  } else {
    runs_.emplace(index, index + 1);
  }
  ++count_;
  return true;
}

int64_t ChunkSet::InsertRange(int64_t start, int64_t end) {
  if (start >= end) return 0;
  // The first run that overlaps or touches [start, end).
  auto it = runs_.upper_bound(start);
  if (it != runs_.begin() && std::prev(it)->second >= start) --it;
  int64_t lo = start, hi = end, covered = 0;
  while (it != runs_.end() && it->first <= end) {
    // Counts indexes already held: adding [2,6) to [0,3) and [5,8) finds 2 covered, adds 2 and
    // leaves [0,8).
    covered += std::max<int64_t>(0, std::min(it->second, end) - std::max(it->first, start));
    lo = std::min(lo, it->first);
    hi = std::max(hi, it->second);
    it = runs_.erase(it);
  }
  runs_.emplace(lo, hi);
  const int64_t added = (end - start) - covered;
  count_ += added;
  return added;
}

void ChunkSet::Clear() {
  runs_.clear();
  count_ = 0;
}

int64_t ChunkSet::ContiguousPrefix() const {
  if (runs_.empty() || runs_.begin()->first != 0) return 0;
  return runs_.begin()->second;
}

std::vector<int64_t> ChunkSet::Indexes() const {
  std::vector<int64_t> out;
  out.reserve(size_t(count_));
  for (const auto& [start, end] : runs_)
    for (int64_t j = start; j < end; ++j) out.push_back(j);
  return out;
}

std::vector<std::pair<int64_t, int64_t>> ChunkSet::Runs() const {
  return {runs_.begin(), runs_.end()};
}

std::vector<int64_t> MissingChunkWindow(const ChunkSet& received, int64_t total, int64_t window, WallTime now,
                                        const std::map<int64_t, WallTime>& lastRequested,
                                        const std::map<int64_t, int64_t>& retryCount) {
  std::vector<int64_t> out;
  if (total <= 0) return out;
  const size_t limit = size_t(std::max<int64_t>(window, 1));
  auto waiting = [&](int64_t j, int64_t retries) {
    auto it = lastRequested.find(j);
    return it != lastRequested.end() && now - it->second < RetryBackoff(retries);
  };
  // Chunks already retried go first, so new gaps cannot crowd them out of the window.
  for (const auto& [j, retries] : retryCount) {
    if (out.size() == limit) return out;
    if (j < 0 || j >= total || retries <= 0 || received.Contains(j) || waiting(j, retries)) continue;
    out.push_back(j);
  }
  received.ForEachMissing(total, [&](int64_t j) {
    if (out.size() == limit) return false;
    auto r = retryCount.find(j);
    const int64_t retries = r == retryCount.end() ? 0 : r->second;
    // The first pass dealt with retried chunks; taking them here would list them twice.
    if (retries > 0 || waiting(j, retries)) return true;
    out.push_back(j);
    return true;
  });
  return out;
}

}  // namespace pelorvane::core::directchunk
