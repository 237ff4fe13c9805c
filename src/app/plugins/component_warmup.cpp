// The background warm-up of the plugin components: while no transfer runs,
// each enabled component is prepared and then probed once, with two tries
// of each spaced by 15 s. A wake cancels the running step; a reset wake
// gives every component new tries.
#include <algorithm>

#include "app/app.h"
#include "app/plugins/app_transport_plugins.h"
#include "common/transport_plugin_capability.h"

namespace pelorvane::app {

// Runs one background task that takes enabled components through a preparation and then a probe
// over the current connection, with limited retries. RunBackgroundComponentWarmup builds the two
// calls and starts the task, which repeats warmupPass and sleeps in between until a retry is due
// or a wake arrives. NotifyComponentWarmup raises the counters, cancels a running step and leaves
// a token in the wake channel. Warmup is the state shared with that task, its mutex covering the
// counters and the step fields; the Attempt records belong to the task alone and need no lock.
struct AppTransportPlugins::Warmup {
  std::mutex mu;
  Chan<int> wake{1};
  Signal done;
  uint64_t epoch = 0;     // raised by a reset wake
  uint64_t sequence = 0;  // raised by every wake
  CancelFunc stepCancel;
  bool stepRunning = false;
};

struct AppTransportPlugins::Attempt {
  uint64_t revision = 0;
  uint64_t epoch = 0;
  bool prepared = false;
  int prepareFailures = 0;
  int probeFailures = 0;
  // Holding the connection keeps its object alive, so a new connection cannot get the same address
  // and pass for the old one.
  std::shared_ptr<SignalConn> connection;
  std::optional<TimePoint> nextPrepare;
  std::optional<TimePoint> nextProbe;
  bool probed = false;
};

namespace {

// A step of the warm-up: its context and whether it ended by cancellation
// rather than by its time limit.
struct Step {
  Context ctx;
  CancelFunc cancel;
  // A step that ran into its time limit counts as a failed try; a cancelled one leaves the failure
  // counts alone.
  bool cancelled() const { return ctx.Done() && !errors::Is(ctx.Err(), ErrDeadlineExceeded); }
};

}  // namespace

void AppTransportPlugins::RunBackgroundComponentWarmup() {
  Context ctx;
  std::shared_ptr<Signal> initialized;
  {
    std::lock_guard lk(mu_);
    if (!begun_ || !manager_) return;
    ctx = pluginCtx_;
    initialized = initialized_;
  }
  PrepareFn prepare = [this](const Context& c, std::string_view id) -> Status {
    std::shared_ptr<TransportPluginController> ctrl;
    {
      std::lock_guard lk(mu_);
      ctrl = controller_;
    }
    // This still counts as a failed try, because the pass judges cancellation by the step's
    // context and not by this error.
    if (!ctrl) return Fail(ErrCanceled);
    return ctrl->PrepareForDemand(c, id);
  };
  ProbeFn probe = [this](const Context& c, std::string_view id) {
    std::shared_ptr<TransportPluginSetupManager> mgr;
    {
      std::lock_guard lk(mu_);
      mgr = manager_;
    }
    return mgr ? mgr->ProbeStartupComponent(c, id) : std::vector<TransportPluginStartupProbeResult>{};
  };
  startWarmup(ctx, std::move(initialized), std::move(prepare), std::move(probe));
}

void AppTransportPlugins::startWarmup(const Context& pluginCtx, std::shared_ptr<Signal> initialized,
                                      PrepareFn prepare, ProbeFn probe) {
  std::shared_ptr<Warmup> w;
  {
    std::lock_guard lk(mu_);
    if (warmup_) return;
    w = warmup_ = std::make_shared<Warmup>();
  }
  tasks_.Spawn("plugin-warmup", [this, w, pluginCtx, initialized = std::move(initialized),
                                 prepare = std::move(prepare), probe = std::move(probe)] {
    warmupTask(w, pluginCtx, initialized, prepare, probe);
  });
}

void AppTransportPlugins::warmupTask(std::shared_ptr<Warmup> w, Context pluginCtx, std::shared_ptr<Signal> initialized,
                                     PrepareFn prepare, ProbeFn probe) {
  // Fires done on every way out, also when the plugin context ends before the set-up has finished.
  struct FireDone {
    Signal& s;
    ~FireDone() { s.Fire(); }
  } fireDone{w->done};
  if (!initialized->Wait(pluginCtx)) return;
  std::map<std::string, Attempt> attempts;
  while (!pluginCtx.Done()) {
    const std::optional<TimePoint> next = warmupPass(pluginCtx, *w, attempts, prepare, probe);
    warmupPasses_.fetch_add(1);
    if (!next) {
      (void)w->wake.Recv(pluginCtx);
      continue;
    }
    // A due time that has already passed still gives a wait of 1 ms, so the timeout is never zero
    // or negative.
    const Duration left = std::max<Duration>(std::chrono::milliseconds(1), *next - pluginCtx.clock()->Now());
    auto [timer, stop] = WithTimeout(pluginCtx, left);
    (void)w->wake.Recv(timer);
    stop();
  }
}

// The channel holds one token, so several wakes during a pass lead to one more pass, and a wake
// that comes just before the task starts to wait is not lost.
void AppTransportPlugins::NotifyComponentWarmup(bool reset) {
  std::shared_ptr<Warmup> w;
  {
    std::lock_guard lk(mu_);
    w = warmup_;
  }
  if (!w) return;
  CancelFunc step;
  bool running = false;
  {
    std::lock_guard lk(w->mu);
    ++w->sequence;
    if (reset) ++w->epoch;
    running = w->stepRunning;
    step = w->stepCancel;
  }
  if (running) step();
  (void)w->wake.TrySend(1);
}

void AppTransportPlugins::SetComponentWarmupConnection(const std::shared_ptr<SignalConn>& conn, bool connected) {
  if (!app_) return;
  bool changed = false;
  {
    std::unique_lock lk(app_->mu_);
    if (connected) {
      if (conn != app_->transportPluginWarmupConn_ && !app_->currentGroup_.empty()) {
        app_->transportPluginWarmupConn_ = conn;
        changed = true;
      }
    } else if (conn && conn == app_->transportPluginWarmupConn_) {
      // Only the recorded connection clears the field; a late disconnect of an older one leaves
      // the newer one in place.
      app_->transportPluginWarmupConn_.reset();
      changed = true;
    }
  }
  if (changed) NotifyComponentWarmup(false);
}

AppTransportPlugins::ComponentState AppTransportPlugins::componentState(std::string_view id) {
  ComponentState out;
  {
    std::shared_lock lk(app_->mu_);
    const auto& task = app_->activeTask_;
    out.busy = app_->isTransferring_ || (task && !transfer::IsEndedStatus(task->Status));
    if (!app_->currentGroup_.empty() && !app_->clientID_.empty()) out.conn = app_->transportPluginWarmupConn_;
  }
  std::shared_ptr<TransportPluginSetupManager> mgr;
  {
    std::lock_guard lk(mu_);
    mgr = manager_;
  }
  if (!mgr) return out;
  // Without a match snap keeps its empty ID, which makes the pass skip the component.
  for (auto& s : mgr->Snapshots()) {
    if (s.ID == id) {
      out.snap = std::move(s);
      break;
    }
  }
  return out;
}

std::optional<TimePoint> AppTransportPlugins::warmupPass(const Context& pluginCtx, Warmup& w,
                                                         std::map<std::string, Attempt>& attempts,
                                                         const PrepareFn& prepare, const ProbeFn& probe) {
  std::shared_ptr<TransportPluginSetupManager> mgr;
  {
    std::lock_guard lk(mu_);
    mgr = manager_;
  }
  std::vector<std::string> ids{std::string(common::kPluginTailcat), std::string(common::kPluginEtcat)};
  if (mgr && mgr->UsesBuiltinTailcat()) ids.pop_back();

  std::optional<TimePoint> next;
  auto sooner = [&](TimePoint t) {
    if (!next || t < *next) next = t;
  };
  auto now = [&] { return pluginCtx.clock()->Now(); };
  // A step below the plugin context, cancelled at once when a wake came
  // after the component's pass began.
  auto startStep = [&](uint64_t epoch, uint64_t sequence, Duration limit) {
    std::lock_guard lk(w.mu);
    Step s;
    std::tie(s.ctx, s.cancel) = WithTimeout(pluginCtx, limit);
    // Checked under the mutex that NotifyComponentWarmup uses: a wake before this point shows in
    // the counters, and a later one finds stepRunning set and cancels the step itself.
    if (w.epoch != epoch || w.sequence != sequence) s.cancel();
    w.stepCancel = s.cancel;
    w.stepRunning = true;
    return s;
  };
  auto finishStep = [&](const Step& s) {
    // Read cancelled() before calling finishStep: this cancel would make a step that finished in
    // time look cancelled.
    s.cancel();
    std::lock_guard lk(w.mu);
    w.stepCancel = CancelFunc();
    w.stepRunning = false;
  };

  for (const std::string& id : ids) {
    // Read before the component's state, so that a wake for a change after that reading cancels
    // the step that relies on it.
    uint64_t epoch = 0, sequence = 0;
    {
      std::lock_guard lk(w.mu);
      epoch = w.epoch;
      sequence = w.sequence;
    }
    ComponentState st = componentState(id);
    // Drops a due time found for an earlier component too, so the task sleeps until a wake; the
    // times stay in the attempts for the next pass.
    if (st.busy || pluginCtx.Done()) return std::nullopt;
    const auto& snap = st.snap;
    if (snap.ID.empty() || !snap.Enabled || snap.LocalDisabled || snap.State == "stopped" ||
        snap.State == "disabled")
      continue;
    auto found = attempts.find(id);
    // A new desired revision or a reset wake starts from zero failures; a plain wake keeps the
    // counts and the retry times.
    if (found == attempts.end() || found->second.revision != snap.DesiredRevision || found->second.epoch != epoch) {
      Attempt fresh;
      fresh.revision = snap.DesiredRevision;
      fresh.epoch = epoch;
      found = attempts.insert_or_assign(id, std::move(fresh)).first;
    }
    Attempt& a = found->second;
    if (a.prepared && snap.State == "pending") {
      a.prepared = false;
      a.probed = false;
    }
    if (!a.prepared) {
      if (a.prepareFailures >= kWarmupMaxFailures) continue;
      if (a.nextPrepare && now() < *a.nextPrepare) {
        sooner(*a.nextPrepare);
        continue;
      }
      Step step = startStep(epoch, sequence, kWarmupPrepareStep);
      Status done = Fail(ErrCanceled);
      if (!step.ctx.Done()) done = prepare(step.ctx, id);
      const bool cancelled = step.cancelled();
      finishStep(step);
      if (cancelled) return next;
      if (!done) {
        // With a first failure at 0 s the retry is due at 15 s; a second failure sets no time, and
        // preparation rests until a reset wake or a new revision.
        if (++a.prepareFailures >= kWarmupMaxFailures) continue;
        a.nextPrepare = now() + kWarmupRetry;
        sooner(*a.nextPrepare);
        continue;
      }
      a.prepared = true;
    }

    // The preparation may have taken up to 65 s, so the state from before it is too old to decide
    // on a probe.
    st = componentState(id);
    if (st.busy || pluginCtx.Done()) return std::nullopt;
    if (!st.snap.Enabled || st.snap.LocalDisabled) continue;
    if ((st.snap.State != "ready" && st.snap.State != "running") || !st.conn) continue;
    // A new connection gets its own probe tries, while the finished preparation stays valid.
    if (st.conn != a.connection) {
      a.connection = st.conn;
      a.probed = false;
      a.probeFailures = 0;
      a.nextProbe.reset();
    }
    if (a.probed || a.probeFailures >= kWarmupMaxFailures) continue;
    if (a.nextProbe && now() < *a.nextProbe) {
      sooner(*a.nextProbe);
      continue;
    }
    Step step = startStep(epoch, sequence, kWarmupProbeStep);
    std::vector<TransportPluginStartupProbeResult> results;
    if (!step.ctx.Done()) results = probe(step.ctx, id);
    const bool cancelled = step.cancelled();
    finishStep(step);
    if (cancelled) return next;
    // One ready result is enough; an empty list counts as a failure.
    a.probed = std::any_of(results.begin(), results.end(), [](const auto& r) { return r.State == "ready"; });
    if (!a.probed) {
      if (++a.probeFailures >= kWarmupMaxFailures) continue;
      a.nextProbe = now() + kWarmupRetry;
      sooner(*a.nextProbe);
    }
  }
  return next;
}

}  // namespace pelorvane::app
