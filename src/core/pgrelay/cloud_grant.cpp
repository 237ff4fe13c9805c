#include "core/pgrelay/cloud_grant.h"

#include <atomic>
#include <thread>

namespace pelorvane::core {

const Error ErrCloudResourceDenied = Error::New("cloud resource denied");
const Error ErrCloudResourceTimeout = Error::New("timeout waiting for cloud resource");

Status WaitForCloudToken(Chan<std::string>& queue, Duration timeout, const Context& ctx) {
  if (timeout <= Duration::zero()) timeout = std::chrono::seconds(60);
  auto [wait, cancel] = WithTimeout(ctx, timeout);
  ScopedCancel guard(cancel);
  std::optional<std::string> text = queue.Recv(wait);
  if (text) {
    if (*text == "granted") return Ok();
    return Fail(ErrCloudResourceDenied);
  }
  if (queue.Closed()) return Fail(ErrCloudResourceDenied);
  if (ctx.Done()) return Fail(ctx.Cause());
  return Fail(ErrCloudResourceTimeout);
}

namespace {

struct Heartbeat {
  CancelFunc cancel;
  std::thread thread;
  std::atomic<bool> stopping{false};
  // A stop function dropped without being called still ends the task.
  ~Heartbeat() {
    cancel();
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
};

}  // namespace

std::function<void()> StartTokenHeartbeat(Duration interval, std::function<void()> heartbeat,
                                          std::shared_ptr<Clock> clock) {
  if (!heartbeat) return [] {};
  if (interval < std::chrono::seconds(1)) interval = std::chrono::seconds(30);
  if (!clock) clock = Clock::Real();
  auto [ctx, cancel] = WithCancel(Context::WithClock(clock));
  auto hb = std::make_shared<Heartbeat>();
  hb->cancel = cancel;
  hb->thread = std::thread([ctx, clock, interval, beat = std::move(heartbeat)] {
    TimePoint next = clock->Now() + interval;
    for (;;) {
      Duration wait = next - clock->Now();
      if (wait > Duration::zero() && !ctx.Sleep(wait)) return;
      if (ctx.Done()) return;
      beat();
      // A beat that overran skips the ticks it missed.
      TimePoint now = clock->Now();
      next += interval;
      while (next <= now) next += interval;
    }
  });
  return [hb] {
    if (hb->stopping.exchange(true)) return;
    hb->cancel();
    if (hb->thread.get_id() == std::this_thread::get_id()) {
      hb->thread.detach();  // stopped from its own beat: it ends after the beat returns
    } else {
      hb->thread.join();
    }
  };
}

}  // namespace pelorvane::core
