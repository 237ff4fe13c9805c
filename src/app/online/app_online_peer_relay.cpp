// The peer-relay stage of a configured transfer: the receiver's staging and
// resume offset, the attempt's registration and the admission of its relay
// tunnels, and the stage body that uploads or receives the file through the
// attempt's tunnels with a no-progress watchdog.
#include <algorithm>
#include <mutex>

#include "app/app.h"
#include "app/online/online_deliveries.h"
#include "app/relay/relay_modes.h"
#include "base/files.h"
#include "base/scope_exit.h"
#include "core/relay/relay_plan.h"
#include "online/control.h"
#include "online/peer_relay.h"
#include "core/receive/receive_verify.h"
#include "transfer/connection_diagnostics.h"

namespace pelorvane::app {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;
using transfer::IsEndedStatus;

// The stage does not begin to move data with fewer tunnels than this.
constexpr size_t kMinTunnels = 2;
constexpr Duration kTunnelWait = 10s;
constexpr Duration kTunnelPoll = 100ms;
constexpr Duration kRequestWrite = 1s;
constexpr Duration kWatchdogTick = 1s;
// A report of 99.7 is stored as 99, so a running transfer does not look finished before its result
// is known.
constexpr double kRunningPercentCap = 99;
constexpr std::string_view kUpload = "upload";
constexpr std::string_view kDownload = "download";

// Cancels the stage after a stretch without progress. Progress comes from
// the transfer's reader tasks; stop() may be called from any of them and
// again on the way out.
class ProgressWatchdog {
 public:
  ProgressWatchdog(const Context& stage, CancelFunc cancelStage, Duration limit)
      : clock_(stage.clock()), cancelStage_(std::move(cancelStage)), limit_(limit), last_(clock_->Now()) {
    // A child of the stage's context: the watchdog ends with the stage, while stop() ends the
    // watchdog alone.
    std::tie(ctx_, stop_) = WithCancel(stage);
  }
  ~ProgressWatchdog() { stop(); }

  void start() {
    (void)task_.Spawn("peer-relay-watchdog", [this] {
      // Polls once per tick, so with a limit of 30 s a stall is noticed roughly between 30 and 31
      // s after the last progress. The loop ends when ctx_ does.
      while (ctx_.Sleep(kWatchdogTick)) {
        if (clock_->Now() - lastProgress() >= limit_) {
          cancelStage_();
          return;
        }
      }
    });
  }
  void progressed() {
    std::lock_guard lk(mu_);
    last_ = clock_->Now();
  }
  void stop() {
    // Callers from several tasks queue up here, so the join is not entered twice at once. The
    // watchdog's own task must not call this, as it would wait for itself.
    std::lock_guard lk(stopMu_);
    // Cancelling first cuts the sleep short; joining first would wait for the limit or the stage's
    // end.
    stop_();
    task_.Join();
  }

 private:
  TimePoint lastProgress() {
    std::lock_guard lk(mu_);
    return last_;
  }

  // Must stay declared before last_, whose initial value is read from this clock.
  std::shared_ptr<Clock> clock_;
  CancelFunc cancelStage_;
  const Duration limit_;
  Context ctx_;
  CancelFunc stop_;
  std::mutex mu_;
  TimePoint last_;
  std::mutex stopMu_;
  TaskGroup task_{1};
};

}  // namespace

Result<App::ConfiguredPeerRelayReceive> App::preparePeerRelayReceive(const Context& ctx, const TaskRef& task) {
  if (!task) return ConfiguredPeerRelayReceive{};
  std::string direction, fileName, md5;
  int64_t size = 0;
  fs::path storage;
  {
    std::shared_lock lk(mu_);
    direction = task->Direction;
    fileName = task->FileName;
    md5 = task->FileMD5;
    size = task->FileSize;
    storage = storagePath_;
  }
  // An upload has nothing staged here and gets the empty result.
  if (direction != kDownload) return ConfiguredPeerRelayReceive{};
  if (!onlineBareFileName(fileName)) return Fail(online::ErrInvalidRelayReceiveName);
  const fs::path dest = storage / fileName;

  auto found = core::findVerifiedOnlineReceiveFile(ctx, dest, size, md5);
  if (!found) return Fail(found.error());
  // The finished file is already there: the offset is the full size, there is no staging file, and
  // the path tells the stage that only bookkeeping remains.
  if (!found->empty()) return ConfiguredPeerRelayReceive{size, std::nullopt, *found};

  const fs::path staging = online::PeerRelayResumableStaging(dest);
  auto kind = LstatKind(staging);
  if (!kind) return Fail(online::ErrRelayCheckpointUnavailable);
  // No staging file means a fresh start at 0. Anything other than a regular file is an error and
  // is left untouched.
  if (*kind == FileKind::Missing) return ConfiguredPeerRelayReceive{};
  if (*kind != FileKind::Regular) return Fail(online::ErrRelayCheckpointUnavailable);
  // This stat supplies the file's identity, which is later handed to the receive as the existing
  // staging file.
  auto info = core::lstatPath(staging);
  if (!info || !info->regular) return Fail(online::ErrRelayCheckpointUnavailable);

  auto intact = core::verifyOnlineReceiveFile(ctx, staging, size, md5);
  if (!intact) return Fail(intact.error());
  // All bytes are present and verified, so the offset equals the size and only the installation is
  // left.
  if (*intact) return ConfiguredPeerRelayReceive{size, *info, {}};

  const auto state = findReceiverResumeState(task.get());
  const std::string key = buildTaskContentKey(task.get());
  // A partial file is continued only when its checkpoint names this path, size and content.
  // Otherwise the attempt fails instead of appending to bytes of unknown origin.
  if (!state || key.empty() || state->temp_path != staging.string() || state->file_size != size ||
      state->bytes_done < 0 || state->bytes_done > size || state->content_key != key) {
    return Fail(online::ErrUnrecognizedRelayCheckpoint);
  }
  // The prefix is non-zero only if the staging path equals the storage folder's ".tmp" path,
  // because that check compares the checkpoint's temp_path with it.
  const int64_t prefix = transportPluginReceiverPrefix(task, false);
  // A prefix of the full size contradicts the failed check above, so the transfer starts again at
  // 0.
  return ConfiguredPeerRelayReceive{prefix == size ? 0 : prefix, *info, {}};
}

Status App::prepareConfiguredPeerRelay(const TaskRef& task, const std::string& attemptID, const Context& attemptCtx) {
  if (!online::ValidOnlineSession(attemptID) || !attemptCtx.clock()) return Fail(online::ErrInvalidRelayAttempt);
  std::unique_lock lk(mu_);
  // Checked under the lock that also guards the insertion, so an attempt cannot be registered for
  // a task that has just ended.
  if (!task || task != activeTask_ || IsEndedStatus(task->Status)) return Fail(ErrCanceled);
  // A second registration of the same attempt replaces its context and task.
  policyRelayAttempts_.insert_or_assign(online::PeerRelayAttemptKey(attemptID),
                                        ConfiguredPeerRelayAttempt{attemptCtx, task});
  return Ok();
}

bool App::configuredPeerTunnelAllowedLocked(std::string_view id) const {
  // IDs that are not peer-relay attempt keys are not governed by this table and pass.
  if (!online::IsPeerRelayAttemptKey(id)) return true;
  auto it = policyRelayAttempts_.find(std::string(id));
  if (it == policyRelayAttempts_.end()) return false;
  const auto& a = it->second;
  // The caller holds mu_. A registered attempt admits tunnels only while its context is live and
  // its task is still the active, unfinished one.
  return !a.ctx.Done() && a.task && a.task == activeTask_ && !IsEndedStatus(a.task->Status);
}

bool App::configuredPeerTunnelAllowed(std::string_view id) const {
  // Code that already holds mu_ must call the Locked form, since locking it again on the same
  // thread is not allowed.
  std::shared_lock lk(mu_);
  return configuredPeerTunnelAllowedLocked(id);
}

void App::closeConfiguredPeerRelay(const std::string& attemptID) {
  const std::string key = online::PeerRelayAttemptKey(attemptID);
  {
    std::unique_lock lk(mu_);
    // Removed first, so that new tunnels are refused before the existing ones are cleared. In the
    // reverse order one could be admitted just after the clearing.
    policyRelayAttempts_.erase(key);
  }
  TransferServices& svc = transferServices();
  svc.ClearRelayTunnels(key);
  // The key names this attempt only: its block keys serve nothing after it.
  svc.DropRelayTaskCrypto(key);
}

Status App::executeConfiguredPeerRelay(const Context& ctx, const TaskRef& task, const std::string& attemptID,
                                       std::optional<int64_t> peerOffset, int64_t preparedOffset,
                                       const std::optional<core::ReceivedFileInfo>& existing,
                                       const fs::path& saved) {
  auto [stage, cancelStage] = WithCancel(ctx);
  // Each way out cancels the stage, and with it the contexts derived from it below.
  ScopedCancel cancelOnExit(cancelStage);
  const std::string key = online::PeerRelayAttemptKey(attemptID);

  bool admitted = false;
  std::string room, self, taskID, direction, fileName, md5, peerID, localPath;
  int64_t size = 0;
  fs::path dataRoot, storage;
  Duration noProgressLimit{};
  {
    std::shared_lock lk(mu_);
    // Relies on prepareConfiguredPeerRelay having registered the attempt; without that entry the
    // key is refused.
    admitted = task && configuredPeerTunnelAllowedLocked(key);
    room = currentGroup_;
    self = clientID_;
    storage = storagePath_;
    // Checkpoints go under the installation root when one is set, otherwise into the storage
    // folder.
    dataRoot = installPaths_ && !installPaths_->Root.empty() ? installPaths_->Root : storagePath_;
    noProgressLimit = peerRelayNoProgressLimit_;
    if (task) {
      taskID = task->ID;
      direction = task->Direction;
      fileName = task->FileName;
      md5 = task->FileMD5;
      peerID = task->PeerID;
      localPath = task->Path;
      size = task->FileSize;
    }
  }
  if (!admitted || size <= 0 || !onlineBareFileName(fileName)) {
    return Fail(online::ErrRelayAttemptUnavailable);
  }
  if (!online::PeerRelayMD5Valid(md5)) return Fail(online::ErrFileVerificationUnavailable);
  const bool sending = direction == kUpload;
  // Settles one start offset from the peer's and the locally prepared one. An offset equal to the
  // size means nothing is left to send, so the request, tunnels and block key below are skipped.
  auto offsetOr = online::PeerRelayOffset(sending, peerOffset, preparedOffset, size);
  if (!offsetOr) return Fail(offsetOr.error());
  const int64_t offset = *offsetOr;
  const fs::path dest = storage / fileName;
  TransferServices& svc = transferServices();

  if (sending && offset < size) {
    // The key pair must exist before the request is built, because the public key travels in it.
    const std::string pub = svc.EnsureRelayTaskCrypto(key);
    const common::SignalMessage req =
        core::relaypath::BuildRelayRequestMessageWithPubKey(room, self, peerID, key, size, pub);
    // Bounds the write alone, so a stuck socket cannot use up the time meant for the tunnels.
    auto [writeCtx, cancelWrite] = WithTimeout(stage, kRequestWrite);
    ScopedCancel cancelWriteOnExit(cancelWrite);
    if (Status st = writeTransportPluginMessageOn(writeCtx, nullptr, req.type, req.group_key, req.sender_id,
                                                  req.payload);
        !st) {
      return st;
    }
  }

  std::vector<core::TunnelRelayEndpoint> tunnels;
  if (offset < size) {
    auto [waitCtx, cancelWait] = WithTimeout(stage, kTunnelWait);
    ScopedCancel cancelWaitOnExit(cancelWait);
    for (;;) {
      // Looks every 100 ms for at most 10 s. One tunnel is not enough, and a cancelled stage ends
      // the wait early with the context's error.
      tunnels = svc.TunnelRelayEndpoints(key, sending);
      if (tunnels.size() >= kMinTunnels) break;
      if (!waitCtx.Sleep(kTunnelPoll)) return Fail(waitCtx.Err());
    }
  }

  // Relays carry only sealed blocks: without the task's key this attempt gives up.
  Bytes blockKey;
  if (offset < size) {
    blockKey = svc.RelayTaskEncryptionKey(key);
    if (blockKey.size() != core::kTunnelBlockKeySize) return Fail(core::ErrTunnelBlockKeyMissing);
  }

  ProgressWatchdog watchdog(stage, cancelStage, noProgressLimit);
  watchdog.start();
  // Declared after the watchdog so that it runs before the watchdog's destructor: the stage is
  // cancelled first, then the watchdog is joined.
  OnExit stopWatchdog{[&] {
    cancelStage();
    watchdog.stop();
  }};

  {
    std::unique_lock lk(mu_);
    // Admission was checked before the waits above, and the task may have ended since, so it is
    // checked again before its fields are changed.
    if (task != activeTask_ || IsEndedStatus(task->Status)) return Fail(ErrCanceled);
    task->Transport = std::string(online::kPeerRelayTransport);
    task->ResumeBytes = offset;
  }
  if (offset < size) {
    beginTaskTransportPath(task);
    activateTaskRelayPath(task, "tcp");
  }
  // Taken after the tunnels are up, so the waiting does not count in the duration or the speed.
  const TimePoint start = clock_->Now();

  // Refers to the local watchdog, so it must not be called after this function has returned.
  auto onProgress = [this, task, &watchdog](int64_t bytes, double percent) {
    watchdog.progressed();
    {
      std::unique_lock lk(mu_);
      if (task == activeTask_ && !IsEndedStatus(task->Status)) {
        // Keeps the highest value: if 40 MiB is reported and then a late 30 MiB, 40 MiB stays.
        task->ResumeBytes = std::max(task->ResumeBytes, bytes);
        task->Progress = std::max(task->Progress, std::min(percent, kRunningPercentCap));
        (void)transfer::TaskConnectionStateLocked(*task, clock_->WallNow());
      }
    }
    // Sent after mu_ is released.
    emitTaskUpdated(task);
  };

  Status result = Ok();
  if (sending) {
    // Sized from the bytes still to send, not from the whole file.
    const int64_t blockSize = tunnelRelayBlockSize(size - offset, tunnels.size());
    auto r = core::TunnelRelayUpload(stage, localPath, size, offset, blockSize, tunnels, nullptr, nullptr,
                                     onProgress, blockKey);
    if (r.err) result = Fail(r.err);
  } else if (peerOffset && !saved.empty()) {
    // The file was already in place, so no data comes and no progress is reported; a running
    // watchdog could take the bookkeeping for a stall.
    watchdog.stop();
    result = recordOnlineDeliveryIntent(task, dest);
    // Remembered only once the delivery receipt has been written.
    if (result) rememberReceivedFile(task, saved);
  } else {
    core::TunnelRelayReceiveParams p;
    p.Context = stage;
    // The attempt's key, not the task's ID: the tunnels and the block key above were looked up
    // under the same name.
    p.TaskID = key;
    p.DestPath = dest;
    p.ExpectedMD5 = md5;
    p.FileSize = size;
    p.Endpoints = tunnels;
    p.BlockKey = blockKey;
    p.OnProgress = onProgress;
    // Local work after the last network byte reports no progress, so the watchdog has to be off
    // before it starts.
    p.OnNetworkDone = [&watchdog] { watchdog.stop(); };
    p.Finalize = [this, task](const Context& c, const fs::path& from, const fs::path& to,
                              const core::ReceivedFileInfo& info) {
      // A negative size would wrap to a huge unsigned number, so it is raised to 0 first.
      const ReceivedFileInfo identity{info.dev, info.ino, info.mtimeNs, uint64_t(std::max<int64_t>(info.size, 0)),
                                      info.regular};
      return finalizeReceivedFileWithIdentity(c, *taskInstallHost(task), from, to, identity);
    };
    std::optional<fs::path> attemptStaging;
    if (peerOffset) {
      // With a peer offset the staging name is the one preparePeerRelayReceive inspects, so a
      // later attempt can find the file and its checkpoint.
      p.TempPath = online::PeerRelayResumableStaging(dest);
      p.ResumeBytes = offset;
      p.ExistingTemp = existing;
      // The fields that stay the same for the whole transfer. preparePeerRelayReceive compares the
      // path, size and content key before it continues from such a record.
      const core::ResumeState base{
          .task_id = taskID,
          .group_key = room,
          .file_name = fileName,
          .file_size = size,
          .file_md5 = md5,
          .direction = direction,
          .local_path = dest.string(),
          .temp_path = p.TempPath.string(),
          .chunk_size = online::kPeerRelayChunk,
          .transport = std::string(online::kPeerRelayTransport),
          .content_key = core::BuildContentKey(room, fileName, size, md5, direction),
      };
      p.Checkpoint = [this, base, dataRoot, size](int64_t at) {
        // Works on a copy so that base stays unchanged between checkpoints; byte count, chunk list
        // and chunk count all come from the same position.
        core::ResumeState s = base;
        s.bytes_done = at;
        s.completed_chunks = online::PeerRelayCompletedChunks(at, size);
        s.chunk_idx_done = int64_t(s.completed_chunks.size());
        return core::SaveResumeState(dataRoot, std::move(s), clock_.get());
      };
    } else {
      // Without a peer offset the file is staged under the attempt's own name, with no resume
      // offset and no checkpoint.
      p.TempPath = online::PeerRelayAttemptStaging(dest, attemptID);
      // Only a file this attempt made is ours to remove.
      if (auto k = LstatKind(p.TempPath); k && *k == FileKind::Missing) attemptStaging = p.TempPath;
    }
    // The attempt's own staging serves no later attempt: whatever the
    // outcome, nothing of it stays (after the installation there is none).
    OnExit removeAttemptStaging{[&attemptStaging] {
      // The error-code form does not throw when the file is already gone or cannot be removed,
      // which matters while a scope guard is running.
      std::error_code ec;
      if (attemptStaging) fs::remove(*attemptStaging, ec);
    }};
    auto r = core::TunnelRelayReceive(p);
    if (r.err) result = Fail(r.err);
  }
  if (!result) return result;

  const double seconds = std::chrono::duration<double>(clock_->Now() - start).count();
  {
    std::unique_lock lk(mu_);
    task->Duration = seconds;
    // Counts only the bytes moved this time: 300 MiB with an offset of 100 MiB in 20 s gives 10
    // MiB/s. A zero duration leaves the speed as it was instead of dividing by it.
    if (seconds > 0) task->AvgSpeed = double(size - offset) / 1048576.0 / seconds;
  }
  return result;
}

}  // namespace pelorvane::app
