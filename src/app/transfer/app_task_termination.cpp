// Task termination: the local user ends the active task and tells the peer
// with a notice resent until acknowledged; a peer's notice ends the matching
// task here (or withdraws its queued request) and is acknowledged once this
// side's runner has stopped; an acknowledgement stops the resending.
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "base/log_text.h"
#include "transfer/task_messages.h"

namespace pelorvane::app {

// One notice being delivered.
struct TaskTerminationDelivery {
  // Fixed when the delivery starts. acceptTaskTerminationReceipt compares a receipt with all four
  // before it stops the resending.
  std::string group, peerID, taskID, offerID;
  std::shared_ptr<Signal> done = std::make_shared<Signal>();
  // Set by the first valid receipt, so that further receipts for the same notice are not counted
  // again.
  std::atomic<bool> accepted{false};
};

namespace {

using transfer::IsEndedStatus;

// Room for exactly six passes of one second each, matching kNoticeWrites and kNoticeInterval.
// Change the three together.
constexpr Duration kDeliveryBudget = std::chrono::seconds(6);
constexpr Duration kNoticeInterval = std::chrono::seconds(1);
constexpr int kNoticeWrites = 6;
constexpr Duration kAckBudget = std::chrono::seconds(6);
constexpr Duration kAckTick = std::chrono::milliseconds(10);
// Acknowledgement tasks at once (waiting or writing); one wait per
// notification id.
constexpr size_t kMaxAckTasks = 32;
// Withdrawals of requests never seen are remembered up to this many per room,
// cancelled tasks and requests of any kind up to this many; past either
// bound the oldest of its kind go.
constexpr size_t kMaxUnseenWithdrawals = 1024;
constexpr size_t kMaxCancelledTasks = 4096;

// The zero byte keeps the two parts apart: "ab" with "c" and "a" with "bc" would otherwise give
// the same key.
std::string cancelledKey(std::string_view requester, std::string_view taskID) {
  std::string k(requester);
  k.push_back('\0');
  k.append(taskID);
  return k;
}

// An empty offer id in the notice matches any offer, but the task id and the peer must always
// agree. A null task never matches.
bool matchesNotice(const TransferTask* t, const common::TaskTerminationPayload& n, std::string_view sender) {
  return t && t->ID == n.task_id && t->PeerID == sender && (n.offer_id.empty() || n.offer_id == t->OfferID);
}

std::string eventArg(const std::string& json) { return "[" + json + "]"; }

}  // namespace

void App::bindTaskToPeerSessionLocked(const std::shared_ptr<TransferTask>& task) {
  sessionBoundTask_ = task;
  auto s = task ? memberSessions_.find(task->PeerID) : memberSessions_.end();
  // Zero stands for no known session. terminateTransferTask then skips the session comparison for
  // this task.
  sessionBoundPeer_ = s == memberSessions_.end() ? 0 : s->second;
}

void App::restoreCancelledPluginFailuresLocked(TransferTask& task) {
  pluginTransfers_->restoreCancelledPluginFailuresLocked(task);
}

// Keeps a cancelled request and its age. The maps in order must stay in step: all lists every key
// by age, unseen the subset of withdrawals without a known request, and age leads from a key back
// to its number.
void App::rememberCancelledTaskLocked(const std::string& requester, const std::string& taskID,
                                      const std::string& offerID, bool unseen) {
  std::string key = cancelledKey(requester, taskID);
  CancelledTaskOrder& order = cancelledTaskOrder_;
  // A repeat replaces the offer id but keeps the first age, so repeated notices do not make an
  // entry younger.
  auto [it, inserted] = cancelledTaskRequests_.insert_or_assign(key, offerID);
  if (!inserted) {
    // Cancelled here after all: no longer one of the unseen withdrawals.
    if (auto a = order.age.find(key); !unseen && a != order.age.end()) order.unseen.erase(a->second);
    return;
  }
  // The number only grows, so the first element of either age map is the oldest entry.
  const uint64_t age = order.next++;
  order.all.emplace(age, key);
  if (unseen) order.unseen.emplace(age, key);
  order.age.emplace(std::move(key), age);
  // Drops one entry from all four containers. The unseen mark goes first, before the early return,
  // so the loop over unseen shrinks on each turn and must end. A 1025th unseen withdrawal pushes
  // out the oldest unseen one only.
  auto forget = [&](uint64_t oldest) {
    order.unseen.erase(oldest);
    auto k = order.all.find(oldest);
    if (k == order.all.end()) return;
    cancelledTaskRequests_.erase(k->second);
    order.age.erase(k->second);
    order.all.erase(k);
  };
  while (order.unseen.size() > kMaxUnseenWithdrawals) forget(order.unseen.begin()->first);
  while (order.all.size() > kMaxCancelledTasks) forget(order.all.begin()->first);
}

// Builds a record for a request that never became the active task here. File name, size and hash
// are filled in only if the offer is still found; otherwise they keep their defaults.
std::shared_ptr<TransferTask> App::retainedRecordLocked(const std::string& sender, const std::string& taskID,
                                                        const std::string& offerID) const {
  auto r = std::make_shared<TransferTask>();
  r->ID = taskID;
  r->OfferID = offerID;
  r->PeerID = sender;
  r->Direction = "upload";
  r->Status = std::string(task_status::kTerminatedByPeer);
  r->Error = "peer_cancelled";
  if (auto o = offers_.Find(offerID)) {
    r->FileName = o->FileName;
    r->FileSize = o->FileSize;
    r->FileMD5 = o->FileMD5;
  }
  return r;
}

std::shared_ptr<TransferTask> App::removeTerminatedFileRequestLocked(const std::string& sender,
                                                                    const common::TaskTerminationPayload& notice) {
  // The oldest of the sender's own entries (a bounded few) that matches.
  auto it = pendingFileReqs_.end();
  // Starts at the sender's first entry and stops at the first one of another receiver, which
  // relies on the container being ordered by ReceiverID first. Among matching entries the smallest
  // Seq wins.
  for (auto e = pendingFileReqs_.lower_bound(PendingFileReqKey{sender, {}});
       e != pendingFileReqs_.end() && e->ReceiverID == sender; ++e) {
    if (e->TaskID == notice.task_id && (notice.offer_id.empty() || e->OfferID == notice.offer_id) &&
        (it == pendingFileReqs_.end() || e->Seq < it->Seq))
      it = e;
  }
  if (it == pendingFileReqs_.end()) return nullptr;
  QueuedFileReq entry = eraseFileReqLocked(it);
  // Remembered after the removal, so that a repeated notice with the same offer id is still
  // acknowledged although the queue entry is gone.
  rememberCancelledTaskLocked(sender, entry.TaskID, entry.OfferID);
  return retainedRecordLocked(sender, entry.TaskID, entry.OfferID);
}

// A null message means the local user ends the task; otherwise it is a peer's notice or a receipt.
void App::terminateTransferTask(const common::SignalMessage* msg) {
  common::TaskTerminationPayload notice;
  if (msg) {
    auto p = common::ParseTaskTerminationPayload(msg->payload);
    if (!p) return;
    // Receipts branch off before mu_ is taken, because acceptTaskTerminationReceipt locks it
    // itself.
    if (p->ack) {
      acceptTaskTerminationReceipt(*msg, *p);
      return;
    }
    notice = std::move(*p);
  }
  // The lock is handed on by reference. noticeForAnotherTask and endActiveTask finish their state
  // changes under it and release it before they emit events or start work.
  std::unique_lock lk(mu_);
  if (msg) {
    if (msg->group_key.empty() || msg->group_key != currentGroup_ || msg->sender_id.empty() ||
        (!notice.target_client_id.empty() && notice.target_client_id != clientID_))
      return;
    if (!matchesNotice(activeTask_.get(), notice, msg->sender_id)) {
      noticeForAnotherTask(lk, *msg, notice);
      return;
    }
    // Only the peer's signalling session that the task was made with ends
    // it: after a leave, or on a session this client saw begin since,
    // whoever speaks for the id is not known to be that peer.
    bool otherSession = peerLeftTask_.lock() == activeTask_;
    // With the task bound to session 7, a sender now listed under session 9, or not listed at all,
    // is refused.
    if (sessionBoundTask_.lock() == activeTask_ && sessionBoundPeer_ != 0) {
      auto s = memberSessions_.find(msg->sender_id);
      otherSession = otherSession || s == memberSessions_.end() || s->second != sessionBoundPeer_;
    }
    if (otherSession) {
      // Copied while the lock is held, since activeTask_ may change as soon as it is released.
      const std::string taskID = activeTask_->ID;
      lk.unlock();
      // Logs the first refusal and then every thousandth, so a stream of stale notices cannot
      // flood the log.
      if (uint64_t n = ++refusedStaleNotices_; n == 1 || n % 1000 == 0)
        stdErr(fmt::format("[Signaling] task_term for {} ignored: not from its peer's session ({} ignored so far)",
                           LogText(taskID, 64), n));
      return;
    }
  }
  endActiveTask(lk, msg, msg ? &notice : nullptr);
}

// Handles a notice that does not match the active task. It may withdraw a queued request, leave a
// mark for a request not seen yet, or repeat the acknowledgement for a task that has already
// ended.
void App::noticeForAnotherTask(std::unique_lock<std::shared_mutex>& lk, const common::SignalMessage& msg,
                               const common::TaskTerminationPayload& notice) {
  const std::string& sender = msg.sender_id;
  if (activeTask_ && activeTask_->ID == notice.task_id) return;  // another peer or offer: not ours
  const std::string key = cancelledKey(sender, notice.task_id);
  std::shared_ptr<TransferTask> retained = removeTerminatedFileRequestLocked(sender, notice);
  if (!retained && !notice.offer_id.empty()) {
    auto c = cancelledTaskRequests_.find(key);
    const bool known = c != cancelledTaskRequests_.end() && c->second == notice.offer_id;
    const auto offer = offers_.Find(notice.offer_id);
    const bool own = offer && offer->OwnerID == clientID_;
    // Only a new withdrawal of one of this client's own offers is remembered. The known test keeps
    // a repeated notice from producing a second retained record and event.
    if (!known && own) {
      rememberCancelledTaskLocked(sender, notice.task_id, notice.offer_id, true);
      retained = retainedRecordLocked(sender, notice.task_id, notice.offer_id);
    }
  }
  // Evaluated before lastTransferSnapshot_ is replaced below; afterwards the comparison would be
  // with the new record.
  const bool lastMatched = matchesNotice(lastTransferSnapshot_.get(), notice, sender);
  std::shared_ptr<TransferTask> retainedCopy;
  if (retained) {
    freezeTransferCompletionLocked(*retained, "", "Unknown");
    lastTransferSnapshot_ = transfer::copyTransferSnapshot(retained.get());
    retainedCopy = transfer::copyTransferSnapshot(retained.get());
  }
  // Looked up again because the code above may have added or dropped entries since the first
  // search.
  auto c = cancelledTaskRequests_.find(key);
  const bool ackDue = retained || lastMatched || (c != cancelledTaskRequests_.end() && c->second == notice.offer_id);
  // A terminated task can leave activeTask_ while its runner is still winding down. The
  // acknowledgement then has to wait for that runner.
  TaskRef waitFor = matchesNotice(transferringTask_.get(), notice, sender) ? transferringTask_ : nullptr;
  lk.unlock();
  if (retainedCopy) {
    emitEvent(events::kTaskRetained, eventArg(transfer::TransferTaskJson(*retainedCopy)));
    transferServices().NotifyTransferComplete(*retainedCopy, "", "Unknown");
  }
  if (ackDue) startTerminationAck(msg, notice, waitFor);
}

// Settles the task under the lock, then cancels its work and tells the page, the peer and the
// services without it. A null msg marks a local termination; notice must be set whenever msg is.
void App::endActiveTask(std::unique_lock<std::shared_mutex>& lk, const common::SignalMessage* msg,
                        const common::TaskTerminationPayload* notice) {
  TaskRef task = activeTask_;
  // A peer's notice for a task that has already ended still gets its acknowledgement, otherwise
  // the peer would keep resending.
  if (!task || IsEndedStatus(task->Status)) {
    lk.unlock();
    if (msg) startTerminationAck(*msg, *notice, task);
    return;
  }
  const bool local = msg == nullptr;
  rememberCancelledTaskLocked(task->PeerID, task->ID, task->OfferID);
  restoreCancelledPluginFailuresLocked(*task);
  relayExhaustedTasks_.erase(task->ID);
  relayExhaustedReasons_.erase(task->ID);
  task->Status = std::string(local ? task_status::kTerminated : task_status::kTerminatedByPeer);
  task->Error = local ? "user_cancelled" : "peer_cancelled";
  transferStatus_ = std::string(transfer::TerminationStatusText(local, task->Direction));
  if (task->TransportPath) {
    // The path object is replaced, not edited: it is shared and const, so a reader that still
    // holds the old pointer sees it unchanged.
    transfer::P2PPathState closed = *task->TransportPath;
    closed.Phase = "closed";
    task->TransportPath =
        std::make_shared<const transfer::TransportPathState>(transfer::NewTransportPath(closed, task->TransportPath->TaskID));
  }
  freezeTransferCompletionLocked(*task, "", "Unknown");
  std::shared_ptr<TransferTask> snapshot = transfer::copyTransferSnapshot(task.get());
  if (local) {
    // The user wants this task gone, so no last record is kept and late updates from the runner
    // are dropped by id. A task ended by the peer stays visible through lastTransferSnapshot_.
    removedTransferTasks_.insert(task->ID);
    lastTransferSnapshot_.reset();
  } else {
    lastTransferSnapshot_ = transfer::copyTransferSnapshot(task.get());
  }
  // From here finalizeTransferTask sees that the task is no longer active and discards the
  // runner's result.
  activeTask_.reset();
  // While a runner is still busy, processQueue dispatches the next request when it ends. With no
  // runner, nothing else would do it, so it is started from here.
  const bool startNext = !isTransferring_ && !pendingFileReqs_.empty();
  // The cancel functions are copied under the lock but called after its release, so whatever they
  // trigger is free to take mu_.
  CancelFunc pluginTaskCancel = task->pluginTaskCancel;
  std::shared_ptr<transfer::AdaptiveTaskState> adaptive = task->adaptiveState;
  std::function<void(Error)> pluginFileCancel = task->pluginFileCancel;
  const std::string room = currentGroup_, self = clientID_;
  lk.unlock();

  transferServices().RecordClientDiagnosticSnapshot(*snapshot);
  services_.plugins->NotifyComponentWarmup(false);
  pluginTaskCancel();
  if (adaptive) adaptive->Cancel();
  if (pluginFileCancel) pluginFileCancel(ErrCanceled);
  services_.direct->ResetPunchSession();
  if (local) {
    // Delivery can take up to six seconds, so it runs as its own task on a snapshot and does not
    // hold up the user's action.
    spawnRoomTask("task-term-deliver",
                  [this, room, self, snapshot] { deliverTaskTermination(lifeCtx_, room, self, snapshot); });
  }
  if (snapshot->TransportPath)
    emitEvent(events::kTransportPathUpdated, eventArg(transfer::TransportPathJson(*snapshot->TransportPath)));
  if (local) {
    // Sent in place of "task_updated", which would be dropped because the id is already in
    // removedTransferTasks_.
    transfer::TaskRemovedEvent ev{snapshot->ID, snapshot->OfferID, snapshot->Direction, "local_termination",
                                  transfer::NextTaskRemovedSequence()};
    emitEvent(events::kTaskRemoved, eventArg(transfer::TaskRemovedEventJson(ev)));
  } else {
    emitTaskUpdated(*snapshot);
  }
  updateGlobalStatus();
  transferServices().NotifyTransferComplete(*snapshot, "", "Unknown");
  if (startNext) spawnRoomTask("dispatch-next-request", [this] { dispatchNextPendingFileReq(); });
  if (!local) startTerminationAck(*msg, *notice, task);
}

void App::deliverTaskTermination(const Context& parent, std::string room, std::string self,
                                 std::shared_ptr<TransferTask> snapshot) {
  if (!snapshot) return;
  auto [ctx, cancel] = WithTimeout(parent, kDeliveryBudget);
  ScopedCancel guard(cancel);
  // One id serves every resend of this notice, so a receipt for any of them ends the delivery.
  auto id = RandomHexID(16);
  if (!id) {
    writeLogf("[task_term] notice for {} not sent: {}", snapshot->ID, id.error());
    return;
  }
  auto delivery = std::make_shared<TaskTerminationDelivery>();
  delivery->group = room;
  delivery->peerID = snapshot->PeerID;
  delivery->taskID = snapshot->ID;
  delivery->offerID = snapshot->OfferID;
  {
    std::unique_lock lk(mu_);
    // Registered before the first write, because the receipt may arrive before that write returns.
    taskTermDeliveries_[*id] = delivery;
  }
  // Removes the entry on every way out. The destructor takes mu_, so no lock on it may still be
  // held then; the early return in the loop is fine, as its inner lock is destroyed first.
  struct Forget {
    App& a;
    const std::string& id;
    ~Forget() {
      std::unique_lock lk(a.mu_);
      a.taskTermDeliveries_.erase(id);
    }
  } forget{*this, *id};
  const common::JsonValue payload = transfer::TerminationPayloadJson(
      transfer::TerminationNotice(snapshot->ID, snapshot->OfferID, snapshot->PeerID, *id));
  for (int pass = 0; pass < kNoticeWrites; ++pass) {
    {
      std::shared_lock lk(mu_);
      // A notice belongs to the room and client id it was made under, so a change of either stops
      // the resending.
      if (currentGroup_ != room || clientID_ != self) return;
    }
    if (ctx.Done()) return;
    // One second per pass: the write within it, then the wait for the rest.
    auto [passCtx, passCancel] = WithTimeout(ctx, kNoticeInterval);
    ScopedCancel passGuard(passCancel);
    (void)writeTransportPluginMessageOn(passCtx, nullptr, "task_term", room, self, payload);
    // The write result is ignored, since a failed write is simply followed by the next pass. A
    // receipt after 1.3 seconds ends the wait in the second pass, and no third notice goes out.
    if (delivery->done->Wait(passCtx) || ctx.Done()) return;
  }
}

void App::acceptTaskTerminationReceipt(const common::SignalMessage& msg, const common::TaskTerminationPayload& r) {
  std::shared_ptr<TaskTerminationDelivery> d;
  {
    std::shared_lock lk(mu_);
    auto it = taskTermDeliveries_.find(r.notification_id);
    if (it == taskTermDeliveries_.end()) return;
    const auto& cand = it->second;
    if (msg.group_key != cand->group || msg.group_key != currentGroup_ || msg.sender_id != cand->peerID ||
        r.target_client_id != clientID_ || r.task_id != cand->taskID || r.offer_id != cand->offerID)
      return;
    // The shared pointer keeps the delivery alive after the lock is released, even if its task
    // ends and erases the map entry.
    d = cand;
  }
  // Several resent notices can each bring a receipt. Only the first fires the signal and queues
  // the event.
  if (d->accepted.exchange(true)) return;
  d->done->Fire();
  ClientDiagnosticEvent ev;
  ev.stage = "cancel_confirmed";
  ev.actor = "system";
  ev.code = "cancelled";
  ev.taskID = d->taskID;
  ev.offerID = d->offerID;
  ev.observedAtUnixMs = clock_->UnixMilli();
  transferServices().QueueClientDiagnosticEvent(d->group, ev);
}

void App::startTerminationAck(const common::SignalMessage& msg, const common::TaskTerminationPayload& notice,
                              TaskRef waitFor) {
  // A receipt is matched by its notification id, so a notice without one cannot be answered.
  if (notice.notification_id.empty()) return;
  {
    std::unique_lock lk(mu_);
    // A wait for this notice still waits for the runner and will answer; past
    // the bound the notice goes unanswered.
    if (terminationAckWaits_.count(notice.notification_id) || terminationAckTasks_ >= kMaxAckTasks) return;
    terminationAckWaits_.insert(notice.notification_id);
    ++terminationAckTasks_;
  }
  // Message, notice and task are captured by value, because the caller's references may be gone
  // before the task runs.
  spawnRoomTask("task-term-ack", [this, msg, notice, waitFor] {
    const bool answered = acknowledgeTaskTermination(msg, notice, waitFor);
    // When answered, acknowledgeTaskTermination has already erased the id. Erasing it again could
    // remove the mark of a newer wait for the same notice.
    std::unique_lock lk(mu_);
    // Once answered, the id may already wait again for a repeated notice.
    if (!answered) terminationAckWaits_.erase(notice.notification_id);
    --terminationAckTasks_;
  });
}

bool App::acknowledgeTaskTermination(const common::SignalMessage& msg, const common::TaskTerminationPayload& notice,
                                     TaskRef waitFor) {
  if (notice.notification_id.empty()) return false;
  auto [ctx, cancel] = WithTimeout(lifeCtx_, kAckBudget);
  ScopedCancel guard(cancel);
  for (;;) {
    bool sameRoom = false, ready = false;
    std::string self;
    std::shared_ptr<Signal> done;
    {
      std::shared_lock lk(mu_);
      sameRoom = msg.group_key == currentGroup_;
      self = clientID_;
      if (waitFor) done = waitFor->queueDone;
      // With a signal, readiness means that the runner fired it. Without one the task was never
      // taken by a runner, or there is none to wait for, and it is enough that it is not the
      // transferring task.
      ready = done ? done->Fired() : (!waitFor || waitFor != transferringTask_);
    }
    // After a room change the acknowledgement is dropped, since it would belong to a room this
    // client has left.
    if (!sameRoom) return false;
    if (ready) {
      // From here a repeated notice gets an answer of its own.
      {
        std::unique_lock lk(mu_);
        terminationAckWaits_.erase(notice.notification_id);
      }
      const common::JsonValue payload = transfer::TerminationPayloadJson(transfer::TerminationAck(notice, msg.sender_id));
      (void)writeTransportPluginMessageOn(ctx, nullptr, "task_term", msg.group_key, self, payload);
      // True means an answer was attempted; the write result is not checked. If it was lost, the
      // peer's next notice can start a new acknowledgement, as the id was released above.
      return true;
    }
    if (ctx.Done()) return false;
    // The tick, cut short when the runner ends.
    auto [tick, tcancel] = WithTimeout(ctx, kAckTick);
    ScopedCancel tguard(tcancel);
    if (done)
      done->Wait(tick);
    else
      tick.Wait();
  }
}

}  // namespace pelorvane::app
