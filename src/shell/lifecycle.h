// Internal to the shell: runs the application's callbacks around one
// shell's life, and turns SIGINT/SIGTERM into an orderly close.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/task.h"
#include "shell/shell.h"

namespace pelorvane::shell::internal {

class Lifecycle {
 public:
  explicit Lifecycle(Callbacks cb);
  ~Lifecycle();
  // Each runs its callback on a task of its own.
  void Startup(const std::shared_ptr<Window>& w);
  void DomReady(const std::shared_ptr<Window>& w);
  // Ends the context, waits for the callbacks above, then runs onShutdown.
  void Shutdown();
  const Context& ctx() const { return ctx_; }

 private:
  Callbacks cb_;
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  bool closing_ = false;
  TaskGroup tasks_;
};

// Calls onSignal (on a task of its own) when SIGINT or SIGTERM arrives while
// it lives; the previous handlers come back afterwards.
class SignalWatcher {
 public:
  SignalWatcher(bool enabled, std::function<void()> onSignal);
  ~SignalWatcher();

 private:
  bool enabled_;
  std::function<void()> onSignal_;
  std::thread thread_;
  int stopFd_ = -1;
};

#ifdef PV_HAVE_WEBKIT
// The web-view window; returns when it has closed and onShutdown has run.
Status RunWindow(const ShellOptions& opts, Bindings& bindings, Lifecycle& life);
bool DisplayPresent();
#endif

}  // namespace pelorvane::shell::internal
