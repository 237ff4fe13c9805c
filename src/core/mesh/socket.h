// Blocking TCP sockets for the relay connection: a dial bounded by a
// Context, reads and writes that Shutdown wakes from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <span>
#include <string>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"

namespace pelorvane::core::mesh {

class Socket {
 public:
  // ip: an IPv4 or IPv6 literal; no name is resolved.
  static Result<std::unique_ptr<Socket>> Dial(const Context& ctx, const std::string& ip, int port);
  explicit Socket(int fd);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // At least one byte; 0 at the end of the stream.
  Result<size_t> Read(std::span<uint8_t> buf);
  Status WriteAll(ByteView data);
  // Wakes blocked reads and writes; later ones fail.
  void Shutdown();

 private:
  const int fd_;
  std::atomic<bool> down_{false};
};

class SocketListener {
 public:
  // Listens on ip:port (port 0: a free one).
  static Result<std::unique_ptr<SocketListener>> Listen(const std::string& ip, int port);
  ~SocketListener();
  Result<std::unique_ptr<Socket>> Accept();
  void Close();
  int Port() const { return port_; }

 private:
  SocketListener(int fd, int port) : fd_(fd), port_(port) {}
  const int fd_;
  const int port_;
  std::atomic<bool> closed_{false};
};

}  // namespace pelorvane::core::mesh
