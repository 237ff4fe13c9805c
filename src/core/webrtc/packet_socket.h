// Datagram sockets the ICE agent runs over, and the providers that hand them
// out. A caller may supply its own sockets (a hole-punching pool, a test
// double) by implementing PacketSocket and SocketProvider.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/webrtc/socket_address.h"

namespace pelorvane::core::webrtc {

// Returned by RecvFrom/SendTo once the socket is closed.
extern const Error ErrSocketClosed;  // "socket closed"

class PacketSocket {
 public:
  virtual ~PacketSocket() = default;
  virtual SocketAddress LocalAddress() const = 0;
  // Sends one datagram. Errors other than ErrSocketClosed are treated by the
  // agent as a dropped datagram.
  virtual Status SendTo(const SocketAddress& to, std::span<const uint8_t> datagram) = 0;
  // Blocks until one datagram arrives (returns its length, truncated to
  // buf), the socket closes (ErrSocketClosed) or ctx ends (ctx.Err()).
  virtual Result<size_t> RecvFrom(const Context& ctx, std::span<uint8_t> buf, SocketAddress* from) = 0;
  // Idempotent; wakes every pending RecvFrom with ErrSocketClosed.
  virtual void Close() = 0;
};

// A bound UDP socket.
class UdpSocket : public PacketSocket {
 public:
  // Binds to ip:port (port 0: ephemeral).
  static Result<std::shared_ptr<UdpSocket>> Bind(const SocketAddress& local);
  ~UdpSocket() override;
  SocketAddress LocalAddress() const override { return local_; }
  Status SendTo(const SocketAddress& to, std::span<const uint8_t> datagram) override;
  Result<size_t> RecvFrom(const Context& ctx, std::span<uint8_t> buf, SocketAddress* from) override;
  void Close() override;
  bool Closed() const;

 private:
  UdpSocket(int fd, int wakeFd, SocketAddress local) : fd_(fd), wakeFd_(wakeFd), local_(local) {}
  mutable std::mutex mu_;
  int fd_;
  int wakeFd_;
  bool closed_ = false;
  int users_ = 0;  // RecvFrom/SendTo calls in flight; fds are released when 0 after Close
  SocketAddress local_;
  void release();
};

class SocketProvider {
 public:
  virtual ~SocketProvider() = default;
  // The sockets host candidates are gathered on, most preferred first.
  // Called once per agent, at gathering.
  virtual Result<std::vector<std::shared_ptr<PacketSocket>>> Sockets() = 0;
};

// Usable local interface addresses: up, global or private unicast (link-local
// excluded); loopback only when asked. Default-route order is left to callers.
std::vector<IpAddress> LocalInterfaceAddresses(bool includeLoopback);

// One UDP socket per given address, opened lazily by Sockets() and closed by
// Close() or the destructor.
class UdpSocketProvider : public SocketProvider {
 public:
  explicit UdpSocketProvider(std::vector<IpAddress> ips) : ips_(std::move(ips)) {}
  // One socket per usable interface address.
  static std::shared_ptr<UdpSocketProvider> ForInterfaces(bool includeLoopback);
  ~UdpSocketProvider() override;
  Result<std::vector<std::shared_ptr<PacketSocket>>> Sockets() override;
  void Close();

 private:
  std::mutex mu_;
  std::vector<IpAddress> ips_;
  std::vector<std::shared_ptr<PacketSocket>> sockets_;
  bool opened_ = false;
};

}  // namespace pelorvane::core::webrtc
