/*
 * Builds the argument list, starts the child with its output and error streams on one pipe, reads
 * that pipe to its end and then reaps the child. A root caller with a held descriptor goes through
 * fork and execveat, the other cases through posix_spawn, with pkexec in front when the caller
 * does not count as root. Both ways leave their start result in rc, so a failed start returns
 * before output is read.
 */
#include "platform/elevation.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/files.h"

extern char** environ;

namespace pelorvane::platform {

ElevatedOutcome RunElevated(const std::vector<std::string>& argv, const ElevationOptions& options) {
  ElevatedOutcome out;
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    out.err = Error("elevated command must start with an absolute path");
    return out;
  }
  const bool root = options.asRoot.value_or(::geteuid() == 0);
  const bool viaFd = options.executableFd.has_value();
  if (viaFd && *options.executableFd < 0) {
    out.err = Error("elevated command descriptor is not open");
    return out;
  }
  // The descriptor becomes fd 3 of the child.
  constexpr int kChildExecFd = 3;
  // full owns the strings and args only points into them, so full must not change once args is
  // filled. Without root, {"/opt/x", "-v"} becomes {pkexec, "/opt/x", "-v"}, and a held descriptor
  // then replaces index 1.
  std::vector<std::string> full;
  if (!root) full.push_back(options.pkexec);
  full.insert(full.end(), argv.begin(), argv.end());
  static_assert(kChildExecFd == 3, "kElevatedExecPath names descriptor 3");
  if (viaFd && !root) full[1] = std::string(kElevatedExecPath);
  std::vector<char*> args;
  for (const std::string& a : full) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    out.err = PathError("pipe", "", errno);
    return out;
  }
  // Both ends are close-on-exec; the dup2 copies on 1 and 2 are not, so those are what the started
  // program keeps.
  UniqueFd rd(fds[0]), wr(fds[1]);
  UniqueFd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (devnull) posix_spawn_file_actions_adddup2(&fa, devnull.get(), 0);
  posix_spawn_file_actions_adddup2(&fa, wr.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, wr.get(), 2);
  pid_t pid = 0;
  int rc = 0;
  // posix_spawn takes a path, not a descriptor, so this case needs its own fork.
  if (viaFd && root) {
    posix_spawn_file_actions_destroy(&fa);
    const int execFd = *options.executableFd;
    const int nullFd = devnull ? devnull.get() : -1;
    const int outFd = wr.get();
    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
      out.err = PathError("pipe", "", errno);
      return out;
    }
    // A successful exec closes errWr and the parent reads 0 bytes; a failed one sends its errno
    // through it.
    UniqueFd errRd(errPipe[0]), errWr(errPipe[1]);
    pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls from here on.
      if (nullFd >= 0) ::dup2(nullFd, 0);
      ::dup2(outFd, 1);
      ::dup2(outFd, 2);
      ::syscall(SYS_execveat, execFd, "", args.data(), environ, AT_EMPTY_PATH);
      int e = errno;
      (void)!::write(errPipe[1], &e, sizeof e);
      ::_exit(127);
    }
    if (pid < 0) {
      rc = errno;
    } else {
      // While the parent held its own write end, the read below would never see the end of the
      // pipe.
      errWr.reset();
      int e = 0;
      ssize_t n;
      while ((n = ::read(errRd.get(), &e, sizeof e)) < 0 && errno == EINTR) {
      }
      // The exec failed, and the early return on rc skips the later wait, so the child is reaped
      // here.
      if (n == sizeof e) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        rc = e;
      }
    }
  } else {
    if (viaFd) posix_spawn_file_actions_adddup2(&fa, *options.executableFd, kChildExecFd);
    rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
  }
  // The read loop ends only once every copy of the write end is closed, this one included.
  wr.reset();
  if (rc != 0) {
    out.err = PathError("start", full[0], rc);
    return out;
  }
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(rd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // With a limit of 10 and 8 bytes kept, a read of 5 adds 2. Reading goes on at room 0 so that
    // the child does not block on a full pipe.
    const size_t room = options.maxOutputBytes > out.output.size() ? options.maxOutputBytes - out.output.size() : 0;
    out.output.append(buf, std::min(size_t(n), room));
  }
  // Waiting before the pipe is drained could hang both sides once the child's output filled it.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      out.err = PathError("wait", full[0], errno);
      return out;
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    out.err = Error::Format("exit status {}", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    out.err = Error::Format("killed by signal {}", WTERMSIG(status));
  }
  return out;
}

}  // namespace pelorvane::platform
