/*
 * Reads the resume settings from the environment on each call and picks the next chunk indices to
 * request, changing nothing its caller passed in. BuildMissingChunkWindow sorts a private copy of
 * the completed indices, then fills one list in two passes: first over the retry map, then over
 * the whole index range. Both passes use the same back-off test, and a chunk with a positive retry
 * count is left to the first pass, so no index is returned twice.
 */
#include "core/resume/resume_window.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <system_error>

namespace pelorvane::core {

namespace {

constexpr int64_t kDefaultWindow = 8;
constexpr int64_t kMaxWindow = 128;
constexpr int64_t kDefaultBackoffBaseMs = 300;
constexpr int64_t kDefaultBackoffMaxRetry = 6;
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// The variable as a signed decimal integer, taken as it is (no trimming);
// def when unset, empty or not an integer in range.
int64_t getenvInt(const char* name, int64_t def) {
  const char* raw = std::getenv(name);
  if (!raw) return def;
  std::string_view s(raw);
  // from_chars takes a leading minus but no plus, so one plus is removed first: "+12" reads as 12.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return def;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use. Requiring it to reach the end makes
  // "12ms" give def instead of 12.
  if (ec != std::errc() || p != s.data() + s.size()) return def;
  return v;
}

struct Backoff {
  int64_t baseMs;
  int64_t maxRetry;

  static Backoff FromEnv() {
    Backoff b{getenvInt("PELORVANE_RESUME_BACKOFF_BASE_MS", kDefaultBackoffBaseMs),
              getenvInt("PELORVANE_RESUME_BACKOFF_MAX_RETRY", kDefaultBackoffMaxRetry)};
    if (b.baseMs <= 0) b.baseMs = kDefaultBackoffBaseMs;
    if (b.maxRetry <= 0) b.maxRetry = kDefaultBackoffMaxRetry;
    return b;
  }

  Duration For(int64_t retries) const {
    if (retries <= 0) return Duration::zero();
    // Never negative, since FromEnv keeps maxRetry positive and retries is above 0 here. With base
    // 300 and max 6, retry 3 shifts by 2 and waits 1200 ms; from retry 6 on the shift stays at 5,
    // which is 9600 ms.
    const int64_t exp = std::min(retries, maxRetry) - 1;
    constexpr int64_t nsPerMs = 1'000'000;
    if (baseMs > kInt64Max / nsPerMs || exp >= 63) return Duration::max();
    const int64_t baseNs = baseMs * nsPerMs;
    // Tested before the shift, because a result beyond 64 bits could not be recognised afterwards.
    if (baseNs > (kInt64Max >> exp)) return Duration::max();
    return Duration(baseNs << exp);
  }
};

}  // namespace

int64_t ResumeWindowSize() {
  int64_t n = getenvInt("PELORVANE_RESUME_WINDOW", kDefaultWindow);
  if (n < 1) return kDefaultWindow;
  return std::min(n, kMaxWindow);
}

Duration RetryBackoff(int64_t retries) { return Backoff::FromEnv().For(retries); }

std::vector<int64_t> BuildMissingChunkWindow(const std::vector<int64_t>& completed, int64_t total, int64_t window,
                                             WallTime now, const std::map<int64_t, WallTime>* lastRequested,
                                             const std::map<int64_t, int64_t>* retryCount) {
  std::vector<int64_t> out;
  if (total <= 0) return out;
  const size_t limit = static_cast<size_t>(std::max<int64_t>(window, 1));
  const Backoff backoff = Backoff::FromEnv();

  std::vector<int64_t> done;
  done.reserve(completed.size());
  for (int64_t c : completed)
    if (c >= 0 && c < total) done.push_back(c);
  if (!std::is_sorted(done.begin(), done.end())) std::sort(done.begin(), done.end());
  // The second pass moves its cursor one entry per match, so a duplicate left here would hold the
  // cursor back and make later completed chunks look missing.
  done.erase(std::unique(done.begin(), done.end()), done.end());
  auto isDone = [&](int64_t j) { return std::binary_search(done.begin(), done.end(), j); };

  auto retriesOf = [&](int64_t j) -> int64_t {
    if (!retryCount) return 0;
    auto it = retryCount->find(j);
    return it == retryCount->end() ? 0 : it->second;
  };
  // Still waiting out its back-off since the last request.
  auto waiting = [&](int64_t j, int64_t retries) {
    if (!lastRequested) return false;
    auto it = lastRequested->find(j);
    if (it == lastRequested->end()) return false;
    return now - it->second < backoff.For(retries);
  };

  // Chunks asked for before come first, ascending (the map's own order).
  if (retryCount) {
    for (const auto& [j, retries] : *retryCount) {
      if (out.size() == limit) return out;
      if (j < 0 || j >= total || retries <= 0 || isDone(j) || waiting(j, retries)) continue;
      out.push_back(j);
    }
  }
  // Then the others, ascending, walking past the completed ones.
  auto next = done.begin();
  for (int64_t j = 0; j < total && out.size() < limit; ++j) {
    if (next != done.end() && *next == j) {
      ++next;
      continue;
    }
    const int64_t retries = retriesOf(j);
    // A positive count means the first pass has already taken or refused this chunk. With a count
    // of 0 the wait is zero, so waiting holds only if the recorded request lies after now.
    // Example: total 6, completed 1 and 3, chunk 4 with one retry and its wait over, window 3
    // gives 4, 0, 2.
    if (retries > 0 || waiting(j, retries)) continue;
    out.push_back(j);
  }
  return out;
}

}  // namespace pelorvane::core
