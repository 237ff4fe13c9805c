#include "core/netinfo/udp_conn.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelorvane::core {

using webrtc::SocketAddress;

const Error ErrUdpClosed = Error::New("udp connection closed");

namespace {

Status connectFd(int fd, const SocketAddress& to) {
  sockaddr_storage ss;
  socklen_t len = to.ToSockaddr(&ss);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0)
    return Failf("udp connect {}: {}", to.ToString(), std::strerror(errno));
  return Ok();
}

}  // namespace

Result<std::unique_ptr<UdpConn>> UdpConn::Dial(const SocketAddress& to) {
  if (!to.Valid() || to.port == 0) return Fail("udp dial: no address");
  int fd = ::socket(to.ip.IsV4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("udp socket: {}", std::strerror(errno));
  if (auto st = connectFd(fd, to); !st) {
    ::close(fd);
    return Fail(st.error());
  }
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return Failf("eventfd: {}", std::strerror(e));
  }
  return std::unique_ptr<UdpConn>(new UdpConn(fd, wake, to));
}

UdpConn::~UdpConn() {
  ::close(fd_);
  ::close(wake_);
}

SocketAddress UdpConn::LocalAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return SocketAddress::FromSockaddr(reinterpret_cast<sockaddr*>(&ss)).value_or(SocketAddress{});
}

Status UdpConn::Reconnect(const SocketAddress& to) {
  if (closed_) return Fail(ErrUdpClosed);
  if (auto st = connectFd(fd_, to); !st) return st;
  remote_ = to;
  return Ok();
}

Status UdpConn::Write(std::span<const uint8_t> d) {
  if (closed_) return Fail(ErrUdpClosed);
  for (;;) {
    ssize_t n = ::send(fd_, d.data(), d.size(), MSG_NOSIGNAL);
    if (n >= 0) return Ok();
    if (errno != EINTR) return Failf("udp write {}: {}", remote_.ToString(), std::strerror(errno));
  }
}

Result<size_t> UdpConn::Read(const Context& ctx, std::span<uint8_t> buf) {
  int ctxWake = -1;
  uint64_t id = 0;
  Result<size_t> result = Fail(ErrUdpClosed);
  for (;;) {
    if (closed_) {
      result = Fail(ErrUdpClosed);
      break;
    }
    if (ctx.Done()) {
      result = Fail(ctx.Err());
      break;
    }
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_TRUNC);
    if (n >= 0) {
      result = std::min<size_t>(size_t(n), buf.size());
      break;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      result = Failf("udp read {}: {}", remote_.ToString(), std::strerror(errno));
      break;
    }
    if (ctxWake < 0) {
      ctxWake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
      if (ctxWake < 0) {
        result = Failf("eventfd: {}", std::strerror(errno));
        break;
      }
      id = ctx.OnDone([ctxWake] {
        uint64_t one = 1;
        (void)!::write(ctxWake, &one, sizeof one);
      });
      continue;  // look at the socket and the context once more
    }
    pollfd p[3] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}, {ctxWake, POLLIN, 0}};
    ::poll(p, 3, -1);
  }
  if (ctxWake >= 0) {
    ctx.RemoveOnDone(id);
    ::close(ctxWake);
  }
  return result;
}

void UdpConn::Close() {
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

}  // namespace pelorvane::core
