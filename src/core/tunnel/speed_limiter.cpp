/*
 * Meters bytes with a token bucket. Consume and Available first credit the time passed at the
 * current rate, up to a cap, and share balance, cap and refill time under one mutex. A blocking
 * consumer may push the balance below zero and sleep, and later refills pay that debt off.
 */
#include "core/tunnel/speed_limiter.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/context.h"

namespace pelorvane::core::tunnel {

namespace {

int64_t capacity(int64_t speed, int64_t precision) {
  if (speed <= 0) return 0;
  // Dividing first finds an overflow without causing one; a product that would not fit becomes the
  // largest int64_t.
  if (speed > std::numeric_limits<int64_t>::max() / precision) return std::numeric_limits<int64_t>::max();
  return speed * precision;
}

}  // namespace

// Members initialise in declaration order: precision_ is raised to 1 before capacity divides by
// it.
SpeedLimiter::SpeedLimiter(int64_t bytesPerSecond, int64_t precisionSeconds, std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : Clock::Real()),
      speed_(bytesPerSecond),
      precision_(std::max<int64_t>(precisionSeconds, 1)),
      freeCap_(capacity(bytesPerSecond, precision_)),
      maxFreeCap_(freeCap_),
      lastUpdate_(clock_->Now()) {}

void SpeedLimiter::refillLocked() {
  const TimePoint now = clock_->Now();
  const double seconds = std::chrono::duration<double>(now - lastUpdate_).count();
  const double credit = seconds * double(speed_.load());
  lastUpdate_ = now;
  if (credit <= 0) return;
  // In double: a long pause times a high rate may not fit an integer.
  const double room = double(maxFreeCap_) - double(freeCap_);
  if (credit >= room)
    freeCap_ = maxFreeCap_;
  else
    freeCap_ += int64_t(credit);
}

bool SpeedLimiter::Consume(int64_t n, bool blocking) {
  if (speed_.load() <= 0) return true;
  std::lock_guard lk(mu_);
  // Read again under the mutex, since SetSpeed may have changed the rate during the wait and the
  // division below needs it positive.
  const int64_t speed = speed_.load();
  if (speed <= 0) return true;
  refillLocked();
  if (!blocking && freeCap_ < n) return false;
  // Saturating: a request beyond every bucket still sleeps, never wraps.
  const __int128 left = __int128(freeCap_) - n;
  freeCap_ = left < std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::min() : int64_t(left);
  if (left < 0) {
    // With 500 bytes available, n = 2000 and 1000 bytes/s, left is -1500 and the sleep 1500 ms.
    // The cap keeps the sleep representable in nanoseconds.
    const __int128 ms = (-left) * 1000 / speed;
    const int64_t sleepMs = ms > std::numeric_limits<int64_t>::max() / 1'000'000 ? std::numeric_limits<int64_t>::max() / 1'000'000
                                                                                 : int64_t(ms);
    if (sleepMs > 0) Context::WithClock(clock_).Sleep(std::chrono::milliseconds(sleepMs));
  }
  return true;
}

void SpeedLimiter::SetSpeed(int64_t bytesPerSecond) {
  std::lock_guard lk(mu_);
  speed_ = bytesPerSecond;
  maxFreeCap_ = capacity(bytesPerSecond, precision_);
  freeCap_ = std::min(freeCap_, maxFreeCap_);
}

int64_t SpeedLimiter::Available() {
  std::lock_guard lk(mu_);
  if (speed_.load() > 0) refillLocked();
  return freeCap_;
}

std::shared_ptr<SpeedLimiter> NewSpeedLimiter(int64_t bytesPerSecond, int64_t precisionSeconds,
                                              std::shared_ptr<Clock> clock) {
  return std::make_shared<SpeedLimiter>(bytesPerSecond, precisionSeconds, std::move(clock));
}

}  // namespace pelorvane::core::tunnel
