/*
 * Runs timers from queues ordered by due time, on two kinds of clock. The real clock has a thread
 * that sleeps until the earliest entry is due; the fake one keeps its own time and fires entries
 * from inside Advance. Both mark an entry stopped under the clock's mutex, either when it fires or
 * when Stop cancels it, so a callback runs at most once. Callbacks run with that mutex released
 * and may therefore set or stop timers themselves.
 */
#include "base/clock.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace pelorvane {

namespace {

struct TimerEntry {
  std::function<void()> fn;
  // Set by firing as well as by Stop, which is why Stop returns false after either.
  bool stopped = false;
};

// One thread serves every real timer. Callbacks run on it and must be short.
class RealClock : public Clock {
 public:
  RealClock() : thread_([this] { run(); }) {}
  ~RealClock() override {
    {
      std::lock_guard lk(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() override { return std::chrono::system_clock::now(); }

  class RealTimer : public Timer {
   public:
    RealTimer(RealClock* c, std::shared_ptr<TimerEntry> e) : clock_(c), entry_(std::move(e)) {}
    bool Stop() override {
      std::lock_guard lk(clock_->mu_);
      if (entry_->stopped) return false;
      entry_->stopped = true;
      // The entry stays queued until its due time, when run skips it; clearing the callback
      // releases its captures now.
      entry_->fn = nullptr;
      return true;
    }

   private:
    // Not owned: the clock must outlive its timers.
    RealClock* clock_;
    std::shared_ptr<TimerEntry> entry_;
  };

  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    auto e = std::make_shared<TimerEntry>();
    e->fn = std::move(fn);
    {
      std::lock_guard lk(mu_);
      // A negative d gives a time already past, which run fires at once.
      queue_.emplace(Now() + d, e);
    }
    cv_.notify_all();
    return std::make_shared<RealTimer>(this, e);
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    while (!quit_) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto due = queue_.begin()->first;
      if (Now() < due) {
        // The wait can end early, for instance when an earlier timer is queued, so the loop looks
        // at the front again.
        cv_.wait_until(lk, due);
        continue;
      }
      auto e = queue_.begin()->second;
      queue_.erase(queue_.begin());
      if (e->stopped) continue;
      e->stopped = true;
      auto fn = std::move(e->fn);
      e->fn = nullptr;
      lk.unlock();
      if (fn) fn();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<TimePoint, std::shared_ptr<TimerEntry>> queue_;
  bool quit_ = false;
  // Declared last, so that the mutex, queue and flag exist before the thread uses them.
  std::thread thread_;
};

}  // namespace

std::shared_ptr<Clock> Clock::Real() {
  // Deliberately never destroyed: detached timer callbacks may outlive main.
  static auto* clock = new std::shared_ptr<Clock>(std::make_shared<RealClock>());
  return *clock;
}

struct FakeClock::Impl {
  std::mutex mu;
  std::condition_variable cv;
  TimePoint now{std::chrono::hours(1)};
  WallTime wall;
  // Orders timers due at the same time by when they were set.
  uint64_t seq = 0;
  std::map<std::pair<TimePoint, uint64_t>, std::shared_ptr<TimerEntry>> queue;
};

namespace {
class FakeTimer : public Timer {
 public:
  FakeTimer(std::weak_ptr<FakeClock::Impl> impl, std::shared_ptr<TimerEntry> e) : impl_(std::move(impl)), entry_(std::move(e)) {}
  bool Stop() override;

 private:
  std::weak_ptr<FakeClock::Impl> impl_;
  std::shared_ptr<TimerEntry> entry_;
};
}  // namespace

bool FakeTimer::Stop() {
  auto impl = impl_.lock();
  // The timer may outlive its clock; there is then nothing left to cancel.
  if (!impl) return false;
  std::lock_guard lk(impl->mu);
  if (entry_->stopped) return false;
  entry_->stopped = true;
  entry_->fn = nullptr;
  // Unlike a real timer, the entry leaves the queue at once, so PendingTimers does not count it.
  for (auto it = impl->queue.begin(); it != impl->queue.end(); ++it) {
    if (it->second == entry_) {
      impl->queue.erase(it);
      break;
    }
  }
  return true;
}

FakeClock::FakeClock(WallTime wallStart) : impl_(std::make_shared<Impl>()) { impl_->wall = wallStart; }
FakeClock::~FakeClock() = default;

TimePoint FakeClock::Now() {
  std::lock_guard lk(impl_->mu);
  return impl_->now;
}
WallTime FakeClock::WallNow() {
  std::lock_guard lk(impl_->mu);
  return impl_->wall;
}

namespace {
// Queues fn at the time `due` picks from the clock's time, under its lock.
template <typename Due>
std::shared_ptr<Timer> queueFake(const std::shared_ptr<FakeClock::Impl>& im, std::function<void()> fn, Due due) {
  auto e = std::make_shared<TimerEntry>();
  e->fn = std::move(fn);
  {
    std::lock_guard lk(im->mu);
    // Time is read and the entry queued under one lock, so an Advance on another thread cannot
    // slip in between.
    im->queue.emplace(std::make_pair(due(im->now), im->seq++), e);
  }
  im->cv.notify_all();
  return std::make_shared<FakeTimer>(im, e);
}
}  // namespace

std::shared_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  return queueFake(impl_, std::move(fn), [d](TimePoint now) { return now + std::max(d, Duration::zero()); });
}

std::shared_ptr<Timer> FakeClock::AtFunc(TimePoint at, std::function<void()> fn) {
  return queueFake(impl_, std::move(fn), [at](TimePoint now) { return std::max(at, now); });
}

// Steps from one due timer to the next instead of jumping to the end, so a callback sees its due
// time as now, and a timer it sets within the span fires in the same call. From 0 s, Advance(10 s)
// with a timer that re-arms every 4 s fires at 4 s and 8 s and ends at 10 s.
void FakeClock::Advance(Duration d) {
  std::unique_lock lk(impl_->mu);
  TimePoint target = impl_->now + d;
  for (;;) {
    auto it = impl_->queue.begin();
    if (it == impl_->queue.end() || it->first.first > target) break;
    auto e = it->second;
    auto when = it->first.first;
    impl_->queue.erase(it);
    if (when > impl_->now) {
      impl_->wall += std::chrono::duration_cast<WallTime::duration>(when - impl_->now);
      impl_->now = when;
    }
    if (e->stopped) continue;
    e->stopped = true;
    auto fn = std::move(e->fn);
    e->fn = nullptr;
    lk.unlock();
    if (fn) fn();
    lk.lock();
  }
  // A callback (or another thread) may have advanced further meanwhile; time
  // never goes back.
  if (target > impl_->now) {
    impl_->wall += std::chrono::duration_cast<WallTime::duration>(target - impl_->now);
    impl_->now = target;
  }
}

size_t FakeClock::PendingTimers() {
  std::lock_guard lk(impl_->mu);
  return impl_->queue.size();
}

bool FakeClock::WaitForTimers(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lk(impl_->mu);
  // A timer being queued wakes this wait; the test is on those waiting now, not on how many were
  // ever set.
  return impl_->cv.wait_for(lk, limit, [&] { return impl_->queue.size() >= n; });
}

bool FakeClock::WaitForTimerDueIn(Duration d, std::chrono::milliseconds limit) {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, limit, [&] {
    for (const auto& [key, e] : impl_->queue) {
      if (key.first == impl_->now + d && !e->stopped) return true;
    }
    return false;
  });
}

}  // namespace pelorvane
