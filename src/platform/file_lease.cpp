#include "platform/file_lease.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace pelorvane::platform {

const Error ErrSharingViolation = Error::New("file is open for writing by another program");

namespace {

// A signal of its own, away from the ones the C library keeps.
int breakSignal() { return SIGRTMIN + 10; }

void onLeaseBreak(int, siginfo_t* info, void*) {
  // Lease breaks arrive as POLL_MSG; anything else queued on the signal is
  // not ours to act on.
  if (info == nullptr || info->si_code != POLL_MSG) return;
  const int saved = errno;
  (void)::fcntl(info->si_fd, F_SETLEASE, F_UNLCK);
  errno = saved;
}

Status installHandler() {
  static std::once_flag once;
  static int failure = 0;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_sigaction = onLeaseBreak;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(breakSignal(), &sa, nullptr) != 0) {
      failure = errno;
      return;
    }
    // When the signal queue overflows the kernel falls back to SIGIO; its
    // default would end the process.
    struct sigaction old {};
    if (::sigaction(SIGIO, nullptr, &old) == 0 && old.sa_handler == SIG_DFL && !(old.sa_flags & SA_SIGINFO)) {
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      sigemptyset(&ign.sa_mask);
      (void)::sigaction(SIGIO, &ign, nullptr);
    }
  });
  if (failure != 0) return Failf("install lease break handler: {}", std::strerror(failure));
  return Ok();
}

}  // namespace

int LeaseBreakSignal() { return breakSignal(); }

Result<LeaseState> TakeReadLease(int fd) {
  if (auto st = installHandler(); !st) return Fail(st.error());
  if (::fcntl(fd, F_SETSIG, breakSignal()) != 0) return Failf("set lease signal: {}", std::strerror(errno));
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) return LeaseState::Held;
  switch (errno) {
    case EAGAIN: return Fail(ErrSharingViolation);
    // Not the owner without CAP_LEASE, a file system without leases, leases
    // switched off.
    case EACCES:
    case EPERM:
    case EINVAL:
    case ENOLCK:
    case ENOSYS:
    case EOPNOTSUPP: return LeaseState::Unavailable;
    default: return Failf("take read lease: {}", std::strerror(errno));
  }
}

bool ReadLeaseLost(int fd) { return ::fcntl(fd, F_GETLEASE) != F_RDLCK; }

}  // namespace pelorvane::platform
