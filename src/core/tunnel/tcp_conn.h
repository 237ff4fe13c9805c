// TCP connections with read and write deadlines, the listening socket and
// the dialler of the tunnel relay. Deadlines are points on the real steady
// clock; a wait that passes its deadline fails with ErrIOTimeout.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace pelorvane::core::tunnel {

extern const Error ErrIOTimeout;   // "i/o timeout"
extern const Error ErrConnClosed;  // "use of closed network connection"
extern const Error ErrEOF;         // "EOF": the peer ended the stream

// True when err is, or wraps, a passed deadline.
bool IsTimeout(const Error& err);

class TcpConn {
 public:
  // Takes ownership of a connected, non-blocking stream socket.
  explicit TcpConn(int fd);
  ~TcpConn();
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // Reads at least one byte. One reader and one writer may run at a time.
  Result<size_t> Read(std::span<uint8_t> buf);
  // Reads what has arrived without waiting: at least one byte, or
  // ErrIOTimeout when nothing is there yet.
  Result<size_t> ReadReady(std::span<uint8_t> buf);
  // Writes every byte.
  Status Write(std::span<const uint8_t> data);
  // Both take effect for waits that start afterwards; nullopt: no deadline.
  void SetReadDeadline(std::optional<TimePoint> deadline);
  void SetWriteDeadline(std::optional<TimePoint> deadline);
  // Shuts the connection down, waking blocked reads and writes; the
  // descriptor itself goes with the object. Later calls do nothing.
  Status Close();
  bool Closed() const { return closed_.load(); }
  std::string LocalAddr() const;
  std::string RemoteAddr() const;
  // The socket, for waiting on many connections at once (poll); never read,
  // written or closed through it.
  int Descriptor() const { return fd_; }

 private:
  // Waits until fd is ready for events or the deadline (ns, 0: none) passes.
  Status wait(short events, int64_t deadlineNs);

  const int fd_;
  std::atomic<int64_t> readDeadlineNs_{0};
  std::atomic<int64_t> writeDeadlineNs_{0};
  std::atomic<bool> closed_{false};
};

class TcpListener {
 public:
  // Listens on "host:port" ("" or "0.0.0.0" for every IPv4 address, port 0
  // for a free port).
  static Result<std::unique_ptr<TcpListener>> Listen(std::string_view address);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Blocks until a connection arrives. ErrConnClosed after Close. On
  // failure *temporary tells whether it passes (descriptor or memory
  // exhaustion, an aborted connection): the caller backs off and accepts
  // again.
  Result<std::unique_ptr<TcpConn>> Accept(bool* temporary = nullptr);
  // Stops listening (the port is released once no Accept waits any more)
  // and wakes a blocked Accept.
  Status Close();
  // The bound address, host:port.
  const std::string& Addr() const { return addr_; }

 private:
  TcpListener(int fd, int wake, std::string addr);
  void closeFdLocked();

  std::mutex mu_;
  int fd_;
  const int wake_;
  const std::string addr_;
  bool closed_ = false;
  int accepting_ = 0;
};

// Connects to "host:port" within timeout (name resolution included in the
// attempt; each resolved address is tried in turn on the time left).
Result<std::unique_ptr<TcpConn>> DialTcp(std::string_view address, Duration timeout);

// Splits "host:port" or "[v6]:port"; false when the form is wrong.
bool SplitHostPort(std::string_view address, std::string& host, std::string& port);

}  // namespace pelorvane::core::tunnel
