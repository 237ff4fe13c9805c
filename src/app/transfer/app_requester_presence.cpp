// Requesters who left the room. A member that leaves (its own "leave", the
// one the server sends when its socket closed, or a member list without it)
// loses its queued requests at once, so that nobody waits behind them; the
// upload it is served keeps a reconnect grace, and a member back within it
// ("join", or a member list with it) goes on being served, unless it asks
// for another task (it was restarted: the upload ends). When the grace
// ends the upload ends as if the receiver had cancelled it.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "base/log_text.h"
#include "transfer/task_messages.h"

namespace pelorvane::app {

namespace {

// A member whose socket dropped dials again 5 s later and then joins; the
// room's announcements come every 30 s. One announcement interval covers the
// wait and a few failed dials; a member still gone after it is not coming
// back soon.
constexpr Duration kRequesterReconnectGrace = std::chrono::seconds(30);

std::string eventArg(const std::string& json) { return "[" + json + "]"; }

bool busyUploadTo(const std::shared_ptr<TransferTask>& t, std::string_view id) {
  return t && t->Direction == "upload" && t->PeerID == id && !transfer::IsEndedStatus(t->Status);
}

}  // namespace

bool App::markRequesterAbsentLocked(const std::string& id, TimePoint since, std::vector<GoneRequester>& gone) {
  if (id.empty()) return false;
  GoneRequester g{id, takeFileReqsOfLocked(id), {}};
  for (const auto& e : g.entries) {
    if (e.TaskID.empty()) continue;  // no task of the receiver to show or to remember
    rememberCancelledTaskLocked(id, e.TaskID, e.OfferID);
    auto r = retainedRecordLocked(id, e.TaskID, e.OfferID);
    freezeTransferCompletionLocked(*r, "", "Unknown");
    lastTransferSnapshot_ = transfer::copyTransferSnapshot(r.get());
    g.retained.push_back(transfer::copyTransferSnapshot(r.get()));
  }
  if (!g.entries.empty()) gone.push_back(std::move(g));
  if (absentRequesters_.count(id) || !busyUploadTo(activeTask_, id)) return false;
  // One upload at a time: at most one requester waits out its grace.
  absentRequesters_.emplace(id, since);
  absentRequesterOrder_.emplace(since, id);
  if (requesterGraceRunning_) return false;
  requesterGraceRunning_ = true;
  return true;
}

bool App::markRequestersAbsentLocked(const std::set<std::string_view>* listed, TimePoint since,
                                     std::vector<GoneRequester>& gone) {
  std::vector<std::string> ids;
  for (const auto& e : pendingFileReqs_)  // by receiver: each once
    if (ids.empty() || ids.back() != e.ReceiverID) ids.push_back(e.ReceiverID);
  if (activeTask_ && activeTask_->Direction == "upload") ids.push_back(activeTask_->PeerID);
  bool start = false;
  for (const auto& id : ids) {
    if (!listed || !listed->count(id)) start = markRequesterAbsentLocked(id, since, gone) || start;
  }
  return start;
}

void App::announceGoneRequesters(const std::vector<GoneRequester>& gone) {
  for (const auto& g : gone) {
    for (const auto& r : g.retained) {
      emitEvent(events::kTaskRetained, eventArg(transfer::TransferTaskJson(*r)));
      transferServices().NotifyTransferComplete(*r, "", "Unknown");
    }
    writeLogf("[file_req queue] receiver={} left the room: {} queued request(s) withdrawn", LogText(g.id),
              g.entries.size());
  }
}

bool App::clearRequesterAbsenceLocked(const std::string& id) {
  auto it = absentRequesters_.find(id);
  if (it == absentRequesters_.end()) return false;
  if (busyUploadTo(activeTask_, id)) uploadReceiverReturned_ = activeTask_->ID;
  absentRequesterOrder_.erase({it->second, id});
  absentRequesters_.erase(it);
  return true;
}

void App::noteRequesterPresence(const std::shared_ptr<SignalConn>& conn, const common::SignalMessage& msg) {
  const bool list = msg.type == "member_list";
  if (msg.type != "join" && msg.type != "leave" && !list) return;
  if (list && (msg.sender_id != common::kServerSenderID || !msg.payload->is_array())) return;
  if (!conn || conn != currentSocket()) return;
  bool start = false, back = false;
  std::vector<GoneRequester> gone;
  {
    std::unique_lock lk(mu_);
    if (msg.group_key.empty() || msg.group_key != currentGroup_) return;
    if (absentRequesters_.empty() && pendingFileReqs_.empty() && !(activeTask_ && activeTask_->Direction == "upload"))
      return;
    const TimePoint now = clock_->Now();
    if (msg.type == "join") {
      back = clearRequesterAbsenceLocked(msg.sender_id);
    } else if (msg.type == "leave") {
      start = markRequesterAbsentLocked(msg.sender_id, now, gone);
    } else {
      std::set<std::string_view> listed;
      for (const auto& e : *msg.payload)
        if (e.is_string()) listed.insert(e.get_ref<const std::string&>());
      for (auto it = absentRequesters_.begin(); it != absentRequesters_.end();) {
        auto next = std::next(it);
        if (listed.count(it->first)) back = clearRequesterAbsenceLocked(std::string(it->first)) || back;
        it = next;
      }
      start = markRequestersAbsentLocked(&listed, now, gone);
    }
    // Its requests may be the only ones left: the queue moves again.
    back = back && !pendingFileReqs_.empty();
  }
  announceGoneRequesters(gone);
  if (start) startRequesterGrace();
  if (back) spawnRoomTask("dispatch-next-request", [this] { dispatchNextPendingFileReq(); });
}

void App::startRequesterGrace() {
  if (spawnRoomTask("requester-grace", [this] { runRequesterGrace(); })) return;
  // Not started: the next departure tries again.
  std::unique_lock lk(mu_);
  requesterGraceRunning_ = false;
}

void App::runRequesterGrace() {
  for (;;) {
    std::vector<std::pair<TimePoint, std::string>> due;
    Duration wait{};
    {
      std::unique_lock lk(mu_);
      if (absentRequesterOrder_.empty()) {
        requesterGraceRunning_ = false;
        return;
      }
      const TimePoint now = clock_->Now();
      for (auto it = absentRequesterOrder_.begin();
           it != absentRequesterOrder_.end() && it->first + kRequesterReconnectGrace <= now; ++it)
        due.push_back(*it);
      // Every grace is as long: the oldest departure ends first.
      if (due.empty()) wait = absentRequesterOrder_.begin()->first + kRequesterReconnectGrace - now;
    }
    for (const auto& [since, id] : due) endGoneRequester(id, since);
    if (due.empty() && !sleepOnAppClock(wait)) return;
  }
}

void App::endGoneRequester(const std::string& id, TimePoint since) {
  std::unique_lock lk(mu_);
  // Back meanwhile (or gone again since, with a grace of its own): nothing ends.
  auto absent = absentRequesters_.find(id);
  if (absent == absentRequesters_.end() || absent->second != since) return;
  clearRequesterAbsenceLocked(id);
  if (!busyUploadTo(activeTask_, id)) return;
  const std::string uploadID = activeTask_->ID;
  endUploadAsReceiverCancelled(lk);
  writeLogf("[file_req queue] receiver={} did not come back: upload {} ended", LogText(id), LogText(uploadID));
}

void App::endUploadAsReceiverCancelled(std::unique_lock<std::shared_mutex>& lk) {
  // Ended as the receiver's own notice would end it.
  common::SignalMessage msg{"task_term", currentGroup_, activeTask_->PeerID, common::JsonValue()};
  common::TaskTerminationPayload notice;
  notice.task_id = activeTask_->ID;
  notice.offer_id = activeTask_->OfferID;
  notice.target_client_id = clientID_;
  notice.reason = "user_cancelled";
  endActiveTask(lk, &msg, &notice);
}

}  // namespace pelorvane::app
