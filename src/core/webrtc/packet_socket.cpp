#include "core/webrtc/packet_socket.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace pelorvane::core::webrtc {

const Error ErrSocketClosed = Error::New("socket closed");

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

UdpSocket::~UdpSocket() {
  Close();
}

void UdpSocket::release() {
  // Called with mu_ held once closed and unused.
  if (fd_ >= 0) ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  fd_ = wakeFd_ = -1;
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
  uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
  if (users_ == 0) release();
}

Status UdpSocket::SendTo(const SocketAddress& to, std::span<const uint8_t> d) {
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

Result<size_t> UdpSocket::RecvFrom(const Context& ctx, std::span<uint8_t> buf, SocketAddress* from) {
  int fd, wake;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(ErrSocketClosed);
    fd = fd_;
    wake = wakeFd_;
    users_++;
  }
  auto done = [&](Result<size_t> r) -> Result<size_t> {
    std::lock_guard lk(mu_);
    if (--users_ == 0 && closed_) release();
    return r;
  };
  auto tryRecv = [&]() -> std::optional<Result<size_t>> {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n >= 0) {
      if (from) *from = SocketAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&ss)).value_or(SocketAddress{});
      return std::min<size_t>(size_t(n), buf.size());
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNREFUSED)
      return Failf("udp recv: {}", std::strerror(errno));
    return std::nullopt;
  };
  // A datagram already waiting is taken without setting up the wait.
  if (ctx.Done()) return done(Fail(ctx.Err()));
  if (auto r = tryRecv()) return done(std::move(*r));
  // Context cancellation wakes the poll through a second eventfd.
  int ctxWake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ctxWake < 0) return done(Failf("eventfd: {}", std::strerror(errno)));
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
    if (auto r = tryRecv()) {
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
  ::close(ctxWake);
  return done(std::move(result));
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
