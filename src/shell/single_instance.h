// One running instance per user: the first start holds a lock file and
// listens on a Unix socket beside it; a later start hands its arguments to
// the first over that socket and ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace pelorvane::shell {

// $XDG_RUNTIME_DIR when set, else /tmp/pelorvane-<uid> (created 0700 and
// refused when another user owns it or others may enter it).
Result<std::string> DefaultRuntimeDir();

class SingleInstance {
 public:
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Takes the lock named id in dir. When another process holds it, args are
  // handed to it and the result is nullptr; else the caller is the first.
  static Result<std::unique_ptr<SingleInstance>> Acquire(const std::string& dir, const std::string& id,
                                                         const std::vector<std::string>& args);

  // Hands each later start's arguments to onArgs (on a listener task)
  // until Stop or destruction.
  void Serve(std::function<void(std::vector<std::string>)> onArgs);
  void Stop();

 private:
  SingleInstance() = default;
  void loop();
  int lockFd_ = -1;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  std::string socketPath_;
  std::function<void(std::vector<std::string>)> onArgs_;
  std::thread thread_;
};

namespace internal {
// Frames exchanged over the socket (exposed for tests).
inline constexpr size_t kMaxHandOverBytes = 1 << 20;
inline constexpr size_t kMaxHandOverArgs = 1024;
std::string EncodeArgs(const std::vector<std::string>& args);
Result<std::vector<std::string>> DecodeArgs(std::string_view payload);
}  // namespace internal

}  // namespace pelorvane::shell
