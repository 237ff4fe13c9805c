// The task record as the page reads it: snapshots, dismissal, "task_updated"
// with its stale-update guard, the byte-progress observer, and the task's
// phase log with "task_connection_updated".
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "base/utf8.h"
#include "transfer/connection_diagnostics.h"

namespace pelorvane::app {

namespace {

using transfer::IsEndedStatus;

// Caps progress events at about four a second. The first accepted observation and the last byte go
// out regardless.
constexpr Duration kProgressEventInterval = std::chrono::milliseconds(250);

bool endedByTermination(std::string_view status) {
  return status == task_status::kTerminated || status == task_status::kTerminatedByPeer;
}

std::string eventArg(const std::string& json) { return "[" + json + "]"; }

}  // namespace

// Without configured services, calls go to a default-constructed object, so callers need no null
// test. That object is static and shared by every App in the process.
TransferServices& App::transferServices() const {
  static TransferServices none;
  return opts_.transfer ? *opts_.transfer : none;
}

// The active task comes before the last ended one. The result is a copy that can be read without
// mu_, and callers must expect null when there is neither.
std::shared_ptr<TransferTask> App::GetTransferSnapshot() const {
  std::shared_lock lk(mu_);
  if (activeTask_) return transfer::copyTransferSnapshot(activeTask_.get());
  return transfer::copyTransferSnapshot(lastTransferSnapshot_.get());
}

Status App::DismissTransferTask(std::string_view taskID) {
  if (utf8::TrimSpace(taskID).empty()) return Fail("task ID is required");
  std::shared_ptr<TransferTask> active;
  {
    std::unique_lock lk(mu_);
    if (activeTask_ && activeTask_->ID == taskID) return Fail("cannot dismiss an active transfer");
    // An unknown or already dismissed id counts as success, so dismissing twice does no harm.
    if (!lastTransferSnapshot_ || lastTransferSnapshot_->ID != taskID) return Ok();
    if (!endedByTermination(lastTransferSnapshot_->Status)) return Fail("only a terminated transfer can be dismissed");
    lastTransferSnapshot_.reset();
    // Makes emitTaskUpdatedFrom drop later updates for this id, so a worker still holding the task
    // cannot bring it back on the page.
    removedTransferTasks_.insert(std::string(taskID));
    active = transfer::copyTransferSnapshot(activeTask_.get());
  }
  emitTaskUpdatedFrom(active.get());
  return Ok();
}

void App::emitTaskUpdated(const TransferTask& task) { emitTaskUpdatedFrom(&task); }

void App::emitTaskUpdated(const std::shared_ptr<TransferTask>& task) { emitTaskUpdatedFrom(task.get()); }

void App::emitTaskUpdated() { emitTaskUpdatedFrom(nullptr); }

// Builds the record under the lock and emits after releasing it. With no record given it falls
// back to the active task, then to the last ended one, and sends null if there is neither.
void App::emitTaskUpdatedFrom(const TransferTask* given) {
  std::shared_ptr<TransferTask> rec;
  {
    std::shared_lock lk(mu_);
    if (given) {
      // The argument may be the live task that other threads change under mu_, which is why it is
      // copied only once the lock is held.
      rec = std::make_shared<TransferTask>(*given);
    } else if (activeTask_) {
      rec = transfer::copyTransferSnapshot(activeTask_.get());
    } else {
      rec = transfer::copyTransferSnapshot(lastTransferSnapshot_.get());
    }
    if (rec && removedTransferTasks_.count(rec->ID)) return;
    // A late update from a worker never overwrites a task that a peer ended.
    if (rec && lastTransferSnapshot_ && rec->ID == lastTransferSnapshot_->ID &&
        (!activeTask_ || activeTask_->ID != rec->ID) && !endedByTermination(rec->Status)) {
      // Suppose a runner reports "transferring" for a task its peer has just ended: activeTask_ no
      // longer has that id and lastTransferSnapshot_ does, so the page gets the kept record
      // instead.
      rec = transfer::copyTransferSnapshot(lastTransferSnapshot_.get());
    }
  }
  emitEvent(events::kTaskUpdated, rec ? eventArg(transfer::TransferTaskJson(*rec)) : std::string("[null]"));
  if (rec) emitTaskConnectionUpdated(rec->ID);
}

// ---- progress observer ----

App::FileProgress App::beginTaskFileProgress(const Context& ctx, const std::shared_ptr<TransferTask>& task) {
  // Callers always get two callable functions, so they need not test whether progress is being
  // observed.
  FileProgress none{[](int64_t) {}, [](bool) {}};
  if (!task) return none;
  // Shared by both callbacks. It keeps the task alive and holds the generation and room against
  // which every later call is checked.
  struct Observation {
    std::shared_ptr<TransferTask> task;
    Context ctx;
    uint64_t generation = 0;
    std::string room;
  };
  auto obs = std::make_shared<Observation>();
  transfer::TaskConnectionDiagnostics snap;
  {
    std::unique_lock lk(mu_);
    if (task != activeTask_ || IsEndedStatus(task->Status) || ctx.Done()) return none;
    obs->task = task;
    obs->ctx = ctx;
    // Retires the callbacks of an earlier start: if the count goes from 4 to 5, those that stored
    // 4 fail the check in observed from now on.
    obs->generation = ++task->fileProgressGeneration;
    obs->room = currentGroup_;
    task->fileObservedBytes = task->ResumeBytes;
    // The zero time means that no bytes were seen in this stage yet. For fileProgressEmittedAt it
    // also makes the first accepted observation due at once.
    task->fileObservedAt = WallTime{};
    task->fileProgressEmittedAt = WallTime{};
    if (task->FileSize > 0) task->Progress = transfer::ProgressFromBytes(*task, task->fileObservedBytes);
    snap = transfer::ConnectionSnapshotLocked(*task, clock_->WallNow());
  }
  emitEvent(events::kTaskConnectionUpdated, eventArg(transfer::TaskConnectionDiagnosticsJson(snap)));

  // Called with mu_ held.
  auto observed = [this, obs] {
    const TransferTask& t = *obs->task;
    return obs->task == activeTask_ && currentGroup_ == obs->room && t.fileProgressGeneration == obs->generation &&
           !IsEndedStatus(t.Status);
  };
  FileProgress fp;
  fp.observe = [this, obs, observed](int64_t bytes) {
    TransferTask& t = *obs->task;
    transfer::TaskConnectionDiagnostics snap;
    std::string taskID;
    {
      std::unique_lock lk(mu_);
      // The count is a position in the file, not an increment, and must grow. With 400 bytes
      // resumed of 1000, a call with 400 is ignored, 401 is accepted and 1001 is ignored.
      if (!observed() || obs->ctx.Done() || bytes <= t.fileObservedBytes || bytes < 0 || bytes > t.FileSize) return;
      const WallTime now = clock_->WallNow();
      // The task's rate observation of the moment (a stage may start one after this progress began).
      if (const auto& rate = t.onlineTransportRate;
          rate && onlineTransfer_->onlineTransportRateCurrentLocked(t, *rate) && rate->recordedBytes < bytes) {
        rate->recordedBytes = bytes;
        rate->recordedAt = now;
      }
      t.fileObservedBytes = bytes;
      t.fileObservedAt = now;
      // Bytes that move are the receiver's sign of life as much as its asks.
      if (t.Direction == "upload" && askedUpload_ == t.ID) {
        askedUploadAt_ = clock_->Now();
        askedUploadAgain_ = true;
      }
      if (!t.adaptiveState) transferServices().RecordTaskRouteEvidenceLocked(t, now);
      t.Progress = transfer::ProgressFromBytes(t, bytes);
      transfer::TaskConnectionStateLocked(t, now);
      // With accepted calls at 0, 100 and 250 ms, the first and third send an event. The second
      // still updates the byte count, times and progress above, so throttling loses only the
      // event.
      const bool due = t.fileProgressEmittedAt == WallTime{} || now - t.fileProgressEmittedAt >= kProgressEventInterval ||
                       bytes == t.FileSize;
      if (!due) return;
      t.fileProgressEmittedAt = now;
      snap = transfer::ConnectionSnapshotLocked(t, now);
      taskID = t.ID;
    }
    emitEvent(events::kTaskConnectionUpdated, eventArg(transfer::TaskConnectionDiagnosticsJson(snap)));
    transferServices().CaptureTaskDiagnostics(taskID);
  };
  fp.finish = [this, obs, observed](bool success) {
    TransferTask& t = *obs->task;
    transfer::TaskConnectionDiagnostics snap;
    {
      std::unique_lock lk(mu_);
      // Unlike observe, this does not look at the context, so a cancelled stage can still be
      // closed.
      if (!observed()) return;
      // Ends this generation: later calls of observe, or a second finish, find a different number
      // and do nothing.
      ++t.fileProgressGeneration;
      t.fileObservedAt = WallTime{};
      if (!success) {
        // A failed stage falls back to the resume point. With 400 bytes resumed and 700 observed,
        // the task shows 400 again; after a success the observed count stays.
        t.fileObservedBytes = t.ResumeBytes;
        if (t.FileSize > 0) t.Progress = transfer::ProgressFromBytes(t, t.ResumeBytes);
      }
      snap = transfer::ConnectionSnapshotLocked(t, clock_->WallNow());
    }
    emitEvent(events::kTaskConnectionUpdated, eventArg(transfer::TaskConnectionDiagnosticsJson(snap)));
  };
  return fp;
}

// ---- phase log ----

void App::setTaskConnectionStage(const std::shared_ptr<TransferTask>& task, std::string_view phase, int value,
                                 Duration wait) {
  std::string stored, taskID;
  {
    std::unique_lock lk(mu_);
    if (!task || task != activeTask_ || IsEndedStatus(task->Status)) return;
    stored = transfer::RecordConnectionStage(*task, phase, value, wait, clock_->WallNow());
    taskID = task->ID;
  }
  // Both calls come after the lock is released. emitTaskConnectionUpdated ends up taking mu_
  // itself, and a shared_mutex must not be locked twice by one thread.
  writeLog(transfer::ConnectionProductText(stored, value));
  emitTaskConnectionUpdated(taskID);
}

transfer::TaskConnectionDiagnostics App::GetTaskConnectionDiagnostics(std::string_view taskID) {
  // A read may derive phases, so it holds the lock exclusively.
  std::unique_lock lk(mu_);
  const WallTime now = clock_->WallNow();
  if (!taskID.empty()) {
    if (activeTask_ && activeTask_->ID == taskID) return transfer::ConnectionSnapshotLocked(*activeTask_, now);
    if (lastTransferSnapshot_ && lastTransferSnapshot_->ID == taskID)
      return transfer::ConnectionSnapshotLocked(*lastTransferSnapshot_, now);
  }
  // Also reached with an empty id: the answer is then an ended snapshot, not the active task's
  // diagnostics.
  return transfer::EndedConnectionSnapshot(taskID, now);
}

void App::emitTaskConnectionUpdated(std::string_view taskID) {
  if (taskID.empty()) return;
  transferServices().CaptureTaskDiagnostics(taskID);
  transfer::TaskConnectionDiagnostics snap = GetTaskConnectionDiagnostics(taskID);
  emitEvent(events::kTaskConnectionUpdated, eventArg(transfer::TaskConnectionDiagnosticsJson(snap)));
}

// ---- bound operations ----

std::optional<Result<std::string>> App::callTransferOperation(std::string_view op, const nlohmann::json& args) {
  auto idArg = [&]() -> Result<std::string> {
    // The emptiness test must come first, because indexing a const JSON array past its end is
    // undefined.
    if (args.empty() || !args[0].is_string()) return Failf("{}: argument 1 must be a string", op);
    return args[0].get<std::string>();
  };
  if (op == "GetTransferSnapshot") {
    auto snap = GetTransferSnapshot();
    return snap ? transfer::TransferTaskJson(*snap) : std::string("null");
  }
  if (op == "DismissTransferTask") {
    auto id = idArg();
    if (!id) return Fail(id.error());
    if (Status st = DismissTransferTask(*id); !st) return Fail(st.error());
    return std::string("null");
  }
  if (op == "GetTaskConnectionDiagnostics") {
    auto id = idArg();
    if (!id) return Fail(id.error());
    return transfer::TaskConnectionDiagnosticsJson(GetTaskConnectionDiagnostics(*id));
  }
  // An empty optional says the operation is not one of these, whereas a failed Result says it is
  // but went wrong. The strings returned above are JSON text, hence "null" for no value.
  return std::nullopt;
}

}  // namespace pelorvane::app
