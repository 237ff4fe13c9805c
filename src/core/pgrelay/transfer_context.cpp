#include "core/pgrelay/transfer_context.h"

#include <mutex>

namespace pelorvane::core {

const Error ErrPGSizeLimit = Error::New("暂时未能连接，正在查找其他可用线路");

Error TerminationErr(const std::function<std::string()>& reason) {
  if (reason) {
    std::string text = reason();
    if (!text.empty()) return Error(std::move(text));
  }
  return Error("transfer_terminated");
}

namespace {

// The idle limit: one timer at a time, moved on lazily. A touch only notes
// the time; when the timer fires early it re-arms for what is left.
struct IdleTimer : std::enable_shared_from_this<IdleTimer> {
  std::shared_ptr<Clock> clock;
  Duration idle;
  CancelFunc cancel;
  std::mutex mu;
  TimePoint lastTouch;
  std::shared_ptr<Timer> timer;
  bool stopped = false;

  void armLocked(Duration d) {
    std::weak_ptr<IdleTimer> weak = weak_from_this();
    timer = clock->AfterFunc(d, [weak] {
      if (auto self = weak.lock()) self->fire();
    });
  }
  void fire() {
    {
      std::lock_guard lk(mu);
      if (stopped) return;
      Duration since = clock->Now() - lastTouch;
      if (since < idle) {
        armLocked(idle - since);
        return;
      }
      stopped = true;
      timer.reset();
    }
    cancel(ErrDeadlineExceeded);
  }
  void touch() {
    std::lock_guard lk(mu);
    lastTouch = clock->Now();
  }
  void stop() {
    std::shared_ptr<Timer> t;
    {
      std::lock_guard lk(mu);
      stopped = true;
      t = std::move(timer);
    }
    if (t) t->Stop();
  }
};

}  // namespace

PGTransferContext newPGTransferContext(const Context& parent, Duration idle) {
  auto [ctx, cancel] = WithCancel(parent);
  if (idle <= Duration::zero()) {
    return {ctx, [] {}, [cancel] { cancel(ErrCanceled); }};
  }
  auto t = std::make_shared<IdleTimer>();
  t->clock = ctx.clock();
  t->idle = idle;
  t->cancel = cancel;
  t->lastTouch = t->clock->Now();
  {
    std::lock_guard lk(t->mu);
    t->armLocked(idle);
  }
  // The context's end also releases the timer.
  ctx.OnDone([weak = std::weak_ptr<IdleTimer>(t)] {
    if (auto self = weak.lock()) self->stop();
  });
  return {ctx, [t] { t->touch(); },
          [t, cancel] {
            t->stop();
            cancel(ErrCanceled);
          }};
}

Status waitPGTransfer(const Context& ctx, Duration d) {
  if (ctx.Sleep(d)) return Ok();
  return Fail(ctx.Cause());
}

}  // namespace pelorvane::core
