// The last rung of the mode ladder: the file through the room's chunk table.
// Each run asks the server for the cloud resource, keeps it alive with a
// heartbeat and releases it; it picks the resume point (2 MiB aligned),
// checkpoints every 10 chunks and records speeds and contribution. A
// receiver with a queued multi-relay plan takes the file from the relays.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/connection_log.h"
#include "app/relay/relay_modes.h"
#include "base/files.h"
#include "base/scope_exit.h"
#include "base/time_format.h"
#include "core/pgrelay/cloud_grant.h"
#include "core/relay/block_crypto.h"
#include "core/pgrelay/pg_download.h"
#include "core/pgrelay/pg_manager.h"
#include "core/pgrelay/pg_upload.h"
#include "core/resume/resume_writer.h"
#include "core/pgrelay/transfer_context.h"
#include "core/pgrelay/transfer_stats.h"
#include "telemetry/telemetry.h"

namespace pelorvane::app {

namespace {

using namespace std::chrono_literals;
using transfer::IsEndedStatus;

// A transfer resumes only on a whole multiple of this size, and chunk indexes come from dividing
// bytes by it: 6,291,456 bytes done means chunk index 3.
constexpr int64_t kChunk = 2'097'152;
// This is 500 MiB, and the check uses >=, so a file of exactly 524,288,000 bytes is already
// refused.
constexpr int64_t kSizeLimit = 524'288'000;
constexpr Duration kTokenWait = 60s;
constexpr Duration kHeartbeat = 30s;
constexpr int kFlowMax = 60;
constexpr int kFlowCheckEvery = 20;
// With 2 MiB chunks a checkpoint falls every 20,971,520 bytes, so an interrupted run can have
// moved more data than its last checkpoint shows.
constexpr int64_t kCheckpointChunks = 10;
constexpr int kSlowSenderPending = 3;
// The upload's longest time without an insert or a shrinking backlog:
// longer than a receiver's wait for its grant and its store.
constexpr Duration kUploadIdle = 120s;
constexpr std::string_view kCloudMode = "云中继传输🚀";
constexpr std::string_view kCloudLine = "🚀 Using cloud relay transfer";

double mib(int64_t bytes) { return double(bytes) / 1048576.0; }

// Progress that arrives after a task has reached one of these states must not alter it;
// notePGRelayProgress uses this to drop such late calls.
bool finalStatus(std::string_view s) {
  return s == task_status::kCompleted || s == task_status::kFailed || s == task_status::kTerminated ||
         s == task_status::kTerminatedByPeer;
}

// The size is clamped at 0 before the cast, because a negative value turned into uint64_t would
// become a huge size.
ReceivedFileInfo identityOf(const core::ReceivedFileInfo& info) {
  return {info.dev, info.ino, info.mtimeNs, uint64_t(std::max<int64_t>(info.size, 0)), info.regular};
}

}  // namespace

// Runs the checks that need no server first, then tries the multi-relay paths, and only then asks
// for the cloud resource. Since each wait or signal can outlast the task, checkTransferTask is
// repeated after the slow steps, and a task that has ended leaves before the next one starts.
Status App::executePGRelayTransfer(const TaskRef& task) {
  if (!task) return Fail(transfer::ErrNilTransferTask);
  std::string taskID, direction, path, peerID, fileName;
  int64_t size = 0;
  {
    // The fields are copied under the lock so that the rest of the run can use them without
    // holding mu_ across network calls.
    std::shared_lock lk(mu_);
    taskID = task->ID;
    direction = task->Direction;
    path = task->Path;
    peerID = task->PeerID;
    fileName = task->FileName;
    size = task->FileSize;
  }
  const bool upload = direction == "upload";
  if (size >= kSizeLimit) return Fail(core::ErrPGSizeLimit);
  if (Status c = checkTransferTask(task); !c) return c;
  if (upload) {
    // lstat does not follow symbolic links, so a link is refused even when its target is a regular
    // file. The size must also still equal the one recorded in the task, since the chunk count and
    // the end of the transfer depend on it.
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || int64_t(st.st_size) != size)
      return Fail(core::ErrUploadSourceSize);
  }
  {
    std::unique_lock lk(mu_);
    task->Transport = std::string(transfer::mode::kPGRelay);
    task->FallbackToPG = true;
  }
  beginTaskTransportPath(task);
  // The connection string is checked ahead of the multi-relay branches as well, so none of the
  // paths below starts without one.
  const std::string dsn = getPgDSN();
  if (dsn.empty()) return Fail(ErrPGConfigNotReady);
  TransferServices& svc = transferServices();

  // A receiver with a plan finishes here and its result is final: a failed multi-relay download
  // does not fall through to the cloud path. An upload that fails over several relays does go on
  // below, unless the task has ended or was terminated.
  if (!upload) {
    auto plan = onlineTransfer_->takeOnlinePGRelayPlan(task);
    if (Status c = checkTransferTask(task); !c) return c;
    if (isTaskTerminated()) return Fail(transfer::TerminationErr(terminationReason()));
    if (plan) return runMultiRelayDownload(taskID, fileName, size, plan->blockSize, plan->totalBlocks, plan->assignments);
  } else if (!peerID.empty() && currentSocket() && svc.RelayPeerCount() >= 2 &&
             svc.RelayTaskEncryptionKey(taskID).size() == core::relaypath::kBlockKeySize) {
    // This needs a known peer, a live socket, at least two relay peers and a block key of the
    // exact expected length; otherwise the upload goes straight to the cloud path.
    Status multi = executePGMultiRelayTransfer(task);
    if (multi) return Ok();
    if (Status c = checkTransferTask(task); !c) return c;
    if (isTaskTerminated()) return multi;
    writeLogf("Legacy PG multi relay failed; trying cloud relay: {}", multi.error().Message());
  }

  printWindowLog(kCloudLine);
  writeLog(kCloudLine);
  emitEventValues(events::kTransportMode, nlohmann::json::array({kCloudMode}));
  if (Status c = checkTransferTask(task); !c) return c;

  setTransferStatus("正在请求云资源...");
  updateGlobalStatus();
  // A grant left over from an earlier run (its wait timed out and its token
  // was released) is not this run's.
  while (tokenChan_->TryRecv()) {
  }
  if (Status st = sendSignal("req_token", {}); !st) return st;
  if (Status granted = core::WaitForCloudToken(*tokenChan_, kTokenWait, lifeCtx_); !granted) {
    // The server may still grant it: hand back whatever comes.
    if (errors::Is(granted.error(), core::ErrCloudResourceTimeout)) (void)sendSignal("rel_token", {});
    return granted;
  }
  if (Status c = checkTransferTask(task); !c) return c;
  setTransferStatus("正在传输...");
  updateGlobalStatus();

  auto mgr = std::make_shared<core::PGManager>(dsn);
  if (Status st = mgr->ConnectContext(lifeCtx_); !st) {
    (void)mgr->Close();
    (void)sendSignal("rel_token", {});
    return Fail(ErrPGUnavailable);
  }
  {
    std::unique_lock lk(mu_);
    pgMgr_ = mgr;
  }
  // Guards run in reverse order of declaration, so the release guard further down stops the
  // heartbeat and gives the token back before this one closes the store. The pointer comparison
  // keeps this run from clearing a manager that another run has put into pgMgr_ meanwhile.
  OnExit dropStore{[this, &mgr] {
    {
      std::unique_lock lk(mu_);
      if (pgMgr_ == mgr) pgMgr_.reset();
    }
    (void)mgr->Close();
  }};
  if (Status c = checkTransferTask(task); !c) return c;
  activateTaskRelayPath(task, "tcp");

  // Where this run starts.
  std::optional<core::ResumeState> state = core::NormalizeResumeStateChunkSize(findReceiverResumeState(task.get()), kChunk);
  // Only a partial, unaligned offset is dropped. For a file of 5,000,000 bytes, a state at
  // 3,000,000 is discarded, while one at 5,000,000 is kept although it is no multiple of the chunk
  // size, because the last chunk may be short.
  if (state && state->bytes_done > 0 && state->bytes_done < size && state->bytes_done % kChunk != 0) {
    writeLogf("[resume] discard pre-v2.8.5 non-aligned state: bytes={} ChunkSize={}", state->bytes_done,
              state->chunk_size);
    core::ClearResumeState(resumeBaseDir(), state->task_id);
    state.reset();
  }
  // Both values must move together: the offset says where in the file to go on, the index which
  // chunk comes next. They stay 0 when neither a state nor a usable hint exists.
  int64_t offset = 0, chunkIdx = 0;
  auto showResumed = [&] {
    {
      std::unique_lock lk(mu_);
      task->ResumeBytes = offset;
      if (size > 0) task->Progress = double(offset) / double(size) * 100;
    }
    // The record carries the resumed offset: it moved nothing, so it is no progress event.
    emitTaskUpdated(task);
  };
  // Read before showResumed can run, since that overwrites ResumeBytes with the chosen offset.
  int64_t hint = 0;
  {
    std::shared_lock lk(mu_);
    hint = task->ResumeBytes;
  }
  // A local checkpoint wins over the receiver's hint. The hint counts only for uploads, and only
  // when aligned: 6,291,456 gives chunk index 3, while 6,000,000 is ignored and the upload starts
  // from 0.
  if (state) {
    offset = std::max<int64_t>(state->bytes_done, 0);
    chunkIdx = std::max<int64_t>(state->chunk_idx_done, 0);
    writeLogf("PG {} resume: file={} bytes={}/{}", direction, fileName, offset, size);
    showResumed();
  } else if (upload && hint > 0) {
    if (hint % kChunk != 0) {
      writeLogf("[upload resume] ignore non-aligned receiver hint: bytes={} ChunkSize={} \u2014 restart from 0", hint,
                kChunk);
    } else {
      offset = hint;
      chunkIdx = hint / kChunk;
      writeLogf("PG upload resume from receiver hint: file={} bytes={}/{} chunk_idx={}", fileName, offset, size,
                chunkIdx);
      showResumed();
    }
  }

  std::function<void()> stopHeartbeat =
      core::StartTokenHeartbeat(kHeartbeat, [this] { (void)sendSignal("token_heartbeat", {}); }, clock_);
  // The heartbeat is stopped before the release is sent, so that the token is not being renewed
  // while it is handed back. Both transfer functions return through this scope, which keeps the
  // heartbeat going for their whole length.
  OnExit release{[this, &stopHeartbeat] {
    stopHeartbeat();
    (void)sendSignal("rel_token", {});
  }};
  if (upload) return runPGRelayUpload(task, mgr, offset, chunkIdx);
  return runPGRelayDownload(task, mgr, state, offset, chunkIdx);
}

namespace {

// The checkpoint of a database relay transfer at bytes.
core::ResumeState pgCheckpoint(const TransferTask& t, std::string room, std::string local, std::string temp,
                               int64_t bytes, std::string contentKey) {
  core::ResumeState s;
  s.task_id = t.ID;
  s.group_key = std::move(room);
  s.file_name = t.FileName;
  s.file_size = t.FileSize;
  s.file_md5 = t.FileMD5;
  s.direction = t.Direction;
  s.local_path = std::move(local);
  s.temp_path = std::move(temp);
  s.bytes_done = bytes;
  // Only full chunks count. At 5,000,000 bytes the index is 2 and the completed list is 0 and 1;
  // the short tail shows only in bytes_done.
  s.chunk_idx_done = bytes >= kChunk ? bytes / kChunk : 0;
  s.chunk_size = kChunk;
  for (int64_t i = 0; i < s.chunk_idx_done; ++i) s.completed_chunks.push_back(i);
  s.transport = std::string(transfer::mode::kPGRelay);
  // The download compares this key with a newly built one before it trusts a checkpoint, so a
  // state saved for other content is not resumed.
  s.content_key = std::move(contentKey);
  return s;
}

}  // namespace

// Returns false when the task is no longer the active one or has reached a final state; the
// callers then skip their checkpoint too, so a late callback cannot write a resume record for a
// finished task.
bool App::notePGRelayProgress(const TaskRef& task, int64_t bytes, double percent) {
  {
    std::unique_lock lk(mu_);
    if (task != activeTask_ || finalStatus(task->Status)) return false;
    task->Progress = percent;
    task->ResumeBytes = bytes;
    // The observed mark only rises. A run that restarts lower, say at 0 after 20 MiB were seen,
    // adds no new route evidence until it passes the old mark.
    if (bytes > task->fileObservedBytes) {
      task->fileObservedBytes = bytes;
      task->fileObservedAt = clock_->WallNow();
      transferServices().RecordTaskRouteEvidenceLocked(*task, task->fileObservedAt);
    }
  }
  // Events go out after mu_ is released, so the emitting code does not run under the lock.
  if (isTaskActive()) {
    emitEventValues(events::kTransferProgress, nlohmann::json::array({percent}));
    emitTaskUpdated(task);
  }
  return true;
}

Status App::runPGRelayUpload(const TaskRef& task, const std::shared_ptr<core::PGManager>& mgr, int64_t offset,
                             int64_t chunkIdx) {
  TransferServices& svc = transferServices();
  const std::string room = getCurrentGroup();
  const std::string contentKey = buildTaskContentKey(task.get());
  const std::filesystem::path base = resumeBaseDir();
  // The callbacks below read this copy instead of the live task, so they need no lock for its
  // name, size or path.
  TransferTask snap;
  {
    std::shared_lock lk(mu_);
    snap = *task;
  }
  const WallTime startWall = clock_->WallNow();

  // Every store call runs under the task's context: its termination ends a
  // call the server no longer answers, and the idle limit bounds one that
  // nobody ends.
  auto [taskCtx, cancelTaskCtx] = transportPluginTaskContext(task);
  ScopedCancel endTaskCtx(cancelTaskCtx);
  core::UploadParams u;
  u.Context = taskCtx;
  u.IdleTimeout = kUploadIdle;
  u.OwnerTask = snap.ID;
  u.PGMgr = mgr;
  u.GroupKey = room;
  u.FileName = snap.FileName;
  u.FilePath = snap.Path;
  u.FileSize = snap.FileSize;
  u.ResumeBytes = offset;
  u.ResumeChunkIdx = chunkIdx;
  u.FlowControlMax = kFlowMax;
  u.FlowControlCheckEvery = kFlowCheckEvery;
  u.IsTerminated = [this] { return isTaskTerminated(); };
  u.TerminationReason = [this] { return terminationReason(); };
  u.OnLog = TransferLogSink(log_);
  // The callback holds locals by reference, so it must not be called once PGUpload has returned.
  // At 20,971,520 bytes the index is 10 and a checkpoint is saved; at 23,068,672 it is 11 and none
  // is. The end of the file is saved whatever its index.
  u.OnProgress = [&, task](int64_t bytes, double percent) {
    if (!notePGRelayProgress(task, bytes, percent)) return;
    if ((bytes / kChunk) % kCheckpointChunks == 0 || bytes >= snap.FileSize)
      resumeWriter_->Save(base, pgCheckpoint(snap, room, snap.Path, "", bytes, contentKey));
  };
  // The event carries 0 while the backlog is below the limit, and the number of pending chunks
  // once it reaches it. The side code is set to 1 here and to 2 by the download's slow sender
  // case.
  u.OnPGPendingCount = [this](int pending, int max) {
    if (pending < max) {
      emitEventValues(events::kSlowReceiverWarning, nlohmann::json::array({0}));
      return;
    }
    emitEventValues(events::kSlowReceiverWarning, nlohmann::json::array({pending}));
    slowSideCode_.exchange(1);
  };
  auto r = core::PGUpload(u);
  // An error leaves before Clear, so the last checkpoint stays on disk for a later run.
  if (r.err) return Fail(r.err);

  resumeWriter_->Clear(base, snap.ID);
  const double seconds = r.seconds;
  const double avg = seconds > 0 ? mib(r.bytes) / seconds : 0;
  {
    std::unique_lock lk(mu_);
    task->AvgSpeed = avg;
    // Peak and lowest speed are zeroed because this path works out only an average; values from an
    // earlier run would otherwise remain on the task.
    task->PeakSpeed = 0;
    task->ValleySpeed = 0;
    task->Duration = seconds;
  }
  svc.ReportContribution(r.bytes, "upload");
  appendUploadBandwidthSample(avg, startWall + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds)));
  return Ok();
}

Status App::runPGRelayDownload(const TaskRef& task, const std::shared_ptr<core::PGManager>& mgr,
                               const std::optional<core::ResumeState>& state, int64_t offset, int64_t chunkIdx) {
  TransferServices& svc = transferServices();
  const TimePoint start = clock_->Now();
  const WallTime startWall = clock_->WallNow();
  const std::string room = getCurrentGroup();
  const std::filesystem::path base = resumeBaseDir();
  TransferTask snap;
  {
    std::shared_lock lk(mu_);
    snap = *task;
  }
  const int64_t size = snap.FileSize;
  core::PGDownloadResult result;
  // The guard below reads this variable, so each exit assigns it in the return statement itself. A
  // plain return of an error would be reported with this starting text instead.
  Status outcome = Fail("database relay download not started");
  // The finish step: speeds, telemetry, and on success the checkpoint's end,
  // the contribution and the bandwidth sample.
  OnExit finish{[&] {
    const double seconds = std::chrono::duration<double>(clock_->Now() - start).count();
    const core::SpeedStats speed = core::ComputeSpeedStats(result.samples, mib(size), seconds);
    std::string installed;
    {
      std::unique_lock lk(mu_);
      task->AvgSpeed = speed.average;
      task->PeakSpeed = speed.peak;
      task->ValleySpeed = speed.lowest;
      task->Duration = seconds;
      // Taken from the live task at the end of the run, not from snap, which was copied before the
      // download began.
      installed = task->Path;
    }
    const char* word = outcome ? "success" : transfer::IsCancellationErr(outcome.error()) ? "cancelled" : "failed";
    std::string md5;
    // A hash that cannot be computed leaves the field empty and does not turn a successful
    // download into a failed one.
    if (outcome && !installed.empty()) {
      if (auto m = core::ComputeFileMD5(installed)) md5 = *m;
    }
    telemetry::DownloadDetail d;
    d.uuid = snap.ID;
    d.filename = snap.FileName;
    d.md5 = md5;
    d.size_mb = mib(size);
    d.duration_s = seconds;
    d.avg_speed_mbps = speed.average;
    d.peak_speed_mbps = speed.peak;
    d.valley_speed_mbps = speed.lowest;
    d.room_id = room;
    d.start_time = FormatRFC3339(startWall);
    d.end_time = FormatRFC3339(clock_->WallNow());
    d.status = word;
    telemetry::TrackDownload(std::move(d));
    // Failed and cancelled runs are still tracked above, but they keep their checkpoint and report
    // no contribution or bandwidth sample.
    if (!outcome) return;
    resumeWriter_->Clear(base, snap.ID);
    svc.ReportContribution(result.bytes, "download");
    appendDownloadBandwidthSample(speed.average);
  }};

  auto dest = ReceivedFileDestination(GetStoragePath(), snap.FileName);
  if (!dest) return outcome = Fail(dest.error());
  const std::filesystem::path temp = dest->string() + ".tmp";
  const std::string contentKey = buildTaskContentKey(task.get());
  // The checkpoint must describe this very temporary file, size and content. The test for an empty
  // key matters because two empty keys would compare equal and pass as a match.
  const bool valid = state && !contentKey.empty() && state->temp_path == temp.string() && state->file_size == size &&
                     state->bytes_done >= 0 && state->bytes_done <= size && state->content_key == contentKey;

  struct stat st{};
  bool exists = true;
  if (::lstat(temp.c_str(), &st) != 0) {
    if (errno != ENOENT) return outcome = Fail(PathError("lstat", temp.string(), errno));
    exists = false;
  }
  // An existing file counts as foreign without a matching checkpoint, and also when it is not
  // regular or is longer than the whole download. Such a run starts from 0, asks for a fresh stage
  // and writes no checkpoints.
  const bool foreign = exists && (!valid || !S_ISREG(st.st_mode) || int64_t(st.st_size) > size);
  // The file must hold at least the bytes the checkpoint claims. With an offset of 6 MiB, a 4 MiB
  // file restarts from 0, while a 7 MiB file resumes at 6 MiB. A missing file also restarts, even
  // if its checkpoint matches.
  if (!(exists && !foreign && valid && int64_t(st.st_size) >= offset)) offset = chunkIdx = 0;
  // Without this record at 0 bytes, a run stopped before its first regular checkpoint would leave
  // a file that the next run takes for foreign. If it cannot be saved, the run ends before any
  // data is fetched.
  if (!exists && !valid) {
    // The temporary path is this task's from now on.
    if (Status saved = core::SaveResumeState(base, pgCheckpoint(snap, room, dest->string(), temp.string(), 0, contentKey),
                                             clock_.get());
        !saved)
      return outcome = saved;
  }

  // Sent only once the offset is settled, so that the sender is told the same starting point this
  // side will use. A failed send is not fatal; only the log line is skipped.
  if (currentSocket() && !snap.OfferID.empty()) {
    nlohmann::ordered_json p = {{"offerId", snap.OfferID},
                                {"task_id", snap.ID},
                                {"target_client_id", snap.PeerID},
                                {"qos", "default"},
                                {"resume_request_kind", "retry"},
                                {"receiver_resume_bytes", offset}};
    if (auto v = common::JsonValue::FromText(p.dump()); v && sendSignal("file_req", *v)) {
      writeLogf("[PG retry] resent file_req to wake sender: offer={} task={} resume={}", snap.OfferID, snap.ID, offset);
    }
  }

  auto [taskCtx, cancelTaskCtx] = transportPluginTaskContext(task);
  ScopedCancel endTaskCtx(cancelTaskCtx);
  core::DownloadParams d;
  d.Context = taskCtx;
  d.OwnerTask = snap.ID;
  d.PGMgr = mgr;
  d.GroupKey = room;
  d.FileName = snap.FileName;
  d.FileSize = size;
  d.DestPath = *dest;
  d.ExpectedMD5 = snap.FileMD5;
  // The file can be longer than the checkpoint says, because data is written between two
  // checkpoints; this marks the bytes past the offset as not yet confirmed.
  d.UncommittedTail = valid && !foreign;
  d.FreshStage = foreign;
  d.PreservePartial = false;
  d.ResumeBytes = offset;
  d.ResumeChunkIdx = chunkIdx;
  d.IsTerminated = [this] { return isTaskTerminated(); };
  d.TerminationReason = [this] { return terminationReason(); };
  d.OnLog = TransferLogSink(log_);
  // Passes on the identity of the received file (device, inode, modification time, size and type)
  // along with its path, so the install step has more than a name to go by.
  d.Finalize = [this, task](const Context& ctx, const std::filesystem::path& from, const std::filesystem::path& to,
                            const core::ReceivedFileInfo& info) {
    setTaskConnectionStage(task, "saving");
    return finalizeReceivedFileWithIdentity(ctx, *taskInstallHost(task), from, to, identityOf(info));
  };
  const std::string destText = dest->string();
  d.OnProgress = [&, task](int64_t bytes, double percent) {
    // Held at 99 because the received file still has to be checked and installed after its last
    // byte arrives.
    percent = std::min(percent, 99.0);
    if (!notePGRelayProgress(task, bytes, percent)) return;
    // Unlike the upload, nothing is saved at full size: a checkpoint there would claim a finished
    // file before the install step has succeeded.
    if (!foreign && bytes < size && (bytes / kChunk) % kCheckpointChunks == 0)
      resumeWriter_->Save(base, pgCheckpoint(snap, room, destText, temp.string(), bytes, contentKey));
  };
  d.OnPGPendingCount = [this](int pending, int) {
    // The test runs opposite to the upload's: here a small backlog means the receiver is waiting
    // for rows. With 2 pending the warning is raised, with 3 it is cleared.
    if (pending < kSlowSenderPending) {
      emitEventValues(events::kSlowSenderWarning, nlohmann::json::array({1}));
      slowSideCode_.exchange(2);
    } else {
      emitEventValues(events::kSlowSenderWarning, nlohmann::json::array({0}));
    }
  };
  result = core::PGDownload(d);
  if (result.err) {
    // After an integrity failure the checkpoint goes back to 0, so the next run fetches everything
    // again instead of resuming on bad data. The record still names the temporary path, which
    // keeps that file from being taken for foreign.
    if (!foreign && errors::Is(result.err, core::ErrReceivedFileIntegrity))
      resumeWriter_->Save(base, pgCheckpoint(snap, room, destText, temp.string(), 0, contentKey));
    return outcome = Fail(result.err);
  }
  // The download cleared the stream unless another transfer of the same
  // name holds it: a sender may have written rows this run never read
  // (started from 0 on the first request, which carries no offset, or over
  // on stale rows while this run read earlier copies).
  return outcome = Ok();
}

}  // namespace pelorvane::app
