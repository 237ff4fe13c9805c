/*
 * Wraps non-blocking TCP sockets in calls that block with poll, so that a deadline or a close from
 * another thread can end the wait. Reads and writes try the system call first and poll only when
 * it would block, then try again. Closing a connection shuts the socket down but keeps its
 * descriptor until the object goes, while a listener wakes its waiters through an eventfd and lets
 * the last one close the socket. DialTcp and Listen both resolve a name and go through the
 * addresses until one works, reporting the last failure otherwise.
 */
#include "core/tunnel/tcp_conn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

namespace pelorvane::core::tunnel {

const Error ErrIOTimeout = Error::New("i/o timeout");
const Error ErrConnClosed = Error::New("use of closed network connection");
const Error ErrEOF = Error::New("EOF");

bool IsTimeout(const Error& err) { return errors::Is(err, ErrIOTimeout); }

namespace {

// The system's text for an errno, starting lower-case as peers print it.
std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] - 'A' + 'a');
  return s;
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Turns a deadline into the form the atomics hold, where 0 means none. A real point is therefore
// raised to at least 1, or it would read as no deadline at all.
int64_t toNs(std::optional<TimePoint> t) {
  if (!t) return 0;
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
  return ns > 0 ? ns : 1;  // a point before the clock's start has passed already
}

// Milliseconds to wait for a deadline, rounded up; -1 for none, 0 when passed.
int pollTimeout(int64_t deadlineNs) {
  if (deadlineNs == 0) return -1;
  int64_t left = deadlineNs - nowNs();
  if (left <= 0) return 0;
  // Rounding up matters because callers take 0 as expired: 300,000 ns left gives 1 ms, where
  // rounding down would report a time-out too early. 1,500,000 ns gives 2 ms.
  int64_t ms = (left + 999'999) / 1'000'000;
  return ms > INT_MAX ? INT_MAX : int(ms);
}

std::string formatAddr(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return {};
}

std::string sockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
               : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (r != 0) return {};
  return formatAddr(reinterpret_cast<sockaddr*>(&ss));
}

void setNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Tells accept errors that concern a shortage or one connection from those of the listening socket
// itself. Linux also hands pending network errors of the new connection to accept, hence the
// unreachable and host-down codes.
bool temporaryAcceptErrno(int e) {
  switch (e) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Frees the resolver's list on each way out of Listen and DialTcp, so their early returns need no
// cleanup.
struct AddrInfo {
  addrinfo* list = nullptr;
  ~AddrInfo() {
    if (list) ::freeaddrinfo(list);
  }
};

Status resolve(const std::string& host, const std::string& port, bool passive, AddrInfo& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  // A null node with AI_PASSIVE resolves to the wildcard address, for listening; without the flag
  // it resolves to loopback, for dialling.
  const char* node = host.empty() ? nullptr : host.c_str();
  if (int r = ::getaddrinfo(node, port.c_str(), &hints, &out.list); r != 0)
    return Failf("lookup {}: {}", host.empty() ? port : host, ::gai_strerror(r));
  return Ok();
}

}  // namespace

bool SplitHostPort(std::string_view address, std::string& host, std::string& port) {
  if (address.starts_with('[')) {
    size_t end = address.find(']');
    // For "[::1]:80" the bracket ends at index 4, so the host is the 3 characters from index 1 and
    // the port starts at index 6. A bracketed address with no colon right after it is refused.
    if (end == std::string_view::npos || end + 1 >= address.size() || address[end + 1] != ':') return false;
    host = std::string(address.substr(1, end - 1));
    port = std::string(address.substr(end + 2));
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(address.substr(0, colon));
    if (host.find(':') != std::string::npos) return false;  // a bare IPv6 address needs brackets
    port = std::string(address.substr(colon + 1));
  }
  // An empty host passes, an empty port does not. host and port may have been written even when
  // the result is false.
  return !port.empty();
}

// ---- TcpConn ----

TcpConn::TcpConn(int fd) : fd_(fd) {}

// The descriptor number stays taken until here, so a read or write still running after Close
// cannot land on a new socket that reuses the number. No call may be running any more when the
// object is destroyed.
TcpConn::~TcpConn() {
  Close();
  ::close(fd_);
}

// Each round checks for a close and works out the remaining time afresh, so a signal or an early
// wake-up does not lengthen the wait. Error and hang-up events also count as ready; the caller's
// next recv or send then reports the actual cause.
Status TcpConn::wait(short events, int64_t deadlineNs) {
  for (;;) {
    if (closed_) return Fail(ErrConnClosed);
    int timeout = pollTimeout(deadlineNs);
    if (timeout == 0) return Fail(ErrIOTimeout);
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, timeout);
    if (r < 0 && errno != EINTR) return Failf("poll: {}", errnoText(errno));
    if (r > 0) return Ok();
  }
}

Result<size_t> TcpConn::Read(std::span<uint8_t> buf) {
  // An empty buffer must not reach recv: its result of 0 would be taken for the end of the stream.
  if (buf.empty()) return size_t(0);
  for (;;) {
    if (closed_) return Fail(ErrConnClosed);
    int64_t deadline = readDeadlineNs_.load();
    if (deadline && nowNs() >= deadline) return Fail(ErrIOTimeout);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) return size_t(n);
    // Close shuts the socket down, which makes recv return 0 just as a peer's end of stream does;
    // closed_ tells the two apart.
    if (n == 0) return Fail(closed_ ? ErrConnClosed : ErrEOF);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Failf("read tcp: {}", errnoText(errno));
    if (auto st = wait(POLLIN, deadline); !st) return Fail(st.error());
  }
}

Result<size_t> TcpConn::ReadReady(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t(0);
  for (;;) {
    if (closed_) return Fail(ErrConnClosed);
    // The read deadline plays no part here. ErrIOTimeout stands for "nothing yet", so callers can
    // test it with IsTimeout as they do after Read.
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) return size_t(n);
    if (n == 0) return Fail(ErrEOF);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail(ErrIOTimeout);
    return Failf("read tcp: {}", errnoText(errno));
  }
}

Status TcpConn::Write(std::span<const uint8_t> data) {
  size_t off = 0;
  while (off < data.size()) {
    if (closed_) return Fail(ErrConnClosed);
    int64_t deadline = writeDeadlineNs_.load();
    if (deadline && nowNs() >= deadline) return Fail(ErrIOTimeout);
    // MSG_NOSIGNAL turns a write to a broken connection into an EPIPE error; without it SIGPIPE
    // would by default end the process. send may take just part of the data, so off moves on and
    // the loop sends the rest. After a failure some bytes may already have gone out.
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Failf("write tcp: {}", errnoText(errno));
    if (auto st = wait(POLLOUT, deadline); !st) return st;
  }
  return Ok();
}

void TcpConn::SetReadDeadline(std::optional<TimePoint> deadline) { readDeadlineNs_ = toNs(deadline); }
void TcpConn::SetWriteDeadline(std::optional<TimePoint> deadline) { writeDeadlineNs_ = toNs(deadline); }

Status TcpConn::Close() {
  if (closed_.exchange(true)) return Ok();
  ::shutdown(fd_, SHUT_RDWR);
  return Ok();
}

std::string TcpConn::LocalAddr() const { return sockName(fd_, false); }
std::string TcpConn::RemoteAddr() const { return sockName(fd_, true); }

// ---- TcpListener ----

TcpListener::TcpListener(int fd, int wake, std::string addr) : fd_(fd), wake_(wake), addr_(std::move(addr)) {}

// wake_ is closed here and not in Close, because a waiting Accept still polls it after Close. No
// Accept may be running when the listener is destroyed.
TcpListener::~TcpListener() {
  Close();
  ::close(wake_);
}

Result<std::unique_ptr<TcpListener>> TcpListener::Listen(std::string_view address) {
  std::string host, port;
  if (!SplitHostPort(address, host, port)) return Failf("listen tcp {}: missing port in address", address);
  AddrInfo ai;
  if (auto st = resolve(host, port, true, ai); !st) return Fail(Error::Wrap(st.error(), "listen tcp"));
  Error last;
  for (addrinfo* a = ai.list; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = Error::Format("listen tcp {}: socket: {}", address, errnoText(errno));
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      last = Error::Format("listen tcp {}: bind: {}", address, errnoText(errno));
      ::close(fd);
      continue;
    }
    int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
      last = Error::Format("listen tcp {}: eventfd: {}", address, errnoText(errno));
      ::close(fd);
      continue;
    }
    // The address is read back from the socket, so a listener asked for port 0 reports the port
    // the system chose.
    return std::unique_ptr<TcpListener>(new TcpListener(fd, wake, sockName(fd, false)));
  }
  return Fail(last ? last : Error::Format("listen tcp {}: no address", address));
}

// Needs mu_ held and no Accept waiting. Setting fd_ to -1 makes a second call harmless.
void TcpListener::closeFdLocked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<std::unique_ptr<TcpConn>> TcpListener::Accept(bool* temporary) {
  if (temporary) *temporary = false;
  int fd;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Fail(ErrConnClosed);
    // The descriptor is copied and the waiter counted under the mutex. While accepting_ is above 0
    // Close leaves the socket open, so the poll below cannot act on a number that has been reused.
    fd = fd_;
    accepting_++;
  }
  Result<std::unique_ptr<TcpConn>> out = Fail(ErrConnClosed);
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      out = Failf("accept tcp {}: poll: {}", addr_, errnoText(errno));
      break;
    }
    // Nothing reads the eventfd, so once Close has written to it, it stays readable and wakes each
    // waiting Accept, not just one.
    if (p[1].revents) break;  // closed
    int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c >= 0) {
      setNoDelay(c);
      out = std::make_unique<TcpConn>(c);
      break;
    }
    // The connection may have gone to another Accept or vanished since poll reported it; the
    // socket is non-blocking, so the loop simply goes back to waiting.
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    if (temporary) *temporary = temporaryAcceptErrno(errno);
    out = Failf("accept tcp {}: {}", addr_, errnoText(errno));
    break;
  }
  std::lock_guard lk(mu_);
  accepting_--;
  if (closed_) {
    // The last Accept to leave after a Close releases the socket that Close had to leave open. A
    // connection accepted in the meantime is dropped below, which closes it.
    if (accepting_ == 0) closeFdLocked();
    if (out) out = Fail(ErrConnClosed);  // the connection closes with the listener
  }
  return out;
}

Status TcpListener::Close() {
  std::lock_guard lk(mu_);
  if (closed_) return Ok();
  closed_ = true;
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  if (accepting_ == 0) closeFdLocked();
  return Ok();
}

// ---- dialling ----

Result<std::unique_ptr<TcpConn>> DialTcp(std::string_view address, Duration timeout) {
  // Set before the lookup, so the time resolving takes comes off what the connects have left. A
  // zero or negative timeout becomes one tick and expires almost at once.
  const int64_t deadline = nowNs() + std::max<int64_t>(timeout.count(), 1);
  std::string host, port;
  if (!SplitHostPort(address, host, port)) return Failf("dial tcp {}: missing port in address", address);
  AddrInfo ai;
  if (auto st = resolve(host, port, false, ai); !st) return Fail(Error::Wrap(st.error(), "dial tcp"));
  Error last = Error::Format("dial tcp {}: no address", address);
  for (addrinfo* a = ai.list; a; a = a->ai_next) {
    const std::string target = formatAddr(a->ai_addr);
    int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = Error::Format("dial tcp {}: socket: {}", target, errnoText(errno));
      continue;
    }
    // conn owns the descriptor from here on, so each continue or break below closes the failed
    // attempt's socket.
    auto conn = std::make_unique<TcpConn>(fd);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = Error::Format("dial tcp {}: connect: {}", target, errnoText(errno));
        continue;
      }
      pollfd p{fd, POLLOUT, 0};
      bool ready = false;
      for (;;) {
        int t = pollTimeout(deadline);
        if (t == 0) break;
        int r = ::poll(&p, 1, t);
        if (r < 0 && errno == EINTR) continue;
        ready = r > 0;
        if (r != 0) break;
      }
      if (!ready) {
        last = Error(fmt::format("dial tcp {}", target), ErrIOTimeout);
        // Once the deadline has passed, the remaining addresses could not be waited for, so the
        // loop ends with the time-out as its error.
        if (pollTimeout(deadline) == 0) break;
        continue;
      }
      // Writable means the connect has finished, not that it succeeded; SO_ERROR holds its
      // outcome, 0 for success.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err) {
        last = Error::Format("dial tcp {}: connect: {}", target, errnoText(err));
        continue;
      }
    }
    setNoDelay(fd);
    return conn;
  }
  return Fail(last);
}

}  // namespace pelorvane::core::tunnel
