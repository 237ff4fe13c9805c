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

// The web-view window lives in the window module (platform/desktop_module.h):
// kWindowDisplayPresent is a DisplayPresentFn (the display opens), kWindowRun
// a RunWindowFn (returns when the window has closed and onShutdown has run,
// its status in *out).
using DisplayPresentFn = bool (*)();
using RunWindowFn = void (*)(const ShellOptions* opts, Bindings* bindings, Lifecycle* life, Status* out);

}  // namespace pelorvane::shell::internal
