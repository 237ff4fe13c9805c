// The online policy sessions of the tasks: the stored server policy, the
// sessions' creation, the peer control messages in and out (with the
// receipts that answer repeated questions), the negotiation, and the
// database relay admission that lives beside the policy.
#include <nlohmann/json.hpp>

#include "app/online/online_transfer.h"
#include "core/pgrelay/transfer_context.h"
#include "online/delivery_receipts.h"
#include "online/negotiation.h"
#include "online/policy.h"
#include "online/session.h"
#include "transfer/attempt.h"

namespace pelorvane::app {

namespace {

// Applies to one message. A caller's context with less time left still ends the write sooner.
constexpr Duration kControlSendBudget = std::chrono::seconds(1);
// At 250 ms per tick, five seconds leave room for about 20 ticks before the negotiation fails.
constexpr Duration kNegotiationLimit = std::chrono::seconds(5);
constexpr Duration kNegotiationTick = std::chrono::milliseconds(250);
// With a look every 100 ms, this allows about 65 looks for a relay plan.
constexpr Duration kRelayPlanWait = std::chrono::milliseconds(6500);
constexpr Duration kRelayPlanLook = std::chrono::milliseconds(100);
// Equals 500 × 1048576. The limit is exclusive: 524287999 bytes pass and 524288000 are refused.
constexpr int64_t kPGDownloadLimitBytes = 524288000;

// The six fields every control message takes from its task.
void fillTaskFields(online::OnlinePolicyControl& c, const TransferTask& task, const online::OnlinePolicySession& s) {
  // Overwrites whatever the caller put in these fields, so a message cannot name another task. The
  // caller must hold the state lock while the task is read.
  c.sessionID = s.id;
  c.taskID = task.ID;
  c.offerID = task.OfferID;
  c.targetClientID = task.PeerID;
  c.fileSize = task.FileSize;
  c.fileMD5 = task.FileMD5;
}

// The receiving counterpart of fillTaskFields: five fields must match exactly, and the sender must
// be the task's peer. The target client is checked separately by handleOnlinePolicyControl.
bool sameTask(const online::OnlinePolicyControl& c, const TransferTask& task, const online::OnlinePolicySession& s,
              std::string_view sender) {
  return c.sessionID == s.id && c.taskID == task.ID && c.offerID == task.OfferID && sender == task.PeerID &&
         c.fileSize == task.FileSize && c.fileMD5 == task.FileMD5;
}

Result<common::JsonValue> controlPayload(const online::OnlinePolicyControl& c) {
  auto text = online::EncodeControl(c);
  if (!text) return Fail(text.error());
  return common::JsonValue::FromText(*text);
}

}  // namespace

// The clock and life context are taken from host_, so host_ must be declared before them in the
// class; members are initialised in declaration order.
OnlineTransfer::OnlineTransfer(std::unique_ptr<OnlineTransferHost> host, OnlineTransferState state)
    : host_(std::move(host)), s_(state), clock_(host_->clock()), lifeCtx_(host_->lifeContext()) {}

// The caller holds the exclusive lock. With revision 5 stored, an incoming 5 or 4 is ignored and 6
// replaces it. A new constant object is published instead of editing the old one, so existing
// holders keep an unchanged policy.
void OnlineTransfer::applyTransferPolicyLocked(const std::optional<common::TransferPolicy>& policy) {
  if (!policy || !policy->Validate()) return;
  if (s_.transferPolicy && s_.transferPolicy->revision >= policy->revision) return;
  s_.transferPolicy = std::make_shared<const common::TransferPolicy>(policy->Clone());
}

// The downloading side makes up the session ID, while the upload variant takes it from the
// request, which lets both peers use the same one. Returns null for an offer version other than 1
// or if no ID can be made.
std::shared_ptr<online::OnlinePolicySession> OnlineTransfer::newOnlinePolicyDownloadLocked(int64_t offerPolicyVersion) {
  if (offerPolicyVersion != 1) return nullptr;
  auto id = online::NewSessionID();
  if (!id) return nullptr;
  return online::NewOnlinePolicySession(std::move(*id), s_.transferPolicy.get(), s_.pgDSN, s_.fileRouteVersion);
}

std::shared_ptr<online::OnlinePolicySession> OnlineTransfer::newOnlinePolicyUploadLocked(
    const common::JsonValue& payload) {
  auto id = online::RequestedSessionID(*payload);
  if (!id) return nullptr;
  return online::NewOnlinePolicySession(std::move(*id), s_.transferPolicy.get(), s_.pgDSN, s_.fileRouteVersion);
}

// The room, sender and task fields are gathered under one shared lock, which is released before
// encoding and writing so that the network does not block other users of the state.
Status OnlineTransfer::sendOnlinePolicyControl(const Context& ctx, const TaskRef& task,
                                               online::OnlinePolicyControl control) {
  std::string room, self;
  {
    std::shared_lock lk(s_.mu);
    if (!task || !task->onlinePolicy) return Fail("online policy session missing");
    room = s_.currentGroup;
    self = s_.clientID;
    fillTaskFields(control, *task, *task->onlinePolicy);
  }
  auto payload = controlPayload(control);
  if (!payload) return Fail(payload.error());
  auto [c, cancel] = WithTimeout(ctx, kControlSendBudget);
  ScopedCancel guard(cancel);
  return host_->writeSignal(c, "file_req", room, self, *payload);
}

// Binds the answer to the current room and peer, so handleOnlinePolicyControl can repeat it later
// without the task. The receipt store is both filled and read under the exclusive lock.
void OnlineTransfer::rememberOnlineControlReceipt(const TaskRef& task, const std::string& key,
                                                  online::OnlinePolicyControl control) {
  std::unique_lock lk(s_.mu);
  if (!task || !task->onlinePolicy) return;
  fillTaskFields(control, *task, *task->onlinePolicy);
  onlineReceipts_.Remember(key, s_.currentGroup, task->PeerID, std::move(control), clock_->Now());
}

// False means the payload is not a control message and another handler may take it. True means it
// was consumed, even if it was malformed, misaddressed or dropped. A valid message is tried
// against stored receipts, then the active task, then deliveries kept on disk.
bool OnlineTransfer::handleOnlinePolicyControl(const common::SignalMessage& msg, const common::JsonValue& payload) {
  if (!payload.IsObject() || !payload->contains(online::kControlKey)) return false;
  // Bounded and fully checked before any lock.
  auto decoded = online::DecodeControl(*payload);
  if (!decoded) return true;
  const online::OnlinePolicyControl& c = *decoded;

  std::unique_lock lk(s_.mu);
  // Drops messages for another client or room, and this client's own messages coming back.
  if (c.targetClientID != s_.clientID || msg.group_key != s_.currentGroup || msg.sender_id == s_.clientID) return true;

  // Receipts come before the active task, so a question that was already answered gets the same
  // answer again and does not enter the inbox.
  if (auto stored = onlineReceipts_.Replay(c, msg.group_key, msg.sender_id, clock_->Now())) {
    const std::string room = msg.group_key, self = s_.clientID;
    lk.unlock();
    auto body = controlPayload(*stored);
    if (!body) return true;
    // The write runs on its own task so the message handler does not wait up to a second for it.
    // It is bound to the life context because the handler has no context of its own.
    host_->spawnPeerTask("online-receipt-replay", [this, room, self, body = *body] {
      auto [ctx, cancel] = WithTimeout(lifeCtx_, kControlSendBudget);
      ScopedCancel guard(cancel);
      (void)host_->writeSignal(ctx, "file_req", room, self, body);
    });
    return true;
  }

  // This copy keeps the task alive after the lock is released.
  const TaskRef task = s_.activeTask;
  if (task && task->onlinePolicy && !transfer::IsEndedStatus(task->Status) &&
      sameTask(c, *task, *task->onlinePolicy, msg.sender_id)) {
    auto inbox = task->onlinePolicy->inbox;
    lk.unlock();
    // Never waits: a full inbox loses the message (the peer repeats it).
    if (inbox) (void)inbox->TrySend(c);
    return true;
  }

  lk.unlock();
  std::shared_ptr<OnlineRoutes> routes = host_->onlineRoutes();
  if (!routes || !routes->Built() || !online::StoredDeliveryReply(c)) return true;
  const std::filesystem::path dir = host_->onlineDeliveryDir();
  if (dir.empty()) return true;
  // One lookup at a time (it hashes the whole file); later questions are dropped.
  bool idle = false;
  // The flag is claimed atomically, so two messages arriving together cannot both start a lookup.
  if (!onlineDeliveryLookup_.compare_exchange_strong(idle, true)) return true;
  const bool started = host_->spawnPeerTask("online-stored-delivery", [this, routes, msg, c, dir] {
    // Clears the flag however the lookup ends, including by an exception.
    struct Clear {
      std::atomic<bool>& flag;
      ~Clear() { flag.store(false); }
    } clear{onlineDeliveryLookup_};
    routes->ReplayStoredOnlineDelivery(lifeCtx_, msg, c, dir);
  });
  // The body did not run, so its guard could not clear the flag; left set, it would block every
  // later lookup.
  if (!started) onlineDeliveryLookup_.store(false);
  return true;
}

// Returns Ok at once when there is no session or it is already negotiated. Otherwise it exchanges
// messages until both sides agree, a message is refused, the task is terminated or the time limit
// passes.
Status OnlineTransfer::negotiateOnlinePolicy(const Context& ctx, const TaskRef& task) {
  std::shared_ptr<online::OnlinePolicySession> session;
  online::PolicyNegotiation::Params params;
  {
    std::shared_lock lk(s_.mu);
    if (!task || !task->onlinePolicy || task->onlinePolicy->negotiated) return Ok();
    session = task->onlinePolicy;
    params.download = task->Direction == "download";
    params.local = session->local;
    params.resourceIdentity = online::ResourceIdentity(session->id, session->pgDSN);
    params.fileRoute = session->fileRoute.has_value();
  }
  online::PolicyNegotiation n(std::move(params));
  auto [nctx, cancel] = WithTimeout(ctx, kNegotiationLimit);
  ScopedCancel guard(cancel);
  // Send errors are ignored here because the loop goes on sending at each tick until the limit.
  auto send = [&](const std::vector<online::OnlinePolicyControl>& msgs) {
    for (const auto& m : msgs) (void)sendOnlinePolicyControl(nctx, task, m);
  };

  // The ticker: a one-slot queue that a timer fills every 250 ms.
  auto ticks = std::make_shared<Chan<int>>(1);
  Clock& clock = *nctx.clock();
  std::shared_ptr<Timer> timer;
  // The timer fires once and is armed again only after its tick was handled, so ticks do not pile
  // up. The callback shares the queue, which keeps it valid if the timer fires late.
  auto arm = [&] { timer = clock.AfterFunc(kNegotiationTick, [ticks] { ticks->TrySend(1); }); };
  // Holds a reference to the variable, not a copy, so it stops the most recently armed timer on
  // every return.
  struct StopTimer {
    std::shared_ptr<Timer>& t;
    ~StopTimer() {
      if (t) t->Stop();
    }
  } stopTimer{timer};

  send({n.Hello()});
  arm();
  while (!n.Agreed()) {
    // Gives 0 for the inbox, 1 for a tick and a negative value once the context has ended.
    const int ready = Select(nctx, {session->inbox.get(), ticks.get()});
    if (ready < 0) return Fail(nctx.Err());
    if (ready == 1) {
      (void)ticks->TryRecv();
      // Termination is looked at only on ticks, so it can take about 250 ms to be noticed.
      if (host_->isTaskTerminated()) return Fail(transfer::TerminationErr(host_->terminationReason()));
      send(n.OnTick());
      arm();
      continue;
    }
    auto m = session->inbox->TryRecv();
    if (!m) continue;
    auto answers = n.OnMessage(*m);
    if (!answers) return Fail(answers.error());
    if (auto peer = n.PeerFileRoute()) {
      std::unique_lock lk(s_.mu);
      if (session->fileRoute) session->fileRoute->peerSupported = *peer;
    }
    send(*answers);
  }
  // Unlike the sends above, this one must succeed: the session is marked negotiated only after the
  // ready message was written.
  if (Status st = sendOnlinePolicyControl(nctx, task, n.Ready()); !st) return st;
  std::unique_lock lk(s_.mu);
  session->policy = n.Intersection();
  session->negotiated = true;
  return Ok();
}

// The size limit is tested before the lock, then name, ID, size and direction must all match the
// active task, so a plan for an earlier file is refused.
Status OnlineTransfer::validateOnlinePGDownload(std::string_view taskID, std::string_view fileName, int64_t size) {
  if (size >= kPGDownloadLimitBytes) return Fail(core::ErrPGSizeLimit);
  std::shared_lock lk(s_.mu);
  const TaskRef& t = s_.activeTask;
  if (!t || t->ID != taskID || t->FileName != fileName || t->FileSize != size || t->Direction != "download")
    return Fail("file metadata does not match active download");
  if (t->Status == task_status::kTerminated || t->Status == task_status::kTerminatedByPeer)
    return Fail("transfer_terminated");
  return Ok();
}

// The validation releases its lock before returning, so the task is matched again under the
// exclusive lock, now also requiring that it is transferring. A newly queued plan replaces one
// that was not taken.
bool OnlineTransfer::queueOnlinePGRelayPlan(std::string_view taskID, std::string_view fileName, int64_t size,
                                            int64_t blockSize, int64_t totalBlocks,
                                            const std::vector<core::relaypath::RelayBlockAssignment>& plan) {
  if (size <= 0 || blockSize <= 0 || totalBlocks <= 0 || plan.empty()) return false;
  if (!validateOnlinePGDownload(taskID, fileName, size)) return false;
  std::unique_lock lk(s_.mu);
  const TaskRef& t = s_.activeTask;
  if (!t || t->ID != taskID || t->FileName != fileName || t->FileSize != size || t->Direction != "download" ||
      t->Status != task_status::kTransferring)
    return false;
  t->pgRelayPlan = transfer::OnlinePGRelayPlan{blockSize, totalBlocks, plan};
  return true;
}

std::optional<transfer::OnlinePGRelayPlan> OnlineTransfer::takeOnlinePGRelayPlan(const TaskRef& task) {
  if (!task) return std::nullopt;
  // With at most one relay peer the deadline is now, so there is a single look and no waiting.
  const TimePoint deadline = clock_->Now() + (host_->relayPeerCount() > 1 ? kRelayPlanWait : Duration(0));
  for (;;) {
    {
      std::unique_lock lk(s_.mu);
      // The exchange empties the slot, so a plan is handed out once. Looking before testing the
      // deadline means a plan that arrived during the last sleep is still found.
      if (auto plan = std::exchange(task->pgRelayPlan, std::nullopt)) return plan;
    }
    if (clock_->Now() >= deadline || host_->isTaskTerminated() || lifeCtx_.Done()) return std::nullopt;
    if (!host_->sleepOnAppClock(kRelayPlanLook)) return std::nullopt;
  }
}

}  // namespace pelorvane::app
