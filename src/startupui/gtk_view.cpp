// The GTK start-up window. GTK may be used by one thread of a process only,
// and the main window of the client uses it too; so the window lives in a
// child process (the program itself, started again with kChildFlag) and is
// driven over a socket on descriptor 3: "U <percent> <text>" lines, then "C"
// to close. The child answers "S" once the window is on screen. The child's
// GTK code is in a module of its own (gtk_startup_child.cpp), which only the
// child loads.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "platform/desktop_module.h"
#include "startupui/startup_window.h"

namespace pelorvane::startupui {

extern const std::string_view kProgramIconSvg;

namespace {
constexpr const char* kChildFlag = "--pelorvane-startup-window";
constexpr int kChildFd = 3;
// Set once the host program routes kChildFlag to RunChildIfRequested.
std::atomic<bool> hostRunsChild{false};
}  // namespace

bool DisplayAvailable() { return platform::DisplayNamed(); }

namespace {

class GtkView : public View {
 public:
  GtkView(pid_t pid, int fd) : pid_(pid), fd_(fd) {
    watcher_ = std::thread([this] {
      // The child's answers until it ends, then its exit.
      char buf[64];
      for (;;) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (std::memchr(buf, 'S', size_t(n))) shown_ = true;
      }
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      done_.Fire();
    });
  }
  ~GtkView() override {
    Close();
    if (!done_.WaitFor(std::chrono::seconds(2))) kill(pid_, SIGKILL);
    watcher_.join();
    ::close(fd_);
  }
  void Show(const std::string& message, int percent) override {
    send("U " + std::to_string(percent) + " " + message + "\n");
  }
  void Close() override {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    sendLocked("C\n");
    ::shutdown(fd_, SHUT_WR);
  }
  const Signal& Done() const override { return done_; }
  bool EverShown() const override { return shown_; }

 private:
  void send(const std::string& s) {
    std::lock_guard lk(mu_);
    if (!closed_) sendLocked(s);
  }
  void sendLocked(const std::string& s) {
    // Small messages on a local socket; a dead child just loses them.
    (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  pid_t pid_;
  int fd_;
  std::mutex mu_;
  bool closed_ = false;
  std::atomic<bool> shown_{false};
  Signal done_;
  std::thread watcher_;
};

// The program's name: the last element of the running executable's path.
std::string programName() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "Pelorvane";
  std::string path(buf, size_t(n));
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::atomic<int> windowRuns{0};

}  // namespace

std::unique_ptr<View> NewGtkView() {
  if (!DisplayAvailable() || !hostRunsChild || !platform::DesktopModulePresent(platform::DesktopModule::StartupWindow)) return nullptr;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return nullptr;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, sv[1], kChildFd);  // dup2 clears close-on-exec
  std::string self = "/proc/self/exe", parent = std::to_string(getpid());
  std::string program = programName();
  std::string className = "Pelorvane.Startup." + parent + "." + std::to_string(++windowRuns);
  char* args[] = {program.data(), const_cast<char*>(kChildFlag), parent.data(), className.data(), program.data(),
                  nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, args, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(sv[1]);
  if (rc != 0) {
    ::close(sv[0]);
    return nullptr;
  }
  return std::make_unique<GtkView>(pid, sv[0]);
}

std::optional<int> RunChildIfRequested(int argc, char** argv) {
  hostRunsChild = true;
  if (argc < 2 || std::strcmp(argv[1], kChildFlag) != 0) return std::nullopt;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (argc < 5 || std::to_string(getppid()) != argv[2]) return 0;  // the parent is gone already
  prctl(PR_SET_NAME, argv[4]);
  auto run = platform::DesktopModuleSymbol(platform::DesktopModule::StartupWindow, platform::kStartupWindowRun);
  if (!run) {
    std::fprintf(stderr, "startup window: %s\n", run.error().Message().c_str());
    return 1;
  }
  using RunFn = int (*)(int, const char*, const char*, const char*, size_t);
  return reinterpret_cast<RunFn>(*run)(kChildFd, argv[3], argv[4], kProgramIconSvg.data(), kProgramIconSvg.size());
}

}  // namespace pelorvane::startupui
