// Datagram sockets the ICE agent runs over, and the providers that hand them
// out. A caller may supply its own sockets (a hole-punching pool, a test
// double) by implementing PacketSocket and SocketProvider.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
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

// What one RecvMany slot received: the caller sets buf; len, segment and
// from are filled. With segment 0 the slot holds one datagram of len bytes;
// otherwise datagrams of segment bytes each, one after another (the last
// may be shorter), all from the same sender.
struct RecvSlot {
  std::span<uint8_t> buf;
  size_t len = 0;
  size_t segment = 0;
  SocketAddress from;
};

// The most datagrams one slot carries.
inline constexpr size_t kMaxSlotDatagrams = 128;

// Sets len and segment from what the kernel reported: `copied` bytes, `cut`
// when there were more than buf holds, in datagrams of `segment` bytes when
// segment > 0. A coalesced slot keeps only whole datagrams, at most
// kMaxSlotDatagrams of them.
void SetReceived(RecvSlot& slot, size_t copied, bool cut, size_t segment);

// Calls f with each datagram of the slot.
template <typename F>
void ForEachDatagram(const RecvSlot& slot, F&& f) {
  if (slot.segment == 0 || slot.segment >= slot.len) {
    f(std::span<const uint8_t>(slot.buf.data(), slot.len));
    return;
  }
  for (size_t off = 0; off < slot.len; off += slot.segment)
    f(std::span<const uint8_t>(slot.buf.data() + off, std::min(slot.segment, slot.len - off)));
}

class PacketSocket {
 public:
  virtual ~PacketSocket() = default;
  virtual SocketAddress LocalAddress() const = 0;
  // Sends one datagram. Errors other than ErrSocketClosed are treated by the
  // agent as a dropped datagram.
  virtual Status SendTo(const SocketAddress& to, std::span<const uint8_t> datagram) = 0;
  // Several datagrams to one address, in order.
  virtual Status SendToMany(const SocketAddress& to, std::span<const std::span<const uint8_t>> datagrams);
  // Blocks until one datagram arrives (returns its length, truncated to
  // buf), the socket closes (ErrSocketClosed) or ctx ends (ctx.Err()).
  virtual Result<size_t> RecvFrom(const Context& ctx, std::span<uint8_t> buf, SocketAddress* from) = 0;
  // Blocks like RecvFrom until at least one datagram arrives, then takes as
  // many of those already waiting as fit the slots (at least one slot);
  // returns how many slots were filled. A slot may hold several datagrams
  // (see RecvSlot).
  virtual Result<size_t> RecvMany(const Context& ctx, std::span<RecvSlot> slots);
  // Idempotent; wakes every pending RecvFrom with ErrSocketClosed.
  virtual void Close() = 0;
};

// While one is alive, the datagrams this thread sends on UdpSockets are
// queued and leave together (one system call for many, segmented by the
// kernel where it can) when the outermost one ends, when the queue is full
// or at FlushSends. Used around work that sends many datagrams in a row,
// never around a wait. The queue is the socket's: datagrams queued by
// several threads leave in the order they were queued, and a send without
// a batch waits behind them.
class SendBatch {
 public:
  SendBatch();
  ~SendBatch();
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;
};
// Sends what this thread has queued now (before handing control to code
// that may wait); datagrams another thread is sending right then leave with
// that thread instead.
void FlushSends();
// Runs fn when the outermost SendBatch of this thread ends, before its
// datagrams leave (in the order asked; work it asks for meanwhile runs too),
// or at once when none is open. Lets a layer above handle what one batch of
// received datagrams brought in one step instead of once per datagram.
void AtSendBatchEnd(std::function<void()> fn);
// Runs the work left for the batch's end now (before an event that must come
// after what the batch brought in); nothing when no batch is open.
void RunSendBatchEndWork();

// A bound UDP socket. A RecvMany with slots of at least kCoalescedSlot bytes,
// before any RecvFrom, turns on receive offload where the kernel has it:
// runs of equal datagrams from one sender then arrive in one slot. RecvFrom
// on such a socket still returns one datagram per call.
class UdpSocket : public PacketSocket, public std::enable_shared_from_this<UdpSocket> {
 public:
  // Binds to ip:port (port 0: ephemeral).
  static Result<std::shared_ptr<UdpSocket>> Bind(const SocketAddress& local);
  ~UdpSocket() override;
  SocketAddress LocalAddress() const override { return local_; }
  Status SendTo(const SocketAddress& to, std::span<const uint8_t> datagram) override;
  // Inside a SendBatch, all of them join the queue at once.
  Status SendToMany(const SocketAddress& to, std::span<const std::span<const uint8_t>> datagrams) override;
  Result<size_t> RecvFrom(const Context& ctx, std::span<uint8_t> buf, SocketAddress* from) override;
  Result<size_t> RecvMany(const Context& ctx, std::span<RecvSlot> slots) override;
  void Close() override;
  bool Closed() const;
  // True while received runs may arrive coalesced.
  bool ReceiveOffload() const { return offload_.load(std::memory_order_relaxed) > 0; }

  static constexpr size_t kCoalescedSlot = 65535;

  struct Queue;

 private:
  UdpSocket(int fd, int wakeFd, SocketAddress local);
  mutable std::mutex mu_;
  int fd_;
  int wakeFd_;
  int idleCtxWake_ = -1;  // the eventfd of a finished wait, kept for the next one
  bool closed_ = false;
  std::atomic<bool> segmentation_{true};  // UDP_SEGMENT works here (cleared on the first refusal)
  std::atomic<int> offload_{0};          // UDP_GRO: 0 not tried, 1 on, -1 off for good
  int users_ = 0;  // RecvFrom/SendTo calls and queued batches in flight; fds are released when 0 after Close
  SocketAddress local_;
  void release();
  // Takes (true unless closed) or returns a use of the fds.
  bool acquire(int* fd, int* wake = nullptr);
  void releaseUse();
  // Waits until `attempt` (non-blocking) yields a result, the socket closes or ctx ends.
  template <typename F>
  Result<size_t> waitFor(const Context& ctx, int fd, int wake, F attempt);
  // Datagrams queued by any thread and not yet handed to the kernel, in the
  // order queued; one thread at a time sends them (`flushing_`).
  std::mutex queueMu_;
  std::unique_ptr<Queue> queued_, sending_;
  bool flushing_ = false;
  std::atomic<bool> closedFlag_{false};
  // Sends the queue unless another thread is at it (that one sends these too).
  void flushQueue();
  enum class Queued { No, Yes, Full, Dropped };
  // Queues d unless `alone` (no batch) finds nothing queued; Full: flush now.
  Queued enqueue(const SocketAddress& to, std::span<const uint8_t> d, bool alone);
  // Queues as many of ds as the queue takes (dropping what lies past its bound);
  // true when it should be flushed now.
  bool enqueueMany(const SocketAddress& to, std::span<const std::span<const uint8_t>> ds);
  void sendOut(int fd, Queue& q);
  friend void FlushSends();
  // A coalesced run taken whole, handed out one datagram per RecvFrom.
  struct Held {
    std::unique_ptr<uint8_t[]> buf{new uint8_t[kCoalescedSlot]};
    RecvSlot slot;
    size_t next = 0, count = 0;  // datagrams of slot handed out, and held
  };
  std::mutex heldMu_;
  std::unique_ptr<Held> held_;  // the run a RecvFrom on an offloading socket is handing out
  Result<size_t> recvHeld(const Context& ctx, std::span<uint8_t> buf, SocketAddress* from);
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
