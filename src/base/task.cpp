#include "base/task.h"

#include <cstdio>
#include <exception>

namespace pelorvane {

void TaskGroup::Spawn(std::string name, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  tasks_.push_back(Task{std::move(name), {}, false});
  auto it = std::prev(tasks_.end());
  running_++;
  it->thread = std::thread([this, it, fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      failures_++;
      std::fprintf(stderr, "task %s failed: %s\n", it->name.c_str(), e.what());
    } catch (...) {
      failures_++;
      std::fprintf(stderr, "task %s failed\n", it->name.c_str());
    }
    std::lock_guard g(mu_);
    it->finished = true;
    running_--;
    cv_.notify_all();
  });
}

void TaskGroup::Join() {
  for (;;) {
    std::thread t;
    std::list<Task>::iterator it;
    {
      std::unique_lock lk(mu_);
      it = tasks_.begin();
      while (it != tasks_.end() && (it->thread.get_id() == std::this_thread::get_id() || !it->thread.joinable())) ++it;
      if (it == tasks_.end()) return;
      t = std::move(it->thread);
    }
    t.join();
    std::lock_guard lk(mu_);
    tasks_.erase(it);
  }
}

void SpawnDetached(std::string name, std::function<void()> fn) {
  std::thread([name = std::move(name), fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "task %s failed: %s\n", name.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "task %s failed\n", name.c_str());
    }
  }).detach();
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
