#include "core/webrtc/packet_socket.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace pelorvane::core::webrtc {

const Error ErrSocketClosed = Error::New("socket closed");

void SetReceived(RecvSlot& slot, size_t copied, bool cut, size_t segment) {
  size_t len = std::min(copied, slot.buf.size());
  if (segment == 0 || segment >= len + (cut ? 1 : 0)) {
    slot.len = len;
    slot.segment = 0;
    return;
  }
  if (cut) len = len / segment * segment;  // whole datagrams only
  len = std::min(len, segment * kMaxSlotDatagrams);
  slot.len = len;
  slot.segment = segment < len ? segment : 0;
}

Status PacketSocket::SendToMany(const SocketAddress& to, std::span<const std::span<const uint8_t>> datagrams) {
  Status result = Ok();
  for (auto d : datagrams) {
    auto st = SendTo(to, d);
    if (!st && result) result = st;
    if (!st && errors::Is(st.error(), ErrSocketClosed)) break;
  }
  return result;
}

Result<size_t> PacketSocket::RecvMany(const Context& ctx, std::span<RecvSlot> slots) {
  if (slots.empty()) return Fail("recv: no slots");
  auto n = RecvFrom(ctx, slots[0].buf, &slots[0].from);
  if (!n) return Fail(n.error());
  slots[0].len = *n;
  slots[0].segment = 0;
  return size_t(1);
}

// ---------------------------------------------------------------- send batches

// Datagrams queued on one socket, one after another in buf, each with its
// destination (an index into addrs).
struct UdpSocket::Queue {
  struct Dest {
    sockaddr_storage ss;
    socklen_t len;
  };
  std::vector<uint8_t> buf;
  std::vector<uint16_t> lens;
  std::vector<uint16_t> dest;
  std::vector<Dest> addrs;
  bool empty() const { return lens.empty(); }
  void clear() {
    buf.clear();
    lens.clear();
    dest.clear();
    addrs.clear();
  }
  // The index of to in addrs, added when new (most datagrams of a queue go
  // to the address of the one before).
  uint16_t destOf(const SocketAddress& to) {
    sockaddr_storage ss;
    socklen_t len = to.ToSockaddr(&ss);
    for (size_t i = addrs.size(); i-- > 0;)
      if (addrs[i].len == len && std::memcmp(&addrs[i].ss, &ss, len) == 0) return static_cast<uint16_t>(i);
    addrs.push_back({ss, len});
    return static_cast<uint16_t>(addrs.size() - 1);
  }
  void push(std::span<const uint8_t> d, uint16_t at) {
    buf.insert(buf.end(), d.begin(), d.end());
    lens.push_back(static_cast<uint16_t>(d.size()));
    dest.push_back(at);
  }
};

namespace {

constexpr size_t kBatchDatagrams = 64;
constexpr size_t kBatchBytes = 256 << 10;
// Beyond this a socket's queue (another thread still sending the last one)
// drops what comes, as the network would.
constexpr size_t kMaxQueuedDatagrams = 1024;
// What one segmented send may carry.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65000;

// What one thread's open batches queued: the sockets to flush when the
// outermost one ends, and the work left for that moment.
struct ThreadBatch {
  int depth = 0;
  std::vector<std::shared_ptr<UdpSocket>> socks;
  std::vector<std::function<void()>> atEnd;
  bool draining = false;
};
thread_local ThreadBatch tlBatch;

// The work left for the batch's end, once; what it asks for meanwhile runs too.
void runAtEnd(ThreadBatch& b) {
  if (b.draining) return;
  b.draining = true;
  for (size_t i = 0; i < b.atEnd.size(); ++i) {
    auto fn = std::move(b.atEnd[i]);
    if (fn) fn();
  }
  b.atEnd.clear();
  b.draining = false;
}

}  // namespace

SendBatch::SendBatch() { ++tlBatch.depth; }

SendBatch::~SendBatch() {
  auto& b = tlBatch;
  // The work left for the end runs inside the batch, so what it sends joins it.
  if (b.depth == 1 && !b.atEnd.empty()) runAtEnd(b);
  if (--b.depth == 0) FlushSends();
}

void AtSendBatchEnd(std::function<void()> fn) {
  if (tlBatch.depth == 0) return fn();
  tlBatch.atEnd.push_back(std::move(fn));
}

void RunSendBatchEndWork() {
  if (tlBatch.depth > 0 && !tlBatch.atEnd.empty()) runAtEnd(tlBatch);
}

void FlushSends() {
  auto& b = tlBatch;
  for (auto& s : b.socks) s->flushQueue();
  b.socks.clear();
}

void UdpSocket::flushQueue() {
  {
    std::lock_guard lk(queueMu_);
    if (flushing_ || !queued_ || queued_->empty()) return;
    flushing_ = true;
    if (!sending_) sending_ = std::make_unique<Queue>();
  }
  int fd = -1;
  bool open = acquire(&fd);
  for (;;) {
    {
      std::lock_guard lk(queueMu_);
      if (queued_->empty()) {
        flushing_ = false;
        if (queued_->buf.capacity() > kBatchBytes) queued_->buf.shrink_to_fit();
        break;
      }
      std::swap(queued_, sending_);
    }
    if (open) sendOut(fd, *sending_);  // closed meanwhile: dropped
    sending_->clear();
    if (sending_->buf.capacity() > kBatchBytes) sending_->buf.shrink_to_fit();
  }
  if (open) releaseUse();
}

void UdpSocket::sendOut(int fd, Queue& q) {
  const size_t n = q.lens.size();
  size_t di = 0, off = 0;  // the first datagram not yet handed to the kernel, and where it starts
  mmsghdr msgs[kBatchDatagrams];
  iovec iovs[kBatchDatagrams];
  size_t counts[kBatchDatagrams];
  alignas(cmsghdr) unsigned char ctrl[kBatchDatagrams][CMSG_SPACE(sizeof(uint16_t))];
  while (di < n) {
    bool segment = segmentation_.load(std::memory_order_relaxed);
    size_t m = 0;
    for (size_t k = di, o = off; k < n && m < kBatchDatagrams; ++m) {
      // A run of equal datagrams to one address (the last may be shorter) goes as one segmented send.
      size_t size = q.lens[k], count = 1, bytes = size;
      uint16_t to = q.dest[k];
      if (segment) {
        while (k + count < n && count < kMaxSegments && q.lens[k + count] == size && q.dest[k + count] == to &&
               bytes + size <= kMaxSegmentedBytes) {
          bytes += size;
          ++count;
        }
        if (k + count < n && count < kMaxSegments && q.lens[k + count] < size && q.dest[k + count] == to &&
            bytes + q.lens[k + count] <= kMaxSegmentedBytes) {
          bytes += q.lens[k + count];
          ++count;
        }
      }
      iovs[m] = {q.buf.data() + o, bytes};
      msgs[m] = {};
      msgs[m].msg_hdr.msg_name = &q.addrs[to].ss;
      msgs[m].msg_hdr.msg_namelen = q.addrs[to].len;
      msgs[m].msg_hdr.msg_iov = &iovs[m];
      msgs[m].msg_hdr.msg_iovlen = 1;
      if (count > 1) {
        msgs[m].msg_hdr.msg_control = ctrl[m];
        msgs[m].msg_hdr.msg_controllen = sizeof ctrl[m];
        cmsghdr* c = CMSG_FIRSTHDR(&msgs[m].msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        uint16_t seg = static_cast<uint16_t>(size);
        std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
      }
      counts[m] = count;
      k += count;
      o += bytes;
    }
    int r = ::sendmmsg(fd, msgs, static_cast<unsigned>(m), MSG_NOSIGNAL);
    size_t done = 0;
    if (r > 0) {
      done = static_cast<size_t>(r);
    } else if (errno == EINTR) {
      continue;
    } else if (counts[0] > 1 && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
      // No segmentation here (old kernel, no checksum offload): plain sends from now on.
      segmentation_.store(false, std::memory_order_relaxed);
      continue;
    } else {
      done = 1;  // refused (a full buffer and the like): dropped, as the network would
    }
    for (size_t i = 0; i < done; ++i) {
      di += counts[i];
      off += iovs[i].iov_len;
    }
  }
}

bool UdpSocket::acquire(int* fd, int* wake) {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  *fd = fd_;
  if (wake) *wake = wakeFd_;
  users_++;
  return true;
}

void UdpSocket::releaseUse() {
  std::lock_guard lk(mu_);
  if (--users_ == 0 && closed_) release();
}

Result<std::shared_ptr<UdpSocket>> UdpSocket::Bind(const SocketAddress& local) {
  if (!local.Valid()) return Fail("udp bind: no address");
  int fd = ::socket(local.ip.IsV4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("udp socket: {}", std::strerror(errno));
  if (local.ip.IsV6()) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  // Large buffers keep bursts of a fast transfer from being dropped; best
  // effort (the forced form needs privileges, the plain one is capped).
  int buf = 8 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  sockaddr_storage ss;
  socklen_t len = local.ToSockaddr(&ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    ::close(fd);
    return Failf("udp bind {}: {}", local.ToString(), std::strerror(e));
  }
  len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  auto bound = SocketAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&ss));
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    ::close(fd);
    return Failf("eventfd: {}", std::strerror(errno));
  }
  return std::shared_ptr<UdpSocket>(new UdpSocket(fd, wake, bound.value_or(local)));
}

UdpSocket::UdpSocket(int fd, int wakeFd, SocketAddress local) : fd_(fd), wakeFd_(wakeFd), local_(local) {}

UdpSocket::~UdpSocket() {
  Close();
}

void UdpSocket::release() {
  // Called with mu_ held once closed and unused.
  if (fd_ >= 0) ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (idleCtxWake_ >= 0) ::close(idleCtxWake_);
  fd_ = wakeFd_ = idleCtxWake_ = -1;
}

bool UdpSocket::Closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

void UdpSocket::Close() {
  std::lock_guard lk(mu_);
  if (closed_) {
    if (users_ == 0) release();
    return;
  }
  closed_ = true;
  closedFlag_.store(true);
  uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
  if (users_ == 0) release();
}

UdpSocket::Queued UdpSocket::enqueue(const SocketAddress& to, std::span<const uint8_t> d, bool alone) {
  std::lock_guard lk(queueMu_);
  // Alone, it goes out at once unless another thread is still sending what
  // was queued before it (then it waits behind that, past the bound: such
  // sends are few, and some are never repeated).
  if (alone && !flushing_ && (!queued_ || queued_->empty())) return Queued::No;
  if (!queued_) queued_ = std::make_unique<Queue>();
  Queue& q = *queued_;
  if (q.lens.size() >= (alone ? 2 * kMaxQueuedDatagrams : kMaxQueuedDatagrams)) return Queued::Dropped;
  q.push(d, q.destOf(to));
  return alone || q.lens.size() >= kBatchDatagrams || q.buf.size() >= kBatchBytes ? Queued::Full : Queued::Yes;
}

bool UdpSocket::enqueueMany(const SocketAddress& to, std::span<const std::span<const uint8_t>> ds) {
  std::lock_guard lk(queueMu_);
  if (!queued_) queued_ = std::make_unique<Queue>();
  Queue& q = *queued_;
  const uint16_t at = q.destOf(to);
  for (auto d : ds) {
    if (q.lens.size() >= kMaxQueuedDatagrams) break;  // dropped, as the network would
    q.push(d, at);
  }
  return q.lens.size() >= kBatchDatagrams || q.buf.size() >= kBatchBytes;
}

Status UdpSocket::SendToMany(const SocketAddress& to, std::span<const std::span<const uint8_t>> ds) {
  auto& b = tlBatch;
  bool fits = std::all_of(ds.begin(), ds.end(), [](auto d) { return d.size() <= 0xffff; });
  std::shared_ptr<UdpSocket> self = b.depth > 0 && fits ? weak_from_this().lock() : nullptr;
  if (!self || (local_.ip.IsV6() && to.ip.IsV4())) return PacketSocket::SendToMany(to, ds);
  if (closedFlag_.load(std::memory_order_relaxed)) return Fail(ErrSocketClosed);
  // In pieces of at most a batch: each piece that fills the queue leaves at once.
  for (size_t i = 0; i < ds.size(); i += kBatchDatagrams) {
    bool full = enqueueMany(to, ds.subspan(i, std::min(kBatchDatagrams, ds.size() - i)));
    if (std::none_of(b.socks.begin(), b.socks.end(), [&](auto& s) { return s.get() == this; })) b.socks.push_back(self);
    if (full) flushQueue();
  }
  return Ok();
}

Status UdpSocket::SendTo(const SocketAddress& to, std::span<const uint8_t> d) {
  auto& b = tlBatch;
  if (d.size() <= 0xffff && !(local_.ip.IsV6() && to.ip.IsV4())) {
    if (closedFlag_.load(std::memory_order_relaxed)) return Fail(ErrSocketClosed);
    // A batch holds the socket until it ends: only one owned by a shared_ptr can join one.
    std::shared_ptr<UdpSocket> self = b.depth > 0 ? weak_from_this().lock() : nullptr;
    Queued r = b.depth == 0 || self ? enqueue(to, d, b.depth == 0) : Queued::No;
    if (r == Queued::Dropped) return Ok();  // as the network would
    if (r != Queued::No) {
      if (self && std::none_of(b.socks.begin(), b.socks.end(), [&](auto& s) { return s.get() == this; }))
        b.socks.push_back(std::move(self));
      if (r == Queued::Full) flushQueue();
      return Ok();
    }
  }
  // Sent at once: no batch, and nothing queued to wait behind.
  int fd;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(ErrSocketClosed);
    fd = fd_;
    users_++;
  }
  sockaddr_storage ss;
  SocketAddress dest = to;
  if (local_.ip.IsV6() && to.ip.IsV4()) {
    // A v6-only socket cannot reach v4 peers.
    std::lock_guard lk(mu_);
    if (--users_ == 0 && closed_) release();
    return Fail("udp send: address family mismatch");
  }
  socklen_t len = dest.ToSockaddr(&ss);
  ssize_t n = ::sendto(fd, d.data(), d.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len);
  int e = errno;
  std::lock_guard lk(mu_);
  if (--users_ == 0 && closed_) release();
  if (n < 0) return Failf("udp send to {}: {}", to.ToString(), std::strerror(e));
  return Ok();
}

template <typename F>
Result<size_t> UdpSocket::waitFor(const Context& ctx, int fd, int wake, F attempt) {
  // A datagram already waiting is taken without setting up the wait.
  if (ctx.Done()) return Fail(ctx.Err());
  if (auto r = attempt()) return std::move(*r);
  // Context cancellation wakes the poll through a second eventfd, kept for
  // the next wait when this one ends otherwise.
  int ctxWake;
  {
    std::lock_guard lk(mu_);
    ctxWake = idleCtxWake_;
    idleCtxWake_ = -1;
  }
  if (ctxWake < 0) ctxWake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ctxWake < 0) return Failf("eventfd: {}", std::strerror(errno));
  uint64_t id = ctx.OnDone([ctxWake] {
    uint64_t one = 1;
    (void)!::write(ctxWake, &one, sizeof one);
  });
  Result<size_t> result = Fail(ErrSocketClosed);
  for (;;) {
    if (ctx.Done()) {
      result = Fail(ctx.Err());
      break;
    }
    if (auto r = attempt()) {
      result = std::move(*r);
      break;
    }
    {
      std::lock_guard lk(mu_);
      if (closed_) {
        result = Fail(ErrSocketClosed);
        break;
      }
    }
    pollfd p[3] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}, {ctxWake, POLLIN, 0}};
    ::poll(p, 3, -1);
    if (p[1].revents) {
      result = Fail(ErrSocketClosed);
      break;
    }
  }
  ctx.RemoveOnDone(id);
  // Never signalled unless ctx ended: then it is not reused.
  if (!ctx.Done()) {
    std::lock_guard lk(mu_);
    if (idleCtxWake_ < 0 && !closed_) {
      idleCtxWake_ = ctxWake;
      ctxWake = -1;
    }
  }
  if (ctxWake >= 0) ::close(ctxWake);
  return result;
}

namespace {
bool transientRecvError(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR || e == ECONNREFUSED; }

// The datagram size of a coalesced receive, 0 for a single datagram.
size_t coalescedSegment(msghdr& h) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO || c->cmsg_len < CMSG_LEN(sizeof(int))) continue;
    int v;
    std::memcpy(&v, CMSG_DATA(c), sizeof v);
    return v > 0 ? size_t(v) : 0;
  }
  return 0;
}
}  // namespace

Result<size_t> UdpSocket::RecvFrom(const Context& ctx, std::span<uint8_t> buf, SocketAddress* from) {
  if (offload_.load() == 0) {
    std::lock_guard lk(mu_);  // decided once, against a RecvMany turning it on
    if (offload_.load() == 0) offload_.store(-1);
  }
  if (offload_.load() == 1) return recvHeld(ctx, buf, from);
  int fd, wake;
  if (!acquire(&fd, &wake)) return Fail(ErrSocketClosed);
  auto r = waitFor(ctx, fd, wake, [&]() -> std::optional<Result<size_t>> {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n >= 0) {
      if (from) *from = SocketAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&ss)).value_or(SocketAddress{});
      return std::min<size_t>(size_t(n), buf.size());
    }
    if (!transientRecvError(errno)) return Failf("udp recv: {}", std::strerror(errno));
    return std::nullopt;
  });
  releaseUse();
  return r;
}

Result<size_t> UdpSocket::recvHeld(const Context& ctx, std::span<uint8_t> buf, SocketAddress* from) {
  std::lock_guard lk(heldMu_);
  if (!held_) held_ = std::make_unique<Held>();
  Held& h = *held_;
  if (h.next == h.count) {
    RecvSlot one[1];
    one[0].buf = std::span<uint8_t>(h.buf.get(), kCoalescedSlot);
    auto n = RecvMany(ctx, one);
    if (!n) return Fail(n.error());
    h.slot = one[0];
    h.next = 0;
    h.count = h.slot.segment ? (h.slot.len + h.slot.segment - 1) / h.slot.segment : 1;
  }
  size_t off = h.next * h.slot.segment;
  size_t size = h.slot.segment ? std::min(h.slot.segment, h.slot.len - off) : h.slot.len;
  ++h.next;
  size_t n = std::min(size, buf.size());
  std::memcpy(buf.data(), h.slot.buf.data() + off, n);
  if (from) *from = h.slot.from;
  return n;
}

Result<size_t> UdpSocket::RecvMany(const Context& ctx, std::span<RecvSlot> slots) {
  if (slots.empty()) return Fail("udp recv: no slots");
  constexpr size_t kMaxSlots = 64;
  const size_t m = std::min(slots.size(), kMaxSlots);
  int fd, wake;
  if (!acquire(&fd, &wake)) return Fail(ErrSocketClosed);
  if (offload_.load(std::memory_order_relaxed) == 0 &&
      std::all_of(slots.begin(), slots.begin() + m, [](const RecvSlot& s) { return s.buf.size() >= kCoalescedSlot; })) {
    // Coalesced runs fit these slots: ask for them (kernels before 5.0 refuse).
    std::lock_guard lk(mu_);
    int on = 1;
    if (offload_.load() == 0) offload_.store(::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0 ? 1 : -1);
  }
  const bool offload = offload_.load(std::memory_order_relaxed) == 1;
  mmsghdr msgs[kMaxSlots];
  iovec iovs[kMaxSlots];
  sockaddr_storage addrs[kMaxSlots];
  alignas(cmsghdr) unsigned char ctrl[kMaxSlots][CMSG_SPACE(sizeof(int))];
  auto r = waitFor(ctx, fd, wake, [&]() -> std::optional<Result<size_t>> {
    for (size_t i = 0; i < m; ++i) {
      iovs[i] = {slots[i].buf.data(), slots[i].buf.size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      if (offload) {
        msgs[i].msg_hdr.msg_control = ctrl[i];
        msgs[i].msg_hdr.msg_controllen = sizeof ctrl[i];
      }
    }
    int n = ::recvmmsg(fd, msgs, static_cast<unsigned>(m), MSG_DONTWAIT, nullptr);
    if (n > 0) {
      for (int i = 0; i < n; ++i) {
        msghdr& h = msgs[i].msg_hdr;
        SetReceived(slots[i], msgs[i].msg_len, (h.msg_flags & MSG_TRUNC) != 0, offload ? coalescedSegment(h) : 0);
        slots[i].from =
            SocketAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&addrs[i])).value_or(SocketAddress{});
      }
      return size_t(n);
    }
    if (n == 0 || transientRecvError(errno)) return std::nullopt;
    return Failf("udp recv: {}", std::strerror(errno));
  });
  releaseUse();
  return r;
}

std::vector<IpAddress> LocalInterfaceAddresses(bool includeLoopback) {
  std::vector<IpAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    auto a = SocketAddress::FromSockaddr(i->ifa_addr);
    if (!a) continue;
    const IpAddress& ip = a->ip;
    if (ip.IsUnspecified() || ip.IsMulticast() || ip.IsLinkLocal()) continue;
    if (ip.IsLoopback() && !includeLoopback) continue;
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  ::freeifaddrs(list);
  auto key = [](const IpAddress& a) { return std::pair(a.IsLoopback(), !a.IsV4()); };
  std::stable_sort(out.begin(), out.end(), [&](const IpAddress& a, const IpAddress& b) { return key(a) < key(b); });
  return out;
}

std::shared_ptr<UdpSocketProvider> UdpSocketProvider::ForInterfaces(bool includeLoopback) {
  return std::make_shared<UdpSocketProvider>(LocalInterfaceAddresses(includeLoopback));
}

UdpSocketProvider::~UdpSocketProvider() { Close(); }

Result<std::vector<std::shared_ptr<PacketSocket>>> UdpSocketProvider::Sockets() {
  std::lock_guard lk(mu_);
  if (opened_) return sockets_;
  opened_ = true;
  Error last;
  for (const auto& ip : ips_) {
    auto s = UdpSocket::Bind(SocketAddress{ip, 0});
    if (!s) {
      last = s.error();
      continue;
    }
    sockets_.push_back(*s);
  }
  if (sockets_.empty() && last) return Fail(last);
  return sockets_;
}

void UdpSocketProvider::Close() {
  std::vector<std::shared_ptr<PacketSocket>> s;
  {
    std::lock_guard lk(mu_);
    s.swap(sockets_);
  }
  for (auto& x : s) x->Close();
}

}  // namespace pelorvane::core::webrtc
