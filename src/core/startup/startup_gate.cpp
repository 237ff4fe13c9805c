/*
 * Runs one network probe in the background under a time limit and holds transfers back for it, or
 * for the peer's report of its own. Start fills a State shared with a runner thread, which reports
 * once a second while a second thread runs the probe function. The final status is stored before
 * the done signal fires, so a waiter that wakes reads the verdict. The peer's side shares no
 * state: it filters a channel of messages through StartupSignalFor.
 */
#include "core/startup/startup_gate.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/task.h"

namespace pelorvane::core {

const Error ErrUserCancelled("user_cancelled");

namespace {

int64_t unixMs(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// mu guards status alone. deadline, clock, ctx and emit are set before the runner starts, which
// lets both threads read them without the lock.
struct StartupNetworkProbe::State {
  mutable std::mutex mu;
  StartupProbeStatus status;
  TimePoint deadline;
  Signal done;
  Context ctx;
  CancelFunc cancel{nullptr};
  std::thread runner;
  Emit emit;
  std::shared_ptr<Clock> clock;
};

StartupProbeStatus StartupNetworkProbe::Snapshot() const {
  std::lock_guard lk(s_->mu);
  StartupProbeStatus out = s_->status;
  if (out.status == "probing") {
    const auto left = s_->deadline - s_->clock->Now();
    // Rounds up by adding one second less one tick: 88.2 s left shows 89, exactly 88 s shows 88,
    // and 0 appears only once the deadline is reached.
    int64_t secs = left <= Duration::zero() ? 0 : (left + std::chrono::seconds(1) - Duration(1)) / std::chrono::seconds(1);
    out.remainingSeconds = std::clamp<int64_t>(secs, 0, 90);
  }
  return out;
}

std::shared_ptr<StartupNetworkProbe> StartupNetworkProbe::Start(const Context& parent, ProbeFn fn, Emit emit,
                                                                Duration limit) {
  auto s = std::make_shared<State>();
  s->clock = parent.clock();
  s->emit = std::move(emit);
  auto [ctx, cancel] = WithTimeout(parent, limit);
  s->ctx = ctx;
  s->cancel = cancel;
  s->deadline = s->clock->Now() + limit;
  const WallTime started = s->clock->WallNow();
  s->status.status = "probing";
  s->status.startedAtUnixMs = unixMs(started);
  s->status.deadlineUnixMs = unixMs(started + std::chrono::duration_cast<WallTime::duration>(limit));
  auto probe = std::shared_ptr<StartupNetworkProbe>(new StartupNetworkProbe(s));
  if (s->emit) s->emit(probe->Snapshot());
  s->runner = std::thread([s = s.get(), fn = std::move(fn), probe = probe.get()] {
    auto result = std::make_shared<Chan<StartupProbeOutcome>>(1);
    std::thread work([ctx = s->ctx, fn, result] { result->TrySend(fn(ctx)); });
    std::optional<StartupProbeOutcome> got;
    for (;;) {
      // The tick is a child of the run's context, so Select wakes after a second or as soon as the
      // run is cancelled or times out.
      auto [tick, stop] = WithTimeout(s->ctx, std::chrono::seconds(1));
      ScopedCancel guard(stop);
      if (Select(tick, {result.get()}) == 0) {
        got = result->TryRecv();
        break;
      }
      if (s->ctx.Done()) break;
      if (s->emit) s->emit(probe->Snapshot());
    }
    // The run cannot finish before fn returns, even once its context has ended, so fn has to heed
    // that context.
    work.join();
    StartupProbeOutcome final;
    if (got) {
      final = *got;
      if (final.status.empty() || final.status == "probing") final.status = "completed";
    }
    const bool pastDeadline = s->clock->Now() >= s->deadline;
    // An ended run overrides what fn reported, and a passed deadline outranks a cancel: a
    // "completed" that arrives at the limit is stored as "timeout".
    if (s->ctx.Done() || pastDeadline) {
      final.status = (pastDeadline || errors::Is(s->ctx.Err(), ErrDeadlineExceeded)) ? "timeout" : "cancelled";
    }
    {
      std::lock_guard lk(s->mu);
      s->status.status = final.status;
      s->status.networkJson = final.networkJson;
      s->status.remainingSeconds = 0;
      s->status.completedAtUnixMs = unixMs(s->clock->WallNow());
    }
    // Waiters wake only after the verdict is in place. The last emit stays outside the lock
    // because Snapshot takes the same mutex.
    s->done.Fire();
    if (s->emit) s->emit(probe->Snapshot());
    s->cancel();
  });
  return probe;
}

StartupNetworkProbe::~StartupNetworkProbe() {
  // Cancelling first shortens the join, which is needed because the runner holds bare pointers to
  // this object and its State.
  s_->cancel();
  if (s_->runner.joinable()) s_->runner.join();
}

bool StartupNetworkProbe::Done() const { return s_->done.Fired(); }
bool StartupNetworkProbe::WaitDone(const Context& ctx) const { return s_->done.Wait(ctx); }
void StartupNetworkProbe::Cancel() { s_->cancel(); }

Status AwaitLocalStartupProbe(const Context& ctx, int64_t fileSize, const StartupNetworkProbe* probe,
                              const MarkProbeWaiting& mark) {
  if (!StartupProbeGated(fileSize) || !probe) return Ok();
  if (!probe->Done()) {
    if (mark) mark(probe->Snapshot().deadlineUnixMs);
    const bool done = probe->WaitDone(ctx);
    if (mark) mark(0);
    if (!done) return Fail(ErrUserCancelled);
  }
  if (ctx.Done() || probe->Snapshot().status == "cancelled") return Fail(ErrUserCancelled);
  return Ok();
}

std::optional<StartupProbeSignal> StartupSignalFor(const common::SignalMessage& msg, const StartupSignalScope& scope) {
  if (msg.type != "transport_plugin" || scope.peerID.empty() || msg.sender_id != scope.peerID ||
      msg.sender_id == scope.selfID || msg.group_key != scope.room || !msg.payload.IsObject()) {
    return std::nullopt;
  }
  const nlohmann::json& p = *msg.payload;
  auto text = [&](const char* key) -> std::string {
    auto it = p.find(key);
    return it != p.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  StartupProbeSignal out;
  out.phase = text("phase");
  if (out.phase != "startup_wait" && out.phase != "startup_ready") return std::nullopt;
  // A missing or non-string key reads as empty text, so an empty task in the scope is refused lest
  // it match a message without task_id.
  if (text("target_client_id") != scope.selfID || text("task_id") != scope.taskID ||
      text("offer_id") != scope.offerID || scope.taskID.empty()) {
    return std::nullopt;
  }
  out.negotiationID = text("negotiation_id");
  if (auto it = p.find("wait_seconds"); it != p.end() && it->is_number()) {
    const double w = it->get<double>();
    // Anything beyond the overall limit waits only as long as the limit.
    out.waitSeconds = w <= 0 ? 0 : w >= 90 ? 90 : static_cast<int64_t>(w);
  }
  return out;
}

Status AwaitPeerStartupProbe(const Context& ctx, Chan<common::SignalMessage>& signals, const StartupSignalScope& scope,
                             const MarkProbeWaiting& mark) {
  Clock& clock = *ctx.clock();
  const TimePoint hardLimit = clock.Now() + kStartupProbeLimit;
  TimePoint deadline = clock.Now() + kPeerProbeWait;
  std::optional<std::string> adopted;
  struct Unmark {
    const MarkProbeWaiting& m;
    ~Unmark() {
      if (m) m(0);
    }
  } unmark{mark};
  for (;;) {
    if (ctx.Done()) return Fail(ErrUserCancelled);
    auto [timer, stop] = WithDeadline(ctx, deadline);
    ScopedCancel guard(stop);
    if (Select(timer, {&signals}) != 0) {
      // The timer is a child of ctx, so a cancel ends it too and must be told apart from a
      // deadline, which lets the transfer go on.
      if (ctx.Done()) return Fail(ErrUserCancelled);
      return Ok();  // the timer fired
    }
    auto msg = signals.TryRecv();
    if (!msg) continue;
    auto sig = StartupSignalFor(*msg, scope);
    if (!sig) continue;
    // The first wait fixes the negotiation: from then on even a ready of another one is ignored,
    // while before it any ready in scope counts.
    if (adopted && sig->negotiationID != *adopted) continue;
    if (sig->phase == "startup_ready") return Ok();
    if (adopted) continue;  // later waits change nothing
    adopted = sig->negotiationID;
    // A 90 s wait that arrives 3 s in ends at 90 s, not 93; a wait of 0 puts the deadline at the
    // present moment.
    deadline = std::min(clock.Now() + std::chrono::seconds(sig->waitSeconds), hardLimit);
    if (mark) {
      mark(clock.UnixMilli() +
           std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.Now()).count());
    }
  }
}

}  // namespace pelorvane::core
