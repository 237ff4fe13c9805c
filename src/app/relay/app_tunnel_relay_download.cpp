// The receiving side of the peer-relay mode: once the task's relay tunnels
// are up, one tunnel relay receive into a temporary file beside the
// destination, with the task record, events and reports around it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "base/scope_exit.h"
#include "app/sanitize_error.h"
#include "app/task_install_host.h"
#include "base/files.h"
#include "core/netinfo/bandwidth_history.h"
#include "core/pgrelay/transfer_stats.h"

namespace pelorvane::app {

namespace {

using namespace std::chrono_literals;
using transfer::IsEndedStatus;

// Receives one file through a task's relay tunnels. A run waits for enough tunnels, claims the
// active task by changing its Transport, receives into a temporary file, and ends by completing or
// failing the task. The active task is shared with the rest of the App, so each step that touches
// it takes mu_ again and checks that the task is still this run's. Events and reports are sent
// from snapshots after the lock is released.
constexpr size_t kMinTunnels = 2;
constexpr Duration kTunnelWait = 5s;
constexpr Duration kTunnelPoll = 100ms;
constexpr std::string_view kTunnelTransport = "TunnelPeerRelay";
constexpr std::string_view kClientRelayTransport = "PeerRelayClientSTUN";
constexpr std::string_view kReportTransport = "tunnel_tcp";
constexpr std::string_view kDownload = "download";
constexpr double kMaxRunningPercent = 99;

// An empty file of a fresh random name in dir, owner-only.
Result<std::filesystem::path> createTunnelTemp(const std::filesystem::path& dir) {
  std::string name = (dir / ".pelorvane-tunnel-XXXXXX.tmp").string();
  // The 4 is the length of ".tmp", which mkstemps leaves alone while it replaces the six X's in
  // name itself. The file exists from here on, and the caller has to remove it.
  const int fd = ::mkstemps(name.data(), 4);
  if (fd < 0) return Fail(PathError("create", name, errno));
  ::close(fd);
  return std::filesystem::path(name);
}

}  // namespace

// Looks every 100 ms until enough endpoints are there. At the deadline it returns what it has,
// perhaps fewer than asked for, so the caller must check the size. An ended task or a finished
// life context gives an empty list.
std::vector<core::TunnelRelayEndpoint> App::waitTunnelRelayEndpoints(std::string_view key, size_t minCount,
                                                                     bool readyOnly, Duration timeout) {
  // A minimum of 0 is raised to 1, so that an empty list does not end the wait at once.
  const size_t want = std::max<size_t>(minCount, 1);
  const TimePoint deadline = clock_->Now() + timeout;
  for (;;) {
    {
      std::shared_lock lk(mu_);
      if (!activeTask_ || IsEndedStatus(activeTask_->Status)) return {};
    }
    if (lifeCtx_.Done()) return {};
    auto list = transferServices().TunnelRelayEndpoints(key, readyOnly);
    const TimePoint now = clock_->Now();
    if (list.size() >= want || now >= deadline) return list;
    // The last sleep is cut to the time left: with 40 ms to go it sleeps 40, not 100, and then
    // looks once more at the deadline.
    if (!lifeCtx_.Sleep(std::min<Duration>(kTunnelPoll, deadline - now))) return {};
  }
}


std::unique_ptr<ReceiveInstallHost> App::taskInstallHost(const std::shared_ptr<TransferTask>& task) {
  return std::make_unique<TaskInstallHost>(*this, task, mu_, activeTask_, lifeCtx_);
}

// Blocks its background task until the transfer is over. The two exit guards run in reverse order
// on each later return, so the temporary file is removed first and then the tunnels are cleared.
void App::runTunnelRelayDownload(const std::string& taskID) {
  TransferServices& svc = transferServices();
  auto endpoints = waitTunnelRelayEndpoints(taskID, kMinTunnels, false, kTunnelWait);
  if (endpoints.size() < kMinTunnels) {
    writeLogf("tunnel relay receive skipped: need {} tunnels, got {} for task {}", kMinTunnels, endpoints.size(),
              taskID);
    // The task is still untouched here, so dropping the mark is enough to let another tunnel start
    // a new attempt.
    svc.ClearTunnelRelayReceiveMark(taskID);
    return;
  }

  std::shared_ptr<TransferTask> task;
  std::string fileName, md5;
  int64_t fileSize = 0;
  bool clearMark = false;
  {
    std::shared_lock lk(mu_);
    if (!activeTask_ || activeTask_->ID != taskID || activeTask_->Direction != kDownload) {
      clearMark = true;
    } else if (activeTask_->Transport == kClientRelayTransport && !activeTask_->FileName.empty() &&
               activeTask_->FileSize > 0) {
      // Name, size and hash are copied under the lock, so the later steps can use them without
      // holding it.
      task = activeTask_;
      fileName = task->FileName;
      fileSize = task->FileSize;
      md5 = task->FileMD5;
    }
  }
  // Left until the shared lock is released, because the mark is cleared under the same mu_ held
  // for writing, and asking for that here would deadlock.
  if (clearMark) svc.ClearTunnelRelayReceiveMark(taskID);
  if (!task) return;

  // Called with mu_ held: still the active unfinished download of this run.
  auto ours = [this, &task] {
    // Compares the task object, not its id, so a new task with the same id does not pass. A task
    // switched to another transport no longer belongs to this run either.
    return task == activeTask_ && !IsEndedStatus(task->Status) && task->Direction == kDownload &&
           task->Transport == kTunnelTransport;
  };
  {
    std::unique_lock lk(mu_);
    // The lock was released after the task was copied, so it may have ended or been replaced and
    // has to be checked again before it is claimed.
    if (task != activeTask_ || IsEndedStatus(task->Status)) return;
    task->Transport = std::string(kTunnelTransport);
    ++task->fileProgressGeneration;
    // Bytes known from before are the baseline and not new progress: with ResumeBytes at 500, a
    // report of 300 leaves the observed count alone and one of 600 raises it.
    task->fileObservedBytes = task->ResumeBytes;
    task->fileObservedAt = WallTime{};
  }
  activateTaskRelayPath(task, "tcp");
  const TimePoint start = clock_->Now();

  // Returns above this point leave the tunnels as they are; from here on they are dropped however
  // the run ends.
  OnExit clearTunnels{[&svc, &taskID] { svc.ClearRelayTunnels(taskID); }};

  // The peer names the file: only its safe base name is joined to the folder.
  auto dest = ReceivedFileDestination(GetStoragePath(), fileName);
  std::optional<std::filesystem::path> temp;
  std::optional<core::ReceivedFileInfo> tempInfo;
  Error prepErr;
  if (!dest) {
    prepErr = dest.error();
  } else if (auto made = createTunnelTemp(dest->parent_path()); !made) {
    prepErr = made.error();
  } else {
    temp = *made;
    // The identity of the new file goes to the receive as ExistingTemp. If it cannot be read, the
    // preparation counts as failed, though the guard below still removes the file.
    auto info = core::lstatPath(*temp);
    if (info) tempInfo = *info;
    else prepErr = info.error();
  }
  OnExit removeTemp{[&temp] {
    // With an error code, remove does not throw during cleanup, and a path that no longer exists
    // is no error.
    std::error_code ec;
    if (temp) std::filesystem::remove(*temp, ec);
  }};
  // The task ends failed with the sanitized error; the server's report never carries local paths.
  auto failTask = [&](const Error& err, int64_t durationMs) {
    // The report is sent even if the task has since ended or been replaced, because it describes
    // this run and not the task's state.
    svc.ReportRelayExecution(taskID, kReportTransport, false, durationMs, SanitizeError(err), 0);
    std::shared_ptr<TransferTask> snap;
    {
      std::unique_lock lk(mu_);
      // Keeps a task that was ended or replaced meanwhile from being overwritten. snap then stays
      // null, and no completion is announced.
      if (ours()) {
        task->Status = std::string(task_status::kFailed);
        task->Error = SanitizeError(err);
        snap = freezeStandaloneTransferCompletionLocked(task);
      }
    }
    if (snap) {
      emitTaskUpdated(*snap);
      svc.NotifyTransferComplete(*snap, "", "Unknown");
    }
  };
  if (prepErr) {
    writeLogf("cannot prepare local tunnel destination: {}", prepErr.Message());
    failTask(prepErr, 0);
    return;
  }
  // Relays carry only sealed blocks: without the task's key this rung gives up.
  Bytes blockKey = svc.RelayTaskEncryptionKey(taskID);
  // The length test covers a missing key too, since an empty one has size 0.
  if (blockKey.size() != core::kTunnelBlockKeySize) {
    writeLogf("tunnel relay receive failed: {}", core::ErrTunnelBlockKeyMissing.Message());
    failTask(core::ErrTunnelBlockKeyMissing, 0);
    return;
  }

  core::TunnelRelayReceiveParams p;
  p.Context = lifeCtx_;
  p.ExpectedMD5 = md5;
  p.TempPath = *temp;
  p.TaskID = taskID;
  p.DestPath = *dest;
  p.FileSize = fileSize;
  // The temporary file was just created empty, so the receive begins at zero whatever the task had
  // before.
  p.ResumeBytes = 0;
  p.ExistingTemp = tempInfo;
  p.BlockSize = svc.TunnelRelayBlockSize(taskID);
  p.Endpoints = std::move(endpoints);
  p.BlockKey = std::move(blockKey);
  // The task is captured as a shared pointer, which keeps it alive while the file is being saved.
  p.Finalize = [this, task](const Context& ctx, const std::filesystem::path& from, const std::filesystem::path& to,
                            const core::ReceivedFileInfo& info) {
    setTaskConnectionStage(task, "saving");
    // Converts the core record to the App's own type. A negative size becomes 0, because -1 cast
    // to an unsigned value would turn into a huge number.
    ReceivedFileInfo identity{info.dev, info.ino, info.mtimeNs, uint64_t(std::max<int64_t>(info.size, 0)),
                              info.regular};
    return finalizeReceivedFileWithIdentity(ctx, *taskInstallHost(task), from, to, identity);
  };
  // The captured ours refers to the local task variable, so this callback and OnProgress must not
  // be used after this function returns.
  p.IsTerminated = [this, ours] {
    if (isTaskTerminated()) return true;
    std::shared_lock lk(mu_);
    return !ours();
  };
  p.TerminationReason = [this] { return terminationReason(); };
  p.OnProgress = [this, ours, task](int64_t bytes, double percent) {
    // Progress stops at 99 while running: 99.7 is shown as 99. The step to 100 is left to
    // completeRelayDownloadLocked, after the file is in place.
    percent = std::min(percent, kMaxRunningPercent);
    bool active = false;
    {
      std::unique_lock lk(mu_);
      if (ours()) {
        task->Progress = percent;
        task->ResumeBytes = bytes;
        // Only a growing byte count renews the time and the route evidence, so a repeated report
        // does not look like fresh data.
        if (bytes > task->fileObservedBytes) {
          task->fileObservedBytes = bytes;
          task->fileObservedAt = clock_->WallNow();
          transferServices().RecordTaskRouteEvidenceLocked(*task, task->fileObservedAt);
        }
      }
      active = activeTask_ != nullptr;
    }
    if (!active) return;
    emitEventValues(events::kTransferProgress, nlohmann::json::array({percent}));
    emitTaskUpdated();
  };

  auto result = core::TunnelRelayReceive(p);
  const double seconds = std::chrono::duration<double>(clock_->Now() - start).count();
  const auto durationMs = int64_t(seconds * 1000);

  if (result.err) {
    writeLogf("tunnel relay receive failed: {}", result.err.Message());
    failTask(result.err, durationMs);
    return;
  }

  // Bytes are passed on in units of 1048576, so 10485760 bytes become 10. The sample list is
  // empty, leaving only the total and the time to work from.
  const core::SpeedStats speed = core::ComputeSpeedStats({}, double(result.bytes) / 1048576.0, seconds);
  std::shared_ptr<TransferTask> snap;
  {
    std::unique_lock lk(mu_);
    // If the task was ended or replaced during the last step, snap stays null and nothing is
    // announced, but the reports below still go out for the bytes received.
    if (ours()) snap = completeRelayDownloadLocked(task, speed);
  }
  if (snap) {
    emitTaskUpdated(*snap);
    svc.NotifyTransferComplete(*snap, "", "Unknown");
  }
  svc.ReportContribution(result.bytes, "download");
  svc.ReportRelayExecution(taskID, kReportTransport, true, durationMs, "", speed.average);
  appendDownloadBandwidthSample(speed.average);
}

// Needs mu_ held for writing. The progress and speed figures are set in each case, while the
// returned snapshot tells the caller whether there is a completion to announce.
std::shared_ptr<TransferTask> App::completeRelayDownloadLocked(const std::shared_ptr<TransferTask>& task,
                                                               const core::SpeedStats& speed, bool setCompleted) {
  task->Progress = 100;
  task->AvgSpeed = speed.average;
  task->PeakSpeed = speed.peak;
  task->ValleySpeed = speed.lowest;
  task->Duration = speed.seconds;
  // Null means the status was left as it is, either because the caller asked for that or because
  // the task is also transferringTask_.
  if (!setCompleted || task == transferringTask_) return nullptr;
  task->Status = std::string(task_status::kCompleted);
  return freezeStandaloneTransferCompletionLocked(task);
}

// An empty opts_.bandwidthHistory selects the runtime's own history instead of a given one.
// logSuffix follows the word "failed" directly, so it has to bring its own leading space. A failed
// append is only logged and does not affect the finished download.
void App::appendDownloadBandwidthSample(double mbps, std::string_view logSuffix) {
  const WallTime now = clock_->WallNow();
  Status appended = opts_.bandwidthHistory.empty()
                        ? core::AppendRuntimeBandwidthSample("download", "transfer_history", now, mbps)
                        : core::AppendBandwidthSample(opts_.bandwidthHistory, "download", "transfer_history", now,
                                                      mbps);
  if (!appended) writeLogf("append download bandwidth history failed{}: {}", logSuffix, appended.error().Message());
}

}  // namespace pelorvane::app
