// Tasks and their owners, one-shot signals and wait groups.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "base/context.h"

namespace pelorvane {

// Owns the tasks it spawns and joins them in Join() or its destructor.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Join(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a task of its own. Exceptions escaping fn are caught and
  // counted (no exception may end the process from a task).
  void Spawn(std::string name, std::function<void()> fn);
  // Waits for every task spawned so far (and any they spawn meanwhile).
  void Join();
  size_t Running() const { return running_.load(); }
  size_t Failures() const { return failures_.load(); }

 private:
  struct Task {
    std::string name;
    std::thread thread;
    bool finished = false;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::list<Task> tasks_;
  std::atomic<size_t> running_{0};
  std::atomic<size_t> failures_{0};
};

// A task that outlives every owner: used only for process-lifetime work.
void SpawnDetached(std::string name, std::function<void()> fn);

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
