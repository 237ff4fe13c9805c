// Holds a "pelorvane:" link from the command line, or from a later start of
// the program, until start-up has finished; then raises the window and hands
// the link to its handler.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/task.h"

namespace pelorvane::app {

inline constexpr size_t kMaxDeepLinkBytes = 8192;

class AuthCallbackBridge {
 public:
  // handle runs on a task of its own for every delivered link.
  explicit AuthCallbackBridge(std::function<void(std::string link)> handle);
  // Joins the handler tasks.
  ~AuthCallbackBridge();
  AuthCallbackBridge(const AuthCallbackBridge&) = delete;
  AuthCallbackBridge& operator=(const AuthCallbackBridge&) = delete;

  // Offers arguments (without the program path). Exactly one link among them
  // is held (the last offered wins) or dispatched; two or more are ignored.
  void receive(const std::vector<std::string>& args);
  // Waits for ctx to end or startupDone to fire; starts the bridge only in
  // the second case with ctx still alive.
  void startAfter(const Context& ctx, const Signal& startupDone, std::function<void()> activate);
  // Marks ready and releases the held link.
  void start(std::function<void()> activate);
  // Raises the window (on this thread) and runs the handler on a task.
  void dispatch(std::string link);
  // Closes the bridge for good; a held link is dropped.
  void stop();

  bool ready() const;
  bool closed() const;
  std::string pending() const;

 private:
  mutable std::mutex mu_;
  bool ready_ = false;
  bool closed_ = false;
  std::string pending_;
  std::function<void(std::string)> handle_;
  std::function<void()> activate_;
  TaskGroup tasks_;
};

// The one link among args (case kept), or "" when there is none or more than one.
std::string FindDeepLink(const std::vector<std::string>& args);

}  // namespace pelorvane::app
