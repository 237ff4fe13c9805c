// A wire's stream over file descriptors (a socket, or a pair of pipes such as
// a program's standard input and output), and a positioned file over a
// descriptor for the source or destination of a transfer.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string_view>

#include "base/files.h"
#include "core/pluginwire/plugin_wire.h"

namespace pelorvane::core::pluginwire {

extern const Error ErrStreamClosed;  // "plugin stream closed"
// A read or write found the connection closed or reset by the far end, or
// the network gone: "connection lost: <reason>".
extern const Error ErrStreamConnectionLost;

// Reads from readFd and writes to writeFd (they may name the same socket).
// The descriptors are made non-blocking; Close wakes every blocked call,
// waits for it to leave, then closes both descriptors.
class FdConn : public TransportPluginConn {
 public:
  static Result<std::unique_ptr<FdConn>> Open(UniqueFd readFd, UniqueFd writeFd);
  ~FdConn() override;
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> Write(std::span<const uint8_t> buf) override;
  Status Close() override;

 private:
  FdConn(UniqueFd r, UniqueFd w, UniqueFd wake);
  bool enter();
  void leave();
  // Waits until fd is ready for events or the stream closes.
  Status waitFor(int fd, short events);
  template <class Op>
  Result<size_t> retry(int fd, short events, std::string_view what, Op op);

  UniqueFd read_, write_, wake_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int active_ = 0;
};

// pread/pwrite on a descriptor it does not own.
class FdFile : public TransportPluginFile {
 public:
  explicit FdFile(int fd) : fd_(fd) {}
  Result<size_t> ReadAt(std::span<uint8_t> buf, int64_t offset) override;
  Result<size_t> WriteAt(std::span<const uint8_t> buf, int64_t offset) override;

 private:
  int fd_;
};

}  // namespace pelorvane::core::pluginwire
