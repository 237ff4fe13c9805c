// Bounded queues between tasks, in the manner of buffered channels:
// blocking and non-blocking send and receive, close, and waiting on several.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"

namespace pelorvane {

// Something a task can wait on together with others (see Select).
class Selectable {
 public:
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    void wake() {
      {
        std::lock_guard lk(mu);
        woken = true;
      }
      cv.notify_all();
    }
  };
  virtual ~Selectable() = default;
  // True when a receive would not block (an item is queued or it is closed).
  virtual bool Ready() = 0;
  virtual void AddWaiter(const std::shared_ptr<Waiter>& w) = 0;
  virtual void RemoveWaiter(const std::shared_ptr<Waiter>& w) = 0;
};

template <typename T>
class Chan : public Selectable {
 public:
  explicit Chan(size_t capacity = 1) : cap_(capacity ? capacity : 1) {}

  // Blocks while full. False when closed or when ctx ends first.
  bool Send(const Context& ctx, T v) {
    std::unique_lock lk(mu_);
    if (!waitLocked(ctx, lk, [&] { return closed_ || q_.size() < cap_; })) return false;
    if (closed_) return false;
    q_.push_back(std::move(v));
    notifyLocked(lk);
    return true;
  }
  bool Send(T v) { return Send(Context::Background(), std::move(v)); }

  // Never blocks: false when full or closed (the value is dropped).
  bool TrySend(T v) {
    std::unique_lock lk(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    notifyLocked(lk);
    return true;
  }

  // Blocks while empty. nullopt when closed and drained, or when ctx ends.
  std::optional<T> Recv(const Context& ctx) {
    std::unique_lock lk(mu_);
    if (!waitLocked(ctx, lk, [&] { return closed_ || !q_.empty(); })) return std::nullopt;
    return popLocked(lk);
  }
  std::optional<T> Recv() { return Recv(Context::Background()); }

  std::optional<T> TryRecv() {
    std::unique_lock lk(mu_);
    return popLocked(lk);
  }

  // Items already queued can still be received after Close.
  void Close() {
    std::unique_lock lk(mu_);
    if (closed_) return;
    closed_ = true;
    notifyLocked(lk);
  }
  bool Closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Size() {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  size_t Capacity() const { return cap_; }

  bool Ready() override {
    std::lock_guard lk(mu_);
    return closed_ || !q_.empty();
  }
  void AddWaiter(const std::shared_ptr<Waiter>& w) override {
    std::lock_guard lk(mu_);
    waiters_.push_back(w);
  }
  void RemoveWaiter(const std::shared_ptr<Waiter>& w) override {
    std::lock_guard lk(mu_);
    std::erase(waiters_, w);
  }

 private:
  template <typename Pred>
  bool waitLocked(const Context& ctx, std::unique_lock<std::mutex>& lk, Pred pred) {
    if (pred()) return true;
    if (ctx.Done()) return false;
    bool cancelled = false;
    lk.unlock();
    uint64_t id = ctx.OnDone([this, &cancelled] {
      std::lock_guard g(mu_);
      cancelled = true;
      cv_.notify_all();
    });
    lk.lock();
    cv_.wait(lk, [&] { return pred() || cancelled; });
    bool ok = pred();
    lk.unlock();
    ctx.RemoveOnDone(id);
    lk.lock();
    // A callback that already ran has finished with `cancelled` (it held mu_).
    return ok;
  }
  std::optional<T> popLocked(std::unique_lock<std::mutex>& lk) {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }
  void notifyLocked(std::unique_lock<std::mutex>& lk) {
    auto ws = waiters_;
    cv_.notify_all();
    lk.unlock();
    for (auto& w : ws) w->wake();
    lk.lock();
  }

  const size_t cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

// Waits until one of the sources is ready to receive from. Returns its index,
// or -1 when ctx ended first. It does not receive: call TryRecv on the source.
int Select(const Context& ctx, const std::vector<Selectable*>& sources);

}  // namespace pelorvane
