#include "platform/child_process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <thread>

namespace pelorvane::platform {

namespace {

// What the vfork child reads; filled before the fork.
struct ExecArgs {
  int program;
  const char* workDir;  // null: stay
  char* const* argv;
  char* const* envp;
  int ends[3];  // standard input, output and error
  int maxFd;
  pid_t parent;  // the starting process
  volatile int failure;
};

[[noreturn]] void childFailed(ExecArgs* a, int e) {
  a->failure = e ? e : EINVAL;
  _exit(127);
}

// Runs in the vfork child: only system calls, no allocation, no locks.
[[noreturn]] void execChild(ExecArgs* a) {
  // The child dies with the client, however the client ends. A client that
  // died before this took effect left the child to another parent: it ends
  // at once instead of running unowned.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) childFailed(a, errno);
  if (::getppid() != a->parent) _exit(127);
  if (::setsid() < 0) childFailed(a, errno);
  // Move the pipe ends clear of 0..2 first, so no dup2 below clobbers another.
  int high[3];
  for (int i = 0; i < 3; i++)
    if ((high[i] = ::fcntl(a->ends[i], F_DUPFD_CLOEXEC, 3)) < 0) childFailed(a, errno);
  for (int i = 0; i < 3; i++)
    if (::dup2(high[i], i) < 0) childFailed(a, errno);
  if (a->workDir && ::chdir(a->workDir) != 0) childFailed(a, errno);
  // Everything above 2 goes at exec, the program descriptor included.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < a->maxFd; fd++) {
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  // Handlers of the parent mean nothing in the program; ignored signals
  // stay ignored, as with posix_spawn.
  for (int sig = 1; sig < NSIG; sig++) {
    struct sigaction sa;
    if (::sigaction(sig, nullptr, &sa) != 0 || sa.sa_handler == SIG_IGN || sa.sa_handler == SIG_DFL) continue;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    ::sigaction(sig, &sa, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::syscall(SYS_execveat, a->program, "", a->argv, a->envp, AT_EMPTY_PATH);
  childFailed(a, errno);
}

std::vector<char*> pointers(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The kernel sends the death signal when the thread that forked the child
// ends, not the process: children are forked by this one thread, which
// lives as long as the process, so a child is not killed when the task
// that started it ends, and always dies with the client.
class Launcher {
 public:
  static Launcher& Get() {
    static std::once_flag atfork;
    std::call_once(atfork, [] { ::pthread_atfork(nullptr, nullptr, &Launcher::forgetInChild); });
    std::lock_guard lk(*made_);
    // Never destroyed: its thread runs until the process ends.
    if (!instance_) instance_ = new Launcher();
    return *instance_;
  }
  // Runs fn on the launcher thread and waits for it.
  void Run(const std::function<void()>& fn) {
    std::unique_lock lk(mu_);
    const uint64_t ticket = ++queued_;
    jobs_.push_back(&fn);
    cv_.notify_all();
    cv_.wait(lk, [&] { return done_ >= ticket; });
  }

 private:
  Launcher() {
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return !jobs_.empty(); });
      const std::function<void()>* fn = jobs_.front();
      jobs_.erase(jobs_.begin());
      lk.unlock();
      (*fn)();
      lk.lock();
      done_++;
      cv_.notify_all();
    }
  }
  // A forked copy of the process has no launcher thread (and maybe a lock
  // held by it): it makes a launcher of its own on first use.
  static void forgetInChild() {
    made_ = new std::mutex();
    instance_ = nullptr;
  }

  static inline std::mutex* made_ = new std::mutex();
  static inline Launcher* instance_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<const std::function<void()>*> jobs_;
  uint64_t queued_ = 0, done_ = 0;
};

}  // namespace

Status MakeChildPipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error(std::strerror(errno)));
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return Ok();
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const ChildLaunch& launch, ChildPipeSet& pipes) {
  if (launch.program < 0 || !pipes.stdinRead || !pipes.stdoutWrite || !pipes.stderrWrite)
    return Fail(Error("child process: missing program or pipe"));
  std::vector<std::string> argvText;
  argvText.reserve(launch.args.size() + 1);
  argvText.push_back(launch.name);
  argvText.insert(argvText.end(), launch.args.begin(), launch.args.end());
  const std::vector<char*> argv = pointers(argvText);
  const std::vector<char*> envp = pointers(launch.env);
  struct rlimit lim{};
  ExecArgs args{launch.program,
                launch.workDir.empty() ? nullptr : launch.workDir.c_str(),
                argv.data(),
                envp.data(),
                {pipes.stdinRead.get(), pipes.stdoutWrite.get(), pipes.stderrWrite.get()},
                ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < 1048576 ? int(lim.rlim_cur) : 1048576,
                ::getpid(),
                0};

  pid_t pid = -1;
  int forkErr = 0;
  Launcher::Get().Run([&] {
    // Signals stay blocked across vfork so no handler runs in the child
    // while it shares the parent's memory.
    sigset_t all, old;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &old);
    pid = ::vfork();
    if (pid == 0) execChild(&args);
    forkErr = errno;
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  });
  pipes.stdinRead.reset();
  pipes.stdoutWrite.reset();
  pipes.stderrWrite.reset();
  if (pid < 0) return Fail(Error(std::string("fork: ") + std::strerror(forkErr)));
  if (const int failure = args.failure; failure != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Fail(Error(std::string("exec: ") + std::strerror(failure)));
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid));
}

ChildProcess::~ChildProcess() {
  if (Reaped()) return;
  Kill();
  Wait();
}

int ChildProcess::Wait() {
  std::lock_guard wl(waitMu_);
  {
    std::lock_guard lk(mu_);
    if (reaped_) return status_;
  }
  // Wait without reaping: until it is reaped, the ID (and the group's ID)
  // cannot be reused, so Kill stays safe.
  siginfo_t info{};
  while (::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lk(mu_);
  ::kill(-pid_, SIGKILL);  // what the program left in its group
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
  reaped_ = true;
  return status_;
}

void ChildProcess::Kill() {
  std::lock_guard lk(mu_);
  if (reaped_) return;
  if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
}

bool ChildProcess::Reaped() {
  std::lock_guard lk(mu_);
  return reaped_;
}

bool ChildProcess::Succeeded(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

}  // namespace pelorvane::platform
