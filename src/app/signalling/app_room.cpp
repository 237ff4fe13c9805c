// Shared room and task state: the signalling writer, the status texts, the
// room key, and the termination questions every transfer loop asks.
#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "base/scope_exit.h"
#include "common/relay_payloads.h"

namespace pelorvane::app {

namespace {
// Limits marks of tasks other than the active one; the active task's mark is stored even when the
// table is full.
constexpr size_t kMaxRelayExhaustedMarks = 256;

std::string trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  // Blank text must return here: substr with npos as its start would throw.
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}
}  // namespace

// Sends one message as a line of text. A single time budget covers both the wait for the write
// lock and the write itself. Without a connection it returns Ok and sends nothing, so Ok does not
// prove delivery.
Status App::writeWS(std::string_view messageJson) {
  Context base = shellContext().value_or(Context::WithClock(clock_));
  auto [budget, cancel] = WithTimeout(base, kWriteWSBudget);
  ScopedCancel guard(cancel);
  // A writer waiting for the lock gives up when the App closes.
  const uint64_t onClose = lifeCtx_.OnDone([cancel] { cancel(); });
  // Each call registers a hook on lifeCtx_; without the removal they would pile up for the life of
  // the App.
  OnExit unhook{[&] { lifeCtx_.RemoveOnDone(onClose); }};
  // Never block on the lock: try it, and wait a tick between attempts.
  std::unique_lock lk(wsWriteMu_, std::defer_lock);
  while (!lk.try_lock()) {
    // Ends the wait as soon as the budget runs out or is cancelled, and reports that reason.
    if (budget.WaitFor(kWriteWSRetryTick)) return Fail(budget.Err());
  }
  // Read only under wsWriteMu_, the lock under which the socket is exchanged. The local pointer
  // keeps the connection alive through the write.
  std::shared_ptr<SignalConn> conn = wsConn_;
  if (!conn) return Ok();
  // The lock may have been won at the very moment the budget ended; then nothing is written.
  if (budget.Done()) return Fail(budget.Err());
  conn->SetWriteDeadline(budget.Deadline());
  std::string text;
  text.reserve(messageJson.size() + 1);
  text.append(messageJson);
  text.push_back('\n');
  Status st = conn->WriteText(text);
  // Cleared again so that this message's deadline does not fall on a later write.
  conn->SetWriteDeadline(std::nullopt);
  return st;
}

Status App::writeWSValue(const nlohmann::json& message) { return writeWS(message.dump()); }

// Stores the text without telling the page; callers follow with updateGlobalStatus once the lock
// is free.
void App::setSignalingStatus(std::string text) {
  std::unique_lock lk(mu_);
  signalingStatus_ = std::move(text);
}

void App::setTransferStatus(std::string text) {
  std::unique_lock lk(mu_);
  transferStatus_ = std::move(text);
}

// The transfer part is added only when it says something: "A" with an idle transfer stays "A",
// with "B" it becomes "A | B".
std::string App::globalStatusText() const {
  std::shared_lock lk(mu_);
  std::string text = signalingStatus_;
  if (!transferStatus_.empty() && transferStatus_ != kStatusIdle) text += " | " + transferStatus_;
  return text;
}

// globalStatusText takes mu_ itself, so this must not be called with mu_ held.
void App::updateGlobalStatus() { emitEventValues(events::kTransferStatus, nlohmann::json::array({globalStatusText()})); }

std::string App::getCurrentGroup() const {
  std::shared_lock lk(mu_);
  return currentGroup_;
}

// Switches the room and drops what belonged to the old one. signalConfigMu_ is taken before mu_,
// as in the other functions here that need both. Setting the same key again keeps the room's
// state.
void App::setCurrentGroup(std::string key) {
  std::lock_guard room(signalConfigMu_);
  bool changed = false, hadMembers = false, hadProfiles = false, startGrace = false;
  std::vector<GoneRequester> gone;
  {
    std::unique_lock lk(mu_);
    if (key != currentGroup_) {
      changed = true;
      // Cleared before the new key is stored and in the same hold of mu_, so no reader pairs the
      // new room with the old room's credentials or session.
      pgDSN_.clear();
      ptcpSession_.reset();
      transportPluginWarmupConn_.reset();
      hadMembers = !members_.empty();
      hadProfiles = !memberProfiles_.empty();
      members_.clear();
      departedMembers_.clear();
      memberProfiles_.clear();
      adaptivePathVersion_ = 0;
      // The old room's requesters are no longer in the room: in another
      // room they are all gone (and leaving drops their requests anyway).
      absentRequesters_.clear();
      absentRequesterOrder_.clear();
      if (!key.empty()) startGrace = markRequestersAbsentLocked(nullptr, clock_->Now(), gone);
    }
    currentGroup_ = std::move(key);
  }
  // What was collected under mu_ is announced after its release.
  announceGoneRequesters(gone);
  if (startGrace) startRequesterGrace();
  // The page gets an empty list only if there was something to empty.
  if (changed && shellContext()) {
    if (hadMembers) emitEventValues(events::kMembersUpdated, nlohmann::json::array({nlohmann::json::array()}));
    if (hadProfiles) emitEventValues(events::kMemberProfilesUpdated, nlohmann::json::array({nlohmann::json::object()}));
  }
  services_.plugins->NotifyComponentWarmup(false);
}

std::string App::getPgDSN() const {
  std::shared_lock lk(mu_);
  return pgDSN_;
}

std::vector<std::shared_ptr<FileOffer>> App::offersSnapshot() const {
  std::shared_lock lk(mu_);
  return offers_.Snapshot();
}

// Wider than busyStatus: a completed task still counts here, as only the terminated status and a
// missing task give false.
bool App::isTaskActive() const {
  std::shared_lock lk(mu_);
  return activeTask_ && activeTask_->Status != task_status::kTerminated;
}

// The question the transfer loops ask. No task counts as terminated, which is how loops stop after
// LeaveGroup resets it. A relay mark ends them too, although the task's status has not changed;
// the text is then, for example, "relay_exhausted(peer_offline)".
std::pair<bool, std::string> App::isTaskTerminatedWithReason() const {
  std::shared_lock lk(mu_);
  if (!activeTask_) return {true, "active_task_nil"};
  if (activeTask_->Status == task_status::kTerminated) return {true, "status_terminated"};
  if (auto it = relayExhaustedTasks_.find(activeTask_->ID); it != relayExhaustedTasks_.end() && it->second) {
    auto r = relayExhaustedReasons_.find(activeTask_->ID);
    return {true, "relay_exhausted(" + (r == relayExhaustedReasons_.end() ? std::string() : r->second) + ")"};
  }
  return {false, ""};
}

bool App::isTaskTerminated() {
  auto [terminated, reason] = isTaskTerminatedWithReason();
  if (terminated && !reason.empty()) {
    std::string taskID;
    bool fresh = false;
    {
      std::unique_lock lk(mu_);
      // Loops ask this again and again, so a line is written only when the reason differs from the
      // last one logged.
      if (reason != lastTerminationLog_) {
        lastTerminationLog_ = reason;
        fresh = true;
        taskID = activeTask_ ? activeTask_->ID : "<nil>";
      }
    }
    if (fresh) writeLogf("[isTaskTerminated] true reason={} task_id={}", reason, taskID);
  }
  return terminated;
}

// A terminated status goes before a relay mark, and its own error text before the default
// "user_cancelled". With neither status nor mark the general text is returned.
std::string App::terminationReason() const {
  std::shared_lock lk(mu_);
  if (activeTask_ && activeTask_->Status == task_status::kTerminated) {
    std::string r = trimSpace(activeTask_->Error);
    return r.empty() ? "user_cancelled" : r;
  }
  if (activeTask_) {
    if (auto it = relayExhaustedTasks_.find(activeTask_->ID); it != relayExhaustedTasks_.end() && it->second) {
      auto r = relayExhaustedReasons_.find(activeTask_->ID);
      if (r == relayExhaustedReasons_.end() || r->second.empty()) return "relay_pool_exhausted";
      return r->second;
    }
  }
  return "transfer_terminated";
}

// Reduces free text to one of two codes, whatever its case: "Sender is OFFLINE" gives
// "peer_offline", while any other text, empty included, gives "relay_pool_exhausted".
std::string App::normalizeRelayExhaustedReason(std::string_view reason) {
  std::string r = trimSpace(reason);
  std::transform(r.begin(), r.end(), r.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (r.find("history not found") != std::string::npos ||
      (r.find("sender") != std::string::npos && r.find("offline") != std::string::npos)) {
    return "peer_offline";
  }
  return "relay_pool_exhausted";
}

void App::handleRelayExhausted(const common::RelayExhaustedPayload& payload) {
  const std::string taskID = trimSpace(payload.task_id);
  if (taskID.empty()) return;
  const std::string normalized = normalizeRelayExhaustedReason(payload.reason);
  std::optional<TransferTask> copy;
  {
    std::unique_lock lk(mu_);
    // An exhausted pool matters only while the active task uses one of these relay transports;
    // during another stage a mark would stop a transfer that does not depend on the pool.
    // "peer_offline" is not filtered here.
    if (activeTask_ && activeTask_->ID == taskID && normalized == "relay_pool_exhausted") {
      const std::string& t = activeTask_->Transport;
      if (t != "PeerRelayClientSTUN" && t != "TunnelPeerRelay" && t != "PGRelay") {
        lk.unlock();
        writeLogf("Ignoring exhausted shared relay pool outside its stage: task={}", taskID);
        return;
      }
    }
    // A task that already ended keeps no mark: nothing would remove it.
    // Marks of other tasks (one not yet started, say) are bounded.
    const bool active = activeTask_ && activeTask_->ID == taskID;
    const bool ended = (active && transfer::IsEndedStatus(activeTask_->Status)) ||
                       (lastTransferSnapshot_ && lastTransferSnapshot_->ID == taskID) ||
                       removedTransferTasks_.count(taskID) > 0;
    // With 256 marks stored, one for a further unknown task is not kept, but an existing mark can
    // be updated and the active task is always let in.
    const bool hasSpace = active || relayExhaustedTasks_.count(taskID) > 0 ||
                      relayExhaustedTasks_.size() < kMaxRelayExhaustedMarks;
    if (!ended && hasSpace) {
      // Both tables are written together, since the readers look up the reason after finding the
      // mark.
      relayExhaustedTasks_[taskID] = true;
      relayExhaustedReasons_[taskID] = normalized;
    }
    // This is the task active now, which need not be the one named in the message.
    if (activeTask_) copy = *activeTask_;
  }
  writeLogf("relay pool exhausted: task={} reason={} normalized={} \u2014 trying the next permitted stage", taskID,
            payload.reason, normalized);
  emitEventValues(events::kRelayExhausted,
                  nlohmann::ordered_json::array({nlohmann::ordered_json{{"task_id", taskID}, {"reason", normalized}}}));
  if (copy) emitTaskUpdated(*copy);
}

}  // namespace pelorvane::app
