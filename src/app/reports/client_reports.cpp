// The report outbox and the client diagnostics reporter of the client.
#include "app/reports/client_reports.h"

#include <cctype>

#include "common/json_value.h"
#include "config/app_config.h"
#include "core/installroot/paths.h"
#include "core/netinfo/network_profile.h"
#include "reports/client_diagnostics.h"
#include "reports/outbox_record.h"
#include "reports/outbox_worker.h"
#include "reports/transfer_report.h"
#include "transfer/route_history.h"
#include "transfer/task.h"

namespace pelorvane::app {
namespace {

// Moves two streams out of the client: transfer completions into an outbox on disk, and
// diagnostics of the current transfer to the room. The outbox is made on first use, and its
// callbacks read the App's state afresh on each call. Diagnostics are copied out under the App's
// lock, recorded in the reporter if their room is still current, then prepared and written by
// SendClientDiagnostics. App state is read through shared() or exclusive(), which must not nest,
// so methods gather values in one callback and act after it returns.
constexpr Duration kDiagnosticsWriteLimit = std::chrono::seconds(1);

int64_t unixMs(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// The reporter is built from the member clock_, since the parameter has been moved from by then;
// this relies on clock_ being declared before clientDiagnostics_.
ClientReports::ClientReports(std::shared_ptr<Clock> clock, Context life, ClientReportsHost host)
    : clock_(std::move(clock)),
      lifeCtx_(std::move(life)),
      host_(std::move(host)),
      clientDiagnostics_(std::make_shared<reports::ClientDiagnosticsReporter>(clock_)) {}

ClientReports::~ClientReports() = default;

void ClientReports::Close() {
  clientDiagnostics_.reset();  // joins its loop
  std::shared_ptr<reports::TransferReportOutbox> outbox;
  {
    std::lock_guard lk(outboxMu_);
    // Only the pointer moves under the lock. The release that may join the worker comes after it,
    // so outboxMu_ is not held during the wait.
    outbox = std::move(transferOutbox_);
  }
  outbox.reset();  // joins its worker unless a hand-over still holds it
}

// ---- report outbox ----

std::shared_ptr<reports::TransferReportOutbox> ClientReports::EnsureTransferReportOutbox(const Context* ctx) {
  // Held through creation and Start, so callers arriving together share one outbox and none
  // receives it unstarted. The App's lock is taken inside this one, so never call this from within
  // a withState callback.
  std::lock_guard g(outboxMu_);
  if (transferOutbox_) return transferOutbox_;
  std::filesystem::path base;
  // Copies the path, because the pointer in the view is valid only inside the callback. An empty
  // result falls back to the hidden folder beside the executable, and if that is unknown too, no
  // outbox is made and a later call tries again.
  shared([&](const ClientReportsView& v) {
    if (v.hiddenDir) base = *v.hiddenDir;
  });
  if (base.empty()) {
    const std::filesystem::path dir = host_.exeDir();
    if (!dir.empty()) base = dir / core::installroot::kHiddenDirName;
  }
  if (base.empty()) return nullptr;

  reports::OutboxOptions o;
  o.clock = clock_;
  // Worked out at each call and not stored, so a changed server host in the configuration is
  // picked up without a new outbox.
  o.destination = [this]() -> Result<reports::ReportDestination> {
    std::string host;
    shared([&](const ClientReportsView& v) {
      host = v.config ? config::GetServerHost(v.config) : std::string(reports::kDefaultServerHost);
    });
    return reports::TransferReportDestination(host);
  };
  o.active = [this] {
    bool active = false;
    shared([&](const ClientReportsView& v) {
      // True while a transfer runs, or while the active task has not ended. With transferring
      // false and an active task of ended status it is false, as it is with no active task.
      active = v.transferring || (v.activeTask && !transfer::IsEndedStatus(v.activeTask->Status));
    });
    return active;
  };
  o.log = [this](std::string_view line) { writeLog(line); };
  auto outbox = std::make_shared<reports::TransferReportOutbox>(base / "telemetry" / "outbox", std::move(o));
  outbox->Start(ctx ? *ctx : lifeCtx_);
  transferOutbox_ = outbox;
  return outbox;
}

void ClientReports::EnsureShellTransferReportOutbox() {
  // Kept in a local because the next call receives a pointer into it; an empty optional becomes
  // null, which selects lifeCtx_.
  std::optional<Context> ctx = host_.shellContext();
  (void)EnsureTransferReportOutbox(ctx ? &*ctx : nullptr);
}

void ClientReports::StopTransferReportOutbox() {
  std::shared_ptr<reports::TransferReportOutbox> outbox;
  {
    std::lock_guard g(outboxMu_);
    // Copies the pointer and leaves the member set, so a later EnsureTransferReportOutbox returns
    // this same object and does not start another. Stop then runs without outboxMu_.
    outbox = transferOutbox_;
  }
  if (outbox) outbox->Stop();
}

void ClientReports::EnqueueTransferCompletion(const transfer::TransferCompletionNotice& notice) {
  // May be null when no folder is found, and is passed on as such. The local pointer keeps the
  // outbox alive during the hand-over even if Close runs meanwhile.
  auto outbox = EnsureTransferReportOutbox();
  reports::EnqueueTransferCompletion(
      outbox.get(), notice, clock_->WallNow(), [this](std::string_view line) { writeLog(line); },
      [this](std::string_view room, const reports::ClientDiagnosticEvent& e) { QueueClientDiagnosticEvent(room, e); });
}

void ClientReports::NotifyTransferComplete(const transfer::TransferTask& snapshot) {
  std::shared_ptr<const transfer::TransferCompletionNotice> notice = snapshot.completionNotice;
  if (!notice) {
    shared([&](const ClientReportsView& v) {
      // Used when the snapshot has no notice of its own: the first record with the same ID and a
      // notice wins. The shared pointer is copied out and enqueued after the lock is released,
      // since enqueueing takes outboxMu_ first and the App's lock second.
      for (const transfer::TransferTask* t : {v.activeTask, v.transferringTask, v.lastTransfer}) {
        if (t && t->ID == snapshot.ID && t->completionNotice) {
          notice = t->completionNotice;
          break;
        }
      }
    });
  }
  if (notice) EnqueueTransferCompletion(*notice);
}

// ---- client diagnostics reporter ----

void ClientReports::StartClientDiagnostics(const Context& ctx) {
  clientDiagnostics_->Start(ctx, [this](const Context& c) { SendClientDiagnostics(c); });
}

void ClientReports::WakeClientDiagnostics() { clientDiagnostics_->Wake(); }

void ClientReports::RecordClientDiagnosticSnapshot(std::string_view room, WallTime now,
                                                   const transfer::TransferRouteEvidence* evidence,
                                                   const reports::ClientDiagnosticsSnapshot& s) {
  if (room.empty() || s.taskID.empty()) return;
  shared([&](const ClientReportsView& v) {
    // Check and record happen under one shared lock, so a room change made under the exclusive
    // lock cannot slip between them and file the snapshot under a room already left.
    if (room != v.room) return;
    clientDiagnostics_->RecordSnapshot(room, now, evidence, s);
  });
}

void ClientReports::CaptureTaskDiagnostics(std::string_view taskID) {
  const WallTime now = clock_->WallNow();
  reports::ClientDiagnosticsSnapshot s;
  std::optional<transfer::TransferRouteEvidence> evidence;
  std::string room;
  bool found = false;
  exclusive([&](const ClientReportsView& v) {
    transfer::TransferTask* task = nullptr;
    // The active task goes first, so if both records carry the ID, the active one is captured.
    if (v.activeTask && v.activeTask->ID == taskID) task = v.activeTask;
    else if (v.lastTransfer && v.lastTransfer->ID == taskID) task = v.lastTransfer;
    if (!task) return;
    found = true;
    s = reports::ClientTaskSnapshotLocked(task, now);
    evidence = reports::EndedTaskEvidenceLocked(task);
    room = std::string(v.room);
  });
  if (!found) return;
  // Outside the callback because this call takes the App's lock again, and mu_ is not recursive.
  RecordClientDiagnosticSnapshot(room, now, evidence ? &*evidence : nullptr, s);
}

void ClientReports::RecordTaskDiagnosticSnapshot(const transfer::TransferTask& snapshot) {
  const WallTime now = clock_->WallNow();
  transfer::TransferTask copy = snapshot;
  std::string room;
  shared([&](const ClientReportsView& v) { room = std::string(v.room); });
  auto evidence = reports::EndedTaskEvidenceLocked(&copy);
  RecordClientDiagnosticSnapshot(room, now, evidence ? &*evidence : nullptr,
                                 reports::ClientTaskSnapshotLocked(&copy, now));
}

void ClientReports::RecordClientDiagnosticEvent(std::string_view stage, std::string_view code,
                                                const std::shared_ptr<transfer::TransferTask>& task) {
  const WallTime now = clock_->WallNow();
  reports::ClientDiagnosticEvent e;
  std::string room;
  bool other = false;
  exclusive([&](const ClientReportsView& v) {
    room = std::string(v.room);
    e.stage = std::string(stage);
    e.code = std::string(code);
    e.actor = "system";
    e.observedAtUnixMs = unixMs(now);
    if (task) {
      // Compares the object and not the ID, so another copy of the same task does not count. The
      // return leaves only the lambda; the flag makes the method drop the event.
      if (task.get() != v.activeTask) {
        other = true;
        return;
      }
      const reports::ClientDiagnosticsSnapshot s = reports::ClientTaskSnapshotLocked(task.get(), now);
      e.taskID = task->ID;
      e.offerID = task->OfferID;
      e.confirmedBytes = task->ResumeBytes;
      reports::SetEventRoute(e, s);
      e.attempt = s.attempt;
    }
  });
  if (other) return;
  QueueClientDiagnosticEvent(room, e);
}

void ClientReports::QueueClientDiagnosticEvent(std::string_view room, const reports::ClientDiagnosticEvent& e) {
  if (room.empty()) return;
  bool current = false;
  shared([&](const ClientReportsView& v) { current = room == v.room; });
  if (!current) return;
  clientDiagnostics_->QueueEvent(room, e);
}

std::function<void()> ClientReports::RegisterDiagnosticWire(const std::shared_ptr<transfer::TransferTask>& task,
                                                            std::shared_ptr<reports::DiagnosticWire> wire) {
  // Returns a callable that does nothing, so the caller can invoke the result without a test.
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
    // Clears only its own registration. If wire A was replaced by wire B, the function returned
    // for A finds B here and leaves it; the ID check does the same when one wire was registered
    // again for another task.
    if (diagWire_ == weak.lock() && diagWireTask_ == id) {
      diagWire_.reset();
      diagWireTask_.clear();
    }
  };
}

void ClientReports::SendClientDiagnostics(const Context& ctx) {
  const WallTime now = clock_->WallNow();
  reports::ClientDiagnosticsSnapshot s;
  std::optional<transfer::TransferRouteEvidence> evidence;
  std::string room, self;
  exclusive([&](const ClientReportsView& v) {
    room = std::string(v.room);
    self = std::string(v.clientID);
    // activeTask may be null here and is passed as it is; a snapshot that has no taskID is not
    // recorded below.
    s = reports::ClientTaskSnapshotLocked(v.activeTask, now);
    evidence = reports::EndedTaskEvidenceLocked(v.activeTask);
    if (v.config) s.clientVersion = v.config->Version;
  });
  std::shared_ptr<SignalConn> socket = host_.socket();
  if (room.empty() || self.empty() || !socket) return;
  s.observedAtUnixMs = unixMs(now);
  if (auto profile = host_.networkProfile(); profile && core::IsProfileReady(&*profile, now)) {
    s.nat = core::NormalizeNATTypeName(profile->Network.NATType);
    std::string reach = core::NormalizeReachability(profile->Network.AutoNATReachability);
    // The cast matters: tolower on a negative char is undefined.
    for (char& c : reach) c = char(std::tolower(static_cast<unsigned char>(c)));
    s.reachability = reach;
    if (profile->GeneratedAt) s.natObservedAtUnixMs = unixMs(*profile->GeneratedAt);
  }
  RecordClientDiagnosticSnapshot(room, now, evidence ? &*evidence : nullptr, s);
  // The App's lock is not held between the steps, so room and client ID are compared again before
  // preparing and before writing. If the client moves from room A to room B in between, the step
  // ends without writing to A.
  auto unchanged = [&] {
    bool same = false;
    shared([&](const ClientReportsView& v) { same = v.room == room && v.clientID == self; });
    return same;
  };
  if (!unchanged()) return;
  reports::ClientDiagnosticsReporter::Message m = clientDiagnostics_->Prepare(room, s, now);
  std::shared_ptr<reports::DiagnosticWire> wire;
  {
    std::lock_guard lk(diagWireMu_);
    // Matches the prepared message's task, so one task's window figures do not end up in another's
    // snapshot. WindowStats is called after diagWireMu_ is released.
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
  // Bounds the write to one second, or less if ctx ends sooner, so a stalled socket cannot hold
  // the reporter's loop for long.
  auto [wctx, cancel] = WithTimeout(ctx, kDiagnosticsWriteLimit);
  ScopedCancel guard(cancel);
  if (!host_.writeDiagnostics(wctx, room, self, *payload)) return;
  // Reached only after a successful write, so the reporter is not told that a failed message was
  // sent.
  clientDiagnostics_->Sent(m);
}

// ---- the service ----

void AppTransferReports::EnsureTransferReportOutbox() {
  // Does nothing until Bind has stored the reports.
  if (ClientReports* r = reports_.load()) r->EnsureShellTransferReportOutbox();
}

void AppTransferReports::StopTransferReportOutbox() {
  if (ClientReports* r = reports_.load()) r->StopTransferReportOutbox();
}

}  // namespace pelorvane::app
