// The start-up probe gate of large transfers: the local wait, the sender's
// report of its probe to the receiver, and the receiver's wait for it.
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "core/startup/startup_gate.h"

namespace pelorvane::app {

namespace {

// Holds a large transfer back until the start-up probes are settled. awaitTransferStartupProbe
// drives it: a sender reports its probe state, waits for its own probe and reports again, while a
// receiver waits for its own probe and then for the sender's signals on the task's channel. The
// waits run without mu_, so the active task, room and status are checked again after them.
constexpr Duration kProbeSignalWriteBudget = std::chrono::seconds(3);

bool activeStatus(const std::string& s) { return s == task_status::kPending || s == task_status::kTransferring; }

}  // namespace

// Sleeps by clock_ and returns false if lifeCtx_ ends first. The timer callback shares ownership
// of the signal, so it still has a live object if it runs while this function is returning.
bool App::sleepOnAppClock(Duration d) {
  auto fired = std::make_shared<Signal>();
  auto timer = clock_->AfterFunc(d, [fired] { fired->Fire(); });
  const bool ok = fired->Wait(lifeCtx_);
  timer->Stop();
  return ok;
}

// A deadline of 0 clears the waiting state, any other value sets it. The update is emitted after
// mu_ is released, and not at all for a task that is no longer active.
void App::setTaskNetworkProbeWaiting(const TaskRef& task, int64_t deadlineUnixMs) {
  {
    std::unique_lock lk(mu_);
    if (!task || task != activeTask_) return;
    task->NetworkProbeWaiting = deadlineUnixMs != 0;
    task->NetworkProbeDeadlineUnixMs = deadlineUnixMs;
  }
  emitTaskUpdated(task);
}

Status App::awaitLocalStartupProbe(const Context& ctx, const TaskRef& task) {
  if (!task) return Ok();
  auto probe = services_.direct->StartupProbe();
  return core::AwaitLocalStartupProbe(ctx, task->FileSize, probe.get(),
                                      [this, task](int64_t d) { setTaskNetworkProbeWaiting(task, d); });
}

bool App::startupProbeTaskActive(const TaskRef& task, const std::string& room) {
  std::shared_lock lk(mu_);
  return task && task == activeTask_ && currentGroup_ == room && activeStatus(task->Status);
}

// Reports this side's probe to the peer, if the task asked for it. With final set the phase is
// startup_ready even if the probe is still running, so the last report does not ask the peer to go
// on waiting.
Status App::notifyPeerStartupProbe(const Context& ctx, const TaskRef& task, bool final) {
  std::string room, self, peer, taskID, offerID, negotiation;
  {
    std::unique_lock lk(mu_);
    if (!task || !task->startupProbeRequested || task != activeTask_) return Ok();
    // Made once per task and then reused, so the wait and ready messages carry the same id: 16
    // random bytes, written as 32 hex digits.
    if (task->startupProbeNegotiationID.empty()) {
      auto id = RandomBytes(16);
      if (!id) return Fail("transport session random generation failed");
      task->startupProbeNegotiationID = HexEncode(*id);
    }
    room = currentGroup_;
    self = clientID_;
    peer = task->PeerID;
    taskID = task->ID;
    offerID = task->OfferID;
    negotiation = task->startupProbeNegotiationID;
  }
  auto probe = services_.direct->StartupProbe();
  const core::StartupProbeStatus s = probe ? probe->Snapshot() : core::StartupProbeStatus{};
  nlohmann::json p = {{"version", 1},       {"phase", "startup_ready"}, {"target_client_id", peer},
                      {"task_id", taskID}, {"offer_id", offerID},      {"negotiation_id", negotiation}};
  if (!final && s.status == "probing") {
    p["phase"] = "startup_wait";
    // At least one second while probing: 0 remaining is sent as 1, 12 as 12.
    p["wait_seconds"] = std::max<int64_t>(1, s.remainingSeconds);
  }
  auto [c, cancel] = WithTimeout(ctx, kProbeSignalWriteBudget);
  ScopedCancel guard(cancel);
  return writeTransportPluginMessageOn(c, nullptr, "transport_plugin", room, self, common::JsonValue(std::move(p)));
}

Status App::awaitPeerStartupProbe(const Context& ctx, const TaskRef& task) {
  core::StartupSignalScope scope;
  std::shared_ptr<Chan<common::SignalMessage>> signals;
  {
    std::unique_lock lk(mu_);
    if (!task || !task->startupProbeRequested || task->startupProbePeerChecked) return Ok();
    // Created only if missing, so signals already queued on the task are not lost.
    if (!task->startupProbeSignals) task->startupProbeSignals = std::make_shared<Chan<common::SignalMessage>>(4);
    signals = task->startupProbeSignals;
    scope = {currentGroup_, clientID_, task->PeerID, task->ID, task->OfferID};
  }
  Status st = core::AwaitPeerStartupProbe(ctx, *signals, scope,
                                          [this, task](int64_t d) { setTaskNetworkProbeWaiting(task, d); });
  if (st) {
    std::unique_lock lk(mu_);
    // Set only on success: later calls then return at once, while a failed wait can be repeated.
    task->startupProbePeerChecked = true;
  }
  return st;
}

Status App::awaitTransferStartupProbe(const TaskRef& task) {
  if (!task || !core::StartupProbeGated(task->FileSize)) return Ok();
  auto [ctx, cancel] = transportPluginTaskContext(task);
  ScopedCancel guard(cancel);
  const std::string room = getCurrentGroup();
  bool sending = false;
  {
    std::shared_lock lk(mu_);
    sending = task->Direction == "upload";
  }
  // A failed report is logged and the sender goes on; only its own probe wait or a lost task stops
  // it.
  if (sending && !notifyPeerStartupProbe(ctx, task, false)) {
    writeLog("Startup probe notification unavailable; retaining existing signaling fallback");
  }
  if (Status st = awaitLocalStartupProbe(ctx, task); !st) return st;
  // The wait may have outlasted the task. A changed room, another active task or a status other
  // than pending or transferring ends the gate as a user cancellation.
  if (ctx.Done() || !startupProbeTaskActive(task, room)) return Fail(core::ErrUserCancelled);
  if (sending) {
    // Sent after the local wait, so it carries the outcome. The sender then returns without
    // waiting for the receiver's probe.
    if (!notifyPeerStartupProbe(ctx, task, true)) {
      writeLog("Startup probe result notification unavailable; retaining existing signaling fallback");
    }
    return Ok();
  }
  if (Status st = awaitPeerStartupProbe(ctx, task); !st) return st;
  if (ctx.Done() || !startupProbeTaskActive(task, room)) return Fail(core::ErrUserCancelled);
  return Ok();
}

}  // namespace pelorvane::app
