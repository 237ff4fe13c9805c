// Injectable time: every timer, ticker and sleep goes through a Clock so that
// tests can advance time by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace pelorvane {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Timer {
 public:
  virtual ~Timer() = default;
  // Cancels the timer; true when it had not fired yet.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;     // monotonic
  virtual WallTime WallNow() = 0;  // calendar time
  // Runs fn once after d on the clock's thread (never under a caller's lock).
  // fn must be short and must not block: hand real work to a task.
  virtual std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;
  // The same, due at a point on the clock (at once when it has passed).
  virtual std::shared_ptr<Timer> AtFunc(TimePoint at, std::function<void()> fn) {
    return AfterFunc(at - Now(), std::move(fn));
  }

  int64_t UnixMilli() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(WallNow().time_since_epoch()).count();
  }
  int64_t UnixSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(WallNow().time_since_epoch()).count();
  }

  // The process-wide real clock.
  static std::shared_ptr<Clock> Real();
};

// A clock that only moves when a test advances it. Timers due at or before
// the new time run on the advancing thread, in due order.
class FakeClock : public Clock {
 public:
  explicit FakeClock(WallTime wallStart = WallTime(std::chrono::seconds(1700000000)));
  ~FakeClock() override;
  TimePoint Now() override;
  WallTime WallNow() override;
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;
  // Due at `at` even when the clock moves while it is set; one already due
  // runs at the next Advance.
  std::shared_ptr<Timer> AtFunc(TimePoint at, std::function<void()> fn) override;

  void Advance(Duration d);
  // Number of timers waiting to fire.
  size_t PendingTimers();
  // Blocks (real time, up to limit) until at least n timers are waiting.
  bool WaitForTimers(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(30000));
  // Blocks (real time, up to limit) until a timer is waiting that is due
  // exactly d from now.
  bool WaitForTimerDueIn(Duration d, std::chrono::milliseconds limit = std::chrono::milliseconds(30000));

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelorvane
