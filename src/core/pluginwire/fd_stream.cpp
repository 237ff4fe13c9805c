/*
 * Runs blocking-style reads and writes over non-blocking descriptors so that another thread can
 * end them. Each operation registers itself, tries the system call and, when it would block, polls
 * its descriptor together with an eventfd. Close refuses new operations, signals the eventfd and
 * closes the descriptors once the count of running operations is zero. The file class is separate:
 * it loops over positioned reads and writes and has no closing protocol.
 */
#include "core/pluginwire/fd_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pelorvane::core::pluginwire {

const Error ErrStreamClosed = Error::New("plugin stream closed");
const Error ErrStreamConnectionLost = Error::New("connection lost");

namespace {

// The far end closed or reset the connection, or the network dropped it.
bool connectionLost(int err) {
  switch (err) {
    case EPIPE:
    case ECONNRESET:
    case ECONNABORTED:
    case ENOTCONN:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case EHOSTDOWN:
    case EHOSTUNREACH:
      return true;
    default:
      return false;
  }
}

Error errnoError(std::string_view what, int err) {
  // Network failures carry ErrStreamConnectionLost inside the wrapped error, so a caller can tell
  // them from other failures, which get plain text.
  if (connectionLost(err))
    return Error::Wrap(Error::Detailed(ErrStreamConnectionLost, std::strerror(err)), std::string(what));
  return Error::Format("{}: {}", what, std::strerror(err));
}

Status setNonBlocking(int fd) {
  // The present flags are read first because F_SETFL replaces the whole set. They belong to the
  // open file description, so duplicates of the descriptor become non-blocking too.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return Fail(errnoError("plugin stream", errno));
  return Ok();
}
}  // namespace

Result<std::unique_ptr<FdConn>> FdConn::Open(UniqueFd readFd, UniqueFd writeFd) {
  if (!readFd || !writeFd) return Fail("plugin stream: no descriptor");
  if (auto st = setNonBlocking(readFd.get()); !st) return Fail(st.error());
  if (auto st = setNonBlocking(writeFd.get()); !st) return Fail(st.error());
  // Nothing reads this eventfd, so after the one write in Close it stays readable and wakes every
  // waiter, including one that starts to poll later.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return Fail(errnoError("plugin stream eventfd", errno));
  return std::unique_ptr<FdConn>(new FdConn(std::move(readFd), std::move(writeFd), std::move(wake)));
}

FdConn::FdConn(UniqueFd r, UniqueFd w, UniqueFd wake)
    : read_(std::move(r)), write_(std::move(w)), wake_(std::move(wake)) {}

FdConn::~FdConn() { Close(); }

// The test of closed_ and the count share one lock: once Close has set closed_, active_ can only
// fall. A true result must be paired with leave().
bool FdConn::enter() {
  std::lock_guard lk(mu_);
  if (closed_) return false;
  active_++;
  return true;
}

void FdConn::leave() {
  std::lock_guard lk(mu_);
  if (--active_ == 0) cv_.notify_all();
}

Status FdConn::waitFor(int fd, short events) {
  pollfd fds[2] = {{fd, events, 0}, {wake_.get(), POLLIN, 0}};
  for (;;) {
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Fail(errnoError("plugin stream poll", errno));
    }
    // Looked at first, so closing wins when the stream is ready as well.
    if (fds[1].revents) return Fail(ErrStreamClosed);
    // Any event counts, including POLLERR and POLLHUP; the repeated system call then finds the
    // actual error or end of stream.
    if (fds[0].revents) return Ok();
  }
}

// Runs op (one read or write) until it moves bytes, fails, or the stream
// closes while it waits for the descriptor.
template <class Op>
Result<size_t> FdConn::retry(int fd, short events, std::string_view what, Op op) {
  // Returns without leave(), since a refused enter() counted nothing.
  if (!enter()) return Fail(ErrStreamClosed);
  Result<size_t> out = 0;
  for (;;) {
    ssize_t n = op();
    // Zero ends the loop too: for a read it is the end of the stream. One successful call is
    // enough, so a write may report fewer bytes than it was given.
    if (n >= 0) {
      out = size_t(n);
      break;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      out = Fail(errnoError(what, errno));
      break;
    }
    if (auto st = waitFor(fd, events); !st) {
      out = Fail(st.error());
      break;
    }
  }
  leave();
  return out;
}

Result<size_t> FdConn::Read(std::span<uint8_t> buf) {
  return retry(read_.get(), POLLIN, "plugin stream read", [&] { return ::read(read_.get(), buf.data(), buf.size()); });
}

Result<size_t> FdConn::Write(std::span<const uint8_t> buf) {
  return retry(write_.get(), POLLOUT, "plugin stream write", [&] {
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE. A pipe refuses send with
    // ENOTSOCK, and plain write takes over.
    ssize_t n = ::send(write_.get(), buf.data(), buf.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(write_.get(), buf.data(), buf.size());
    return n;
  });
}

Status FdConn::Close() {
  std::unique_lock lk(mu_);
  // The wait below releases the mutex, so a second caller can get here and return while the first
  // is still waiting.
  if (closed_) return Ok();
  closed_ = true;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t w = ::write(wake_.get(), &one, sizeof one);
  // The descriptors must stay open until the last operation has left; closed earlier, their
  // numbers could be reused by another file while a read or write still uses them.
  cv_.wait(lk, [&] { return active_ == 0; });
  ::shutdown(read_.get(), SHUT_RDWR);
  ::shutdown(write_.get(), SHUT_RDWR);
  Status st;
  if (::close(read_.release()) < 0) st = Fail(errnoError("plugin stream close", errno));
  // Both descriptors are closed in any case, and the first error is the one kept.
  if (::close(write_.release()) < 0 && st) st = Fail(errnoError("plugin stream close", errno));
  return st;
}

Result<size_t> FdFile::ReadAt(std::span<uint8_t> buf, int64_t offset) {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd_, buf.data() + got, buf.size() - got, offset + int64_t(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errnoError("read file", errno));
    }
    // End of file: the count returned is then smaller than buf, and the caller has to compare.
    if (n == 0) break;
    got += size_t(n);
  }
  return got;
}

Result<size_t> FdFile::WriteAt(std::span<const uint8_t> buf, int64_t offset) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::pwrite(fd_, buf.data() + done, buf.size() - done, offset + int64_t(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errnoError("write file", errno));
    }
    // Without this a pwrite that makes no progress would repeat forever; the caller sees a short
    // count.
    if (n == 0) break;
    done += size_t(n);
  }
  return done;
}

}  // namespace pelorvane::core::pluginwire
