// Download requests: the receiver's pending task and the sender's decision on
// every request, with its first-in, first-out queue of waiting receivers.
// The sender serves one transfer at a time; a finished task does not hold the
// queue up.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/json_members.h"
#include "base/log_text.h"
#include "app/signalling/file_req_line.h"

namespace pelorvane::app {

using nlohmann::json;

namespace {

// StartDownload compares with a strict "greater than": a file of exactly 1073741824 bytes is
// started inline, one byte more goes through a background task.
constexpr int64_t kStartupProbeMinBytes = int64_t(1) << 30;  // files above 1 GiB wait for the probe
constexpr size_t kPluginSignalCapacity = 8;
constexpr size_t kStartupProbeSignalCapacity = 4;

// "task_" and the Unix time in nanoseconds.
std::string newTaskID(Clock& clock) {
  // Distinct IDs need distinct wall-clock readings; both callers create the ID under mu_, so two
  // calls never overlap.
  return "task_" + std::to_string(
                       std::chrono::duration_cast<std::chrono::nanoseconds>(clock.WallNow().time_since_epoch()).count());
}

// Null counts as free, and so does any status besides these two. That is why a finished task can
// stay in activeTask_ for display while the next one starts.
bool busyStatus(const std::shared_ptr<TransferTask>& t) {
  return t && (t->Status == task_status::kPending || t->Status == task_status::kTransferring);
}

// The zero byte keeps the two parts apart: receiver "ab" with task "c" and receiver "a" with task
// "bc" would otherwise give the same key. Code that fills or searches cancelledTaskRequests_ has
// to build its keys in this form.
std::string cancelledKey(std::string_view receiver, std::string_view taskID) {
  std::string k(receiver);
  k.push_back('\0');
  k.append(taskID);
  return k;
}

}  // namespace

// Creates the line on first use, so no caller has to test fileReqLine_ for null. Because it may
// write that member, it needs mu_ held exclusively; a shared lock is not enough.
App::FileReqLine& App::fileReqLineLocked() {
  if (!fileReqLine_) fileReqLine_ = std::make_shared<FileReqLine>();
  return *fileReqLine_;
}

// The line holds iterators into pendingFileReqs_, so it is emptied before the entries they point
// to are destroyed.
void App::clearFileReqsLocked() {
  fileReqLineLocked().clear();
  pendingFileReqs_.clear();
}

// Returns the requester's place counted from 1. The caller holds mu_ and has already dealt with a
// full queue, as no limit is checked here. The set finds entries by receiver and offer while the
// line orders them by Seq, so each change below has to touch both.
size_t App::enqueueFileReqLocked(QueuedFileReq entry) {
  PendingFileReq e;
  // Only the QueuedFileReq part is filled from the argument; Seq is decided further down and must
  // be set before the insert.
  static_cast<QueuedFileReq&>(e) = std::move(entry);
  FileReqLine& line = fileReqLineLocked();
  // One entry per requester: a request for another offer replaces the
  // requester's entry and keeps its place.
  uint64_t seq = 0;
  RequesterKind kind = RequesterKind::Fresh;
  // The set keeps a receiver's entries next to each other, and an empty offer ID sorts before any
  // other, so lower_bound lands on the first of them.
  for (auto it = pendingFileReqs_.lower_bound(PendingFileReqKey{e.ReceiverID, {}});
       it != pendingFileReqs_.end() && it->ReceiverID == e.ReceiverID;) {
    // The same offer asked again leaves the stored entry as it is, payload included.
    // acceptFileRequest handles that case itself before calling here, in order to refresh the
    // payload.
    if (it->OfferID == e.OfferID) return fileReqPositionLocked(it);
    // The earliest place wins: if entries with Seq 7 and 4 were replaced, the new one would take
    // 4. The kind is read now because the line forgets it with the removal below.
    if (seq == 0 || it->Seq < seq) {
      seq = it->Seq;
      kind = line.kindAt(seq);
    }
    // Taken out of the line first, while the iterator stored there still points to a live entry.
    line.remove(it->Seq);
    it = pendingFileReqs_.erase(it);
  }
  // 0 means that no entry was replaced. It cannot be a real number, since the counter is raised
  // before it is used. A newcomer's place depends on its kind, while a replaced entry keeps both
  // the old number and the old kind.
  if (seq == 0) {
    kind = fileReqKindLocked(e.ReceiverID);
    seq = line.placeFor(kind, ++nextFileReqSeq_);
  }
  e.Seq = seq;
  // Inserted before the line learns of it, because the line stores the iterator that the insert
  // returns.
  auto it = pendingFileReqs_.insert(std::move(e)).first;
  line.add(it->Seq, it, kind);
  return fileReqPositionLocked(it);
}

// The kind is worked out from the present state at each call, including whether the requester is a
// relay peer. Entries already waiting keep the kind they were added with.
RequesterKind App::fileReqKindLocked(std::string_view requester) {
  return fileReqLineLocked().kindOf(requester, relayPaths_->isRelayPeerLocked(requester));
}

// order_of_key counts the smaller keys, so gaps in the numbering do not matter: with 3, 8 and 12
// in line, the entry with 8 has one before it and is at position 2.
size_t App::fileReqPositionLocked(PendingFileReqs::iterator it) {
  return fileReqLineLocked().bySeq.order_of_key(it->Seq) + 1;
}

size_t App::fileReqCountOfLocked(std::string_view receiver) {
  size_t n = 0;
  for (auto it = pendingFileReqs_.lower_bound(PendingFileReqKey{receiver, {}});
       it != pendingFileReqs_.end() && it->ReceiverID == receiver; ++it)
    ++n;
  return n;
}

// The copy comes first because the erase destroys the entry. The result carries no Seq, so an
// entry that is put back gets a new place.
QueuedFileReq App::eraseFileReqLocked(PendingFileReqs::iterator it) {
  QueuedFileReq out = *it;
  fileReqLineLocked().remove(it->Seq);
  pendingFileReqs_.erase(it);
  return out;
}

// Removes and returns the first entry in line whose requester is present. The erase invalidates
// the loop's position, which is harmless only because the function returns in the same statement;
// do not let the loop go on after it.
std::optional<QueuedFileReq> App::popOldestFileReqLocked() {
  // The requester whose upload waits out its reconnect grace is not served
  // anything else meanwhile, and nobody waits behind it.
  for (const auto& [seq, it] : fileReqLineLocked().bySeq)
    if (!absentRequesters_.count(it->ReceiverID)) return eraseFileReqLocked(it);
  // Reached with an empty line and also when every waiting requester is absent, so an empty result
  // does not mean an empty queue.
  return std::nullopt;
}

std::vector<QueuedFileReq> App::fileReqsInLineLocked() {
  std::vector<QueuedFileReq> out;
  out.reserve(fileReqLineLocked().bySeq.size());
  for (const auto& [seq, it] : fileReqLineLocked().bySeq) out.push_back(*it);
  return out;
}

// Removes all of one receiver's entries from both the set and the line and hands them back oldest
// first.
std::vector<QueuedFileReq> App::takeFileReqsOfLocked(std::string_view receiver) {
  std::vector<std::pair<uint64_t, QueuedFileReq>> taken;
  auto it = pendingFileReqs_.lower_bound(PendingFileReqKey{receiver, {}});
  while (it != pendingFileReqs_.end() && it->ReceiverID == receiver) {
    // The Seq is saved beside the copy, since QueuedFileReq has no such field and the sort below
    // needs it.
    taken.emplace_back(it->Seq, *it);
    fileReqLineLocked().remove(it->Seq);
    it = pendingFileReqs_.erase(it);
  }
  // The set walked them in offer order, which says nothing about who asked first.
  std::sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<QueuedFileReq> out;
  for (auto& [seq, e] : taken) out.push_back(std::move(e));
  return out;
}

// Holds mu_ shared and therefore does not use fileReqLineLocked, which may create the line. The
// order is rebuilt from the Seq of each entry instead.
std::vector<QueuedFileReq> App::pendingFileReqsCopy() const {
  std::shared_lock lk(mu_);
  // Pointers are sorted rather than entries, which avoids moving payloads about; they stay valid
  // because the lock is held until the copies are made.
  std::vector<const PendingFileReq*> line;
  for (const auto& e : pendingFileReqs_) line.push_back(&e);
  std::sort(line.begin(), line.end(), [](const auto* a, const auto* b) { return a->Seq < b->Seq; });
  std::vector<QueuedFileReq> out;
  for (const auto* e : line) out.push_back(*e);
  return out;
}

// Works on a copy of the task and is called after mu_ is released. The zero that follows the task
// resets a progress display left over from the previous transfer.
void App::announceNewTask(const TransferTask& task) {
  emitTaskUpdated(task);
  emitEventValues(events::kTransferProgress, json::array({0}));
}

// Creates the pending download, makes it the active task in one hold of mu_, then announces and
// starts it outside the lock. A busy task or an unknown offer gives an error and changes nothing.
Status App::StartDownload(std::string_view offerID) {
  // Asked for before mu_ is taken, so the plugin service is not called for this under the lock.
  auto caps = signalServices().TransportPluginCapabilities();
  std::shared_ptr<TransferTask> task;
  TransferTask copy;
  {
    std::unique_lock lk(mu_);
    if (busyStatus(activeTask_)) return Fail("当前已有传输任务进行中");
    auto found = offers_.Find(offerID);
    if (!found) return Fail("文件不存在");
    const FileOffer& offer = *found;
    task = std::make_shared<TransferTask>();
    task->ID = newTaskID(*clock_);
    task->OfferID = offer.ID;
    task->PeerID = offer.OwnerID;
    task->FileName = offer.FileName;
    task->FileSize = offer.FileSize;
    task->FileMD5 = offer.FileMD5;
    task->Status = std::string(task_status::kPending);
    task->Direction = "download";
    task->Progress = 0;
    task->PluginCapabilities = std::move(caps);
    task->startupProbeRequested = offer.FileSize > kStartupProbeMinBytes;
    task->startupProbeSignals = std::make_shared<Chan<common::SignalMessage>>(kStartupProbeSignalCapacity);
    task->adaptiveVersion = adaptivePathVersion_;
    task->onlinePolicy = signalServices().NewOnlinePolicyDownloadLocked(offer.TransferPolicyVersion);
    // From here other threads can see the task, so its fields are filled in above. The session
    // binding and the new signal channel belong to the same critical section: nobody finds the new
    // task with the old task's channel.
    activeTask_ = task;
    bindTaskToPeerSessionLocked(task);
    transportPluginSignals_ = std::make_shared<Chan<common::TransportPluginPayload>>(kPluginSignalCapacity);
    // Copied while still locked, because another thread may change the shared task as soon as mu_
    // is free.
    copy = *task;
  }
  announceNewTask(copy);
  if (copy.FileSize > kStartupProbeMinBytes) {
    // The start may have to wait for the probe, so it runs in the background and the caller gets
    // its answer at once. The captured pointer keeps the task alive even if activeTask_ is
    // replaced meanwhile.
    spawnRoomTask("download-start", [this, task] { signalServices().BeginDownloadAfterStartupProbe(task); });
  } else {
    signalServices().BeginDownloadAfterStartupProbe(task);
  }
  return Ok();
}

Status App::TerminateTask() {
  signalServices().TerminateTransferTask(nullptr);
  return Ok();
}

Status App::RequestTransfer(std::string_view) { return Ok(); }

// Turns a request into the active upload, for a fresh request as well as for one taken from the
// queue. The caller holds mu_ and has checked that no task is busy, since activeTask_ is replaced
// without asking. The payload comes from the other side: members of the wrong type are skipped or
// read as a default.
std::shared_ptr<TransferTask> App::newUploadTaskLocked(const FileOffer& offer, const std::string& receiverID,
                                                       const std::string& taskID, const common::JsonValue& payload) {
  const json& p = *payload;
  auto task = std::make_shared<TransferTask>();
  // The receiver's own ID is kept, so later messages from it can be matched to this task; one is
  // made up only when the request had none.
  task->ID = !taskID.empty() ? taskID : newTaskID(*clock_);
  task->OfferID = offer.ID;
  task->PeerID = receiverID;
  task->FileName = offer.FileName;
  task->FileSize = offer.FileSize;
  task->FileMD5 = offer.FileMD5;
  task->Path = offer.Path;
  task->Status = std::string(task_status::kPending);
  task->Direction = "upload";
  task->Progress = 0;
  // Records which upload was last asked for and when. The flag stays false until the same request
  // arrives again and acceptFileRequest sets it.
  askedUpload_ = task->ID;
  askedUploadAt_ = clock_->Now();
  askedUploadAgain_ = false;
  task->PluginCapabilities = signalServices().ParseTransportPluginAdvertisement(payload);
  // A value that is not an array is ignored, as are entries that are empty or not strings; the
  // rest keep their order.
  if (const json* c = jsonMember(p, "relay_candidates"); c && c->is_array()) {
    for (const auto& e : *c)
      if (e.is_string() && !e.get<std::string>().empty()) task->RelayCandidates.push_back(e.get<std::string>());
  }
  if (const json* g = jsonMember(p, "relay_grants"); g && g->is_object()) {
    for (auto it = g->begin(); it != g->end(); ++it)
      if (it.value().is_string() && !it.value().get<std::string>().empty())
        task->RelayGrants[it.key()] = it.value().get<std::string>();
  }
  task->QOSClass = jsonText(p, "relay_qos");
  // A resume offset outside the file restarts from the beginning.
  int64_t resume = jsonWholeNumber(jsonMember(p, "receiver_resume_bytes"));
  // For a file of 1000 bytes, 400 and 1000 are accepted, while 1001 and -5 become 0.
  task->ResumeBytes = (resume > 0 && resume <= offer.FileSize) ? resume : 0;
  const json* gate = jsonMember(p, "startup_probe_gate");
  // Only the JSON value true asks for the probe; the number 1 or the text "true" does not.
  task->startupProbeRequested = gate && gate->is_boolean() && gate->get<bool>();
  const json* av = jsonMember(p, "adaptive_version");
  // Read as a double so that 1 and 1.0 both match, while the string "1" does not.
  const bool peerAdaptive = av && av->is_number() && av->get<double>() == 1.0;
  // Both sides must be at version 1. If either differs, the task runs with 0.
  task->adaptiveVersion = (adaptivePathVersion_ == 1 && peerAdaptive) ? 1 : 0;
  task->onlinePolicy = signalServices().NewOnlinePolicyUploadLocked(payload);
  activeTask_ = task;
  bindTaskToPeerSessionLocked(task);
  transportPluginSignals_ = std::make_shared<Chan<common::TransportPluginPayload>>(kPluginSignalCapacity);
  return task;
}

// The position counts from 1. taskID is JSON so that the receiver gets back exactly what it sent,
// null included. A failed send is ignored: the place in line does not depend on the notice.
void App::sendFileReqQueued(const std::string& receiverID, const std::string& offerID, const json& taskID,
                            size_t position) {
  // Addressed to the waiting receiver, so that the room routes it to that
  // member only and other members do not take it for their own position.
  json p = {{"offerId", offerID}, {"position", position}, {"task_id", taskID}, {"target_client_id", receiverID}};
  (void)sendRoomMessage("file_req_queued", p);
}

// Decides the fate of one request in a single hold of mu_, records the decision in outcome and
// local values, and acts on it after the lock is released. Messages, logs and task starts thus
// never happen under mu_ here.
void App::acceptFileRequest(const common::SignalMessage& msg) {
  const json& p = *msg.payload;
  const std::string offerID = jsonText(p, "offerId");
  if (offerID.empty()) return;
  // A request addressed to another member (a room that broadcast it).
  if (const json* target = jsonMember(p, "target_client_id");
      target && !(target->is_string() && (target->get_ref<const std::string&>().empty() ||
                                          target->get_ref<const std::string&>() == GetClientID())))
    return;
  const std::string taskID = jsonText(p, "task_id");
  const std::string& sender = msg.sender_id;
  // Read before the lock: the capabilities that this request advertises.
  auto caps = signalServices().ParseTransportPluginAdvertisement(msg.payload);

  // Refreshed is a repeat of the request whose upload is already active. Queued means a task is
  // busy; QueuedBehind means the sender is free but earlier requests are still in line. Drop is
  // what remains if nothing else applies.
  enum class Outcome { Drop, Started, Refreshed, Queued, QueuedBehind } outcome = Outcome::Drop;
  TransferTask started;
  size_t position = 0;
  bool newEntry = false;
  // Only the ID is kept, because the lock is given up before the upload is ended and the active
  // task can change in between.
  std::string supersededUpload;
  std::optional<QueuedFileReq> pushedOut;
  {
    std::unique_lock lk(mu_);
    if (!taskID.empty()) {
      // All three must match: receiver, task and offer. A cancelled task ID that comes back with
      // another offer is let through.
      auto c = cancelledTaskRequests_.find(cancelledKey(sender, taskID));
      if (c != cancelledTaskRequests_.end() && c->second == offerID) return;
    }
    auto own = offers_.Find(offerID);
    // Only this client's own offers are served. The same test is made again when a queued request
    // is taken out, since the offer can be withdrawn while it waits.
    if (!own || own->OwnerID != clientID_) return;
    // isTransferring_ is asked too, so that a new upload does not start beside a transfer still
    // flagged as running after its task has reached an end status.
    const bool busy = busyStatus(activeTask_) || isTransferring_;
    // A receiver that left during the upload and came back with a request
    // of another task was restarted (its identity stays): nobody waits for
    // that upload any more, as a receiver runs one download at a time.
    if (busy && msg.group_key == currentGroup_ && busyStatus(activeTask_) && activeTask_->Direction == "upload" &&
        activeTask_->PeerID == sender && uploadReceiverReturned_ == activeTask_->ID && !taskID.empty() &&
        taskID != activeTask_->ID)
      supersededUpload = activeTask_->ID;
    // An empty queue is required as well; without that test a newcomer would overtake those
    // already waiting.
    if (!busy && pendingFileReqs_.empty()) {
      started = *newUploadTaskLocked(*own, sender, taskID, msg.payload);
      outcome = Outcome::Started;
    } else if (busy && msg.group_key == currentGroup_ && activeTask_ && activeTask_->Direction == "upload" &&
               !taskID.empty() && taskID == activeTask_->ID && activeTask_->OfferID == offerID &&
               activeTask_->PeerID == sender) {
      // The running task takes over the new capabilities and keeps everything else, so a repeated
      // request does not start a second upload.
      activeTask_->PluginCapabilities = std::move(caps);
      askedUpload_ = activeTask_->ID;
      askedUploadAt_ = clock_->Now();
      askedUploadAgain_ = true;
      outcome = Outcome::Refreshed;
    } else {
      if (auto q = pendingFileReqs_.find(PendingFileReqKey{sender, offerID}); q != pendingFileReqs_.end()) {
        // Only the payload and the task id change: the key and the place stay.
        auto& e = const_cast<PendingFileReq&>(*q);
        // The newest payload is the one newUploadTaskLocked will read, so the resume offset and
        // relay grants are those of the latest request.
        e.Payload = msg.payload;
        if (!taskID.empty()) e.TaskID = taskID;
        position = fileReqPositionLocked(q);
      } else {
        // The queue holds one entry per receiver (the id its frames carry;
        // a request for another offer replaces it) and is bounded in all.
        // Full, a receiver takes the place of the newest one of a kind that
        // waits behind its own (a fresh one behind a proven one, one whose
        // last upload failed or that never told the room how it is reached
        // behind both); otherwise the newest asker is refused like any other
        // rejected request, without a reply.
        newEntry = fileReqCountOfLocked(sender) == 0;
        // The limit applies to new receivers only: a replacement removes one entry and adds one,
        // so the size stays the same.
        if (newEntry && pendingFileReqs_.size() >= kMaxPendingFileReqs) {
          FileReqLine& line = fileReqLineLocked();
          const RequesterKind kind = fileReqKindLocked(sender);
          std::optional<uint64_t> victim;
          if (!line.bySeq.empty() && std::prev(line.bySeq.end())->first >= kBehindSeq)
            victim = std::prev(line.bySeq.end())->first;
          else if (!line.fresh.empty())
            victim = *line.fresh.rbegin();
          // The victim must be of a strictly later kind. With equal kinds the asker is refused, so
          // a full line of fresh receivers does not let another fresh one in.
          if (!victim || line.kindAt(*victim) <= kind) {
            lk.unlock();
            // Refusals 1, 1000, 2000 and so on are logged, which keeps a flood of requests from
            // filling the log.
            if (uint64_t n = ++droppedFileReqs_; n == 1 || n % 1000 == 0)
              writeLogf("[file_req queue] receiver={} offer={} dropped: queue full ({} dropped so far)", sender,
                        offerID, n);
            return;
          }
          // Removed before the new entry is added, so the queue does not grow past
          // kMaxPendingFileReqs.
          pushedOut = eraseFileReqLocked(line.bySeq.find(*victim)->second);
        }
        position = enqueueFileReqLocked(QueuedFileReq{offerID, sender, taskID, msg.payload, clock_->Now()});
      }
      // Free, but others were waiting first: they go first.
      outcome = busy ? Outcome::Queued : Outcome::QueuedBehind;
    }
  }

  // Done only now that the new request is in line: ending the old upload makes room for it.
  if (!supersededUpload.empty() && outcome == Outcome::Queued) endSupersededUpload(sender, supersededUpload);
  if (pushedOut)
    writeLogf("[file_req queue] receiver={} offer={} pushed out of the full queue by receiver={}",
              pushedOut->ReceiverID, pushedOut->OfferID, sender);
  switch (outcome) {
    case Outcome::Drop:
    case Outcome::Refreshed:
      return;
    case Outcome::Started:
      announceNewTask(started);
      // Started after the announcement, so the page knows the task before any progress of it
      // arrives.
      spawnRoomTask("process-queue", [this] { signalServices().ProcessQueue(); });
      return;
    case Outcome::Queued: {
      const json* raw = jsonMember(p, "task_id");
      // The member is sent back in its original JSON type; a missing one is returned as null.
      sendFileReqQueued(sender, offerID, raw ? *raw : json(nullptr), position);
      if (newEntry)
        writeLogf("[file_req queue] receiver={} offer={} position={} (queued)", sender, offerID, position);
      return;
    }
    case Outcome::QueuedBehind:
      if (newEntry)
        writeLogf("[file_req queue] receiver={} offer={} position={} (queued)", sender, offerID, position);
      // No position is sent from here. The dispatch starts the first servable request and then
      // tells those left where they stand.
      dispatchNextPendingFileReq();
      return;
  }
}

void App::endSupersededUpload(const std::string& receiver, const std::string& uploadID) {
  std::unique_lock lk(mu_);
  // Everything is tested again because the lock was free in between: the upload may have finished
  // or another task may have taken its place, and that one must not be cancelled.
  if (!busyStatus(activeTask_) || activeTask_->ID != uploadID || activeTask_->PeerID != receiver) return;
  endUploadAsReceiverCancelled(lk);  // its new request is next in line
  writeLogf("[file_req queue] receiver={} asked for a new task: upload {} ended", LogText(receiver),
            LogText(uploadID));
}

// Starts the next waiting request if no transfer is in the way. Each pass takes one entry from the
// line; withdrawn offers are skipped until an upload starts or nothing servable is left.
void App::dispatchNextPendingFileReq() {
  for (;;) {
    TransferTask started;
    std::vector<QueuedFileReq> remaining;
    QueuedFileReq entry;
    {
      std::unique_lock lk(mu_);
      if (busyStatus(activeTask_) || isTransferring_) {
        // A pending task that nobody is transferring may still need its runner, so ProcessQueue is
        // started for it. The order of the two tests matters: activeTask_ is known to be non-null
        // only when isTransferring_ is false.
        const bool runPending = !isTransferring_ && activeTask_->Status == task_status::kPending;
        lk.unlock();
        if (runPending) spawnRoomTask("process-queue", [this] { signalServices().ProcessQueue(); });
        return;
      }
      auto oldest = popOldestFileReqLocked();
      if (!oldest) return;
      entry = std::move(*oldest);
      // If the offer is gone or has another owner, started keeps its empty ID, which is the sign
      // tested below.
      if (auto own = offers_.Find(entry.OfferID); own && own->OwnerID == clientID_) {
        started = *newUploadTaskLocked(*own, entry.ReceiverID, entry.TaskID, entry.Payload);
        // Taken in the same hold of mu_ as the removal, so the positions sent later describe the
        // line as this dispatch left it.
        remaining = fileReqsInLineLocked();
      }
    }
    if (started.ID.empty()) {
      writeLogf("[file_req queue] offer {} revoked, skip queued receiver {}", entry.OfferID, entry.ReceiverID);
      continue;
    }
    writeLogf("[file_req queue] dispatching: receiver={} offer={} task={} remaining={}", entry.ReceiverID,
              entry.OfferID, started.ID, remaining.size());
    announceNewTask(started);
    // Everyone left hears the new place: after the first of three is served, the other two are
    // told 1 and 2. An absent requester that was passed over keeps its place and is counted.
    for (size_t i = 0; i < remaining.size(); ++i)
      sendFileReqQueued(remaining[i].ReceiverID, remaining[i].OfferID, json(remaining[i].TaskID), i + 1);
    spawnRoomTask("process-queue", [this] { signalServices().ProcessQueue(); });
    return;
  }
}

}  // namespace pelorvane::app
