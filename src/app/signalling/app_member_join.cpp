// A member seen joining again: a request written while it was away never
// reached it, so the active download that has heard nothing from its peer
// since writes its request again when that peer's "join" comes.
#include <nlohmann/json.hpp>

#include "app/app.h"

namespace pelorvane::app {

namespace {

// Kinds a member sends for its presence in the room, not for a transfer:
// none of them answers a request.
bool presenceKind(std::string_view kind) {
  for (std::string_view k : {"join", "leave", "member_list", "device_profile", "file_offer", "file_revoke", "file_req",
                             "p2p_advertise", "config"}) {
    if (kind == k) return true;
  }
  return false;
}

}  // namespace

void App::rememberDownloadRequest(const TaskRef& task, std::string room, std::string peer,
                                  common::JsonValue request) {
  if (!task) return;
  std::lock_guard lk(downloadRequestMu_);
  if (downloadRequest_ && downloadRequest_->task.lock() == task) {
    // The same download writing again: what it heard so far still counts.
    downloadRequest_->request = std::move(request);
    return;
  }
  downloadRequest_ = DownloadRequestRecord{task, std::move(room), std::move(peer), std::move(request)};
}

void App::noteDownloadPeerFrame(const common::SignalMessage& msg) {
  std::lock_guard lk(downloadRequestMu_);
  if (!downloadRequest_ || downloadRequest_->answered || msg.sender_id != downloadRequest_->peer ||
      msg.group_key != downloadRequest_->room || presenceKind(msg.type)) {
    return;
  }
  downloadRequest_->answered = true;
}

void App::resendDownloadRequestOnJoin(const std::shared_ptr<SignalConn>& conn, const common::SignalMessage& msg) {
  if (!conn || conn != currentSocket() || msg.sender_id.empty() || msg.sender_id == GetClientID()) return;
  TaskRef task;
  std::string room;
  common::JsonValue request;
  {
    std::lock_guard lk(downloadRequestMu_);
    if (!downloadRequest_ || downloadRequest_->answered || downloadRequest_->resending ||
        downloadRequest_->peer != msg.sender_id || downloadRequest_->room != msg.group_key) {
      return;
    }
    task = downloadRequest_->task.lock();
    if (!task) {
      downloadRequest_.reset();
      return;
    }
    room = downloadRequest_->room;
    request = downloadRequest_->request;
    downloadRequest_->resending = true;
  }
  bool waiting = false;
  std::string taskID;
  {
    std::shared_lock lk(mu_);
    waiting = task == activeTask_ && task->Direction == "download" && !transfer::IsEndedStatus(task->Status) &&
              currentGroup_ == room;
    taskID = task->ID;
  }
  auto done = [this, task] {
    std::lock_guard lk(downloadRequestMu_);
    if (downloadRequest_ && downloadRequest_->task.lock() == task) downloadRequest_->resending = false;
  };
  if (!waiting) {
    done();
    return;
  }
  // The read loop goes on reading while the writer's lock is waited for.
  const bool started = spawnRoomTask("file-req-resend", [this, taskID, room, request, done] {
    Status sent = getCurrentGroup() == room ? sendSignal("file_req", request) : Fail("room changed");
    if (sent)
      writeLogf("[download] file request for {} written again: its peer joined", taskID);
    else
      writeLogf("[download] file request for {} not written again: {}", taskID, sent.error());
    done();
  });
  if (!started) done();
}

}  // namespace pelorvane::app
