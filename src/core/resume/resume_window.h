// The request window of a receiver that asks its peer for missing chunks:
// how many to ask for at once, how long to wait before asking for one again,
// and which ones to ask for next.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "base/clock.h"

namespace pelorvane::core {

// PELORVANE_RESUME_WINDOW: 8 when unset, not an integer or below 1; at most 128.
int64_t ResumeWindowSize();

// The wait before a chunk that was requested `retries` times is asked for
// again: 0 for none, else base ms x 2^(min(retries, max) - 1), with base
// PELORVANE_RESUME_BACKOFF_BASE_MS (300; 300 also when <= 0) and max
// PELORVANE_RESUME_BACKOFF_MAX_RETRY (6; 6 also when <= 0). Saturates at the
// longest Duration.
Duration RetryBackoff(int64_t retries);

// At most window (at least 1) chunk indices of [0, total) that are not in
// completed and whose back-off has passed: chunks requested before first,
// then the others, each group ascending. The maps may be absent. The caller
// then records now as the last request of each returned chunk and counts a
// retry for it.
std::vector<int64_t> BuildMissingChunkWindow(const std::vector<int64_t>& completed, int64_t total, int64_t window,
                                             WallTime now, const std::map<int64_t, WallTime>* lastRequested,
                                             const std::map<int64_t, int64_t>* retryCount);

}  // namespace pelorvane::core
