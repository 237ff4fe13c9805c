/*
 * Picks a single link out of program arguments and delivers it once the bridge is ready. A link
 * that arrives through receive before start is parked in pending_; start takes it out and
 * dispatches it, and later links go straight to dispatch. mu_ guards the flags, the parked link
 * and the callbacks, and it is released before any callback runs. stop is final, since nothing
 * resets closed_.
 */
#include "app/auth_callback_bridge.h"

#include <algorithm>
#include <cctype>

namespace pelorvane::app {

namespace {
constexpr std::string_view kScheme = "pelorvane:";
constexpr size_t kMinLinkBytes = 10;

// The scheme is compared without regard to case, so "PELORVANE:x" counts. The length check must
// come first because the loop reads the first 10 bytes unchecked.
bool isLink(const std::string& arg) {
  if (arg.size() < kMinLinkBytes || arg.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(arg[i])) != kScheme[i]) return false;
  }
  return true;
}
}  // namespace

std::string FindDeepLink(const std::vector<std::string>& args) {
  std::string found;
  bool any = false;
  for (const auto& arg : args) {
    // An oversized argument is skipped before counting, so it does not turn one valid link into
    // two.
    if (arg.size() > kMaxDeepLinkBytes) continue;
    if (!isLink(arg)) continue;
    if (any) return "";  // two links: all ignored
    any = true;
    found = arg;
  }
  return found;
}

AuthCallbackBridge::AuthCallbackBridge(std::function<void(std::string)> handle) : handle_(std::move(handle)) {}

AuthCallbackBridge::~AuthCallbackBridge() { tasks_.Join(); }

void AuthCallbackBridge::receive(const std::vector<std::string>& args) {
  std::string link = FindDeepLink(args);
  if (link.empty()) return;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    if (!ready_) {
      pending_ = std::move(link);
      return;
    }
  }
  // Runs outside the block above because dispatch locks mu_ itself, and std::mutex is not
  // recursive.
  dispatch(std::move(link));
}

void AuthCallbackBridge::startAfter(const Context& ctx, const Signal& startupDone, std::function<void()> activate) {
  // Wakes when either the context ends or start-up is done.
  if (!startupDone.Wait(ctx)) return;
  if (ctx.Done()) return;
  start(std::move(activate));
}

void AuthCallbackBridge::start(std::function<void()> activate) {
  std::string link;
  {
    std::lock_guard lk(mu_);
    // A second start does nothing, so the first activate callback stays in force.
    if (closed_ || ready_) return;
    activate_ = std::move(activate);
    ready_ = true;
    link.swap(pending_);
  }
  if (!link.empty()) dispatch(std::move(link));
}

void AuthCallbackBridge::dispatch(std::string link) {
  std::function<void()> activate;
  std::function<void(std::string)> handle;
  {
    // The callbacks are copied so that they run unlocked and may call back into the bridge. A stop
    // that comes after this block no longer holds back the delivery.
    std::lock_guard lk(mu_);
    if (closed_) return;
    activate = activate_;
    handle = handle_;
  }
  if (activate) activate();
  if (handle) tasks_.Spawn("deep-link", [handle, link = std::move(link)]() mutable { handle(std::move(link)); });
}

void AuthCallbackBridge::stop() {
  std::lock_guard lk(mu_);
  ready_ = false;
  closed_ = true;
  pending_.clear();
}

bool AuthCallbackBridge::ready() const {
  std::lock_guard lk(mu_);
  return ready_;
}
bool AuthCallbackBridge::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}
std::string AuthCallbackBridge::pending() const {
  std::lock_guard lk(mu_);
  return pending_;
}

}  // namespace pelorvane::app
