// The "pg" channel of a configured transfer, the App's side: the task and
// session as the database stage sees them (phases through the session's
// control messages, receipts, the final phase), its preparation from the
// task, the room and the resume state, and the task's progress while the
// chunk store moves the file.
#include "app/app.h"
#include "app/connection_log.h"
#include "core/pgrelay/pg_manager.h"
#include "core/pgrelay/transfer_context.h"
#include "online/online_pg_stage.h"
#include "online/policy.h"
#include "online/session.h"
#include "transfer/connection_diagnostics.h"

namespace pelorvane::app {

namespace fs = std::filesystem;

namespace {

// For session ID abc and no part name, prepareOnlinePG names the stream "online-abc".
constexpr std::string_view kStreamPrefix = "online-";
const Error ErrNoSession = Error::New("online policy session missing");

// A negative size is clamped to 0 before the unsigned conversion; without that, -1 would turn into
// 18446744073709551615.
ReceivedFileInfo identityOf(const core::ReceivedFileInfo& info) {
  return {info.dev, info.ino, info.mtimeNs, uint64_t(std::max<int64_t>(info.size, 0)), info.regular};
}

}  // namespace

// The room and the client ID are copied under one lock, so they belong together, and the message
// is written after the lock is released so that a slow write does not hold up mu_.
Status App::sendPGGrantSignal(const Context& ctx, std::string_view kind) {
  std::string room, self;
  {
    std::shared_lock lk(mu_);
    room = currentGroup_;
    self = clientID_;
  }
  return writeTransportPluginMessageOn(ctx, nullptr, kind, room, self, common::JsonValue{});
}

// A recorded final phase selects the closing exchange alone, with no preparation and no new
// database connection. Otherwise a full attempt runs, and prepareOnlinePG is called back when the
// stage coordination asks for it.
online::PGStageResult App::executeNamedPG(const Context& ctx, const TaskRef& task, const std::string& partName,
                                          bool tokenReserved) {
  std::string final;
  {
    std::shared_lock lk(mu_);
    if (!task || !task->onlinePolicy) return {true, Fail(ErrNoSession)};
    final = task->onlinePolicy->pgFinalPhase;
  }
  if (!final.empty()) return finishOnlinePGAttempt(ctx, task);
  return coordinatePGAttempt(ctx, task, [this, task, partName, tokenReserved](const Context& c) {
    return prepareOnlinePG(c, task, partName, tokenReserved);
  });
}

// Dereferences the task and its session untested, so a caller must check both first, as
// coordinatePGAttempt and finishOnlinePGAttempt do. Several callbacks take mu_ themselves, so they
// must be called without that lock held.
online::PGStageHost App::onlinePGStageHost(const TaskRef& task) {
  online::PGStageHost h;
  // The callbacks share ownership of this session, so the final phase is read from and written to
  // the same object even if the task is given another session later.
  std::shared_ptr<online::OnlinePolicySession> session;
  {
    std::shared_lock lk(mu_);
    session = task->onlinePolicy;
    h.upload = task->Direction == "upload";
    h.fileSize = task->FileSize;
  }
  h.inbox = session->inbox;
  // Only the phase and byte count are set here; sendOnlinePolicyControl adds the task fields. A
  // failed send is dropped and does not end the stage by itself.
  h.send = [this, task](const Context& ctx, std::string_view phase, int64_t bytes) {
    online::OnlinePolicyControl c;
    c.phase = std::string(phase);
    c.bytes = bytes;
    (void)onlineTransfer_->sendOnlinePolicyControl(ctx, task, std::move(c));
  };
  // The digest is computed when the hello is answered, not when the host is built, so it reflects
  // the session's policy at that moment.
  h.answerHello = [this, task, session](const Context& ctx) {
    online::OnlinePolicyControl c;
    c.phase = std::string(online::kPhaseReady);
    {
      std::shared_lock lk(mu_);
      c.policyDigest = online::PolicyDigest(session->policy);
    }
    (void)onlineTransfer_->sendOnlinePolicyControl(ctx, task, std::move(c));
  };
  const int64_t size = h.fileSize;
  // The receipt is stored under the bare session ID and carries the full file size as its byte
  // count, whatever the phase. A later receipt for the session uses the same key.
  h.remember = [this, task, session, size](std::string_view phase) {
    online::OnlinePolicyControl c;
    c.phase = std::string(phase);
    c.bytes = size;
    onlineTransfer_->rememberOnlineControlReceipt(task, session->id, std::move(c));
  };
  h.finalPhase = [this, session] {
    std::shared_lock lk(mu_);
    return session->pgFinalPhase;
  };
  // The phase written here is what executeNamedPG reads on a later call to choose between
  // finishing and a new attempt.
  h.setFinalPhase = [this, session](std::string_view phase) {
    std::unique_lock lk(mu_);
    session->pgFinalPhase = std::string(phase);
  };
  h.terminated = [this]() -> Status {
    if (isTaskTerminated()) return Fail(transfer::TerminationErr(terminationReason()));
    return Ok();
  };
  h.checkTask = [this, task] { return checkTransferTask(task); };
  h.confirming = [this, task] { setTaskConnectionStage(task, "confirming"); };
  return h;
}

// Rejects a missing task or session before building the host, which would otherwise dereference
// null.
online::PGStageResult App::coordinatePGAttempt(const Context& ctx, const TaskRef& task,
                                               const online::PGPrepareFunc& prepare) {
  {
    std::shared_lock lk(mu_);
    if (!task || !task->onlinePolicy) return {true, Fail(ErrNoSession)};
  }
  return online::CoordinatePGAttempt(ctx, onlinePGStageHost(task), prepare);
}

online::PGStageResult App::finishOnlinePGAttempt(const Context& ctx, const TaskRef& task) {
  {
    std::shared_lock lk(mu_);
    if (!task || !task->onlinePolicy) return {true, Fail(ErrNoSession)};
  }
  return online::FinishOnlinePGAttempt(ctx, onlinePGStageHost(task));
}

// Works from snapshots: task facts first, then the policy check, then the receiver's resume point,
// and the connection last. A failure in the earlier steps therefore returns with nothing to close.
// No file data moves until the caller invokes the returned run function.
Result<online::OnlinePGPrepared> App::prepareOnlinePG(const Context& ctx, const TaskRef& task,
                                                      const std::string& partName, bool tokenReserved) {
  if (!task) return Fail(transfer::ErrNilTransferTask);
  online::PGStageTask check;
  online::PGStageTransfer t;
  online::PGCheckpointFields fields;
  std::optional<common::TransferPolicy> policy;
  std::vector<std::string> order;
  std::string sessionID;
  {
    std::shared_lock lk(mu_);
    if (!task->onlinePolicy) return Fail(ErrNoSession);
    const auto& s = *task->onlinePolicy;
    policy = s.policy;
    sessionID = s.id;
    check = {task->Direction == "upload", task->FileName, task->FileMD5, task->Path, task->FileSize};
    fields.taskID = task->ID;
    fields.fileName = task->FileName;
    fields.fileMD5 = task->FileMD5;
    fields.direction = task->Direction;
    fields.size = task->FileSize;
    // The channels of a planned route take precedence over the policy's own order. With neither,
    // the order stays empty, and runOnlinePG then does not mark the task as a fallback.
    if (s.fileRoute && s.fileRoute->planned) {
      order = s.fileRoute->channels;
    } else if (policy) {
      order = policy->channel_order;
    }
  }
  // The later read of policy->pg_size_limit_bytes depends on this check failing when there is no
  // policy.
  if (Status st = online::CheckPGStageTask(policy ? &*policy : nullptr, check); !st) return Fail(st.error());
  std::string dsn;
  fs::path storage;
  {
    std::shared_lock lk(mu_);
    dsn = task->onlinePolicy->pgDSN;
    fields.room = currentGroup_;
    storage = storagePath_;
  }
  if (dsn.empty()) return Fail(online::ErrPGCloudConnection);
  fields.dest = storage / fields.fileName;
  // The suffix is appended to the whole name, so a.bin is received as a.bin.tmp in the same
  // folder.
  fields.temp = fields.dest.string() + ".tmp";
  fields.contentKey = buildTaskContentKey(task.get());

  t.upload = check.upload;
  t.room = fields.room;
  t.stream = partName.empty() ? std::string(kStreamPrefix) + sessionID : partName;
  t.source = check.sourcePath;
  t.dest = fields.dest;
  t.size = check.size;
  t.sizeLimit = policy->pg_size_limit_bytes;
  t.md5 = check.fileMD5;
  // Stays 0 for an upload, because only the receiving side looks for partial data on disk.
  int64_t resume = 0;
  if (!t.upload) {
    online::PGReceiveLookup in;
    in.dest = fields.dest;
    in.temp = fields.temp;
    in.size = t.size;
    in.md5 = t.md5;
    in.prefix = transportPluginReceiverPrefix(task, false);
    in.contentKey = fields.contentKey;
    // Without a saved state, in.state stays empty and the lookup gets only the paths, size, hash,
    // prefix and content key.
    if (auto s = findReceiverResumeState(task.get()))
      in.state = online::PGReceiveCheckpoint{s->temp_path, s->file_size, s->bytes_done, s->content_key};
    auto point = online::FindPGReceivePoint(ctx, in);
    if (!point) return Fail(point.error());
    resume = point->resume;
    t.tail = point->tail;
    t.verified = point->verified;
  }

  online::PGConnectParams cp;
  cp.reserved = tokenReserved;
  cp.dsn = std::move(dsn);
  cp.tokens = tokenChan_;
  cp.signal = [this](const Context& c, std::string_view kind) { return sendPGGrantSignal(c, kind); };
  cp.life = lifeCtx_;
  cp.clock = clock_;
  auto connected = online::ConnectPGStage(ctx, cp);
  if (!connected) return Fail(connected.error());
  t.mgr = connected->mgr;

  online::OnlinePGPrepared out;
  out.resume = resume;
  // The close function keeps its own copy of the manager handle, since the connection result goes
  // out of scope on return.
  auto mgr = connected->mgr;
  out.close = [mgr] { (void)mgr->Close(); };
  out.release = connected->release;
  // Everything is captured by value because these locals are gone when the transfer runs. The
  // start offset comes from the caller and may differ from the resume point reported in
  // out.resume.
  out.run = [this, task, t, fields, order](const Context& c, int64_t start) {
    return runOnlinePG(c, task, t, fields, order, start);
  };
  return out;
}

Status App::runOnlinePG(const Context& ctx, const TaskRef& task, const online::PGStageTransfer& t,
                        const online::PGCheckpointFields& fields, const std::vector<std::string>& order,
                        int64_t start) {
  // This child context is cancelled on every return path. Progress callbacks that arrive
  // afterwards see it done and change nothing, and the rate observation started with it ends too.
  auto [runCtx, runCancel] = WithCancel(ctx);
  ScopedCancel runGuard(runCancel);
  std::shared_ptr<online::OnlinePolicySession> session;
  {
    std::unique_lock lk(mu_);
    // The test and the writes below share one exclusive lock, so a replaced or ended task cannot
    // be marked as using this channel.
    if (task != activeTask_ || transfer::IsEndedStatus(task->Status)) return Fail(ErrCanceled);
    task->Transport = std::string(transfer::mode::kPGRelay);
    task->ResumeBytes = start;
    // An order of {"x", "pg"} gives true; {"pg"} or an empty order gives false.
    task->FallbackToPG = !order.empty() && order.front() != "pg";
    session = task->onlinePolicy;
  }
  beginTaskTransportPath(task);
  activateTaskRelayPath(task, "tcp");
  // Rates are recorded only for an attempt the server planned.
  std::shared_ptr<online::FileRouteStops> stops;
  {
    std::shared_lock lk(mu_);
    if (session && session->fileRoute && session->fileRoute->planned) stops = session->fileRoute->stops;
  }
  const std::string attemptID = stops ? stops->Active() : std::string();

  const Context progressCtx = runCtx;
  // Drops updates for a replaced or ended task or a finished run. The event is emitted after the
  // lock is released.
  auto updateTask = [this, task, progressCtx](int64_t bytes, double percent) {
    {
      std::unique_lock lk(mu_);
      if (task != activeTask_ || transfer::IsEndedStatus(task->Status) || progressCtx.Done()) return;
      task->ResumeBytes = bytes;
      task->Progress = percent;
      (void)transfer::TaskConnectionStateLocked(*task, clock_->WallNow());
    }
    emitTaskUpdated(task);
  };
  online::PGStageTransferHost h;
  // Without an attempt ID the rate callback is left unset. With one it can be called even if the
  // observation could not start, because a function that does nothing is returned then.
  if (!attemptID.empty()) h.rate = onlineTransfer_->beginOnlineTransportRate(runCtx, task, attemptID, false);
  h.updateTask = updateTask;
  h.verifying = [this, task] { setTaskConnectionStage(task, "verifying"); };
  const fs::path base = resumeBaseDir();
  // The fields are fixed for the whole run; only the byte count changes from one checkpoint to the
  // next.
  h.saveCheckpoint = [this, base, fields](int64_t bytes) {
    return core::SaveResumeState(base, online::PGStageCheckpoint(fields, bytes), clock_.get());
  };
  h.recordDeliveryIntent = [this, task](const fs::path& dest) { return recordOnlineDeliveryIntent(task, dest); };
  h.rememberReceived = [this, task](const fs::path& saved) { rememberReceivedFile(task, saved); };
  h.finalize = [this, task](const Context& fctx, const fs::path& from, const fs::path& to,
                            const core::ReceivedFileInfo& info) {
    return saveVerifiedOnlinePGFile(fctx, *taskInstallHost(task), from, to, identityOf(info));
  };
  h.isTerminated = [this] { return isTaskTerminated(); };
  h.terminationReason = [this] { return terminationReason(); };
  h.onLog = TransferLogSink(log_);

  const TimePoint began = clock_->Now();
  // On failure the task's duration and average speed keep their earlier values.
  if (Status st = online::RunPGStageTransfer(runCtx, t, h, start); !st) return st;
  const double seconds = std::chrono::duration<double>(clock_->Now() - began).count();
  {
    std::unique_lock lk(mu_);
    task->Duration = seconds;
    // Bytes from before the resume point are left out. For a size of 104857600, a start of
    // 52428800 and 10 seconds, 50 MiB over 10 seconds gives 5.0. The test avoids dividing by zero
    // on an instant run.
    if (seconds > 0) task->AvgSpeed = double(t.size - start) / 1048576.0 / seconds;
  }
  // Must run before this function returns, because updateTask ignores calls once the run context
  // is cancelled.
  if (!t.upload) updateTask(t.size, 100);
  return Ok();
}

}  // namespace pelorvane::app
