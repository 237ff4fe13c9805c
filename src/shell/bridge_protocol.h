// Internal to the shell: the bridge messages both shells speak with the page
// (bound calls, runtime operations, event frames) and the pool that runs
// bound calls off the UI and network threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/error.h"
#include "shell/bindings.h"

namespace pelorvane::shell::internal {

inline constexpr size_t kMaxRequestBytes = 1 << 20;
inline constexpr size_t kMaxNameBytes = 128;
inline constexpr size_t kMaxUrlBytes = 8192;

// A reply to the page: body is {"result": ...} or {"error": "..."}.
struct Reply {
  int status = 200;
  std::string body;
};
Reply ErrorReply(int status, std::string_view message);
Reply ResultReply(std::string_view resultJson);

// What the page may ask of the shell itself.
class RuntimeHost {
 public:
  virtual ~RuntimeHost() = default;
  virtual void PageReady() = 0;
  virtual Status ClipboardSetText(const std::string& text) = 0;
  virtual Status OpenURL(const std::string& url) = 0;
  virtual void Minimise() = 0;
  virtual void Unminimise() = 0;
  virtual void ShowWindow() = 0;
  virtual void QuitShell() = 0;
  virtual void StartDrag(int x, int y, int button) {}
};

struct CallRequest {
  std::string name;
  std::string argsJson;
};

// Checks requests against the bound operations and the runtime operations.
class Bridge {
 public:
  Bridge(Bindings& bindings, RuntimeHost& host);

  // Parses {"name": text, "args": [...]}. A reply means it was refused.
  std::variant<CallRequest, Reply> ParseCall(std::string_view body) const;
  // Runs the bound operation (blocks for as long as it does).
  Reply Invoke(const CallRequest& req) const;
  // Parses and runs {"op": text, "args": [...]}; never blocks for long.
  Reply Runtime(std::string_view body) const;
  // A window message {"path": "call" | "runtime", ...}: a reply, or a call to run.
  std::variant<CallRequest, Reply> Message(std::string_view body) const;

  bool Known(std::string_view name) const { return names_.count(std::string(name)) > 0; }

 private:
  Bindings& bindings_;
  RuntimeHost& host_;
  std::set<std::string, std::less<>> names_;
  std::string namesJson_;
};

// {"name": ..., "data": ...} for the page; an error when data is not JSON.
Result<std::string> EventFrame(std::string_view name, std::string_view dataJson);
// JavaScript that hands one event to the window's page.
Result<std::string> EventScript(std::string_view name, std::string_view dataJson);
// Whether the page may ask the shell to open url (http, https and mailto only).
Status CheckOpenableUrl(std::string_view url);
// The patterns of a file filter "*.txt; *.md" (trimmed, empty ones dropped).
std::vector<std::string> SplitPatterns(const std::string& s);
// Compares in time independent of where the texts differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// Runs jobs on up to maxThreads threads; Submit refuses work once maxQueued
// jobs wait or after Stop. Stop waits for running jobs.
class CallPool {
 public:
  CallPool(size_t maxThreads, size_t maxQueued);
  ~CallPool();
  bool Submit(std::function<void()> job);
  void Stop();

 private:
  void worker();
  const size_t maxThreads_, maxQueued_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopped_ = false;
};

}  // namespace pelorvane::shell::internal
