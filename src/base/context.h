// Cancellation contexts: cancel with a cause, deadlines, parent/child
// propagation and typed values. Every wait on the network or a timer takes one.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace pelorvane {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context;

// Cancels its context (and all children). The cause defaults to ErrCanceled.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()(Error cause = {}) const;

 private:
  std::shared_ptr<void> state_;

 public:
  // internal: built by WithCancel and friends.
  explicit CancelFunc(std::shared_ptr<void> s) : state_(std::move(s)) {}
};

class Context {
 public:
  // A context that is never cancelled, on the real clock.
  static Context Background();
  // A background context whose timers run on the given clock.
  static Context WithClock(std::shared_ptr<Clock> clock);

  Context();  // same as Background()

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once done; empty before.
  Error Err() const;
  // The cause given to cancel (Err() when none was given).
  Error Cause() const;
  std::optional<TimePoint> Deadline() const;
  const std::shared_ptr<Clock>& clock() const;

  // Blocks until done; with a limit, true when done, false on time-out
  // (the limit is measured on the context's clock).
  void Wait() const;
  bool WaitFor(Duration limit) const;

  // Registers fn to run once when the context is done (at once if already).
  // fn runs on the cancelling thread with no context lock held. The returned
  // id removes it with RemoveOnDone.
  uint64_t OnDone(std::function<void()> fn) const;
  void RemoveOnDone(uint64_t id) const;

  // Typed values: keys are addresses of objects unique to their owner.
  const std::any* RawValue(const void* key) const;
  template <typename T>
  const T* Value(const void* key) const {
    const std::any* v = RawValue(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Sleeps d on the context's clock; false when the context ended first.
  bool Sleep(Duration d) const;

  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
  friend std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);
  friend Context WithValue(const Context& parent, const void* key, std::any value);

  struct State;
  // internal: built by the With* functions.
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<State> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d);
Context WithValue(const Context& parent, const void* key, std::any value);

// Cancels on scope exit: ScopedCancel guard{cancel};
class ScopedCancel {
 public:
  explicit ScopedCancel(CancelFunc c) : c_(std::move(c)) {}
  ~ScopedCancel() { c_(); }
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;

 private:
  CancelFunc c_;
};

}  // namespace pelorvane
