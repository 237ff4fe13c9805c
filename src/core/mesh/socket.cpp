/*
 * Opens, accepts and drives TCP connections. Dial connects in non-blocking mode so that the end of
 * its Context can interrupt the wait, then returns a blocking Socket. Shutdown and Close may run
 * while another thread is blocked: each sets an atomic flag before shutting the descriptor down,
 * and the loops check that flag around their system calls. Once an object owns a descriptor, only
 * its destructor closes it, so the object must outlive the calls running on it.
 */
#include "core/mesh/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelorvane::core::mesh {

namespace {

// Tries the text as IPv4 first, then as IPv6. Both pointers view the same zeroed storage, and len
// receives the size of the form that matched, which connect and bind need.
bool toSockaddr(const std::string& ip, int port, sockaddr_storage& ss, socklen_t& len) {
  std::memset(&ss, 0, sizeof ss);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(uint16_t(port));
    len = sizeof *v4;
    return true;
  }
  if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(uint16_t(port));
    len = sizeof *v6;
    return true;
  }
  return false;
}

}  // namespace

Result<std::unique_ptr<Socket>> Socket::Dial(const Context& ctx, const std::string& ip, int port) {
  sockaddr_storage ss;
  socklen_t len = 0;
  // The range is checked before toSockaddr, whose cast to 16 bits would turn 65536 into port 0.
  if (port < 1 || port > 65535 || !toSockaddr(ip, port, ss, len)) return Failf("mesh relay address {} is not an IP address and port", ip);
  if (ctx.Done()) return Fail(ctx.Err());
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Failf("socket: {}", std::strerror(errno));
  // From here the Socket owns fd, so each early return below closes it.
  auto sock = std::make_unique<Socket>(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return Failf("connect to mesh relay: {}", std::strerror(errno));
    // The eventfd turns the end of the Context into something poll can wait for: writing 1 makes
    // it readable.
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return Failf("eventfd: {}", std::strerror(errno));
    uint64_t id = ctx.OnDone([wake] {
      uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    });
    // There is no timeout, so the wait ends with the connect result, the end of the Context or a
    // poll error.
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
    int r;
    do {
      r = ::poll(p, 2, -1);
    } while (r < 0 && errno == EINTR);
    // The hook goes before wake is closed; otherwise a late end of the Context could write to a
    // descriptor number already in use for something else.
    ctx.RemoveOnDone(id);
    ::close(wake);
    if (ctx.Done()) return Fail(Error::Wrap(ctx.Err(), "connect to mesh relay"));
    // POLLOUT is reported for a failed connect too; SO_ERROR tells which it was.
    int err = 0;
    socklen_t el = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
    if (err != 0) return Failf("connect to mesh relay: {}", std::strerror(err));
  }
  // Read and WriteAll expect a blocking descriptor: on a non-blocking one, EAGAIN would come back
  // as a failure.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return sock;
}

Socket::Socket(int fd) : fd_(fd) {}
Socket::~Socket() { ::close(fd_); }

Result<size_t> Socket::Read(std::span<uint8_t> buf) {
  for (;;) {
    if (down_) return Fail("use of closed network connection");
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n >= 0) {
      // A local Shutdown also makes recv return 0, so the flag separates it from the peer's end of
      // stream.
      if (n == 0 && down_) return Fail("use of closed network connection");
      return size_t(n);
    }
    if (errno != EINTR) return Failf("read from mesh relay: {}", std::strerror(errno));
  }
}

// Send may take only part of the data: if it takes 6000 of 10000 bytes, the next round starts at
// offset 6000 with 4000 left. On failure the caller does not learn how much went out.
Status Socket::WriteAll(ByteView data) {
  size_t off = 0;
  while (off < data.size()) {
    if (down_) return Fail("use of closed network connection");
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE.
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("write to mesh relay: {}", std::strerror(errno));
    }
    off += size_t(n);
  }
  return Ok();
}

void Socket::Shutdown() {
  // The exchange lets only the first call through, and the flag is set before the wake-up so that
  // a woken thread finds it.
  if (!down_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

Result<std::unique_ptr<SocketListener>> SocketListener::Listen(const std::string& ip, int port) {
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!toSockaddr(ip, port, ss, len)) return Failf("listen: {} is not an IP address", ip);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failf("socket: {}", std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 64) != 0) {
    // errno is saved because close may overwrite it.
    int e = errno;
    ::close(fd);
    return Failf("listen: {}", std::strerror(e));
  }
  // Asks the system for the bound port, since with port 0 it is chosen only at bind.
  sockaddr_storage bound;
  socklen_t bl = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bl);
  int p = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                     : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  return std::unique_ptr<SocketListener>(new SocketListener(fd, p));
}

SocketListener::~SocketListener() {
  Close();
  ::close(fd_);
}

Result<std::unique_ptr<Socket>> SocketListener::Accept() {
  for (;;) {
    if (closed_) return Fail("use of closed network connection");
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return std::make_unique<Socket>(fd);
    }
    if (closed_) return Fail("use of closed network connection");
    // These errors leave the listener usable. When descriptors run out, the waiting connection
    // stays queued and accept would fail again at once, so the loop sleeps 10 ms rather than spin.
    if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
      if (errno == EMFILE || errno == ENFILE) ::usleep(10000);
      continue;
    }
    return Failf("accept: {}", std::strerror(errno));
  }
}

void SocketListener::Close() {
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace pelorvane::core::mesh
