// The client diagnostics reporter of the App: snapshots of the current
// transfer and its events, sent to the room as "client_diagnostics".
#include "app/app.h"
#include "base/clock.h"
#include "common/json_value.h"
#include "core/netinfo/network_profile.h"
#include "reports/client_diagnostics.h"
#include "transfer/route_history.h"

namespace pelorvane::app {
namespace {

// Collects snapshots and events of the current transfer and sends them to the room. The record
// functions read task state under mu_, release it, and pass the result on with the room it belongs
// to; that room is compared with the current one before the reporter gets anything. The callback
// given to Start runs sendClientDiagnostics, which builds a snapshot, has Prepare make the
// message, adds window figures from the registered wire and calls Sent after a successful write.
// The wire has a mutex of its own, diagWireMu_.
constexpr Duration kDiagnosticsWriteLimit = std::chrono::seconds(1);

// Whole milliseconds, with the rest cut off: 1.2349 s after the epoch gives 1234.
int64_t unixMs(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

void App::startClientDiagnostics(const Context& ctx) {
  clientDiagnostics_->Start(ctx, [this](const Context& c) { sendClientDiagnostics(c); });
}

void App::wakeClientDiagnostics() { clientDiagnostics_->Wake(); }

// Takes mu_ itself, so callers must have released it. The lock is held through RecordSnapshot, so
// the room cannot change between the check and the record.
void App::recordClientDiagnosticSnapshot(std::string_view room, WallTime now,
                                         const transfer::TransferRouteEvidence* evidence,
                                         const reports::ClientDiagnosticsSnapshot& s) {
  if (room.empty() || s.taskID.empty()) return;
  std::shared_lock lk(mu_);
  if (room != currentGroup_) return;
  clientDiagnostics_->RecordSnapshot(room, now, evidence, s);
}

void App::captureTaskDiagnostics(std::string_view taskID) {
  const WallTime now = clock_->WallNow();
  reports::ClientDiagnosticsSnapshot s;
  std::optional<transfer::TransferRouteEvidence> evidence;
  std::string room;
  {
    std::unique_lock lk(mu_);
    TransferTask* task = nullptr;
    // The active task is preferred, then the last ended one, so a task can still be captured just
    // after it stopped being active. An id that matches neither records nothing.
    if (activeTask_ && activeTask_->ID == taskID) task = activeTask_.get();
    else if (lastTransferSnapshot_ && lastTransferSnapshot_->ID == taskID) task = lastTransferSnapshot_.get();
    if (!task) return;
    s = reports::ClientTaskSnapshotLocked(task, now);
    evidence = reports::EndedTaskEvidenceLocked(task);
    room = currentGroup_;
  }
  recordClientDiagnosticSnapshot(room, now, evidence ? &*evidence : nullptr, s);
}

void App::recordTaskDiagnosticSnapshot(const TransferTask& snapshot) {
  const WallTime now = clock_->WallNow();
  // The Locked helpers get this local copy instead of a task shared with other threads, which is
  // why mu_ is held only to read the room.
  TransferTask copy = snapshot;
  std::string room;
  {
    std::shared_lock lk(mu_);
    room = currentGroup_;
  }
  auto evidence = reports::EndedTaskEvidenceLocked(&copy);
  recordClientDiagnosticSnapshot(room, now, evidence ? &*evidence : nullptr,
                                 reports::ClientTaskSnapshotLocked(&copy, now));
}

void App::recordClientDiagnosticEvent(std::string_view stage, std::string_view code, const TaskRef& task) {
  const WallTime now = clock_->WallNow();
  reports::ClientDiagnosticEvent e;
  std::string room;
  {
    std::unique_lock lk(mu_);
    room = currentGroup_;
    e.stage = std::string(stage);
    e.code = std::string(code);
    e.actor = "system";
    e.observedAtUnixMs = unixMs(now);
    // Without a task the event carries just stage, code, actor and time. With one that is no
    // longer active the whole event is dropped, so it is not reported beside another task's state.
    if (task) {
      if (task != activeTask_) return;
      const reports::ClientDiagnosticsSnapshot s = reports::ClientTaskSnapshotLocked(task.get(), now);
      e.taskID = task->ID;
      e.offerID = task->OfferID;
      e.confirmedBytes = task->ResumeBytes;
      reports::SetEventRoute(e, s);
      e.attempt = s.attempt;
    }
  }
  queueClientDiagnosticEvent(room, e);
}

void App::queueClientDiagnosticEvent(std::string_view room, const reports::ClientDiagnosticEvent& e) {
  if (room.empty()) return;
  {
    std::shared_lock lk(mu_);
    // The room may have changed since the caller read it; an event of a room already left is
    // dropped.
    if (room != currentGroup_) return;
  }
  clientDiagnostics_->QueueEvent(room, e);
}

// Makes this wire the one whose window figures are sent, and returns the function that unregisters
// it. With a null task or wire that function does nothing, so the caller can call it in every
// case. It holds this, so it must not be called after the App is gone.
std::function<void()> App::registerDiagnosticWire(const TaskRef& task, std::shared_ptr<reports::DiagnosticWire> wire) {
  if (!task || !wire) return [] {};
  const std::string id = task->ID;
  {
    std::lock_guard lk(diagWireMu_);
    diagWire_ = wire;
    diagWireTask_ = id;
  }
  std::weak_ptr<reports::DiagnosticWire> weak = wire;
  return [this, weak, id] {
    std::lock_guard lk(diagWireMu_);
    // Both wire and task id must still match: a late release from an older registration must not
    // remove a newer one. The weak pointer keeps the returned function from prolonging the wire's
    // life.
    if (diagWire_ == weak.lock() && diagWireTask_ == id) {
      diagWire_.reset();
      diagWireTask_.clear();
    }
  };
}

void App::sendClientDiagnostics(const Context& ctx) {
  const WallTime now = clock_->WallNow();
  reports::ClientDiagnosticsSnapshot s;
  std::optional<transfer::TransferRouteEvidence> evidence;
  std::string room, self;
  {
    std::unique_lock lk(mu_);
    room = currentGroup_;
    self = clientID_;
    s = reports::ClientTaskSnapshotLocked(activeTask_.get(), now);
    evidence = reports::EndedTaskEvidenceLocked(activeTask_.get());
    if (appConfig_) s.clientVersion = appConfig_->Version;
  }
  std::shared_ptr<SignalConn> socket = currentSocket();
  if (room.empty() || self.empty() || !socket) return;
  s.observedAtUnixMs = unixMs(now);
  // The network fields are filled only from a profile that counts as ready at now; otherwise they
  // keep their defaults and the rest is still sent.
  if (auto profile = services_.direct->LoadNetworkProfile(); profile && core::IsProfileReady(&*profile, now)) {
    s.nat = core::NormalizeNATTypeName(profile->Network.NATType);
    std::string reach = core::NormalizeReachability(profile->Network.AutoNATReachability);
    // The cast is needed because tolower is undefined for negative char values.
    for (char& c : reach) c = char(std::tolower(static_cast<unsigned char>(c)));
    s.reachability = reach;
    if (profile->GeneratedAt) s.natObservedAtUnixMs = unixMs(*profile->GeneratedAt);
  }
  recordClientDiagnosticSnapshot(room, now, evidence ? &*evidence : nullptr, s);
  // mu_ is not held between the steps, so room and client id are compared before Prepare and again
  // before the write; otherwise a room switch could send one room's data under another.
  auto unchanged = [&] {
    std::shared_lock lk(mu_);
    return currentGroup_ == room && clientID_ == self;
  };
  if (!unchanged()) return;
  reports::ClientDiagnosticsReporter::Message m = clientDiagnostics_->Prepare(room, s, now);
  std::shared_ptr<reports::DiagnosticWire> wire;
  {
    std::lock_guard lk(diagWireMu_);
    // Figures are taken only from a wire of the same task as the prepared snapshot. The copied
    // pointer keeps the wire alive if it is unregistered before WindowStats runs outside the lock.
    if (diagWire_ && diagWireTask_ == m.snapshot.taskID) wire = diagWire_;
  }
  if (wire) {
    const reports::TransferWindowStats w = wire->WindowStats();
    m.snapshot.windowChunks = w.windowChunks;
    m.snapshot.windowBytes = w.windowBytes;
    m.snapshot.inFlightBytes = w.inFlightBytes;
    m.snapshot.ackWaitMs = w.ackWaitMs;
    m.snapshot.commitMs = w.commitMs;
  }
  if (!unchanged()) return;
  auto payload = common::JsonValue::FromText(reports::ClientDiagnosticsPayloadJson(m.snapshot, m.events));
  if (!payload) return;
  auto [wctx, cancel] = WithTimeout(ctx, kDiagnosticsWriteLimit);
  ScopedCancel guard(cancel);
  // A failed write returns before Sent, so the reporter is not told that this message went out.
  if (!writeTransportPluginMessageOn(wctx, nullptr, "client_diagnostics", room, self, *payload)) return;
  clientDiagnostics_->Sent(m);
}

}  // namespace pelorvane::app
