// The App's report outbox: created once, fed by the end of every task,
// stopped at shutdown; and the freeze of downloads that end outside the
// task runner.
#include "app/app.h"
#include "config/app_config.h"
#include "core/installroot/paths.h"
#include "reports/client_diagnostics.h"
#include "reports/outbox_record.h"
#include "reports/outbox_worker.h"
#include "reports/transfer_report.h"
#include "transfer/transport_path.h"

namespace pelorvane::app {

// Turns ended tasks into entries of the report outbox. The freeze runs with mu_ held and accepts
// only an active task that is completed or failed and is not transferringTask_; it sets the path's
// phase to match, freezes the completion and returns a snapshot, or null if the task does not
// qualify. notifyTransferCompleteImpl looks up a task's completion notice and
// enqueueTransferCompletion hands it to the outbox, which is created on first use.
std::shared_ptr<TransferTask> App::freezeStandaloneTransferCompletionLocked(const std::shared_ptr<TransferTask>& task) {
  if (!task || task != activeTask_ || task == transferringTask_) return nullptr;
  if (task->Status != task_status::kCompleted && task->Status != task_status::kFailed) return nullptr;
  if (task->TransportPath) {
    transfer::P2PPathState p = *task->TransportPath;
    p.Phase = task->Status == task_status::kCompleted ? "completed" : "failed";
    task->TransportPath =
        std::make_shared<const transfer::TransportPathState>(transfer::NewTransportPath(p, task->TransportPath->TaskID));
  }
  freezeTransferCompletionLocked(*task, "", "Unknown");
  return std::make_shared<TransferTask>(transfer::copyTransferSnapshot(*task));
}

// Takes transferOutboxMu_ and then mu_, so it must be called without mu_ held. With neither an
// install path nor an executable directory it returns null and stores nothing, so a later call
// tries again.
std::shared_ptr<reports::TransferReportOutbox> App::ensureTransferReportOutbox(const Context* ctx) {
  std::lock_guard g(transferOutboxMu_);
  if (transferOutbox_) return transferOutbox_;
  std::filesystem::path base;
  {
    std::shared_lock lk(mu_);
    if (installPaths_) base = installPaths_->HiddenDir;
  }
  if (base.empty()) {
    const std::filesystem::path dir = exeDir();
    if (!dir.empty()) base = dir / core::installroot::kHiddenDirName;
  }
  if (base.empty()) return nullptr;

  reports::OutboxOptions o;
  o.clock = clock_;
  // The host is read at each call, not at creation, so a changed configuration applies to later
  // reports.
  o.destination = [this]() -> Result<reports::ReportDestination> {
    std::string host;
    {
      std::shared_lock lk(mu_);
      host = appConfig_ ? config::GetServerHost(appConfig_.get()) : std::string(reports::kDefaultServerHost);
    }
    return reports::TransferReportDestination(host);
  };
  o.active = [this] {
    std::shared_lock lk(mu_);
    return isTransferring_ || (activeTask_ && !transfer::IsEndedStatus(activeTask_->Status));
  };
  o.log = [this](std::string_view line) { writeLog(line); };
  auto outbox = std::make_shared<reports::TransferReportOutbox>(base / "telemetry" / "outbox", std::move(o));
  // Only the creating call's ctx counts; later calls get the existing outbox and theirs is
  // ignored.
  outbox->Start(ctx ? *ctx : lifeCtx_);
  transferOutbox_ = outbox;
  return outbox;
}

void App::stopTransferReportOutbox() {
  std::shared_ptr<reports::TransferReportOutbox> outbox;
  {
    std::lock_guard g(transferOutboxMu_);
    // Copied so that Stop runs without the mutex. The member stays set, so a later
    // ensureTransferReportOutbox returns this outbox and starts no second one.
    outbox = transferOutbox_;
  }
  if (outbox) outbox->Stop();
}

void App::enqueueTransferCompletion(const transfer::TransferCompletionNotice& notice) {
  auto outbox = ensureTransferReportOutbox();
  reports::EnqueueTransferCompletion(
      outbox.get(), notice, clock_->WallNow(), [this](std::string_view line) { writeLog(line); },
      [this](std::string_view room, const reports::ClientDiagnosticEvent& e) { queueClientDiagnosticEvent(room, e); });
}

void App::notifyTransferCompleteImpl(const TransferTask& snapshot) {
  std::shared_ptr<const transfer::TransferCompletionNotice> notice = snapshot.completionNotice;
  if (!notice) {
    // A snapshot without a notice may predate the freeze, so the live tasks with its id are
    // searched. The lock ends before the enqueue, which takes mu_ again.
    std::shared_lock lk(mu_);
    for (const TransferTask* t : {activeTask_.get(), transferringTask_.get(), lastTransferSnapshot_.get()}) {
      if (t && t->ID == snapshot.ID && t->completionNotice) {
        notice = t->completionNotice;
        break;
      }
    }
  }
  if (notice) enqueueTransferCompletion(*notice);
}

}  // namespace pelorvane::app
