// The peer's transport-plugin capabilities of a task: each attempt asks the
// peer for its current list (telling it this side's own) and waits at most
// one second; the read loop hands every "file_req" with "capability_refresh"
// here, and answers go out on tasks of their own.
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "transfer/task_messages.h"

namespace pelorvane::app {

namespace {

using transfer::IsEndedStatus;

// Keeps a task's record of the peer's capabilities current through a request and a response that
// share one random id. refreshTaskTransportCapabilities stores a pending record on the task, sends
// the request and blocks; handleTaskCapabilityRefresh completes that record on a response, or
// stores the asker's list and answers on a request. Since both messages carry the sender's list,
// one exchange updates both ends. mu_ guards the task fields and is released before each socket
// write.
constexpr Duration kRefreshWait = std::chrono::seconds(1);
// Answers being written at once; a peer that asks faster loses the excess.
constexpr int kMaxCapabilityAnswers = 4;

}  // namespace

Status App::writeTransportPluginMessageOn(const Context& ctx, const std::shared_ptr<SignalConn>& expected,
                                          std::string_view kind, std::string_view room, std::string_view sender,
                                          const common::JsonValue& payload) {
  common::SignalMessage m{std::string(kind), std::string(room), std::string(sender), payload};
  auto text = common::EncodeSignalMessage(m);
  if (!text) return Fail(text.error());
  return writeWSWithin(ctx, *text, expected);
}

// Returns a copy, so the caller can walk the list while a refresh replaces the one on the task.
std::vector<common::TransportPluginCapability> App::taskTransportCapabilities(const TaskRef& task) const {
  if (!task) return {};
  std::shared_lock lk(mu_);
  return task->PluginCapabilities;
}

Status App::refreshTaskTransportCapabilities(const TaskRef& task) {
  auto [pluginCtx, pluginCancel] = transportPluginTaskContext(task);
  ScopedCancel pluginGuard(pluginCancel);
  auto [ctx, cancel] = WithTimeout(pluginCtx, kRefreshWait);
  ScopedCancel guard(cancel);
  auto id = RandomHexID(16);
  if (!id) return Fail(id.error());
  auto done = std::make_shared<Signal>();
  std::string room, self, peer, taskID, offerID;
  {
    std::unique_lock lk(mu_);
    if (!task || task != activeTask_ || IsEndedStatus(task->Status) || ctx.Done()) return Fail(ErrCanceled);
    // Stored before the request is sent, so that a fast response finds it. It also replaces the
    // record of a refresh still waiting; that one sees a different id after its wait and returns
    // ErrCanceled.
    task->pluginCapabilityRefresh = transfer::PluginCapabilityRefresh{*id, done, false, ctx, ctx.Deadline()};
    room = currentGroup_;
    self = clientID_;
    peer = task->PeerID;
    taskID = task->ID;
    offerID = task->OfferID;
  }
  auto own = signalServices().TransportPluginCapabilities();
  Status st = writeTransportPluginMessageOn(
      ctx, nullptr, "file_req", room, self, transfer::CapabilityRefreshPayload("request", *id, peer, taskID, offerID, own));
  // A failed wait is only noted in st: a response may still be accepted before mu_ is taken again,
  // and the ended flag decides then.
  if (st && !done->Wait(ctx)) st = Fail(ctx.Err());
  std::unique_lock lk(mu_);
  if (task != activeTask_ || IsEndedStatus(task->Status) || !task->pluginCapabilityRefresh ||
      task->pluginCapabilityRefresh->id != *id)
    return Fail(ErrCanceled);
  // Setting ended closes the record, so a response handled later is ignored. If it is set already,
  // the response won the race and the result is Ok, even when st holds a timeout.
  if (!task->pluginCapabilityRefresh->ended) {
    task->pluginCapabilityRefresh->ended = true;
    return st ? Status(Fail(ErrDeadlineExceeded)) : st;
  }
  return Ok();
}

bool App::handleTaskCapabilityRefresh(const common::SignalMessage& msg, const common::JsonValue& payload) {
  auto parsed = transfer::ParseCapabilityRefresh(*payload);
  // The only false result. Malformed, stale or foreign messages return true further down, so they
  // count as handled and change nothing.
  if (!parsed) return false;
  if (!parsed->valid) return true;
  // Read before the lock: the list the sender advertises.
  auto caps = signalServices().ParseTransportPluginAdvertisement(payload);
  std::string room, self, peer, taskID, offerID;
  {
    std::unique_lock lk(mu_);
    const auto& t = activeTask_;
    // Room, sender, target, task and offer must all match, or a late message about a former task
    // would overwrite the current one's list.
    if (!t || IsEndedStatus(t->Status) || msg.group_key != currentGroup_ || msg.sender_id != t->PeerID ||
        parsed->targetClientID != clientID_ || parsed->taskID != t->ID || parsed->offerID != t->OfferID)
      return true;
    if (parsed->kind == "response") {
      auto& r = t->pluginCapabilityRefresh;
      // Accepted once, for the pending id, and strictly before the deadline: a response at exactly
      // the deadline is dropped.
      if (r && !r->ended && r->id == parsed->id && !r->ctx.Done() && r->deadline && *r->deadline > clock_->Now()) {
        t->PluginCapabilities = std::move(caps);
        r->ended = true;
        r->done->Fire();
      }
      return true;
    }
    t->PluginCapabilities = std::move(caps);
    room = currentGroup_;
    self = clientID_;
    peer = t->PeerID;
    taskID = t->ID;
    offerID = t->OfferID;
  }
  // fetch_add returns the count before this one: 0 to 3 go on, while a fifth answer sees 4, takes
  // its increment back and is dropped. The asker's list has been stored by then either way.
  if (capabilityAnswersInFlight_.fetch_add(1) >= kMaxCapabilityAnswers) {
    capabilityAnswersInFlight_.fetch_sub(1);
    return true;
  }
  std::string id = parsed->id;
  spawnRoomTask("capability-refresh-answer", [this, room, self, peer, taskID, offerID, id] {
    auto [ctx, cancel] = WithTimeout(lifeCtx_, kRefreshWait);
    ScopedCancel guard(cancel);
    auto own = signalServices().TransportPluginCapabilities();
    (void)writeTransportPluginMessageOn(ctx, nullptr, "file_req", room, self,
                                        transfer::CapabilityRefreshPayload("response", id, peer, taskID, offerID, own));
    capabilityAnswersInFlight_.fetch_sub(1);
  });
  return true;
}

}  // namespace pelorvane::app
