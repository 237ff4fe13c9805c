// A token bucket counted in bytes, shared by everything one node forwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/clock.h"

namespace pelorvane::core::tunnel {

class SpeedLimiter {
 public:
  // bytesPerSecond 0 or less: unlimited. precisionSeconds (at least 1) is
  // the bucket depth; a new bucket starts full. Time and sleeps go through
  // clock (real when none).
  SpeedLimiter(int64_t bytesPerSecond, int64_t precisionSeconds, std::shared_ptr<Clock> clock = nullptr);

  // Takes n bytes. Non-blocking: false, taking nothing, when fewer are
  // available. Blocking: always takes them; a deficit is slept off while
  // holding the bucket, so every other consumer waits behind the sleeper.
  bool Consume(int64_t n, bool blocking);
  // New rate and capacity; the bytes available are cut to the new
  // capacity. The time since the last refill is credited at the new rate.
  void SetSpeed(int64_t bytesPerSecond);

  // Bytes available after a refill now (for tests and statistics).
  int64_t Available();

 private:
  void refillLocked();

  std::mutex mu_;
  std::shared_ptr<Clock> clock_;
  std::atomic<int64_t> speed_;
  const int64_t precision_;
  int64_t freeCap_;
  int64_t maxFreeCap_;
  TimePoint lastUpdate_;
};

std::shared_ptr<SpeedLimiter> NewSpeedLimiter(int64_t bytesPerSecond, int64_t precisionSeconds,
                                              std::shared_ptr<Clock> clock = nullptr);

}  // namespace pelorvane::core::tunnel
