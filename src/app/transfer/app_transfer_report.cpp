// The completion report of a task, frozen from the App's state at the task's
// end; and the freeze of downloads that end outside the task runner.
#include "app/app.h"
#include "config/app_config.h"
#include "reports/transfer_report.h"
#include "transfer/transport_path.h"

namespace pelorvane::app {

// Runs with the App's lock held, so the room, NAT and punch values in the context belong to one
// moment. The report is frozen into the task before the service hook runs, because the hook may
// rely on it.
void App::freezeTransferCompletionLocked(TransferTask& task, std::string_view peerID, std::string_view peerNATType) {
  reports::ReportContext ctx;
  ctx.clientID = clientID_;
  ctx.natType = natType_;
  ctx.roomID = currentGroup_;
  if (appConfig_) {
    ctx.appVersion = appConfig_->Version;
    ctx.serverHost = config::GetServerHost(appConfig_.get());
  }
  ctx.slowSideCode = slowSideCode_.load();
  ctx.punchStrategy = punchStrategy_;
  ctx.localNATClass = punchLocalClass_;
  ctx.remoteNATClass = punchRemoteClass_;
  reports::FreezeTransferCompletionLocked(&task, ctx, peerID, peerNATType, clock_->WallNow());
  transferServices().FreezeTransferCompletionLocked(task, peerID, peerNATType);
}

std::shared_ptr<TransferTask> App::freezeStandaloneTransferCompletionLocked(const std::shared_ptr<TransferTask>& task) {
  if (!task || task != activeTask_ || task == transferringTask_) return nullptr;
  // Completed and failed are the two end states frozen here; a task in another status is left as
  // it is and the caller gets null.
  if (task->Status != task_status::kCompleted && task->Status != task_status::kFailed) return nullptr;
  if (task->TransportPath) {
    // The record is shared and const, so a copy is changed and swapped in; a reader holding the
    // old pointer keeps a consistent record.
    transfer::P2PPathState p = *task->TransportPath;
    p.Phase = task->Status == task_status::kCompleted ? "completed" : "failed";
    task->TransportPath =
        std::make_shared<const transfer::TransportPathState>(transfer::NewTransportPath(p, task->TransportPath->TaskID));
  }
  freezeTransferCompletionLocked(*task, "", "Unknown");
  // A detached copy lets the caller go on with the result after the lock is released.
  return std::make_shared<TransferTask>(transfer::copyTransferSnapshot(*task));
}

}  // namespace pelorvane::app
