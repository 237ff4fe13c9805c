// The task runner: takes the pending active task, runs the attempt loop,
// records the outcome and announces it; then the sender's queue moves on.
// Several runners may start at once; the take under mu_ lets one proceed.
#include <nlohmann/json.hpp>

#include <exception>

#include "app/app.h"
#include "app/signalling/file_req_line.h"
#include "core/directchunk/chunk_send.h"
#include "online/session.h"
#include "app/sanitize_error.h"
#include "base/utf8.h"
#include "telemetry/telemetry.h"
#include "transfer/task_messages.h"

namespace pelorvane::app {

namespace {

using transfer::IsEndedStatus;

// One write of the file request may take this long. A write that uses it all up and fails is
// followed by the one-second pause below, so two attempts can start about four seconds apart.
constexpr Duration kFileRequestWriteBudget = std::chrono::seconds(3);
constexpr Duration kFileRequestRetry = std::chrono::seconds(1);

// Reasons that end a transfer on purpose: never telemetry errors.
bool reasonCode(std::string_view text) {
  // The match is on the whole text, so "peer_cancelled" counts while a longer message that merely
  // contains it does not. emitTransferCompletion passes in the sanitised error text.
  for (std::string_view code : {"peer_offline", "peer_cancelled", "user_cancelled", "relay_node_left",
                                "transfer_terminated", "relay_pool_exhausted"})
    if (text == code) return true;
  return false;
}

// Ends of an upload that bytes may have reached but no answer came from:
// no proof of a receiver.
bool receiverNeverAnswered(const Error& err) {
  // finalizeTransferTask asks this for failed uploads that did move bytes: with one of these four
  // errors the requester is marked failed, not proven.
  return errors::Is(err, ErrReceiverNoProgress) || errors::Is(err, core::directchunk::ErrUploadNotConfirmed) ||
         errors::Is(err, core::directchunk::ErrUploadStalled) || errors::Is(err, core::directchunk::ErrReceiverSilent);
}

}  // namespace

void TransferServices::TrackTransferError(std::string_view message, std::string_view stack, std::string_view taskID,
                                          std::string_view peerID) {
  telemetry::ErrorDetail d;
  d.category = "transfer";
  d.message = std::string(message);
  d.stack = std::string(stack);
  d.task_id = std::string(taskID);
  d.peer_id = std::string(peerID);
  telemetry::TrackError("transfer", message, std::move(d));
}

// The checks and the take happen under one exclusive lock. The first runner turns the status to
// transferring and sets isTransferring_, so a second runner that passed the earlier look in
// processQueue gets null here.
std::shared_ptr<TransferTask> App::prepareTransferTaskWorker(const TaskRef& task, std::shared_ptr<Signal> done) {
  std::unique_lock lk(mu_);
  if (isTransferring_ || !task || task != activeTask_ || task->Status != task_status::kPending) return nullptr;
  isTransferring_ = true;
  transferringTask_ = task;
  // Set together with the take, so a termination that finds this task transferring also finds the
  // signal to wait on. processQueue fires it at its very end.
  task->queueDone = std::move(done);
  task->Status = std::string(task_status::kTransferring);
  task->Progress = 0;
  slowSideCode_.store(0);
  return task;
}

// Returns the task only if this call recorded its outcome. Null means the task was ended or
// replaced while it ran, and processQueue then announces nothing for it.
std::shared_ptr<TransferTask> App::finalizeTransferTask(const TaskRef& task, const Status& result) {
  std::unique_lock lk(mu_);
  if (!task || task != transferringTask_) return nullptr;
  // Released before the activeTask_ check below. endActiveTask may already have dropped the task,
  // and leaving early with these still set would block every later take.
  transferringTask_.reset();
  isTransferring_ = false;
  // The runner is done with the task: no relay mark of it stays behind.
  relayExhaustedTasks_.erase(task->ID);
  relayExhaustedReasons_.erase(task->ID);
  // A terminated task got its status, error and frozen record in endActiveTask. Stopping here
  // keeps the runner's late result from overwriting them.
  if (task != activeTask_) return nullptr;
  // A requester whose last upload moved bytes goes ahead next time; one
  // whose upload failed without, or for its silence, waits behind the others.
  if (task->Direction == "upload") {
    // A zero fileObservedAt stands for no bytes observed. A success counts as proven without this
    // test; a failure needs both a non-zero time and an error outside receiverNeverAnswered.
    const bool moved = task->fileObservedAt != WallTime{};
    if (result || (moved && !receiverNeverAnswered(result.error())))
      fileReqLineLocked().markProven(task->PeerID);
    else
      fileReqLineLocked().markFailed(task->PeerID);
  }
  if (!result) {
    task->Status = std::string(task_status::kFailed);
    task->Error = SanitizeError(result.error());
  } else {
    task->Status = std::string(task_status::kCompleted);
    task->Progress = 100.0;
  }
  freezeTransferCompletionLocked(*task, "", "Unknown");
  return task;
}

// Runs at most one task per call: look, wait for the start-up probe if needed, take, run, record,
// announce, dispatch the next request. Exceptions stop here, so the transferring mark is released
// and the done signal still fires.
void App::processQueue() {
  services_.plugins->NotifyComponentWarmup(false);
  // Declared outside the try block because the handlers and the signal at the end need to know
  // whether this call took a task.
  std::shared_ptr<TransferTask> taken;
  try {
    std::string room;
    std::shared_ptr<TransferTask> task;
    {
      // This look under the shared lock is only a filter. The probe wait below runs unlocked and
      // the task may end meanwhile, so prepareTransferTaskWorker checks everything again.
      std::shared_lock lk(mu_);
      room = currentGroup_;
      task = activeTask_;
      if (isTransferring_ || !task || task->Status != task_status::kPending) task.reset();
    }
    if (task) {
      if (!transferServices().CanTryAdaptiveTransfer(task)) {
        if (Status gate = transferServices().AwaitTransferStartupProbe(task); !gate) {
          // After a failed wait the queue moves on only if the room is unchanged, the app is not
          // ending and no task is active. A task that is still active keeps its place.
          bool next = false;
          {
            std::shared_lock lk(mu_);
            next = currentGroup_ == room && !activeTask_ && !lifeCtx_.Done();
          }
          if (next) dispatchNextPendingFileReq();
          task.reset();
        }
      }
    }
    // Each take gets a fresh signal, so a waiter on this run cannot be woken by an earlier one.
    if (task) taken = prepareTransferTaskWorker(task, std::make_shared<Signal>());
    if (taken) {
      transferServices().RefreshRelayForwardLimiter();
      sendNetworkModelIfReady();
      emitTaskUpdated(taken);
      emitEvent(events::kTransferProgress, "[0]");
      Status result = executeTransferUntilSuccess(taken);
      std::shared_ptr<TransferTask> finalised = finalizeTransferTask(taken, result);
      transferServices().RefreshRelayForwardLimiter();
      sendNetworkModelIfReady();
      if (finalised) {
        transferServices().DropRelayTaskCrypto(finalised->ID);
        if (result) {
          std::shared_ptr<TransferTask> snap;
          {
            std::shared_lock lk(mu_);
            // Copied under the lock because clearCompletedResumeStates reads the record after the
            // lock is gone, when other threads may change the task.
            snap = transfer::copyTransferSnapshot(finalised.get());
          }
          clearCompletedResumeStates(*snap);
        }
        emitTransferCompletion(finalised, result);
      }
      // A finished task no longer holds the sender's queue up.
      dispatchNextPendingFileReq();
    }
  } catch (const std::exception& e) {
    stdErr(fmt::format("[processQueue] recovered from panic: {}", e.what()));
    std::unique_lock lk(mu_);
    // If the exception came after finalizeTransferTask, another runner may already hold the
    // transferring mark. Comparing the task first keeps this handler from clearing that runner's
    // mark and letting two run at once.
    if (taken && taken == transferringTask_) {
      transferringTask_.reset();
      isTransferring_ = false;
    }
  } catch (...) {
    stdErr("[processQueue] recovered from panic: unknown failure");
    std::unique_lock lk(mu_);
    if (taken && taken == transferringTask_) {
      transferringTask_.reset();
      isTransferring_ = false;
    }
  }
  // Reached on the normal path and after either handler. acknowledgeTaskTermination waits for this
  // signal, so it must fire after the transferring mark is released.
  if (taken) {
    std::shared_ptr<Signal> done;
    {
      std::shared_lock lk(mu_);
      done = taken->queueDone;
    }
    if (done) done->Fire();
  }
  services_.plugins->NotifyComponentWarmup(false);
}

void App::emitTransferCompletion(const TaskRef& task, const Status& result) {
  if (!task) return;
  // Done before the snapshot is taken, so that the copy used for the reports below reflects the
  // finished path.
  finishTaskTransportPath(task);
  std::shared_ptr<TransferTask> snap;
  {
    std::shared_lock lk(mu_);
    snap = transfer::copyTransferSnapshot(task.get());
  }
  std::string label(utf8::TrimSpace(snap->Transport));
  if (label.empty()) label = "Unknown";
  const std::string id = snap->ID;
  // Captures id and label by value because the spawned task can outlive this call.
  auto report = [this, id, label](bool ok, std::string text) {
    spawnRoomTask("relay-execution-report", [this, id, label, ok, text] {
      transferServices().ReportRelayExecution(id, label, ok, 0, text, 0);
    });
  };
  if (!result) {
    const std::string text = SanitizeError(result.error());
    emitEventValues(events::kError, nlohmann::json::array({text}));
    setTransferStatus("传输失败");
    report(false, text);
    transferServices().NotifyTransferComplete(*snap, "", "Unknown");
    // A text such as "user_cancelled" still goes to the page and into the execution report; only
    // the telemetry error is left out.
    if (!reasonCode(text)) {
      transferServices().TrackTransferError(
          text, fmt::format("transport={} file={} size={}", label, snap->FileName, snap->FileSize), id, snap->PeerID);
    }
  } else {
    setTransferStatus("传输完成");
    report(true, "");
    transferServices().NotifyTransferComplete(*snap, "", "Unknown");
  }
  updateGlobalStatus();
  emitTaskUpdated(task);
}

void App::beginDownloadAfterStartupProbe(const TaskRef& task) {
  if (!task) return;
  const std::string room = getCurrentGroup();
  bool gated = false;
  {
    std::shared_lock lk(mu_);
    // A task with an online policy skips the start-up probe and the plugin preparation that
    // follows it.
    gated = !task->onlinePolicy;
  }
  if (gated && !transferServices().CanTryAdaptiveTransfer(task)) {
    auto [ctx, cancel] = transportPluginTaskContext(task);
    ScopedCancel guard(cancel);
    if (Status st = awaitLocalStartupProbe(ctx, task); !st) {
      writeLogf("[download] start-up probe wait ended: {}", st.error());
      return;
    }
    transferServices().PrepareTransportPluginsForFile(ctx, task);
  }
  auto caps = signalServices().TransportPluginCapabilities();
  // A request that cannot be written is written again every second while
  // the task is still this room's pending download: no sender would know
  // of it otherwise. The runner starts once it went out.
  for (bool first = true;; first = false) {
    std::string self, offerID, taskID, sessionID, peer;
    bool gate = false;
    int adaptive = 0;
    {
      std::unique_lock lk(mu_);
      // Tested anew on each pass, since the lock is free during the write and the pause.
      // Termination, a room change or shutdown in between ends the loop without starting a runner.
      if (task != activeTask_ || task->Status != task_status::kPending || currentGroup_ != room || lifeCtx_.Done())
        return;
      if (first) task->PluginCapabilities = caps;
      self = clientID_;
      offerID = task->OfferID;
      taskID = task->ID;
      peer = task->PeerID;
      gate = task->startupProbeRequested;
      adaptive = task->adaptiveVersion;
      if (task->onlinePolicy) sessionID = task->onlinePolicy->id;
    }
    common::JsonValue request = transfer::DownloadRequestPayload(offerID, taskID, peer, gate, adaptive, caps);
    if (!sessionID.empty()) {
      // The sender gives its upload the same online policy session.
      nlohmann::json p = *request;
      p["online_policy_version"] = 1;
      p["online_session_id"] = sessionID;
      request = common::JsonValue(std::move(p));
    }
    // Derived from lifeCtx_, so shutdown cuts a write short as well as the three seconds do.
    auto [ctx, cancel] = WithTimeout(lifeCtx_, kFileRequestWriteBudget);
    ScopedCancel guard(cancel);
    // Kept first: an answer may come before the write returns.
    rememberDownloadRequest(task, room, peer, request);
    Status sent = writeTransportPluginMessageOn(ctx, nullptr, "file_req", room, self, request);
    if (sent) break;
    // Logged for the first failure only; otherwise a long outage would add a line on every retry.
    if (first) writeLogf("[download] file request for {} not sent: {}", taskID, sent.error());
    if (!sleepOnAppClock(kFileRequestRetry)) return;
  }
  spawnRoomTask("process-queue", [this] { processQueue(); });
}

}  // namespace pelorvane::app
