// Stage coordination of a task's online session: the coordination of
// online/stage.h wired to the task, the room socket, the receipts and the
// task's rate observation.
#include "app/online/online_transfer.h"
#include "online/receipts.h"
#include "online/session.h"
#include "transfer/attempt.h"

namespace pelorvane::app {

// Built from the session ID, route round, index and channel, all read under one lock. An empty
// result means there is no session.
std::string OnlineTransfer::onlineStageAttemptID(const TaskRef& task, int64_t index, std::string_view channel) const {
  std::shared_lock lk(s_.mu);
  if (!task || !task->onlinePolicy) return "";
  return online::OnlineStageAttemptID(task->onlinePolicy->id, task->onlinePolicy->routeRound, index, channel);
}

// Copies the session facts once, then hands over hooks for everything that may change during the
// stage. The hooks that touch shared state take the lock themselves, so they must be called
// without it.
online::StageResult OnlineTransfer::coordinateOnlineStage(const Context& ctx, const TaskRef& task, int64_t index,
                                                          const std::string& channel, bool available,
                                                          online::OnlineStageRunner runner) {
  std::shared_ptr<online::OnlinePolicySession> session;
  online::StageCall call;
  {
    std::shared_lock lk(s_.mu);
    if (!task || !task->onlinePolicy) return {true, Fail("online policy session missing")};
    session = task->onlinePolicy;
    call.sessionID = session->id;
    // The round is fixed for this call; a later change to the session's round does not affect a
    // stage already under way.
    call.round = session->routeRound;
    call.download = task->Direction == "download";
    call.inbox = session->inbox;
  }
  call.index = index;
  call.channel = channel;
  call.available = available;

  online::StageHooks hooks;
  // Returns a copy, so the coordination can examine the route without holding the lock. Changes
  // take effect only through storeRoute, which replaces the whole value.
  hooks.loadRoute = [this, session] {
    std::shared_lock lk(s_.mu);
    return session->route;
  };
  hooks.storeRoute = [this, session](const online::OnlineTransferStage& stage) {
    std::unique_lock lk(s_.mu);
    session->route = stage;
  };
  hooks.send = [this, task](const Context& c, online::OnlinePolicyControl m) {
    (void)sendOnlinePolicyControl(c, task, std::move(m));
  };
  // The task check comes first, so its error wins when the task was also terminated.
  hooks.check = [this, task]() -> Status {
    if (Status st = host_->checkTransferTask(task); !st) return st;
    if (host_->isTaskTerminated()) return Fail(transfer::TerminationErr(host_->terminationReason()));
    return Ok();
  };
  hooks.localRateSample = [this, task](const std::string& id) { return onlineTransportRateSample(task, id); };
  hooks.peerRateSample = [this, task](const std::string& id, const std::optional<online::RateSample>& s) {
    applyPeerOnlineTransportRateSample(task, id, s);
  };
  hooks.rememberFinal = [this, task](const std::string& id, online::OnlinePolicyControl m) {
    // The route key keeps this receipt apart from the database stage's, which is stored under the
    // bare session ID.
    rememberOnlineControlReceipt(task, online::RouteReceiptKey(id), std::move(m));
  };
  hooks.spawn = [this](std::function<void()> fn) { return host_->spawnBackground("online-stage-body", std::move(fn)); };
  return online::CoordinateOnlineStage(ctx, hooks, call, std::move(runner));
}

}  // namespace pelorvane::app
