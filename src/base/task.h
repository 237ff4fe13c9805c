// Tasks and their owners: dedicated threads for long blocking work
// (TaskGroup), a bounded executor for short work (Executor), runs limited
// to one per interval (Throttle); one-shot signals and wait groups.
//
// A task that ended leaves nothing behind: no thread, stack or entry stays
// after it returned. Work that outside input causes is bounded in count;
// what exceeds the bound is dropped and counted, never queued without limit.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"

namespace pelorvane {

// Owns dedicated threads for work that blocks long (a loop on a socket, a
// transfer, a file hash) and waits for them in Join() or its destructor.
class TaskGroup {
 public:
  // limit: the most tasks running at once; 0 for no limit (only for a fixed
  // set of tasks the program itself starts).
  explicit TaskGroup(size_t limit = 0) : limit_(limit) {}
  ~TaskGroup() { Join(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a thread of its own; the thread is released as fn returns.
  // False, with fn dropped and counted, when the limit is reached or no
  // thread can be started. Exceptions escaping fn are caught and counted (no
  // exception may end the process from a task).
  bool Spawn(std::string name, std::function<void()> fn);
  // Waits until every task spawned so far (and any they spawn meanwhile)
  // has ended. From one of the group's own tasks it waits for the others.
  // The group stays usable.
  void Join();
  size_t Running() const;
  size_t Failures() const { return failures_.load(); }
  size_t Dropped() const { return dropped_.load(); }

 private:
  const size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;
  std::atomic<size_t> failures_{0};
  std::atomic<size_t> dropped_{0};
};

// A task no owner joins: for process-lifetime work, or short work handed off
// by a thread that must not wait for it (it keeps alive what it uses).
void SpawnDetached(std::string name, std::function<void()> fn);

// A fixed pool of threads for short work, with a bounded number of jobs
// waiting or running.
class Executor {
 public:
  Executor(std::string name, size_t threads, size_t maxJobs);
  // Join(); from one of its own jobs, the threads are joined on another
  // thread once that job returns.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues fn. False, with fn dropped and counted, when maxJobs jobs are
  // already waiting or running, or after Join. Exceptions escaping fn are
  // caught and counted.
  bool Post(std::function<void()> fn);
  // Waits until no job waits or runs (real time, at most limit).
  bool WaitIdle(Duration limit);
  // Refuses further jobs, runs those already queued, and ends the threads;
  // from one of its own jobs it only refuses further jobs.
  void Join();
  size_t Jobs() const;
  size_t Dropped() const;
  size_t Failures() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Runs fn after Notify(), at most once per interval on the clock: a notice
// after a quiet interval runs fn at once; notices within the interval fold
// into one run at its end, on the executor. fn reads the state it reports
// itself, so the last run shows the last change, and every notice is
// followed by a run that starts after it.
class Throttle {
 public:
  // Where the run at once goes: on the notifying thread, or on the executor.
  enum class First { Inline, OnExecutor };
  // The executor must outlive the runs (join it first).
  Throttle(Executor& ex, std::shared_ptr<Clock> clock, Duration interval, std::function<void()> fn,
           First first = First::Inline);
  // Stop().
  ~Throttle();
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  void Notify();
  // Drops a pending run and waits for one that runs; later notices do
  // nothing. Never call it from fn.
  void Stop();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// Fires once; waiters are released for good.
class Signal {
 public:
  void Fire();
  bool Fired() const;
  // True when fired, false when ctx ended first.
  bool Wait(const Context& ctx) const;
  bool WaitFor(Duration limit) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  void Wait() const;
  bool Wait(const Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace pelorvane
