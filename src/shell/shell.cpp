#include "shell/shell.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "platform/desktop_module.h"
#include "shell/headless_shell.h"
#include "shell/lifecycle.h"
#include "shell/single_instance.h"

namespace pelorvane::shell {
namespace internal {

Lifecycle::Lifecycle(Callbacks cb) : cb_(std::move(cb)) { std::tie(ctx_, cancel_) = WithCancel(Context::Background()); }

Lifecycle::~Lifecycle() {
  cancel_();
  tasks_.Join();
}

void Lifecycle::Startup(const std::shared_ptr<Window>& w) {
  std::lock_guard lk(mu_);
  if (closing_ || !cb_.onStartup) return;
  tasks_.Spawn("shell-startup", [this, w] { cb_.onStartup(ctx_, w); });
}

void Lifecycle::DomReady(const std::shared_ptr<Window>& w) {
  std::lock_guard lk(mu_);
  if (closing_ || !cb_.onDomReady) return;
  tasks_.Spawn("shell-dom-ready", [this, w] { cb_.onDomReady(ctx_, w); });
}

void Lifecycle::Shutdown() {
  {
    std::lock_guard lk(mu_);
    if (closing_) return;
    closing_ = true;
  }
  cancel_();
  tasks_.Join();
  if (cb_.onShutdown) cb_.onShutdown(ctx_);
}

namespace {
int gSignalPipe[2] = {-1, -1};
void onSignal(int) {
  char c = 1;
  [[maybe_unused]] ssize_t n = ::write(gSignalPipe[1], &c, 1);
}
struct sigaction gOldInt, gOldTerm;
}  // namespace

SignalWatcher::SignalWatcher(bool enabled, std::function<void()> fn) : enabled_(enabled), onSignal_(std::move(fn)) {
  if (!enabled_) return;
  if (gSignalPipe[0] < 0 && ::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    enabled_ = false;
    return;
  }
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &gOldInt);
  ::sigaction(SIGTERM, &sa, &gOldTerm);
  thread_ = std::thread([this] {
    for (;;) {
      pollfd fds[2] = {{gSignalPipe[0], POLLIN, 0}, {stopFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents & POLLIN) return;
      if (fds[0].revents & POLLIN) {
        char buf[16];
        while (::read(gSignalPipe[0], buf, sizeof(buf)) > 0) {
        }
        onSignal_();
      }
    }
  });
}

SignalWatcher::~SignalWatcher() {
  if (!enabled_) return;
  ::sigaction(SIGINT, &gOldInt, nullptr);
  ::sigaction(SIGTERM, &gOldTerm, nullptr);
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof(one));
  thread_.join();
  ::close(stopFd_);
}

}  // namespace internal

namespace {

Status runHeadless(const ShellOptions& opts, Bindings& bindings, internal::Lifecycle& life) {
  Signal quit;
  std::unique_ptr<HeadlessShell> hs;
  hs = std::make_unique<HeadlessShell>(opts, bindings,
                                       HeadlessShell::Hooks{
                                           .pageReady = [&] { life.DomReady(hs->GetWindow()); },
                                           .quit = [&] { quit.Fire(); },
                                       });
  if (auto s = hs->Start(); !s) return s;
  if (opts.onListening) {
    opts.onListening(hs->Url());
  } else {
    std::printf("Pelorvane headless shell: %s\n", hs->Url().c_str());
    std::fflush(stdout);
  }
  {
    internal::SignalWatcher signals(opts.handleSignals, [&] { quit.Fire(); });
    life.Startup(hs->GetWindow());
    quit.Wait(Context::Background());
  }
  life.Shutdown();
  hs->Stop();
  return Ok();
}

}  // namespace

ShellOptions MainWindowOptions() {
  ShellOptions opts;
  opts.title = "Pelorvane 珀舟";
  opts.width = 1280;
  opts.height = 800;
  opts.minWidth = 1024;
  opts.minHeight = 720;
  opts.frameless = true;
  opts.background = Rgba{8, 8, 11, 1};
  opts.fileDrop = true;
  return opts;
}

namespace {

// The window's entry point, or why there is none. Without a display the
// window module is not loaded at all.
Result<internal::RunWindowFn> windowEntry() {
  if (!platform::DisplayNamed()) return Fail("no display");
  using platform::DesktopModule;
  auto present = platform::DesktopModuleSymbol(DesktopModule::Window, platform::kWindowDisplayPresent);
  if (!present) return Fail(present.error());
  auto run = platform::DesktopModuleSymbol(DesktopModule::Window, platform::kWindowRun);
  if (!run) return Fail(run.error());
  if (!reinterpret_cast<internal::DisplayPresentFn>(*present)()) return Fail("the display cannot be opened");
  return reinterpret_cast<internal::RunWindowFn>(*run);
}

}  // namespace

bool WindowAvailable() { return windowEntry().has_value(); }

Result<InstanceClaim> ClaimInstance(const ShellOptions& opts) {
  InstanceClaim claim;
  if (opts.singleInstanceId.empty()) return claim;
  std::string dir = opts.runtimeDir;
  if (dir.empty()) {
    auto d = DefaultRuntimeDir();
    if (!d) return Fail(Error::Wrap(d.error(), "single instance"));
    dir = *d;
  }
  auto acquired = SingleInstance::Acquire(dir, opts.singleInstanceId, opts.args);
  if (!acquired) return Fail(Error::Wrap(acquired.error(), "single instance"));
  if (!*acquired) {
    claim.handedOver = true;
    return claim;
  }
  claim.lock = std::move(*acquired);
  return claim;
}

Status Run(const ShellOptions& opts, Bindings& bindings, Callbacks callbacks) {
  auto claim = ClaimInstance(opts);
  if (!claim) return Fail(claim.error());
  return Run(opts, bindings, std::move(callbacks), std::move(*claim));
}

Status Run(const ShellOptions& opts, Bindings& bindings, Callbacks callbacks, InstanceClaim claim) {
  if (claim.handedOver) return Ok();
  std::unique_ptr<SingleInstance> lock = std::move(claim.lock);
  if (lock && callbacks.onSecondInstance) lock->Serve(callbacks.onSecondInstance);
  Result<internal::RunWindowFn> window = Fail("headless");
  if (opts.mode != ShellMode::Headless) window = windowEntry();
  if (!window && opts.mode == ShellMode::Window) {
    return Fail(Error::Wrap(window.error(), "no window can be opened here"));
  }
  if (!window && opts.mode == ShellMode::Auto && platform::DisplayNamed()) {
    std::fprintf(stderr, "[shell] no window (%s); running headless\n", window.error().Message().c_str());
  }
  internal::Lifecycle life(callbacks);
  Status st;
  if (window) (*window)(&opts, &bindings, &life, &st);
  else st = runHeadless(opts, bindings, life);
  if (lock) lock->Stop();
  return st;
}

}  // namespace pelorvane::shell
