// Transport rates of a task's online stage: the observation's progress
// function, its one-second window task, the samples exchanged with the peer
// and the snapshots sent to the page.
#include "app/events.h"
#include "app/online/online_transfer.h"
#include "online/transport_rates.h"

namespace pelorvane::app {

// An empty snapshot sends nothing. The brackets make the event's arguments a one-element JSON
// array. Callers release the state lock before calling.
void OnlineTransfer::emitRates(const std::optional<transfer::OnlineTransportRates>& snap) {
  if (snap)
    host_->emitEvent(events::kOnlineTransportRatesUpdated, "[" + transfer::OnlineTransportRatesJson(*snap) + "]");
}

// Compares addresses, not IDs, so a new task object that reuses an ID does not inherit the old
// observation. The caller holds the lock.
bool OnlineTransfer::onlineTransportRateCurrentLocked(const TransferTask& task,
                                                      const transfer::OnlineTransportRateState& state) const {
  return &task == s_.activeTask.get() && state.CurrentLocked(task, s_.currentGroup);
}

// Returns a progress function that takes the file offset. If the observation cannot start, the
// returned function does nothing, so callers need not test it.
std::function<void(int64_t)> OnlineTransfer::beginOnlineTransportRate(const Context& ctx, const TaskRef& task,
                                                                      const std::string& attemptID, bool dual) {
  auto none = [](int64_t) {};
  std::shared_ptr<online::TransportRateObservation> obs;
  std::optional<transfer::OnlineTransportRates> snap;
  {
    std::unique_lock lk(s_.mu);
    // Checked under the same lock that starts the observation, so the task cannot end or be
    // replaced in between.
    if (!task || task != s_.activeTask || transfer::IsEndedStatus(task->Status) || attemptID.empty() || ctx.Done() ||
        (task->Direction != "upload" && task->Direction != "download"))
      return none;
    obs = online::StartObservation(*task, ctx, s_.currentGroup, attemptID, dual, clock_->WallNow());
    snap = task->OnlineTransportRates;
  }
  emitRates(snap);

  // The window task: one snapshot per second with new bytes, until the
  // observation is no longer current or its context ends; then it closes.
  const bool started = host_->spawnBackground("online-transport-rate", [this, task, obs] {
    // The wait has to end with either of two contexts: the observation's, as the parent, and the
    // application's, through the callback registered next.
    auto [wctx, cancel] = WithCancel(obs->ctx);
    const uint64_t onEnd = lifeCtx_.OnDone([cancel] { cancel(); });
    auto ticks = std::make_shared<Chan<int>>(1);
    std::shared_ptr<Timer> timer;
    for (;;) {
      // Armed anew in each round, so the time spent on the snapshot is added to the window instead
      // of causing a burst of ticks.
      timer = clock_->AfterFunc(online::kRateWindow, [ticks] { ticks->TrySend(1); });
      if (Select(wctx, {ticks.get()}) < 0) break;
      (void)ticks->TryRecv();
      std::optional<transfer::OnlineTransportRates> tick;
      {
        std::unique_lock lk(s_.mu);
        if (!onlineTransportRateCurrentLocked(*task, *obs)) break;
        // Without a new snapshot, tick stays empty and no event is sent for this second.
        if (online::TakeLocalSnapshot(*task, *obs, clock_->WallNow())) tick = task->OnlineTransportRates;
      }
      emitRates(tick);
    }
    if (timer) timer->Stop();
    // Removes the callback so that finished observations do not pile up on the long-lived context.
    lifeCtx_.RemoveOnDone(onEnd);
    std::optional<transfer::OnlineTransportRates> closed;
    {
      std::unique_lock lk(s_.mu);
      // Decided under the same lock as the closing, so the page gets no closing event for a task
      // or room it has left.
      const bool shown =
          task == s_.activeTask && !transfer::IsEndedStatus(task->Status) && s_.currentGroup == obs->group;
      // A task that ended keeps its closed snapshot without an event.
      if (online::CloseObservation(*task, *obs) && shown) closed = task->OnlineTransportRates;
    }
    emitRates(closed);
  });
  // No window task exists to close the observation, so it is closed here before giving up.
  if (!started) {
    std::unique_lock lk(s_.mu);
    online::CloseObservation(*task, *obs);
    return none;
  }

  // Shares ownership of the task and observation, so a late call is harmless: it finds the
  // observation no longer current and returns.
  return [this, task, obs](int64_t offset) {
    std::optional<transfer::OnlineTransportRates> final;
    {
      std::unique_lock lk(s_.mu);
      if (!onlineTransportRateCurrentLocked(*task, *obs)) return;
      if (online::AdvanceObservation(*task, *obs, offset, clock_->WallNow())) final = task->OnlineTransportRates;
    }
    emitRates(final);
  };
}

std::optional<online::RateSample> OnlineTransfer::onlineTransportRateSample(const TaskRef& task,
                                                                            std::string_view attemptID) {
  std::shared_lock lk(s_.mu);
  if (!task || !task->onlineTransportRate || !onlineTransportRateCurrentLocked(*task, *task->onlineTransportRate))
    return std::nullopt;
  // The task holds the observation through its base type; a different kind yields no sample.
  auto* obs = dynamic_cast<const online::TransportRateObservation*>(task->onlineTransportRate.get());
  if (!obs) return std::nullopt;
  return online::LocalSample(*task, *obs, attemptID, clock_->WallNow());
}

// The sample is validated before the lock is taken. It is applied only while the observation is
// current, and the page is told only if the snapshot changed as a result.
void OnlineTransfer::applyPeerOnlineTransportRateSample(const TaskRef& task, std::string_view attemptID,
                                                        const std::optional<online::RateSample>& sample) {
  if (!task || !sample || !online::ValidPeerSample(*sample)) return;
  std::optional<transfer::OnlineTransportRates> snap;
  {
    std::unique_lock lk(s_.mu);
    if (!task->onlineTransportRate || !onlineTransportRateCurrentLocked(*task, *task->onlineTransportRate)) return;
    auto* obs = dynamic_cast<online::TransportRateObservation*>(task->onlineTransportRate.get());
    if (obs && online::TakePeerSample(*task, *obs, attemptID, *sample, clock_->WallNow()))
      snap = task->OnlineTransportRates;
  }
  emitRates(snap);
}

}  // namespace pelorvane::app
