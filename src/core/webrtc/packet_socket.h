// Datagram sockets the ICE agent runs over, and the providers that hand them
// out. A caller may supply its own sockets (a hole-punching pool, a test
// double) by implementing PacketSocket and SocketProvider.
#pragma once

#include <atomic>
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

// One datagram of a RecvMany: the caller sets buf; len and from are filled.
struct RecvSlot {
  std::span<uint8_t> buf;
  size_t len = 0;
  SocketAddress from;
};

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
  // Blocks like RecvFrom until at least one datagram arrives, then takes as
  // many of those already waiting as fit the slots (at least one slot);
  // returns how many slots were filled.
  virtual Result<size_t> RecvMany(const Context& ctx, std::span<RecvSlot> slots);
  // Idempotent; wakes every pending RecvFrom with ErrSocketClosed.
  virtual void Close() = 0;
};

// While one is alive, the datagrams this thread sends on UdpSockets are
// queued and leave together (one system call for many, segmented by the
// kernel where it can) when the outermost one ends, when the queue is full,
// at FlushSends, or before a datagram for another socket or address. Used
// around work that sends many datagrams in a row, never around a wait.
class SendBatch {
 public:
  SendBatch();
  ~SendBatch();
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;
};
// Sends what this thread has queued now (before handing control to code
// that may wait).
void FlushSends();

// A bound UDP socket.
class UdpSocket : public PacketSocket, public std::enable_shared_from_this<UdpSocket> {
 public:
  // Binds to ip:port (port 0: ephemeral).
  static Result<std::shared_ptr<UdpSocket>> Bind(const SocketAddress& local);
  ~UdpSocket() override;
  SocketAddress LocalAddress() const override { return local_; }
  Status SendTo(const SocketAddress& to, std::span<const uint8_t> datagram) override;
  Result<size_t> RecvFrom(const Context& ctx, std::span<uint8_t> buf, SocketAddress* from) override;
  Result<size_t> RecvMany(const Context& ctx, std::span<RecvSlot> slots) override;
  void Close() override;
  bool Closed() const;

  struct Batch;

 private:
  UdpSocket(int fd, int wakeFd, SocketAddress local) : fd_(fd), wakeFd_(wakeFd), local_(local) {}
  mutable std::mutex mu_;
  int fd_;
  int wakeFd_;
  int idleCtxWake_ = -1;  // the eventfd of a finished wait, kept for the next one
  bool closed_ = false;
  std::atomic<bool> segmentation_{true};  // UDP_SEGMENT works here (cleared on the first refusal)
  int users_ = 0;  // RecvFrom/SendTo calls and queued batches in flight; fds are released when 0 after Close
  SocketAddress local_;
  void release();
  // Takes (true unless closed) or returns a use of the fds.
  bool acquire(int* fd, int* wake = nullptr);
  void releaseUse();
  // Waits until `attempt` (non-blocking) yields a result, the socket closes or ctx ends.
  template <typename F>
  Result<size_t> waitFor(const Context& ctx, int fd, int wake, F attempt);
  void sendQueued(Batch& b);
  friend void FlushSends();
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
