#include "base/task.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

namespace pelorvane {

namespace {

// The group whose task runs on this thread (to let Join skip itself).
thread_local const TaskGroup* tlsGroup = nullptr;
// The executor whose job runs on this thread.
thread_local const void* tlsExecutor = nullptr;

// Runs fn; an escaping exception is reported and counted.
void runGuarded(const std::string& name, std::function<void()>& fn, std::atomic<size_t>& failures) {
  try {
    fn();
  } catch (const std::exception& e) {
    failures++;
    std::fprintf(stderr, "task %s failed: %s\n", name.c_str(), e.what());
  } catch (...) {
    failures++;
    std::fprintf(stderr, "task %s failed\n", name.c_str());
  }
}

}  // namespace

// ---- TaskGroup ----

bool TaskGroup::Spawn(std::string name, std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (limit_ && running_ >= limit_) {
      dropped_++;
      return false;
    }
    running_++;
  }
  try {
    // Detached: the thread and its stack go as soon as fn returns. Join
    // waits on the count, which the thread lowers as its very last access
    // to the group.
    std::thread([this, name = std::move(name), fn = std::move(fn)]() mutable {
      tlsGroup = this;
      runGuarded(name, fn, failures_);
      fn = nullptr;  // captured state goes before the group may
      tlsGroup = nullptr;
      std::lock_guard g(mu_);
      running_--;
      cv_.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    std::lock_guard lk(mu_);
    running_--;
    dropped_++;
    cv_.notify_all();
    return false;
  }
  return true;
}

void TaskGroup::Join() {
  const size_t self = tlsGroup == this ? 1 : 0;
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return running_ <= self; });
}

size_t TaskGroup::Running() const {
  std::lock_guard lk(mu_);
  return running_;
}

void SpawnDetached(std::string name, std::function<void()> fn) {
  std::thread([name = std::move(name), fn = std::move(fn)]() mutable {
    std::atomic<size_t> failures{0};
    runGuarded(name, fn, failures);
  }).detach();
}

// ---- Executor ----

struct Executor::Impl {
  Impl(std::string n, size_t threads, size_t max) : name(std::move(n)), maxJobs(max), pool(threads ? threads : 1) {}
  const std::string name;
  const size_t maxJobs;
  boost::asio::thread_pool pool;
  mutable std::mutex mu;
  std::condition_variable idle;
  size_t jobs = 0;
  bool joined = false;
  std::atomic<size_t> dropped{0};
  std::atomic<size_t> failures{0};
  std::once_flag joinOnce;
};

Executor::Executor(std::string name, size_t threads, size_t maxJobs)
    : impl_(std::make_shared<Impl>(std::move(name), threads, maxJobs)) {}

Executor::~Executor() {
  if (tlsExecutor != impl_.get()) {
    Join();
    return;
  }
  // Destroyed by one of its own jobs: a thread cannot join itself, so the
  // threads are joined, and the state freed, on a thread of its own once
  // that job has returned.
  {
    std::lock_guard lk(impl_->mu);
    impl_->joined = true;
  }
  std::thread([im = std::move(impl_)] { std::call_once(im->joinOnce, [&] { im->pool.join(); }); }).detach();
}

bool Executor::Post(std::function<void()> fn) {
  Impl& im = *impl_;
  {
    std::lock_guard lk(im.mu);
    if (im.joined || im.jobs >= im.maxJobs) {
      im.dropped++;
      return false;
    }
    im.jobs++;
  }
  boost::asio::post(im.pool, [&im, fn = std::move(fn)]() mutable {
    tlsExecutor = &im;
    runGuarded(im.name, fn, im.failures);
    fn = nullptr;
    tlsExecutor = nullptr;
    std::lock_guard lk(im.mu);
    if (--im.jobs == 0) im.idle.notify_all();
  });
  return true;
}

bool Executor::WaitIdle(Duration limit) {
  std::unique_lock lk(impl_->mu);
  return impl_->idle.wait_for(lk, limit, [&] { return impl_->jobs == 0; });
}

void Executor::Join() {
  Impl& im = *impl_;
  {
    std::lock_guard lk(im.mu);
    im.joined = true;
  }
  // A job cannot wait for itself: the destructor, called from anywhere
  // else, joins later.
  if (tlsExecutor == &im) return;
  // Without stop(), join() first runs every job already queued.
  std::call_once(im.joinOnce, [&] { im.pool.join(); });
}

size_t Executor::Jobs() const {
  std::lock_guard lk(impl_->mu);
  return impl_->jobs;
}
size_t Executor::Dropped() const { return impl_->dropped.load(); }
size_t Executor::Failures() const { return impl_->failures.load(); }

// ---- Throttle ----

struct Throttle::State : std::enable_shared_from_this<Throttle::State> {
  State(Executor& e, std::shared_ptr<Clock> c, Duration i, std::function<void()> f, bool inl)
      : ex(e), clock(std::move(c)), interval(i), fn(std::move(f)), inlineFirst(inl) {}

  // Runs fn unless stopped; runs never overlap.
  void run() {
    std::lock_guard r(runMu);
    {
      std::lock_guard lk(mu);
      if (stopped) return;
    }
    fn();
  }

  // Under mu: a trailing run at the end of the current interval.
  void scheduleLocked() {
    scheduled = true;
    Duration wait = *last + interval - clock->Now();
    if (wait < Duration::zero()) wait = Duration::zero();
    std::weak_ptr<State> weak = shared_from_this();
    timer = clock->AfterFunc(wait, [weak] {
      if (auto s = weak.lock()) s->due();
    });
  }

  // The interval ended: hand the pending run to the executor.
  void due() {
    {
      std::lock_guard lk(mu);
      if (stopped) return;
      if (!pending) {
        scheduled = false;
        return;
      }
      pending = false;
      last = clock->Now();
      // The run after this one waits a whole interval again.
      scheduleLocked();
    }
    post();
  }

  void post() {
    auto self = shared_from_this();
    if (!ex.Post([self] { self->run(); })) {
      std::lock_guard lk(mu);
      pending = true;  // the next due time tries again
    }
  }

  Executor& ex;
  std::shared_ptr<Clock> clock;
  const Duration interval;
  std::function<void()> fn;
  const bool inlineFirst;
  std::mutex mu;      // the fields below
  std::mutex runMu;   // held while fn runs
  std::optional<TimePoint> last;
  bool pending = false;
  bool scheduled = false;
  bool stopped = false;
  std::shared_ptr<Timer> timer;
};

Throttle::Throttle(Executor& ex, std::shared_ptr<Clock> clock, Duration interval, std::function<void()> fn,
                   First first)
    : s_(std::make_shared<State>(ex, clock ? std::move(clock) : Clock::Real(), interval, std::move(fn),
                                 first == First::Inline)) {}

Throttle::~Throttle() { Stop(); }

void Throttle::Notify() {
  State& s = *s_;
  {
    std::lock_guard lk(s.mu);
    if (s.stopped) return;
    if (s.scheduled) {
      s.pending = true;
      return;
    }
    TimePoint now = s.clock->Now();
    if (s.last && now - *s.last < s.interval) {
      s.pending = true;
      s.scheduleLocked();
      return;
    }
    s.last = now;
    // Later notices of this interval fold into one run at its end.
    s.scheduleLocked();
  }
  if (s.inlineFirst) {
    s.run();
  } else {
    s.post();
  }
}

void Throttle::Stop() {
  std::shared_ptr<Timer> timer;
  {
    std::lock_guard lk(s_->mu);
    s_->stopped = true;
    timer = std::move(s_->timer);
  }
  if (timer) timer->Stop();
  std::lock_guard r(s_->runMu);
}

void Signal::Fire() {
  {
    std::lock_guard lk(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool Signal::Fired() const {
  std::lock_guard lk(mu_);
  return fired_;
}

bool Signal::Wait(const Context& ctx) const {
  std::unique_lock lk(mu_);
  if (fired_) return true;
  bool ended = false;
  lk.unlock();
  uint64_t id = ctx.OnDone([&] {
    std::lock_guard g(mu_);
    ended = true;
    cv_.notify_all();
  });
  lk.lock();
  cv_.wait(lk, [&] { return fired_ || ended; });
  bool ok = fired_;
  lk.unlock();
  ctx.RemoveOnDone(id);
  return ok;
}

bool Signal::WaitFor(Duration limit) const {
  auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
  bool ok = Wait(ctx);
  cancel();
  return ok;
}

void WaitGroup::Add(int n) {
  std::lock_guard lk(mu_);
  count_ += n;
  if (count_ <= 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return count_ <= 0; });
}

bool WaitGroup::Wait(const Context& ctx) const {
  std::unique_lock lk(mu_);
  if (count_ <= 0) return true;
  bool ended = false;
  lk.unlock();
  uint64_t id = ctx.OnDone([&] {
    std::lock_guard g(mu_);
    ended = true;
    cv_.notify_all();
  });
  lk.lock();
  cv_.wait(lk, [&] { return count_ <= 0 || ended; });
  bool ok = count_ <= 0;
  lk.unlock();
  ctx.RemoveOnDone(id);
  return ok;
}

}  // namespace pelorvane
