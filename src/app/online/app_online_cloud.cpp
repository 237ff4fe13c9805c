// The part-store stages of a task: the channel's store, the task and the
// App as the stage sees them (task checks, storage folder and room, the
// checkpoint in the resume store, phases, installation), the stage's
// transport path and the task's resume offset.
#include "app/app.h"
#include "core/resume/resume_state.h"
#include "online/https_parts.h"
#include "online/mysql_parts.h"
#include "online/part_transfer.h"
#include "transfer/connection_diagnostics.h"

namespace pelorvane::app {

namespace fs = std::filesystem;

namespace {

using transfer::IsEndedStatus;
using transfer::TransportPathState;

// Protocol names recorded with a stage's relay path: the first for the MySQL channel, the second
// for the HTTP channels.
constexpr std::string_view kMySQLPathProtocol = "tls";
constexpr std::string_view kCloudPathProtocol = "https";

// The transfer service's store for the plan's base URL, channel and object
// host, wrapped with the attempt ID and role token.
Result<OnlinePartStores::HTTPStore> openOnlineHTTPStore(const online::OnlineCloudPlan& plan) {
  auto http = online::NewOnlineCloudHTTPFor(plan.BaseURL, plan.Channel, plan.ObjectDownloadHost);
  if (!http) return Fail(http.error());
  OnlinePartStores::HTTPStore out;
  out.store = online::NewOnlineHTTPPartStore(std::move(*http), plan.AttemptID, plan.RoleToken);
  // The callback below keeps this plain pointer, so it may be called only while out.store still
  // owns the object. Moving the result hands over ownership without moving the store itself, so
  // the pointer stays valid for the caller.
  online::OnlinePartStore* store = out.store.get();
  out.beginPriority = [store](const Context& ctx) { return online::BeginHTTPPriorityVerification(*store, ctx); };
  return out;
}

core::ResumeState resumeStateOf(const online::OnlineCloudResumeRecord& r) {
  core::ResumeState s;
  s.task_id = r.taskID;
  s.group_key = r.groupKey;
  s.file_name = r.fileName;
  s.file_size = r.fileSize;
  s.file_md5 = r.fileMD5;
  s.direction = r.direction;
  s.local_path = r.localPath.string();
  s.temp_path = r.tempPath.string();
  s.bytes_done = r.bytesDone;
  s.chunk_idx_done = r.chunkIdxDone;
  s.chunk_size = r.chunkSize;
  // chunkIdxDone is used as a count, not as the last index: 3 yields completed chunks 0, 1 and 2.
  // A negative count is clamped because the cast to size_t would turn it into a huge reservation;
  // the loop then adds nothing.
  s.completed_chunks.reserve(static_cast<size_t>(std::max<int64_t>(r.chunkIdxDone, 0)));
  for (int64_t i = 0; i < r.chunkIdxDone; ++i) s.completed_chunks.push_back(i);
  s.transport = r.transport;
  s.content_key = r.contentKey;
  return s;
}

// The task's fields of the stage, copied under the App's lock.
online::OnlineCloudTask stageTaskOf(const TransferTask& t) {
  // Takes no lock itself, so the caller must hold mu_, shared at least. The copy can then be read
  // after the lock is released.
  online::OnlineCloudTask out;
  out.ID = t.ID;
  out.OfferID = t.OfferID;
  out.FileSize = t.FileSize;
  out.FileMD5 = t.FileMD5;
  out.FileName = t.FileName;
  out.Path = t.Path;
  out.Direction = t.Direction;
  return out;
}

}  // namespace

Status App::runOnlineCloud(const Context& ctx, const TaskRef& task, const online::OnlineCloudPlan& plan) {
  // MySQL has its own store lifetime and leaves here. Other channels use the HTTP store, built by
  // the configured factory if one is set and by openOnlineHTTPStore otherwise.
  if (plan.Channel == online::kChannelMySQL) return runOnlineMySQL(ctx, task, plan);
  const auto& https = opts_.onlinePartStores.https;
  auto http = https ? https(plan) : openOnlineHTTPStore(plan);
  if (!http) return Fail(http.error());
  // A factory may succeed and still hand back no store, so this is checked before the dereference
  // below.
  if (!http->store) return Fail(online::ErrTransferChannelUnavailable);
  bool download = false;
  {
    std::shared_lock lk(mu_);
    download = task && task->Direction == "download";
  }
  // Only a download needs the object host on this channel; an upload goes on without it. A null
  // task leaves download false and passes this check too.
  if (download && plan.Channel == online::kChannelBailianFiles && plan.ObjectDownloadHost.empty()) {
    return Fail(online::ErrTransferDownloadOriginUnavailable);
  }
  // The store belongs to the local http, so the stage has to finish with it before this call
  // returns.
  return runOnlineWithPartStore(ctx, task, *http->store, plan, http->beginPriority);
}

Status App::runOnlineMySQL(const Context& ctx, const TaskRef& task, const online::OnlineCloudPlan& plan) {
  std::string direction;
  {
    std::shared_lock lk(mu_);
    if (task) direction = task->Direction;
  }
  // Captures by reference, so it must run before this function returns. No priority callback is
  // passed, which leaves that parameter at its declared default.
  auto body = [&](online::OnlinePartStore& store) { return runOnlineWithPartStore(ctx, task, store, plan); };
  if (const auto& mysql = opts_.onlinePartStores.mysql) return mysql(ctx, direction, plan, body);
  return online::RunOnlineMySQL(ctx, direction, plan,
                                [&](const Context&, online::OnlinePartStore& store) { return body(store); });
}

Status App::runOnlineWithPartStore(const Context& ctx, const TaskRef& task, online::OnlinePartStore& store,
                                   const online::OnlineCloudPlan& plan,
                                   const online::BeginPriorityVerification& beginPriority) {
  // Stays default-initialized for a null task; the callbacks below receive the same null task and
  // deal with it themselves.
  online::OnlineCloudTask stageTask;
  {
    std::shared_lock lk(mu_);
    if (task) stageTask = stageTaskOf(*task);
  }
  // Copied so that activatePath owns the name and does not depend on the plan's lifetime.
  const std::string channel = plan.Channel;
  // The stage reaches the App only through these callbacks. Several of them take mu_ themselves,
  // so they must be called without that lock held.
  online::OnlineCloudHost host;
  host.checkTask = [this, task] { return checkTransferTask(task); };
  host.taskActive = [this, task] {
    std::shared_lock lk(mu_);
    // Compares the task reference, not its ID: as soon as another task is the active one this
    // returns false, even if this task's status has not ended yet.
    return task && task == activeTask_ && !IsEndedStatus(task->Status);
  };
  host.location = [this, task] {
    online::OnlineReceiveLocation loc;
    {
      // Folder and room are read under one lock so that they belong to the same moment. The
      // content key is built after the lock is released.
      std::shared_lock lk(mu_);
      loc.storage = storagePath_;
      loc.room = currentGroup_;
    }
    loc.contentKey = buildTaskContentKey(task.get());
    return loc;
  };
  host.findCheckpoint = [this, task]() -> std::optional<online::OnlineCloudCheckpoint> {
    auto s = findReceiverResumeState(task.get());
    if (!s) return std::nullopt;
    return online::OnlineCloudCheckpoint{s->temp_path, s->file_size, s->bytes_done, s->content_key};
  };
  // False means that the checkpoint's content key is not compared here; path, size and byte count
  // still have to fit.
  host.receiverPrefix = [this, task] { return transportPluginReceiverPrefix(task, false); };
  host.saveCheckpoint = [this](const online::OnlineCloudResumeRecord& r) {
    return core::SaveResumeState(resumeBaseDir(), resumeStateOf(r), clock_.get());
  };
  host.advanceCheckpoint = [this, task](int64_t bytes) { advanceOnlineCloudCheckpoint(task, bytes); };
  host.setPhase = [this, task](std::string_view phase) { setTaskConnectionStage(task, phase); };
  host.activatePath = [this, task, channel] { activateOnlinePartPath(task, channel); };
  host.install = [this, task](const Context& c, const fs::path& staging, const fs::path& dest,
                              const online::OnlineFileStat& v) {
    auto installer = taskInstallHost(task);
    // Carries over the file facts the stage observed, so the installation receives the identity of
    // the file the stage dealt with and not just its path.
    const ReceivedFileInfo info{v.dev, v.ino, v.mtimeNs, v.size, v.regular};
    return saveVerifiedOnlinePGFile(c, *installer, staging, dest, info);
  };
  host.recordDeliveryIntent = [this, task](const fs::path& dest) { return recordOnlineDeliveryIntent(task, dest); };
  host.rememberSavedFile = [this, task](const fs::path& saved) { rememberReceivedFile(task, saved); };
  return online::runOnlineWithPartStore(ctx, host, stageTask, store, plan, beginPriority);
}

Result<std::string> App::onlineCloudSourceDigest(const Context& ctx, const TaskRef& task) {
  online::OnlineCloudTask t;
  {
    std::shared_lock lk(mu_);
    if (!task) return Fail(online::ErrTransferSourceUnavailable);
    // Copied first, so the digest is computed without holding mu_.
    t = stageTaskOf(*task);
  }
  return online::onlineCloudSourceDigest(ctx, t);
}

int64_t App::onlineCloudResume(const Context& ctx, const TaskRef& task) {
  // Gives the full size when a verified file is already there, and otherwise the prefix that can
  // be continued.
  return transportPluginReceiverResumeContext(ctx, task);
}

void App::advanceOnlineCloudCheckpoint(const TaskRef& task, int64_t bytes) {
  if (!task) return;
  std::unique_lock lk(mu_);
  // A late report for a task that has ended or is no longer active changes nothing.
  if (task != activeTask_ || IsEndedStatus(task->Status)) return;
  // A plain assignment, so a lower value also takes effect. The peer relay's progress callback, in
  // contrast, keeps the maximum.
  task->ResumeBytes = bytes;
  (void)transfer::TaskConnectionStateLocked(*task, clock_->WallNow());
}

void App::activateOnlinePartPath(const TaskRef& task, std::string_view channel) {
  if (channel == online::kChannelMySQL) {
    // MySQL declares its path directly. Other channels go through activateOnlineCloudPath with
    // confirming false, which skips the upload conditions there.
    activateTaskRelayPath(task, kMySQLPathProtocol);
    return;
  }
  activateOnlineCloudPath(task, false);
}

void App::activateOnlineCloudPath(const TaskRef& task, bool confirming) {
  if (!task) return;
  std::shared_ptr<const TransportPathState> rec;
  {
    std::unique_lock lk(mu_);
    // Checked under the same exclusive lock as the write below, so a task that ended or switched
    // to another transport cannot be given a cloud path.
    if (task != activeTask_ || IsEndedStatus(task->Status) || task->Transport != online::kOnlineCloudTransport) return;
    // Confirming requires an upload whose file was observed in full while ResumeBytes is still
    // short of the size. For a 100-byte file, 100 observed and 80 resumed goes on; 99 observed, or
    // 100 resumed, returns.
    if (confirming && (task->Direction != "upload" || task->fileObservedAt == WallTime{} ||
                       task->fileObservedBytes != task->FileSize || task->ResumeBytes >= task->FileSize)) {
      return;
    }
    const auto& cur = task->TransportPath;
    const auto& evidence = task->routes.final;
    // The active path already matches the final route evidence of the cloud engine, so a repeated
    // call neither replaces the record nor publishes it again.
    if (cur && cur->Phase == "active" && cur->Sequence == evidence.generation && evidence.engine == "cloud") return;
    // The record is const and shared: the task and the publication below use the same object, so a
    // change of path means a new record.
    rec = std::make_shared<const TransportPathState>(
        transfer::NewTransportPath(transfer::DeclaredRelayPath(kCloudPathProtocol), task->ID));
    task->TransportPath = rec;
    transfer::RecordObservedRouteLocked(*task, clock_->WallNow());
  }
  // Runs after the lock is released. rec is set here, since each earlier exit leaves the function.
  publishTransportPath(rec);
}

void App::confirmOnlineCloudUploadPath(const TaskRef& task) { activateOnlineCloudPath(task, true); }

}  // namespace pelorvane::app
