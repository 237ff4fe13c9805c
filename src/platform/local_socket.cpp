/*
 * Connects, serves and transfers over Unix stream sockets within a deadline. Sockets made here are
 * non-blocking: accept, read and write try the system call first and, on EAGAIN, wait in waitFor
 * until poll reports the descriptor ready, then try again. A descriptor handed in must be
 * non-blocking too, or the deadline has no hold on it. Dialing retries on a short sleep instead,
 * and listening changes the umask of the whole process for the moment of the bind.
 */
#include "platform/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace pelorvane::platform {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const Error ErrLocalSocketTimeout = Error::New("i/o timeout");
const Error ErrLocalSocketTooLarge = Error::New("reply too large");

namespace {

// The size check leaves room for the terminating NUL that the zeroed struct supplies: sun_path
// holds 108 bytes on Linux, so 107 is the longest path accepted.
Result<sockaddr_un> socketAddress(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.empty() || p.size() >= sizeof addr.sun_path) return Failf("socket path too long: {}", p);
  std::memcpy(addr.sun_path, p.data(), p.size());
  return addr;
}

// Rounds up so that poll does not wake just short of the deadline: 1.5 ms left is cut to 1 and
// gives 2. Less than one whole millisecond gives 0, which waitFor takes as expired. The cap keeps
// a far deadline within int; waitFor then simply polls again.
int msLeft(SteadyTime deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return int(std::min<int64_t>(left.count() + 1, 1 << 30));
}

// Waits for events on fd until deadline: Ok when ready, ErrLocalSocketTimeout otherwise.
Status waitFor(int fd, short events, SteadyTime deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int ms = msLeft(deadline);
    if (ms == 0) return Fail(ErrLocalSocketTimeout);
    int rc = ::poll(&p, 1, ms);
    // An error or hang-up on the descriptor counts as ready too; the caller's next system call
    // reports it.
    if (rc > 0) return Ok();
    if (rc == 0) continue;  // the loop checks the deadline
    if (errno != EINTR) return Fail(PathError("poll", "", errno));
  }
}

}  // namespace

Result<UniqueFd> DialLocalSocket(const fs::path& path, Duration timeout) {
  auto addr = socketAddress(path);
  if (!addr) return Fail(addr.error());
  const SteadyTime deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return Fail(PathError("socket", path, errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) return fd;
    // A full backlog is the only wait; a missing or unserved socket fails now.
    if (errno != EAGAIN && errno != EINTR) return Fail(PathError("dial", path, errno));
    // Checked after the attempt, so even a zero timeout tries once.
    if (std::chrono::steady_clock::now() >= deadline) return Fail(Error::Wrap(ErrLocalSocketTimeout, "dial " + path.string()));
    std::this_thread::sleep_for(10ms);
  }
}

Result<UniqueFd> ListenLocalSocket(const fs::path& path, mode_t mode, int backlog) {
  auto addr = socketAddress(path);
  if (!addr) return Fail(addr.error());
  struct stat st {};
  // bind fails on a name that exists, even when no process serves it, so an old socket is removed
  // first. lstat keeps a link from being taken for the socket it points to.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Fail(PathError("listen", path, EEXIST));
    if (::unlink(path.c_str()) != 0) return Fail(PathError("remove", path, errno));
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Fail(PathError("socket", path, errno));
  // Bound with no access, opened up once it exists.
  const mode_t old = ::umask(0777);
  const int rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  const int bindErr = errno;
  ::umask(old);
  if (rc != 0) return Fail(PathError("bind", path, bindErr));
  if (::chmod(path.c_str(), mode) != 0) return Fail(PathError("chmod", path, errno));
  if (::listen(fd.get(), backlog) != 0) return Fail(PathError("listen", path, errno));
  return fd;
}

Result<UniqueFd> AcceptLocalSocket(int listenFd, SteadyTime deadline) {
  for (;;) {
    int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c >= 0) return UniqueFd(c);
    // ECONNABORTED concerns one client that gave up while queued, not the listening socket.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN) return Fail(PathError("accept", "", errno));
    if (auto st = waitFor(listenFd, POLLIN, deadline); !st) return Fail(st.error());
  }
}

Result<PeerCredentials> LocalSocketPeer(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Fail(PathError("peer credentials", "", errno));
  return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

Status WriteAllUntil(int fd, std::string_view data, SteadyTime deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE, whose default is to
    // end the process. After a short count the loop sends the rest.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (auto st = waitFor(fd, POLLOUT, deadline); !st) return st;
      continue;
    }
    return Fail(PathError("write", "", errno));
  }
  return Ok();
}

namespace {

// Reads into out until stop(out) says so, the end, the bound or the deadline.
template <class Stop>
Result<bool> readUntil(int fd, std::string& out, size_t maxBytes, SteadyTime deadline, Stop stop) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      if (out.size() + size_t(n) > maxBytes) {
        // The line may end within the bound.
        out.append(buf, size_t(n));
        // With maxBytes 10, a line feed at index 10 ends a line of exactly 10 bytes and passes; at
        // index 11 the line is too long.
        if (stop(out) && out.find('\n') <= maxBytes) return true;
        return Fail(ErrLocalSocketTooLarge);
      }
      out.append(buf, size_t(n));
      if (stop(out)) return true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (auto st = waitFor(fd, POLLIN, deadline); !st) return Fail(st.error());
      continue;
    }
    return Fail(PathError("read", "", errno));
  }
}

}  // namespace

Result<std::string> ReadToEndUntil(int fd, size_t maxBytes, SteadyTime deadline) {
  std::string out;
  auto r = readUntil(fd, out, maxBytes, deadline, [](const std::string&) { return false; });
  if (!r) return Fail(r.error());
  return out;
}

Result<std::string> ReadLineUntil(int fd, size_t maxBytes, SteadyTime deadline) {
  std::string out;
  auto r = readUntil(fd, out, maxBytes, deadline,
                     [](const std::string& s) { return s.find('\n') != std::string::npos; });
  if (!r) return Fail(r.error());
  // Bytes received after the line feed are dropped, so a second call cannot pick them up. If the
  // peer closes without a line feed, the text so far is the result.
  size_t nl = out.find('\n');
  if (nl != std::string::npos) out.resize(nl);
  return out;
}

}  // namespace pelorvane::platform
