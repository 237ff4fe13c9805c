/*
 * Transfers one file over a PG relay and makes both peers agree on how it ended.
 * CoordinatePGAttempt runs the preparation and the transfer on a worker thread, while its own loop
 * combines the worker's queues, the peer's phases and a tick. Success closes in three steps: the
 * downloader sends complete, the uploader committed, the downloader confirmed; a failure ends when
 * both sides have closed. FinishOnlinePGAttempt settles an ending that is already recorded in the
 * host's final phase. The other functions do the work around it: checking the task, finding the
 * resume point, connecting, building checkpoints and running the transfer.
 */
#include "online/online_pg_stage.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/files.h"
#include "core/pgrelay/cloud_grant.h"
#include "core/pgrelay/pg_manager.h"
#include "core/pgrelay/pg_upload.h"
#include "core/pgrelay/transfer_context.h"
#include "core/receive/receive_verify.h"

namespace pelorvane::online {

const Error ErrPGPeerConfirmation = Error::New("peer transfer confirmation unavailable");
const Error ErrPGFileVerification = Error::New("file verification unavailable");
const Error ErrPGInvalidFileName = Error::New("invalid file name");
const Error ErrPGCloudConnection = Error::New("cloud connection unavailable");
const Error ErrPGSourceChanged = Error::New("source changed");
const Error ErrPGCheckpointRoute = Error::New("saved checkpoint requires another route");
const Error ErrPGCloudResource = Error::New("cloud resource unavailable");
const Error ErrPGConnect = Error::New("传输连接暂不可用");

// An offset lies on a chunk boundary or at the very end. For a file of 2.5 chunks, 0, 1 and 2
// chunks and the full size are valid, 1.5 chunks is not.
bool ValidPGStartOffset(int64_t offset, int64_t size) {
  return offset >= 0 && offset <= size && (offset == size || offset % kPGStageChunk == 0);
}

// The two sides differ only inside a chunk: at the end of a 2.5-chunk file the upload starts at
// index 2 (rounded down), the download at index 3 (rounded up).
int64_t PGStartChunk(int64_t offset, bool upload) {
  if (offset <= 0) return 0;
  return upload ? offset / kPGStageChunk : (offset + kPGStageChunk - 1) / kPGStageChunk;
}

namespace {

// Phases not listed here pass through ThrottledSender without a limit.
constexpr std::array<std::string_view, 7> kThrottled = {kPhasePGReady,     kPhasePGProgress, kPhasePGComplete,
                                                        kPhasePGCommitted, kPhasePGConfirmed, kPhasePGFailed,
                                                        kPhasePGClosed};

// A one-slot queue that a timer fills a tick after the waiter armed it; the
// waiter arms it right before it waits, so a slow waiter never piles ticks up.
class Ticker {
 public:
  explicit Ticker(Clock& clock) : clock_(clock) {}
  ~Ticker() {
    if (timer_) timer_->Stop();
  }
  // A running timer is left alone, so waits that end because of other queues do not postpone the
  // tick.
  Chan<int>& armed() {
    if (!timer_) {
      // The callback holds its own reference to the queue, so a timer firing late does not touch a
      // destroyed Ticker.
      auto ticks = ticks_;
      timer_ = clock_.AfterFunc(kPGStageTick, [ticks] { (void)ticks->TrySend(1); });
    }
    return *ticks_;
  }
  void take() {
    (void)ticks_->TryRecv();
    // Without this reset armed() would see a timer that has already fired and never start another.
    timer_.reset();
  }

 private:
  Clock& clock_;
  std::shared_ptr<Chan<int>> ticks_ = std::make_shared<Chan<int>>(1);
  std::shared_ptr<Timer> timer_;
};

// The cycle's sender: no phase goes out again within 200 ms of its last
// sending.
class ThrottledSender {
 public:
  ThrottledSender(const PGStageHost& host, Clock& clock) : host_(host), clock_(clock) {}
  // A phase that comes too early is dropped, not queued, so callers must send it again on a later
  // pass. After a sending at 0 ms, one at 150 ms is dropped and one at 200 ms goes out.
  void send(const Context& ctx, std::string_view phase, int64_t bytes = 0) {
    size_t i = 0;
    while (i < kThrottled.size() && kThrottled[i] != phase) ++i;
    const TimePoint now = clock_.Now();
    if (i < kThrottled.size()) {
      if (last_[i] && now - *last_[i] < kPGPhaseInterval) return;
      last_[i] = now;
    }
    host_.send(ctx, phase, bytes);
  }

 private:
  const PGStageHost& host_;
  Clock& clock_;
  std::array<std::optional<TimePoint>, kThrottled.size()> last_{};
};

}  // namespace

// The first member of the result is false only when a failed attempt was closed by both sides. The
// worker is joined before the return, so prepare and run have to react to the cancellation of
// their context.
PGStageResult CoordinatePGAttempt(const Context& ctx, const PGStageHost& host, const PGPrepareFunc& prepare) {
  Clock& clock = *ctx.clock();
  auto [workerCtx, cancelWorker] = WithCancel(ctx);
  // Each queue carries at most one value in an attempt, so a single slot is enough and TrySend
  // finds it free.
  auto preparedQ = std::make_shared<Chan<OnlinePGPrepared>>(1);
  auto startQ = std::make_shared<Chan<int64_t>>(1);
  auto resultQ = std::make_shared<Chan<Error>>(1);  // empty: success

  std::thread worker([workerCtx, prepare, preparedQ, startQ, resultQ] {
    auto prepared = prepare(workerCtx);
    if (!prepared) {
      (void)resultQ->TrySend(prepared.error());
      return;
    }
    // Copied out first, because the next step moves prepared into the queue.
    auto close = prepared->close;
    auto run = prepared->run;
    (void)preparedQ->TrySend(std::move(*prepared));
    Error err;
    if (auto offset = startQ->Recv(workerCtx)) {
      if (Status st = run(workerCtx, *offset); !st) err = st.error();
    } else {
      // An empty Error means success, so a worker that never got an offset must report some error;
      // ErrCanceled covers a context without one.
      err = workerCtx.Err() ? workerCtx.Err() : ErrCanceled;
    }
    // Runs before the result is queued, so finished also tells the loop that close has returned.
    if (close) close();
    (void)resultQ->TrySend(std::move(err));
  });

  // started means the offset was handed to the worker, finished that its result has arrived.
  // failing is not final: a late success of the download, or the peer's complete, takes it back.
  bool started = false, failing = false, finished = false, peerReady = false, peerComplete = false,
       peerCommitted = false, peerConfirmed = false, peerClosed = false;
  Error finishedWith;
  int64_t peerOffset = 0;
  std::optional<OnlinePGPrepared> prepared;
  // Limits the current step only: first the start, nothing while the transfer runs, then the
  // confirmation or the failure.
  std::optional<TimePoint> deadline = clock.Now() + kPGStartLimit;
  const int64_t size = host.fileSize;
  ThrottledSender out(host, clock);
  Ticker ticker(clock);

  // Later causes return at once, so they cannot extend the deadline. The loop goes on afterwards
  // to collect the worker's result and the peer's closed.
  auto startFailing = [&] {
    if (failing) return;
    deadline = clock.Now() + kPGFailLimit;
    cancelWorker();
    failing = true;
  };

  auto body = [&]() -> PGStageResult {
    for (;;) {
      const bool workerOK = finished && !finishedWith;
      // An uploader that has finished keeps sending progress until the peer's complete arrives; a
      // downloader that has finished extends its own deadline on it.
      if (started && !failing && (!finished || (host.upload && !peerComplete))) out.send(ctx, kPhasePGProgress);
      if (!failing) {
        if (!host.upload && workerOK) {
          // complete is repeated on each pass until the peer's committed arrives; only then is
          // confirmed sent and the attempt over.
          host.setFinalPhase(kPhasePGComplete);
          out.send(ctx, kPhasePGComplete, size);
          if (peerCommitted) {
            host.remember(kPhasePGConfirmed);
            out.send(ctx, kPhasePGConfirmed, size);
            return {true, Ok()};
          }
        } else if (host.upload && peerComplete && finished) {
          // The worker's own error does not matter here: the peer's complete, with the full size,
          // says that the file has arrived.
          host.setFinalPhase(kPhasePGCommitted);
          host.remember(kPhasePGCommitted);
          out.send(ctx, kPhasePGCommitted, size);
          if (peerConfirmed) return {true, Ok()};
        }
      } else {
        out.send(ctx, kPhasePGFailed);
        // closed is announced only after the worker has ended, and the loop is left only after the
        // peer has announced it too.
        if (finished) out.send(ctx, kPhasePGClosed);
        if (finished && peerClosed) {
          host.remember(kPhasePGClosed);
          return {false, Ok()};
        }
      }
      if (!failing && prepared && !started) {
        out.send(ctx, kPhasePGReady, prepared->resume);
        if (peerReady) {
          // The downloader's resume point decides for both sides: the uploader takes it from the
          // peer's ready, the downloader uses its own.
          const int64_t offset = host.upload ? peerOffset : prepared->resume;
          if (ValidPGStartOffset(offset, size)) {
            (void)startQ->TrySend(offset);
            started = true;
            deadline.reset();
          } else {
            startFailing();
          }
        }
      }

      // The result is the position in this list: 0 inbox, 1 worker result, 2 prepared, 3 tick;
      // negative when the context has ended.
      const int ready = Select(ctx, {host.inbox.get(), resultQ.get(), preparedQ.get(), &ticker.armed()});
      if (ready < 0) return {true, Fail(ctx.Err())};
      if (ready == 3) {
        ticker.take();
        if (Status st = host.terminated(); !st) return {true, st};
        if (Status st = host.checkTask(); !st) return {true, st};
        if (deadline && clock.Now() >= *deadline) {
          // Once the peer has reported complete or committed, or the attempt is failing already,
          // only the confirmation is missing. Otherwise the first expiry starts failing, which
          // sets a new deadline.
          if (failing || peerComplete || peerCommitted) return {true, Fail(ErrPGPeerConfirmation)};
          startFailing();
        }
        continue;
      }
      if (ready == 2) {
        if (auto p = preparedQ->TryRecv()) prepared = std::move(*p);
        continue;
      }
      if (ready == 1) {
        auto r = resultQ->TryRecv();
        if (!r) continue;
        finished = true;
        finishedWith = std::move(*r);
        // A download that succeeded despite the cancellation has the whole file, so the failure is
        // withdrawn.
        if (!host.upload && !finishedWith) failing = false;
        if (finishedWith && !peerComplete) {
          startFailing();
        } else if (!failing) {
          if (host.upload && !finishedWith && host.confirming) host.confirming();
          deadline = clock.Now() + kPGConfirmLimit;
        }
        continue;
      }
      auto m = host.inbox->TryRecv();
      if (!m) continue;
      const std::string& phase = m->phase;
      if (phase == kPhaseHello) {
        host.answerHello(ctx);
      } else if (phase == kPhasePGReady) {
        peerReady = true;
        peerOffset = m->bytes;
        // A peer still sending ready may have missed ours and cannot start without it, so it is
        // answered even after this side has started.
        if (started && prepared && !failing) out.send(ctx, kPhasePGReady, prepared->resume);
      } else if (phase == kPhasePGClosed || phase == kPhasePGFailed) {
        if (phase == kPhasePGClosed) peerClosed = true;
        // Ignored once the file is known to be through: the uploader has the peer's complete, or
        // the downloader's worker ended without error.
        if (!peerComplete && !(!host.upload && finished && !finishedWith)) startFailing();
      } else if (phase == kPhasePGComplete) {
        // Counts only with the full size, and then overrides a failure that has already begun.
        if (host.upload && m->bytes == size) {
          peerComplete = true;
          failing = false;
          deadline = clock.Now() + kPGConfirmLimit;
        }
      } else if (phase == kPhasePGProgress) {
        if (finished && !failing) deadline = clock.Now() + kPGConfirmLimit;
      } else if (phase == kPhasePGCommitted) {
        if (!host.upload && m->bytes == size) peerCommitted = true;
      } else if (phase == kPhasePGConfirmed) {
        if (host.upload && peerComplete && m->bytes == size) peerConfirmed = true;
      }
    }
  };

  PGStageResult result = body();
  cancelWorker();
  worker.join();
  // The worker may have queued its preparation after the loop was left. After the join nothing
  // more can arrive, so this last look makes sure release is not missed.
  if (!prepared) {
    if (auto p = preparedQ->TryRecv()) prepared = std::move(*p);
  }
  if (prepared && prepared->release) prepared->release();
  // FinishOnlinePGAttempt sends the final phase, so it must not stay empty.
  if (host.finalPhase().empty()) host.setFinalPhase(kPhasePGClosed);
  return result;
}

// The recorded phase decides which message ends the loop: closed waits for closed, complete for
// committed and committed for confirmed. Until then it is repeated, within kPGFinishLimit.
PGStageResult FinishOnlinePGAttempt(const Context& ctx, const PGStageHost& host) {
  auto [fctx, cancel] = WithTimeout(ctx, kPGFinishLimit);
  ScopedCancel guard(cancel);
  Clock& clock = *fctx.clock();
  ThrottledSender out(host, clock);
  Ticker ticker(clock);
  const int64_t size = host.fileSize;
  for (;;) {
    const std::string final = host.finalPhase();
    if (final == kPhasePGClosed) out.send(fctx, kPhasePGFailed);
    out.send(fctx, final, size);

    const int ready = Select(fctx, {host.inbox.get(), &ticker.armed()});
    if (ready < 0) return {true, Fail(fctx.Err())};
    if (ready == 1) {
      ticker.take();
      if (Status st = host.terminated(); !st) return {true, st};
      continue;
    }
    auto m = host.inbox->TryRecv();
    if (!m) continue;
    // A late complete turns even a recorded closed into committed for the uploader; the next pass
    // sends it and waits for confirmed.
    if (m->phase == kPhasePGComplete && m->bytes == size && host.upload) {
      host.setFinalPhase(kPhasePGCommitted);
      host.remember(kPhasePGCommitted);
    } else if (final == kPhasePGClosed && m->phase == kPhasePGClosed) {
      host.remember(kPhasePGClosed);
      // Sent through the host directly: the throttle could drop it, and no later pass would repeat
      // it.
      host.send(fctx, kPhasePGClosed, 0);
      return {false, Ok()};
    } else if (final == kPhasePGComplete && m->phase == kPhasePGCommitted && m->bytes == size) {
      host.remember(kPhasePGConfirmed);
      host.send(fctx, kPhasePGConfirmed, size);
      return {true, Ok()};
    } else if (final == kPhasePGCommitted && m->phase == kPhasePGConfirmed && m->bytes == size) {
      return {true, Ok()};
    }
  }
}

namespace {

constexpr std::string_view kPGResource = "pg-default";
constexpr std::string_view kPGKind = "pg";
constexpr Duration kPGIdleLimit = std::chrono::seconds(30);
constexpr int kPGFlowMax = 60;
constexpr int kPGFlowCheckEvery = 20;

bool validMD5(std::string_view md5) {
  if (md5.size() != 32) return false;
  auto raw = HexDecode(md5);
  return raw && raw->size() == 16;
}

// Refuses names that could lead out of the target directory, such as "..", "a/b" or "C:x".
bool plainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of("\\/:") == std::string_view::npos;
}

Error checkpointError(const Error& cause) { return Error::Wrap(cause, "checkpoint unavailable"); }

}  // namespace

// The limit is exclusive: with a limit of 1000, a size of 999 passes and 1000 is refused. A
// missing policy counts as limit 0 and is refused as well.
Status CheckPGStageTask(const common::TransferPolicy* policy, const PGStageTask& task) {
  const int64_t limit = policy ? policy->pg_size_limit_bytes : 0;
  if (!policy || !policy->resourceEnabled(kPGResource, kPGKind) || limit < 1 || task.size < 0 || task.size >= limit)
    return Fail(core::ErrPGSizeLimit);
  if (!validMD5(task.fileMD5)) return Fail(ErrPGFileVerification);
  if (!plainFileName(task.fileName)) return Fail(ErrPGInvalidFileName);
  if (task.upload) {
    struct stat st{};
    if (::stat(task.sourcePath.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || int64_t(st.st_size) != task.size)
      return Fail(ErrPGSourceChanged);
  }
  return Ok();
}

// The checks go from the strongest evidence down: a verified file at the destination, no temporary
// file, one as long as the prefix, one whose MD5 already matches, and finally a longer one that
// the saved state vouches for.
Result<PGReceivePoint> FindPGReceivePoint(const Context& ctx, const PGReceiveLookup& in) {
  PGReceivePoint out;
  auto found = core::findVerifiedOnlineReceiveFile(ctx, in.dest, in.size, in.md5);
  if (!found) return Fail(found.error());
  if (!found->empty()) {
    out.verified = *found;
    out.resume = in.size;
    return out;
  }
  out.resume = in.prefix;
  struct stat st{};
  // lstat does not follow a symbolic link, so a link in place of the temporary file fails the
  // regular-file check.
  if (::lstat(in.temp.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail(PathError("lstat", in.temp, errno));
    return out;
  }
  if (!S_ISREG(st.st_mode)) return Fail(ErrPGCheckpointRoute);
  const int64_t have = int64_t(st.st_size);
  if (have == out.resume) return out;
  auto whole = core::verifyOnlineReceiveFile(ctx, in.temp, in.size, in.md5);
  if (!whole) return Fail(whole.error());
  if (*whole) {
    out.resume = in.size;
    return out;
  }
  const auto& s = in.state;
  // With a prefix of 400, a size of 1000 and a temporary file of 450 bytes, a matching state gives
  // resume 400 with tail set. A file of 300 bytes is shorter than the prefix and is refused.
  const bool vouched = have > out.resume && have <= in.size && s && !in.contentKey.empty() &&
                       s->tempPath == in.temp.string() && s->fileSize == in.size && s->bytesDone >= 0 &&
                       s->bytesDone <= in.size && s->contentKey == in.contentKey;
  if (!vouched) return Fail(ErrPGCheckpointRoute);
  out.tail = true;
  return out;
}

Status AwaitPGGrant(const Context& ctx, Chan<std::string>& tokens, const std::function<Status()>& ask) {
  // Emptied before asking, so that an answer to an earlier request is not taken for this one.
  while (tokens.TryRecv()) {
  }
  if (Status st = ask(); !st) return st;
  if (Select(ctx, {&tokens}) < 0) return Fail(ctx.Err());
  auto answer = tokens.TryRecv();
  if (!answer || *answer != "granted") return Fail(ErrPGCloudResource);
  return Ok();
}

Result<PGConnected> ConnectPGStage(const Context& ctx, const PGConnectParams& p) {
  auto [pctx, cancel] = WithTimeout(ctx, kPGPrepareLimit);
  ScopedCancel guard(cancel);
  auto signal = p.signal;
  // The token is returned under this context and not under ctx, which may already be cancelled by
  // then.
  const Context life = p.life;
  auto giveBack = [signal, life] {
    auto [rctx, rcancel] = WithTimeout(life, kPGSignalBudget);
    (void)signal(rctx, "rel_token");
    rcancel();
  };
  if (!p.reserved) {
    Status granted = AwaitPGGrant(pctx, *p.tokens, [&] { return signal(pctx, "req_token"); });
    if (!granted) {
      // Given back even without a grant, since the request may still be granted after the wait has
      // ended.
      giveBack();
      return Fail(granted.error());
    }
  }
  core::PGManagerOptions mopts;
  mopts.clock = p.clock;
  auto mgr = std::make_shared<core::PGManager>(p.dsn, mopts);
  if (Status st = mgr->ConnectContext(pctx); !st) {
    (void)mgr->Close();
    if (!p.reserved) giveBack();
    return Fail(ErrPGConnect);
  }
  // pctx is cancelled when this function returns, so the heartbeat has to run under ctx.
  const Context beatCtx = ctx;
  std::function<void()> stop = core::StartTokenHeartbeat(
      kPGHeartbeat,
      [signal, beatCtx] {
        auto [bctx, bcancel] = WithTimeout(beatCtx, kPGSignalBudget);
        (void)signal(bctx, "token_heartbeat");
        bcancel();
      },
      p.clock);
  PGConnected out;
  out.mgr = mgr;
  const bool reserved = p.reserved;
  // Stops the heartbeat before the token goes back. A reserved token was not requested here and is
  // not returned here either.
  out.release = [stop, reserved, giveBack] {
    stop();
    if (!reserved) giveBack();
  };
  return out;
}

core::ResumeState PGStageCheckpoint(const PGCheckpointFields& f, int64_t bytes) {
  core::ResumeState s;
  s.task_id = f.taskID;
  s.group_key = f.room;
  s.file_name = f.fileName;
  s.file_size = f.size;
  s.file_md5 = f.fileMD5;
  s.direction = f.direction;
  s.local_path = f.dest.string();
  s.temp_path = f.temp.string();
  s.bytes_done = bytes;
  // Only whole chunks count: 2.5 chunks of bytes give 2, and the list holds 0 and 1, while
  // bytes_done keeps the exact number.
  s.chunk_idx_done = bytes > 0 ? bytes / kPGStageChunk : 0;
  s.chunk_size = kPGStageChunk;
  s.completed_chunks.reserve(size_t(s.chunk_idx_done));
  for (int64_t i = 0; i < s.chunk_idx_done; ++i) s.completed_chunks.push_back(i);
  s.transport = "PGRelay";
  s.content_key = f.contentKey;
  return s;
}

Status RunPGStageTransfer(const Context& ctx, const PGStageTransfer& t, const PGStageTransferHost& host,
                          int64_t start) {
  auto [runCtx, cancelRun] = WithCancel(ctx);
  ScopedCancel guard(cancelRun);
  std::mutex mu;
  // Holds the first checkpoint failure; written in progress and read after the transfer, both
  // under mu.
  Error checkpointFailed;
  auto progress = [&](int64_t bytes, double percent) {
    if (host.rate) host.rate(bytes);
    if (t.upload) {
      if (host.updateTask) host.updateTask(bytes, percent);
      return;
    }
    // At the full size no checkpoint is saved; the host is told that verification follows.
    if (bytes >= t.size) {
      if (host.verifying) host.verifying();
      return;
    }
    // Saved before the task is updated, so reported progress is backed by a checkpoint. If saving
    // fails, the transfer is cancelled.
    if (Status saved = host.saveCheckpoint(bytes); !saved) {
      {
        std::lock_guard lk(mu);
        if (!checkpointFailed) checkpointFailed = saved.error();
      }
      cancelRun();
      return;
    }
    if (host.updateTask) host.updateTask(bytes, percent);
  };
  Error err;
  if (t.upload) {
    core::UploadParams u;
    u.Context = runCtx;
    u.IdleTimeout = kPGIdleLimit;
    u.OriginalSizeLimit = t.sizeLimit;
    u.PGMgr = t.mgr;
    u.GroupKey = t.room;
    u.FileName = t.stream;
    u.FilePath = t.source;
    u.FileSize = t.size;
    u.ResumeBytes = start;
    u.ResumeChunkIdx = PGStartChunk(start, true);
    u.FlowControlMax = kPGFlowMax;
    u.FlowControlCheckEvery = kPGFlowCheckEvery;
    u.IsTerminated = host.isTerminated;
    u.TerminationReason = host.terminationReason;
    u.OnProgress = progress;
    u.OnLog = host.onLog;
    err = core::PGUpload(u).err;
  } else if (!t.verified.empty()) {
    // The file is already there and verified, so no bytes move; the delivery intent must be
    // recorded before the file is remembered as received.
    if (Status st = host.recordDeliveryIntent(t.dest); !st) return st;
    if (host.rememberReceived) host.rememberReceived(t.verified);
  } else {
    // A fresh download records a checkpoint of 0 before any data arrives; an empty file needs
    // none.
    if (start == 0 && t.size > 0) {
      if (Status saved = host.saveCheckpoint(0); !saved) return Fail(checkpointError(saved.error()));
    }
    core::DownloadParams d;
    d.Context = runCtx;
    d.IdleTimeout = kPGIdleLimit;
    d.OriginalSizeLimit = t.sizeLimit;
    d.ExpectedMD5 = t.md5;
    d.PreservePartial = true;
    d.UncommittedTail = t.tail;
    d.FreshStage = false;
    d.Finalize = host.finalize;
    d.PGMgr = t.mgr;
    d.GroupKey = t.room;
    d.FileName = t.stream;
    d.FileSize = t.size;
    d.DestPath = t.dest;
    d.ResumeBytes = start;
    d.ResumeChunkIdx = PGStartChunk(start, false);
    d.IsTerminated = host.isTerminated;
    d.TerminationReason = host.terminationReason;
    d.OnProgress = progress;
    d.OnLog = host.onLog;
    err = core::PGDownload(d).err;
  }
  {
    std::lock_guard lk(mu);
    // Replaces the transfer's own error, which would show only the cancellation that the failed
    // checkpoint caused.
    if (checkpointFailed) err = checkpointError(checkpointFailed);
  }
  if (err) return Fail(err);
  return Ok();
}

}  // namespace pelorvane::online
