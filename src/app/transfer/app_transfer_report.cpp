// The completion report of a task, frozen from the App's state at the task's end.
#include "app/app.h"
#include "config/app_config.h"
#include "reports/transfer_report.h"

namespace pelorvane::app {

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

}  // namespace pelorvane::app
