// The client's three roles in a multi-relay transfer: a relay copies its
// blocks into the receiver's channel, the receiver collects them (reporting
// what never came and falling back to the database relay once the server
// declares the relay pool exhausted), and the sender uploads again the
// blocks the server reassigned.
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "base/scope_exit.h"
#include "app/connection_log.h"
#include "app/sanitize_error.h"
#include "core/netinfo/bandwidth_history.h"
#include "core/relay/block_crypto.h"
#include "core/relay/multi_relay_transfer.h"
#include "core/pgrelay/pg_download.h"
#include "core/pgrelay/pg_manager.h"
#include "core/pgrelay/transfer_context.h"
#include "core/pgrelay/transfer_stats.h"
#include "transfer/attempt.h"

namespace pelorvane::app {

namespace {

using namespace std::chrono_literals;
using core::relaypath::RelayBlockAssignment;
using transfer::IsEndedStatus;

// 500 MiB (500 * 1024 * 1024). The bound is exclusive: a file of exactly this size is already
// refused for forwarding and for re-sending.
constexpr int64_t kPGRelaySizeLimit = 524'288'000;
// How long a receiver waits for the server's answer to missing blocks. With the 200 ms poll below
// that is about 40 looks at the exhausted mark.
constexpr Duration kExhaustedWait = 8s;
constexpr Duration kExhaustedPoll = 200ms;
constexpr std::string_view kDownload = "download";
constexpr std::string_view kUpload = "upload";
// Cap for progress reported while data still moves. The last byte is followed by verification and
// install, so 100 must not appear from a progress callback.
constexpr double kMaxRunningPercent = 99;

// Converts the core's file identity to the app's type for the install step. The size is clamped
// first because a negative value cast to uint64_t would become huge: -1 would turn into
// 18446744073709551615.
ReceivedFileInfo identityOf(const core::ReceivedFileInfo& info) {
  return {info.dev, info.ino, info.mtimeNs, uint64_t(std::max<int64_t>(info.size, 0)), info.regular};
}

double elapsedSeconds(Clock& clock, TimePoint start) {
  return std::chrono::duration<double>(clock.Now() - start).count();
}

}  // namespace

// The relay's role. Cheap refusals come first (plan, policy, pause, budget), and the database is
// opened only once a slot is held. The call then blocks in RelayForward until the copying ends;
// failures are logged and not returned.
void App::runRelayForward(const std::string& taskID, const std::string& receiverChannel, int64_t fileSize,
                          const std::vector<RelayBlockAssignment>& assignments) {
  if (taskID.empty() || receiverChannel.empty() || fileSize <= 0 || fileSize >= kPGRelaySizeLimit) return;
  if (!signalServices().CanActAsRelay()) {
    writeLogf("relay forward skipped: contribution policy disabled for task {}", taskID);
    return;
  }
  TransferServices& svc = transferServices();
  if (svc.IsRelayPaused()) {
    writeLogf("relay forward skipped: paused by user task={}", taskID);
    return;
  }
  const int64_t budget = svc.RelayForwardConcurrentBudget();
  // Takes one place in the shared count of running forwards. A refused slot returns before the
  // release below is armed, so only a slot really taken is given back.
  auto slot = core::relaypath::AcquireSlot(relayContribution_->forwardActive(), budget);
  if (!slot.acquired) {
    writeLogf("relay forward rejected: concurrent budget exhausted (active={} budget={}) task={}",
              relayContribution_->forwardActive().load(), budget, taskID);
    return;
  }
  // Declared before closeStore, and destructors run in reverse order, so the slot is freed only
  // after the database manager is closed. A waiting forward therefore cannot start while this one
  // still holds its connection.
  OnExit release{[&slot] { slot.release(); }};

  auto mgr = svc.OpenRelayPGManager();
  if (!mgr) {
    writeLogf("relay forward connect pg failed: {}", mgr.error().Message());
    return;
  }
  OnExit closeStore{[&mgr] { (void)(*mgr)->Close(); }};

  const std::string me = GetClientID();
  // Blocks of the plan that name this client; negative indexes are dropped. Without a client ID
  // the set stays empty, so that an assignment with an empty relay ID is not taken for ours.
  std::set<int64_t> allowed;
  if (!me.empty()) {
    for (const auto& a : assignments)
      if (a.RelayClientID == me && a.BlockIndex >= 0) allowed.insert(a.BlockIndex);
  }
  // A non-empty lease replaces the plan's set and is not merged with it: plan {2, 5} and lease {5,
  // 7} give {5, 7}. With no lease, or an empty one, {2, 5} stands.
  if (auto leased = svc.RelayLeaseAllowedBlocks(taskID); leased && !leased->empty()) allowed = std::move(*leased);
  if (allowed.empty()) {
    writeLogf("relay forward skipped: no assigned blocks for relay {} task {}", me, taskID);
    return;
  }

  core::RelayForwardParams p;
  p.Provider = core::relayPGProviderOf(*mgr);
  p.GroupKey = getCurrentGroup();
  p.TaskID = taskID;
  p.RelayClientID = me;
  p.ReceiverChannel = receiverChannel;
  p.Allowed = std::move(allowed);
  p.Limiter = svc.RelayForwardSharedLimiter();
  p.LimitBytesPerSecond = svc.RelayForwardLimitBytesPerSecond();
  p.IdleTimeout = svc.RelayForwardIdleTimeout();
  // A relay has no active task of its own to watch, so leaving the room, which empties the current
  // group, is what ends the forwarding.
  p.IsTerminated = [this] { return getCurrentGroup().empty(); };
  p.TerminationReason = [] { return std::string("relay_node_left"); };
  p.clock = clock_;
  auto r = core::RelayForward(p);
  // Checked before the error, because blocks copied ahead of a failure or cancellation still count
  // as contribution.
  if (r.bytes > 0) {
    svc.ReportContribution(r.bytes, "relay");
    relayContribution_->noteForwarded(r.bytes);
  }
  if (r.err && !transfer::IsCancellationErr(r.err)) writeLogf("relay forward failed: {}", r.err.Message());
}

// The receiver's role, run to its end in this call. It claims the active task, collects the
// blocks, and on failure reports the gaps and may hand over to runPGFallbackDownload. The task is
// marked failed only when that path is not taken or fails too, so callers get Ok for either way of
// finishing.
Status App::runMultiRelayDownload(const std::string& taskID, const std::string& fileName, int64_t fileSize,
                                  int64_t blockSize, int64_t totalBlocks,
                                  const std::vector<RelayBlockAssignment>& assignments) {
  if (auto st = onlineTransfer_->validateOnlinePGDownload(taskID, fileName, fileSize); !st) return st;
  if (taskID.empty() || fileName.empty() || blockSize <= 0 || totalBlocks <= 0 || fileSize <= 0) {
    return Fail("invalid relay plan");
  }
  TransferServices& svc = transferServices();
  // Relays carry only sealed blocks: without the task's key this rung gives up.
  Bytes blockKey = svc.RelayTaskEncryptionKey(taskID);
  if (blockKey.size() != core::relaypath::kBlockKeySize) {
    writeLogf("multi relay receive refused for task={}: {}", taskID, core::ErrRelayBlockKeyMissing.Message());
    return Fail(core::ErrRelayBlockKeyMissing);
  }
  auto mgr = svc.OpenRelayPGManager();
  if (!mgr) {
    writeLogf("relay download connect pg failed: {}", mgr.error().Message());
    return Fail(mgr.error());
  }
  OnExit closeStore{[&mgr] { (void)(*mgr)->Close(); }};

  std::shared_ptr<TransferTask> task;
  std::string md5;
  {
    // Check, claim and reset happen under one exclusive lock, so the task cannot be replaced or
    // ended between them. Observed bytes start at the resume offset, so data already on disk is
    // not counted as newly arrived.
    std::unique_lock lk(mu_);
    if (!activeTask_ || activeTask_->ID != taskID || IsEndedStatus(activeTask_->Status)) return Fail(ErrCanceled);
    task = activeTask_;
    md5 = task->FileMD5;
    ++task->fileProgressGeneration;
    task->fileObservedBytes = task->ResumeBytes;
    task->fileObservedAt = WallTime{};
    // Opens the reassign counter for this task at 0. handleRelayReassign raises it only while the
    // task ID matches, which makes it the signal OnMissingBlocks waits for.
    relayReceiverReassigns_ = {taskID, 0};
  }
  activateTaskRelayPath(task, "tcp");
  const TimePoint start = clock_->Now();
  // Armed only after the key was read and the task claimed: the earlier returns leave the task's
  // crypto in place, while every later exit drops it, including the one after a fallback.
  OnExit dropCrypto{[&svc, &taskID] { svc.DropRelayTaskCrypto(taskID); }};
  // The peer names the file: only its safe base name is joined to the folder.
  auto dest = ReceivedFileDestination(GetStoragePath(), fileName);
  if (!dest) return Fail(dest.error());

  // Called with mu_ held: still the active unfinished download of this run.
  auto ours = [this, &task] {
    // Compares the object and not the ID, so a new task that reuses the ID does not count. The
    // lambda holds the local pointer by reference; callbacks that copy it must not outlive this
    // call.
    return task == activeTask_ && !IsEndedStatus(task->Status) && task->Direction == kDownload;
  };
  // The blocks were reported and the wait for the server's answer ran.
  bool reported = false;
  // Three states: unset means the wait never ran, true and false are its answer. The failure path
  // below relies on the difference to avoid a second wait.
  std::optional<bool> exhausted;

  core::MultiRelayReceiveParams p;
  p.Context = lifeCtx_;
  p.PGMgr = *mgr;
  p.GroupKey = getCurrentGroup();
  p.FileName = fileName;
  p.DestPath = *dest;
  p.FileSize = fileSize;
  p.TotalBlocks = totalBlocks;
  p.BlockSize = blockSize;
  p.Assignments = assignments;
  p.ExpectedMD5 = md5;
  p.Finalize = [this, task](const Context& ctx, const std::filesystem::path& from, const std::filesystem::path& to,
                            const core::ReceivedFileInfo& info) {
    // The stage changes before the install starts, so the page shows saving while the finished
    // file is moved into place.
    setTaskConnectionStage(task, "saving");
    return finalizeReceivedFileWithIdentity(ctx, *taskInstallHost(task), from, to, identityOf(info));
  };
  // Besides the usual end of a task, a change of transport stops this receive, since another path
  // then owns the file. isTaskTerminated is asked before mu_ is taken, so the two are not nested
  // here.
  p.IsTerminated = [this, task] {
    if (isTaskTerminated()) return true;
    std::shared_lock lk(mu_);
    return task != activeTask_ || task->Transport != transfer::mode::kPGRelay;
  };
  p.TerminationReason = [this] { return terminationReason(); };
  p.OnProgress = [this, ours, task](int64_t bytes, double percent) {
    percent = std::min(percent, kMaxRunningPercent);
    {
      std::unique_lock lk(mu_);
      if (ours()) {
        task->Progress = percent;
        // Only growth counts as evidence that the route works. If 10 MB were observed and a
        // callback reports 8 MB, the percentage is updated but neither the time nor the route
        // evidence is.
        if (bytes > task->fileObservedBytes) {
          task->fileObservedBytes = bytes;
          task->fileObservedAt = clock_->WallNow();
          transferServices().RecordTaskRouteEvidenceLocked(*task, task->fileObservedAt);
        }
      }
    }
    // Events go out after mu_ is released, and not at all once the task has ended, so a late
    // callback cannot revive its progress on the page.
    if (!isTaskActive()) return;
    emitEventValues(events::kTransferProgress, nlohmann::json::array({percent}));
    emitTaskUpdated();
  };
  p.EncryptionKey = std::move(blockKey);
  // Blocks still missing: the report goes out and the temporary file stays
  // while the server answers. A reassign for this receive polls again.
  p.OnMissingBlocks = [&](const std::vector<int64_t>& missing) {
    reportMissingRelayBlocks(taskID, fileName, missing, core::MissingRelayBlocksError(missing).Message());
    reported = true;
    uint64_t seen = 0;
    {
      std::shared_lock lk(mu_);
      seen = relayReceiverReassigns_.second;
    }
    const TimePoint until = clock_->Now() + kExhaustedWait;
    for (;;) {
      // Exhaustion is tested before the reassign counter, so when both have happened the receive
      // stops and the fallback takes over. Returning false ends the receive.
      if (isRelayExhausted(taskID)) {
        exhausted = true;
        return false;
      }
      {
        std::shared_lock lk(mu_);
        // A changed counter, for example 0 to 1, means the server handed the blocks to other
        // relays; true lets the receive look for them again.
        if (relayReceiverReassigns_.first == taskID && relayReceiverReassigns_.second != seen) return true;
      }
      const TimePoint now = clock_->Now();
      // The sleep is cut to the time left, so the wait does not overrun the deadline. Sleep fails
      // when the App's lifetime ends. In both cases the mark is read a last time, as it may have
      // been set during the final sleep.
      if (now >= until || !lifeCtx_.Sleep(std::min<Duration>(kExhaustedPoll, until - now))) {
        exhausted = isRelayExhausted(taskID);
        return false;
      }
    }
  };

  auto result = core::MultiRelayReceive(p);
  {
    std::unique_lock lk(mu_);
    // Closes the counter so later reassigns for this task are ignored. The ID is checked because
    // another run may have taken it over.
    if (relayReceiverReassigns_.first == taskID) relayReceiverReassigns_ = {};
  }
  if (!result.err) {
    const double seconds = elapsedSeconds(*clock_, start);
    // The speed is worked out in MiB, so 10485760 bytes enter as 10. No samples are passed, which
    // leaves the total and the elapsed time as its basis.
    const core::SpeedStats speed = core::ComputeSpeedStats({}, double(result.bytes) / 1048576.0, seconds);
    std::shared_ptr<TransferTask> snap;
    {
      std::unique_lock lk(mu_);
      // If the task was replaced or ended meanwhile, no snapshot is made, and the update and
      // notification are skipped. The bytes did arrive, so contribution and bandwidth are recorded
      // regardless.
      if (ours() && task->ID == taskID) snap = completeRelayDownloadLocked(task, speed);
    }
    if (snap) {
      emitTaskUpdated(*snap);
      svc.NotifyTransferComplete(*snap, "", "Unknown");
    }
    svc.ReportContribution(result.bytes, "download");
    appendDownloadBandwidthSample(speed.average);
    return Ok();
  }

  const Error err = result.err;
  writeLogf("multi relay receive failed: {}", err.Message());
  // Covers a missing-blocks error that came without the callback having run; otherwise the server
  // would get the same report twice.
  if (errors::Is(err, core::ErrMissingRelayBlocks) && !reported) {
    reportMissingRelayBlocks(taskID, fileName, result.missing, err.Message());
  }
  // Reuses the callback's answer when there is one. Only an unset answer costs a wait of up to 8 s
  // here, and that wait applies to any kind of error.
  const bool fallBack = exhausted ? *exhausted : waitForRelayExhausted(taskID, kExhaustedWait);
  if (fallBack) {
    writeLogf("relay pool exhausted for task={} \u2014 running PG fallback download", taskID);
    // The original start is handed on, so the speed recorded by the fallback also covers the time
    // spent on the relay attempt.
    auto fb = runPGFallbackDownload(taskID, fileName, fileSize, *dest, start);
    if (fb) return Ok();
    // The fallback's error is only logged. The task and the caller get the relay error that
    // started the chain.
    writeLogf("PG fallback download failed for task={}: {}", taskID, fb.error().Message());
  }
  std::shared_ptr<TransferTask> snap;
  std::optional<TransferTask> copy;
  {
    std::unique_lock lk(mu_);
    if (ours() && task->ID == taskID) {
      task->Status = std::string(task_status::kFailed);
      task->Error = SanitizeError(err);
      snap = freezeStandaloneTransferCompletionLocked(task);
      // Copied after the freeze and under the lock, so the update sent below shows the final state
      // even if the task changes once mu_ is released.
      copy = *task;
    }
  }
  if (copy) emitTaskUpdated(*copy);
  if (snap) svc.NotifyTransferComplete(*snap, "", "Unknown");
  return Fail(err);
}

// Fetches the whole file through the database relay after the pool is exhausted. It opens its own
// manager and claims the task again, because the relay attempt and its wait may have taken long
// enough for the task to end or be replaced. Errors are returned without marking the task failed;
// the caller does that.
Status App::runPGFallbackDownload(const std::string& taskID, const std::string& fileName, int64_t fileSize,
                                  const std::filesystem::path& dest, TimePoint start) {
  if (auto st = onlineTransfer_->validateOnlinePGDownload(taskID, fileName, fileSize); !st) return st;
  TransferServices& svc = transferServices();
  auto mgr = svc.OpenRelayPGManager();
  if (!mgr) return Fail(mgr.error());
  OnExit closeStore{[&mgr] { (void)(*mgr)->Close(); }};

  std::shared_ptr<TransferTask> task;
  {
    std::shared_lock lk(mu_);
    if (!activeTask_ || activeTask_->ID != taskID || activeTask_->Direction != kDownload ||
        IsEndedStatus(activeTask_->Status)) {
      return Fail(ErrCanceled);
    }
    task = activeTask_;
  }
  // The direction needs no test here, unlike in the caller: it was checked when the task was
  // claimed just above.
  auto ours = [this, &task] { return task == activeTask_ && !IsEndedStatus(task->Status); };

  core::DownloadParams d;
  d.Context = lifeCtx_;
  d.PGMgr = *mgr;
  d.GroupKey = getCurrentGroup();
  d.FileName = fileName;
  d.FileSize = fileSize;
  d.DestPath = dest;
  d.ExpectedMD5 = task->FileMD5;
  d.FreshStage = true;
  d.Finalize = [this, task](const Context& ctx, const std::filesystem::path& from, const std::filesystem::path& to,
                            const core::ReceivedFileInfo& info) {
    setTaskConnectionStage(task, "saving");
    return finalizeReceivedFileWithIdentity(ctx, *taskInstallHost(task), from, to, identityOf(info));
  };
  d.OnLog = TransferLogSink(log_);
  d.OnPGPendingCount = [this](int pending, int) {
    // Sends 1 when at most two blocks are pending and 0 otherwise, so the warning switches on at 2
    // and off at 3.
    emitEventValues(events::kSlowSenderWarning, nlohmann::json::array({pending <= 2 ? 1 : 0}));
  };
  // Unlike the App's own test, the relay-exhausted mark (set by now) is no end.
  d.IsTerminated = [this, ours] {
    std::shared_lock lk(mu_);
    return !ours();
  };
  d.OnProgress = [this, ours, task](int64_t, double percent) {
    percent = std::min(percent, kMaxRunningPercent);
    {
      std::unique_lock lk(mu_);
      // Leaves before the events as well, so a task that ended or was replaced gets no further
      // progress on the page.
      if (!ours()) return;
      task->Progress = percent;
      task->FallbackToPG = true;
    }
    emitEventValues(events::kTransferProgress, nlohmann::json::array({percent}));
    emitTaskUpdated(task);
  };
  auto r = core::PGDownload(d);
  if (r.err) return Fail(r.err);

  const core::SpeedStats speed =
      core::ComputeSpeedStats(r.samples, double(r.bytes) / 1048576.0, elapsedSeconds(*clock_, start));
  {
    std::unique_lock lk(mu_);
    if (ours()) {
      (void)completeRelayDownloadLocked(task, speed, false);
      // Set again although the progress callback does so too, because a download may finish
      // without that callback having run.
      task->FallbackToPG = true;
    }
  }
  svc.ReportContribution(r.bytes, "download");
  appendDownloadBandwidthSample(speed.average, " (pg fallback)");
  writeLogf("PG fallback download completed: task={} transferred={} bytes avg={:.2f} MB/s", taskID, r.bytes,
            speed.average);
  return Ok();
}

// Tells the server which blocks never came, so it can reassign them or declare the pool exhausted.
// Delivery is best effort: an encoding failure or a failed write is dropped, and the receiver's
// bounded wait covers the missing answer. An empty list sends nothing.
void App::reportMissingRelayBlocks(const std::string& taskID, const std::string& fileName,
                                   std::vector<int64_t> blocks, const std::string& reason) {
  if (blocks.empty()) return;
  const std::string room = getCurrentGroup();
  const std::string me = GetClientID();
  common::RelayMissingBlocksPayload m;
  m.task_id = taskID;
  m.group_key = room;
  m.file_name = fileName;
  m.reporter_id = me;
  m.missing_blocks = std::move(blocks);
  m.reason = reason;
  m.at = clock_->UnixSeconds();
  auto payload = common::EncodeJson(m);
  if (!payload) return;
  // The encoded payload is parsed back so that it is nested as a JSON object; inserted directly it
  // would travel as a quoted string.
  nlohmann::json msg = {{"type", "relay_missing_blocks"},
                        {"group_key", room},
                        {"sender_id", me},
                        {"payload", nlohmann::json::parse(*payload)}};
  (void)writeWSValue(msg);
}

// Takes mu_ itself, so it must not be called with the lock held. An unknown task and one marked
// false both count as not exhausted.
bool App::isRelayExhausted(std::string_view taskID) const {
  if (taskID.empty()) return false;
  std::shared_lock lk(mu_);
  auto it = relayExhaustedTasks_.find(std::string(taskID));
  return it != relayExhaustedTasks_.end() && it->second;
}

// Looks once before any waiting, so a mark already set returns at once and a zero or negative
// timeout is a plain check. After each completed sleep the mark is read before the deadline, so
// one set during the last interval is still seen. The end of the App's lifetime gives false.
bool App::waitForRelayExhausted(std::string_view taskID, Duration timeout) {
  if (isRelayExhausted(taskID)) return true;
  if (timeout <= Duration::zero()) return false;
  const TimePoint until = clock_->Now() + timeout;
  for (;;) {
    const TimePoint now = clock_->Now();
    if (now >= until) return false;
    if (!lifeCtx_.Sleep(std::min<Duration>(kExhaustedPoll, until - now))) return false;
    if (isRelayExhausted(taskID)) return true;
  }
}

// Splits the server's answer by role: a relay stores new leases, the sender uploads again, and the
// receiver only has its counter raised. Other roles are ignored. The sender's branch runs the
// upload inside this call, so it returns only when that is over.
void App::handleRelayReassign(const common::RelayReassignPayload& payload) {
  if (payload.task_id.empty()) return;
  TransferServices& svc = transferServices();
  const std::string me = GetClientID();
  if (payload.target_role == "relay") {
    for (const auto& a : payload.assignments) {
      // An assignment without a relay ID is accepted as meant for this client; one naming another
      // relay is skipped. Each accepted one becomes a lease of its own, combining the task-wide
      // fields with that relay's address, token, tunnels and blocks.
      if (!a.relay_client_id.empty() && a.relay_client_id != me) continue;
      common::RelayTunnelAssignPayload lease;
      lease.task_id = payload.task_id;
      lease.group_key = payload.group_key;
      lease.sender_id = payload.sender_id;
      lease.receiver_id = payload.receiver_id;
      lease.file_size = payload.file_size;
      lease.block_size = payload.block_size;
      lease.expire_ts = payload.expire_ts;
      lease.target_role = "relay";
      lease.relay_client_id = a.relay_client_id;
      lease.relay_addr = a.relay_addr;
      lease.relay_token = a.relay_token;
      lease.sender_tunnel_id = a.sender_tunnel_id;
      lease.recv_tunnel_id = a.recv_tunnel_id;
      lease.blocks = a.blocks;
      svc.RecordRelayTunnelLease(lease);
    }
  } else if (payload.target_role == "sender") {
    retryMissingRelayBlocks(payload);
  } else if (payload.target_role == "receiver") {
    writeLogf("relay reassign received: task={} missing=[{}] assignments={}", payload.task_id,
              fmt::join(payload.missing_blocks, " "), payload.assignments.size());
    std::unique_lock lk(mu_);
    // This wakes the poll in OnMissingBlocks. Reassigns for a task that is not being received are
    // not counted, and the new assignments themselves are only logged here.
    if (relayReceiverReassigns_.first == payload.task_id) relayReceiverReassigns_.second++;
  }
}

// The sender's role after a reassign: re-uploads just the listed blocks for their new relays. What
// it needs of the task is copied under a shared lock, so the database and file work runs without
// mu_. Every refusal is logged and ends the call quietly.
void App::retryMissingRelayBlocks(const common::RelayReassignPayload& payload) {
  std::string path, transport;
  int64_t size = 0;
  {
    std::shared_lock lk(mu_);
    if (!activeTask_ || activeTask_->ID != payload.task_id || activeTask_->Direction != kUpload ||
        activeTask_->Path.empty()) {
      // Unlocked by hand so that the log line is not written with mu_ held.
      lk.unlock();
      writeLogf("relay reassign skipped: sender task not active task={}", payload.task_id);
      return;
    }
    path = activeTask_->Path;
    transport = activeTask_->Transport;
    size = activeTask_->FileSize;
  }
  // The task may have moved to another transport since the receiver reported the gap; its blocks
  // are then no longer wanted in the database.
  if (transport != transfer::mode::kPGRelay || size >= kPGRelaySizeLimit) {
    writeLogf("PG-backed relay reassign rejected by online file policy: task={} size={}", payload.task_id, size);
    return;
  }
  TransferServices& svc = transferServices();
  auto mgr = svc.OpenRelayPGManager();
  if (!mgr) {
    writeLogf("relay reassign connect pg failed: {}", mgr.error().Message());
    return;
  }
  OnExit closeStore{[&mgr] { (void)(*mgr)->Close(); }};
  std::vector<RelayBlockAssignment> blocks;
  // Flattens the per-relay lists while keeping the relay on each block: relay A with blocks 3 and
  // 4 and relay B with block 7 give three entries, two for A and one for B.
  for (const auto& a : payload.assignments)
    for (const auto& b : a.blocks) blocks.push_back({b.block_index, b.offset, b.size, a.relay_client_id});
  if (blocks.empty()) {
    writeLogf("relay reassign skipped: empty assignments task={}", payload.task_id);
    return;
  }
  // Relays carry only sealed blocks: without the task's key nothing is re-sent.
  Bytes key = svc.RelayTaskEncryptionKey(payload.task_id);
  if (key.size() != core::relaypath::kBlockKeySize) {
    writeLogf("relay reassign skipped: no block key for task={}", payload.task_id);
    return;
  }
  core::MultiRelayUploadParams u;
  u.PGMgr = *mgr;
  u.GroupKey = payload.group_key;
  u.TaskID = payload.task_id;
  u.FilePath = path;
  u.FileSize = size;
  u.Assignments = std::move(blocks);
  u.IsTerminated = [this] { return isTaskTerminated(); };
  u.TerminationReason = [this] { return terminationReason(); };
  u.EncryptionKey = std::move(key);
  // Each insert is bounded in time; the task's end is seen between blocks.
  u.Ctx = lifeCtx_;
  // Read from the parameters because blocks was moved into them above and no longer holds the
  // list.
  const size_t count = u.Assignments.size();
  if (auto st = core::MultiRelayUpload(u); !st) {
    writeLogf("relay reassign upload failed: {}", st.error().Message());
    return;
  }
  writeLogf("relay reassign upload complete: task={} blocks={}", payload.task_id, count);
}

}  // namespace pelorvane::app
