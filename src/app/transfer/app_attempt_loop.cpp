// The attempt loop: one attempt offers the task to the server's configured
// routes and the adaptive stage, then walks the mode ladder; a failed attempt
// is retried after a wait that grows after fifty attempts, for as long as
// the task lives. Every wait is on the App's clock.
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <set>

#include "app/app.h"
#include "app/signalling/file_req_line.h"
#include "app/sanitize_error.h"
#include "base/log_text.h"
#include "base/utf8.h"
#include "core/directchunk/chunk_send.h"
#include "transfer/task_messages.h"

namespace pelorvane::app {

// Returned by uploadStillAsked only while another requester is queued. The 30 s here is fixed
// text: the code compares with core::directchunk::kQuietLimit, so a change to that limit has to be
// carried over to this message by hand.
const Error ErrReceiverNoProgress =
    Error::New("the receiver showed no sign of life for 30 s while other requesters wait");

namespace {

using transfer::IsEndedStatus;
namespace mode = transfer::mode;


// An unset variable and one that holds only whitespace give the same empty string, so callers need
// no separate test for "not set".
std::string forcedTransport() {
  const char* v = std::getenv(transfer::kForceTransportVar);
  return v ? std::string(utf8::TrimSpace(v)) : std::string();
}

}  // namespace

// Compares task identity, not ID, so a new task object with the same ID does not pass for the old
// one, and a null task fails even when nothing is active. It takes mu_ itself, so it must not be
// called with mu_ held. The attempt code repeats it after blocking steps, because the active task
// can change during any of them.
Status App::checkTransferTask(const TaskRef& task) {
  if (lifeCtx_.Done()) return Fail(lifeCtx_.Err());
  std::shared_lock lk(mu_);
  if (task && task == activeTask_) return Ok();
  return Fail(transfer::TerminationErr());
}

// Drops the exhaustion mark only for the two pool-related reasons. A mark with another reason
// stays through the rest of the ladder and goes when executeTransferUntilSuccess starts its next
// attempt. Both containers are changed under one lock, so that a reader never finds the reason
// without the task or the other way round.
void App::clearSharedRelayExhaustion(std::string_view taskID) {
  std::unique_lock lk(mu_);
  auto r = relayExhaustedReasons_.find(std::string(taskID));
  if (r == relayExhaustedReasons_.end() || (r->second != "relay_pool_exhausted" && r->second != "relay_node_left"))
    return;
  relayExhaustedReasons_.erase(r);
  relayExhaustedTasks_.erase(std::string(taskID));
}

namespace {

// Checks a plugin context's task every 100 ms of real time (a safety net
// behind the task's own cancellation, so it never holds a test's fake clock
// back or forward); the first failed check cancels the context. Ends with
// the context.
struct PluginContextWatch {
  // Guards both fields below. It is held for the whole of a check, so the context's end callback
  // waits for a running check before it takes the timer away.
  std::mutex mu;
  std::shared_ptr<Timer> timer;
  bool ended = false;
};

constexpr Duration kPluginContextCheck = std::chrono::milliseconds(100);

}  // namespace

// Gives plugin work a context that ends with the App, the task or the room. If the task is not
// live at entry, the returned context is already cancelled, so callers need no separate failure
// path. A caller that finishes early must call the cancel function, or the periodic check goes on
// for as long as the task holds.
std::pair<Context, CancelFunc> App::transportPluginTaskContext(const TaskRef& task) {
  std::string room;
  {
    std::shared_lock lk(mu_);
    room = currentGroup_;
  }
  auto [ctx, cancel] = WithCancel(lifeCtx_);
  bool live = false;
  {
    std::unique_lock lk(mu_);
    // The room was read before the context existed, so it is compared again under the same lock
    // that publishes the cancel function. A room change in between therefore gives a cancelled
    // context and not one bound to the wrong room.
    live = task && task == activeTask_ && !IsEndedStatus(task->Status) && currentGroup_ == room;
    if (live) task->pluginTaskCancel = cancel;
  }
  if (!live) {
    cancel();
    return {ctx, cancel};
  }
  auto watch = std::make_shared<PluginContextWatch>();
  // Looser than the test at entry: of the statuses, only the two terminated ones end a running
  // context. A task that ends in another way keeps it until it stops being the active task, the
  // room changes or someone cancels.
  auto holds = [this, task, room] {
    std::shared_lock lk(mu_);
    return currentGroup_ == room && task == activeTask_ && task->Status != task_status::kTerminated &&
           task->Status != task_status::kTerminatedByPeer;
  };
  // The tick re-arms itself through a weak reference, so that a stopped
  // watch leaves nothing behind.
  auto tick = std::make_shared<std::function<void()>>();
  std::weak_ptr<std::function<void()>> weakTick = tick;
  std::shared_ptr<Clock> clock = Clock::Real();
  // A check runs under the watch's lock, so that once the context has ended
  // (the App's end included) no check is running or armed. Nobody cancels a
  // plugin context while holding mu_.
  *tick = [watch, holds, cancel, weakTick, clock] {
    auto self = weakTick.lock();
    std::unique_lock lk(watch->mu);
    if (watch->ended || !self) return;
    if (!holds()) {
      watch->ended = true;
      // The lock is released first because the end callback registered below takes the same mutex
      // and may run inside cancel(), which would otherwise deadlock.
      lk.unlock();
      cancel();
      return;
    }
    watch->timer = clock->AfterFunc(kPluginContextCheck, [self] { (*self)(); });
  };
  {
    // Arming under the lock makes a first check that fires at once wait until the timer is stored.
    // Without it, this assignment could overwrite the timer that the check had just re-armed.
    std::lock_guard lk(watch->mu);
    watch->timer = clock->AfterFunc(kPluginContextCheck, [tick] { (*tick)(); });
  }
  ctx.OnDone([watch] {
    std::shared_ptr<Timer> t;
    {
      std::lock_guard lk(watch->mu);
      watch->ended = true;
      // The timer is moved out under the lock but stopped after it is released, so that stopping
      // never waits on a check that is itself waiting for this mutex.
      t = std::move(watch->timer);
    }
    if (t) t->Stop();
  });
  return {ctx, cancel};
}

// The task must not be null; executeMode tests that before it calls this.
void App::setTaskTransport(const TaskRef& task, std::string_view label) {
  std::unique_lock lk(mu_);
  task->Transport = std::string(label);
}

bool App::turnRelayReady() {
  bool manager = false;
  {
    std::shared_lock lk(mu_);
    manager = p2pMgr_ != nullptr;
  }
  return manager && common::NormalizeTURNServerConfig(transferServices().CurrentTURNConfig()).IsConfigured();
}

// Returns Ok only for a successful attempt of a task that is still active. Otherwise it ends when
// the App's life ends, the task is replaced or terminated, or uploadStillAsked gives up on the
// receiver; any other failure leads to another round.
Status App::executeTransferUntilSuccess(const TaskRef& task) {
  const Context& ctx = lifeCtx_;
  {
    // An upload whose request time nobody noted counts from here.
    std::unique_lock lk(mu_);
    // The ID comparison keeps a request time that noteReceiverRequest has already stored for this
    // task. Overwriting it would also clear askedUploadAgain_, the sign that the receiver is
    // alive.
    if (task && task->Direction == "upload" && askedUpload_ != task->ID) {
      askedUpload_ = task->ID;
      askedUploadAt_ = clock_->Now();
      askedUploadAgain_ = false;
    }
  }
  for (int64_t n = 1;; ++n) {
    if (ctx.Done()) return Fail(ctx.Err());
    {
      std::unique_lock lk(mu_);
      if (!task || task != activeTask_) return Fail(transfer::TerminationErr());
      relayExhaustedTasks_.erase(task->ID);
      relayExhaustedReasons_.erase(task->ID);
    }
    setTaskConnectionStage(task, "attempt", static_cast<int>(std::min<int64_t>(n, INT32_MAX)));
    Status attempt = executeTransfer(task);
    // Tested before the attempt's own result, so a transfer that succeeds after its task was
    // replaced is reported as terminated and not as a success.
    if (Status c = checkTransferTask(task); !c) return c;
    if (attempt) return Ok();
    if (ctx.Done()) return Fail(ctx.Err());
    if (transfer::IsUserTerminationErr(attempt.error()) || isTaskTerminated()) return attempt;
    // This acts only on uploads and the next line only on downloads, so at most one of them has an
    // effect. A download whose sender has come back still goes through the ordinary retry wait
    // below.
    if (Status asked = uploadStillAsked(task, attempt); !asked) return asked;
    if (Status back = awaitDepartedSender(task); !back) return back;

    const Duration wait = transfer::RetryWait(n);
    // The cast drops fractions, so a wait of 1.5 s is shown as 1, while the loop below still waits
    // the full time.
    const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
    setTaskConnectionStage(task, "retrying", static_cast<int>(std::min<int64_t>(seconds, INT32_MAX)), wait);
    emitEventValues(events::kTransportMode,
                    nlohmann::json::array({fmt::format("传输受阻，{}s 后自动重试（第 {} 次）", seconds, n)}));
    // The end is fixed once, so time spent in the checks between slices does not lengthen the
    // wait. With a wait of 2.5 s and a check interval of 1 s, for example, the slices would be
    // about 1, 1 and 0.5 s.
    const TimePoint end = clock_->Now() + wait;
    for (;;) {
      const Duration left = end - clock_->Now();
      if (left <= Duration::zero()) break;
      if (ctx.WaitFor(std::min(left, transfer::kRetryCheckInterval))) return Fail(ctx.Err());
      if (clock_->Now() >= end) break;
      if (Status c = checkTransferTask(task); !c) return c;
      if (isTaskTerminated()) return Fail("user_cancelled");
    }
    if (Status c = checkTransferTask(task); !c) return c;
  }
}

// Holds a download back, with no time limit, while its sender is listed as departed. The wait ends
// when the sender returns, the task ends or changes, or the App stops. Null tasks and uploads pass
// at once.
Status App::awaitDepartedSender(const TaskRef& task) {
  std::string peer;
  // Besides answering, this stores the peer's ID for the log lines, and it reads the ID afresh on
  // each call.
  auto gone = [&] {
    std::shared_lock lk(mu_);
    if (!task || task->Direction != "download") return false;
    peer = task->PeerID;
    return departedMembers_.count(peer) > 0;
  };
  if (!gone()) return Ok();
  setTaskConnectionStage(task, "sender_offline", 0);
  writeLogf("[transfer] sender {} left the room: waiting for it to come back", LogText(peer));
  while (gone()) {
    if (lifeCtx_.WaitFor(transfer::kRetryCheckInterval)) return Fail(lifeCtx_.Err());
    if (Status c = checkTransferTask(task); !c) return c;
    if (isTaskTerminated()) return Fail("user_cancelled");
  }
  writeLogf("[transfer] sender {} is back: trying again", LogText(peer));
  return Ok();
}

// A receiver that has the file asks for nothing more: its confirmation was
// lost (the wait after the end ran out with no request for the quiet
// limit), or nobody reads what the upload offers (no request, WebRTC offer
// or progress for the sender's wait limit). Trying again would not end.
// While other requesters wait, a receiver that showed no sign of life since
// the request that started the upload (nothing asked again, no WebRTC
// offer, no bytes taken; a live receiver asks again at each attempt of its
// own) holds the sender no longer once the quiet limit has passed: the
// upload ends as failed, and that receiver waits behind the others next time.
Status App::uploadStillAsked(const TaskRef& task, const Status& attempt) {
  if (!task || attempt) return Ok();
  TimePoint asked{};
  WallTime progressed{};
  bool othersWait = false, askedAgain = false;
  {
    std::shared_lock lk(mu_);
    if (task->Direction != "upload" || askedUpload_ != task->ID) return Ok();
    asked = askedUploadAt_;
    progressed = task->fileObservedAt;
    askedAgain = askedUploadAgain_;
    othersWait = othersWaitLocked(task->PeerID);
  }
  const Duration sinceAsked = clock_->Now() - asked;
  Duration quiet = sinceAsked;
  // Progress is stamped in calendar time and requests on the steady clock, so each age is taken on
  // its own clock and the smaller one wins. Asked 90 s ago with progress 10 s ago gives a quiet of
  // 10 s, while sinceAsked stays 90 s. A calendar clock set back can make the age negative, which
  // counts as recent progress.
  if (progressed != WallTime{}) quiet = std::min<Duration>(quiet, clock_->WallNow() - progressed);
  const bool silent = errors::Is(attempt.error(), core::directchunk::ErrReceiverSilent);
  // With others waiting, ErrReceiverSilent ends the upload whatever the times are. The time test
  // applies only to a receiver that has not asked again.
  if (othersWait && (silent || (!askedAgain && quiet >= core::directchunk::kQuietLimit))) {
    writeLogf("[upload] the receiver showed no sign of life for {}s while others wait: upload ended ({})",
              std::chrono::duration_cast<std::chrono::seconds>(quiet).count(), attempt.error().Message());
    return Fail(ErrReceiverNoProgress);
  }
  const bool unconfirmed = errors::Is(attempt.error(), core::directchunk::ErrUploadNotConfirmed);
  // The two ways to end use different ages. An unconfirmed end looks at sinceAsked, because the
  // bytes that finished the file would make quiet look recent; other errors need quiet to reach
  // the longer-term sender limit.
  if (!(unconfirmed && sinceAsked >= core::directchunk::kQuietLimit) && quiet < core::directchunk::kSenderWaitLimit)
    return Ok();
  writeLogf("[upload] ended without a confirmation: the receiver asked for nothing for {}s ({})",
            std::chrono::duration_cast<std::chrono::seconds>(sinceAsked).count(), attempt.error().Message());
  return Fail(core::directchunk::ErrUploadNotConfirmed);
}

// The caller holds mu_. For peer "b", a line of b, b gives false, while a, b and b, c give true
// through the first and the last entry. This works only while the requester is the leading sort
// key, and the empty test must come first because both ends are dereferenced.
bool App::othersWaitLocked(std::string_view peer) const {
  // The line is ordered by requester: another one is at one of its ends.
  return !pendingFileReqs_.empty() &&
         (pendingFileReqs_.begin()->ReceiverID != peer || std::prev(pendingFileReqs_.end())->ReceiverID != peer);
}

// Restarts the quiet time of the running upload when its own receiver asks again. Requests from
// other peers, or after the upload has ended, change nothing, so they cannot keep a silent
// receiver's upload alive.
void App::noteReceiverRequest(std::string_view peer) {
  std::unique_lock lk(mu_);
  if (activeTask_ && activeTask_->Direction == "upload" && activeTask_->PeerID == peer &&
      !IsEndedStatus(activeTask_->Status)) {
    askedUpload_ = activeTask_->ID;
    askedUploadAt_ = clock_->Now();
    askedUploadAgain_ = true;
  }
}

// Makes one attempt. The configured routes and then the adaptive stage may each claim it through
// handled, and their result is then final, failure included. Only an unclaimed attempt goes on to
// probe the network and walk the ladder.
Status App::executeTransfer(const TaskRef& task) {
  if (!task) return Fail(transfer::ErrNilTransferTask);
  if (Status c = checkTransferTask(task); !c) return c;
  TransferServices& svc = transferServices();

  if (StageResult r = executeConfiguredTransfer(task); r.handled) return r.result;
  if (StageResult r = svc.TryAdaptiveTransferStage(lifeCtx_, task); r.handled) return r.result;

  setTaskConnectionStage(task, "network_probe");
  if (Status probe = svc.AwaitTransferStartupProbe(task); !probe) return probe;
  if (Status c = checkTransferTask(task); !c) return c;

  if (!taskTransportCapabilities(task).empty()) {
    auto [ctx, cancel] = transportPluginTaskContext(task);
    svc.PrepareTransportPluginsForFile(ctx, task);
    // Cancelling right after the preparation also stops the periodic task check that came with the
    // context.
    cancel();
  }

  setTaskConnectionStage(task, "candidate_check");
  (void)refreshTaskTransportCapabilities(task);
  if (Status c = checkTransferTask(task); !c) return c;

  std::string direction, taskID;
  int64_t fileSize = 0;
  {
    std::shared_lock lk(mu_);
    direction = task->Direction;
    taskID = task->ID;
    fileSize = task->FileSize;
  }
  emitEventValues(events::kTransportMode,
                  nlohmann::json::array({std::string("开始") + (direction == "download" ? "下载" : "上传")}));

  transfer::RouteCandidates found = checkTransportCandidates(transfer::kCandidateCheckDeadline);
  if (Status c = checkTransferTask(task); !c) return c;
  // A server route can exist through plugins alone, so a missing TURN configuration does not rule
  // it out. This has to come before the forced transport is applied, which works on the completed
  // set.
  found.server = found.server || svc.CanNegotiateServerPlugins(task);
  const std::string force = forcedTransport();
  const transfer::RouteCandidates routes = transfer::ApplyForceTransport(found, force);
  const std::vector<std::string> ladder = transfer::BuildModeLadder(routes, fileSize, force);
  const Duration handshake = transfer::RecommendedP2PHandshakeTimeout(svc.RelayPeerCount());
  if (!routes.server) setTaskConnectionStage(task, "server_unavailable");

  Status last;
  bool ran = false;
  for (const std::string& m : ladder) {
    if (Status c = checkTransferTask(task); !c) return c;
    if (isTaskTerminated()) return Fail(transfer::TerminationErr(terminationReason()));
    const bool usable = validateTransportMode(task, m, handshake);
    // Validation can block and also answers false when the task goes away, so the task is tested
    // before an unusable mode is reported as a failed path.
    if (Status c = checkTransferTask(task); !c) return c;
    if (!usable) {
      setTaskConnectionStage(task, "path_failed");
      continue;
    }
    for (int i = 0; i < transfer::TriesForMode(m); ++i) {
      if (Status c = checkTransferTask(task); !c) return c;
      last = executeMode(task, m, handshake);
      ran = true;
      if (Status c = checkTransferTask(task); !c) return c;
      if (last) return Ok();
      // A receiver that answers nothing is not tried on another route.
      if (errors::Is(last.error(), core::directchunk::ErrReceiverSilent)) return last;
      setTaskConnectionStage(task, "path_failed");
      // A pool found exhausted in one try must not leave its mark behind for the next try or mode.
      if (m == mode::kPeerRelay) clearSharedRelayExhaustion(taskID);
      if (isTaskTerminated()) return last;
    }
  }
  if (Status c = checkTransferTask(task); !c) return c;
  // Without a mode that ran, last holds no real outcome. The error then depends on size: a file at
  // or above the database relay limit gets ErrNoUsableRouteYet, a smaller one the general failure.
  if (ran) return last;
  if (fileSize >= static_cast<int64_t>(transfer::kDatabaseRelaySizeLimit)) return Fail(ErrNoUsableRouteYet);
  return Fail(transfer::ErrTransportFailedAllModes);
}

// Runs the three checks side by side under one deadline; zero or a negative value selects the
// default. The channel is shared, so a check that finishes after this method has returned still
// has a place to write.
transfer::RouteCandidates App::checkTransportCandidates(Duration deadline) {
  if (deadline <= Duration::zero()) deadline = transfer::kCandidateCheckDeadline;
  // Room for every answer, so a late one never blocks its check.
  auto results = std::make_shared<Chan<std::pair<std::string, bool>>>(3);
  spawnRoomTask("candidate-p2p", [this, results] {
    std::shared_lock lk(mu_);
    const bool p2p = p2pMgr_ != nullptr;
    lk.unlock();
    results->TrySend({"p2p", p2p});
  });
  spawnRoomTask("candidate-client", [this, results] {
    results->TrySend({"client", transferServices().RelayPeerCount() > 0});
  });
  spawnRoomTask("candidate-server", [this, results] {
    results->TrySend({"server", common::NormalizeTURNServerConfig(transferServices().CurrentTURNConfig()).IsConfigured()});
  });
  auto [ctx, cancel] = WithTimeout(lifeCtx_, deadline);
  ScopedCancel guard(cancel);
  transfer::RouteCandidates c;
  for (int i = 0; i < 3; ++i) {
    auto r = results->Recv(ctx);
    // One missing answer discards the others: if p2p and client have answered but server is late,
    // all three come back false. Answers arrive in any order, hence the names.
    if (!r) return {};
    if (r->first == "p2p") c.p2p = r->second;
    if (r->first == "client") c.client = r->second;
    if (r->first == "server") c.server = r->second;
  }
  return c;
}

// Tells whether a mode is worth trying, without moving any file data. It sets the connection stage
// even when the answer is no, and an unknown mode counts as unusable, so the ladder skips it.
bool App::validateTransportMode(const TaskRef& task, std::string_view m, Duration) {
  if (!task) return false;
  int64_t size = 0;
  bool manager = false;
  {
    std::shared_lock lk(mu_);
    size = task->FileSize;
    manager = p2pMgr_ != nullptr;
  }
  if (m == mode::kPGRelay) {
    setTaskConnectionStage(task, "server_connect");
    return transfer::FitsDatabaseRelay(size);
  }
  if (m == mode::kDirectP2P) {
    setTaskConnectionStage(task, "direct_connect");
    return manager;
  }
  if (m == mode::kPeerRelay) {
    setTaskConnectionStage(task, "shared_connect");
    return validateClientRelay(task);
  }
  if (m == mode::kServerRelay) {
    setTaskConnectionStage(task, "server_connect");
    // Either way is enough, in line with executeMode, which tries TURN first and then the plugins.
    return transferServices().CanNegotiateServerPlugins(task) || turnRelayReady();
  }
  if (m == mode::kServerSTUNRelay) {
    setTaskConnectionStage(task, "server_connect");
    return turnRelayReady();
  }
  return false;
}

// Asks relay peers one after another, in the order RelayPeersByScore gives, until enough have
// accepted. If two were needed and the first refused, acceptances from the second and third would
// end the search without asking a fourth.
bool App::validateClientRelay(const TaskRef& task) {
  if (!task) return false;
  transfer::PeerRelayRequest req;
  std::string room;
  {
    std::shared_lock lk(mu_);
    req.taskID = task->ID;
    req.offerID = task->OfferID;
    req.requestDirection = task->Direction;
    req.qosClass = task->QOSClass;
    req.requestClientID = clientID_;
    req.requestNAT = natType_;
    room = currentGroup_;
    if (task->ID.empty() || task->PeerID.empty()) return false;
  }
  if (!currentSocket()) return false;
  TransferServices& svc = transferServices();
  std::vector<common::P2PAdvertisePayload> candidates = svc.RelayPeersByScore();
  if (candidates.size() > transfer::kRelayPeersConsulted) candidates.resize(transfer::kRelayPeersConsulted);
  // Too few candidates can never reach the needed count, so no peer is bothered with a request.
  if (candidates.size() < transfer::kRelayAcceptancesNeeded) return false;
  // A set, so that a relay listed twice counts as one acceptance.
  std::set<std::string> accepted;
  for (const auto& relay : candidates) {
    if (!checkTransferTask(task)) return false;
    if (svc.HasFreshRelayProbe(relay.client_id, transfer::kFreshRelayProbeAge)) {
      accepted.insert(relay.client_id);
    } else {
      // Taken before the request is sent, so that even an immediate answer is not older than this
      // time.
      const WallTime since = clock_->WallNow();
      common::SignalMessage msg{"p2p_relay", room, req.requestClientID, transfer::P2PRelayRequestPayload(relay, req)};
      auto text = common::EncodeSignalMessage(msg);
      if (!text || !writeWS(*text)) {
        svc.RecordRelayProbeResult(relay.client_id, false);
      } else {
        const bool ok = waitRelayDecision(relay.client_id, req.taskID, since, transfer::kRelayDecisionWait).accepted;
        // Tested before the result is recorded, so that a wait cut short by the task's end is not
        // held against the relay.
        if (!checkTransferTask(task)) return false;
        svc.RecordRelayProbeResult(relay.client_id, ok);
        if (ok) accepted.insert(relay.client_id);
      }
    }
    if (accepted.size() >= transfer::kRelayAcceptancesNeeded) return true;
  }
  return false;
}

// Runs one mode once. The label is set before beginTaskTransportPath and before the transfer
// starts, so the task already names the route while it runs. The server relay mode is a pair of
// routes: TURN when it is ready, then the plugins.
Status App::executeMode(const TaskRef& task, std::string_view m, Duration handshake) {
  if (!task) return Fail(transfer::ErrNilTransferTask);
  if (Status c = checkTransferTask(task); !c) return c;
  TransferServices& svc = transferServices();
  if (m == mode::kPGRelay) return svc.ExecutePGRelayTransfer(task);
  if (m == mode::kDirectP2P) {
    setTaskTransport(task, mode::kDirectP2P);
    beginTaskTransportPath(task);
    return svc.ExecuteDirectP2PTransfer(task, handshake);
  }
  if (m == mode::kPeerRelay) {
    setTaskTransport(task, mode::kPeerRelayLabel);
    beginTaskTransportPath(task);
    return svc.ExecutePeerRelayTransfer(task);
  }
  if (m == mode::kServerSTUNRelay) {
    setTaskTransport(task, mode::kServerSTUNRelay);
    beginTaskTransportPath(task);
    return svc.ExecuteServerSTUNRelayTransfer(task, handshake);
  }
  if (m != mode::kServerRelay) return Failf("unknown transport mode: {}", m);

  setTaskTransport(task, mode::kServerRelay);
  beginTaskTransportPath(task);
  // Empty means TURN was not tried, which differs from tried and failed: only a real failure is
  // reported at the end.
  std::optional<Status> turn;
  if (turnRelayReady()) {
    setTaskTransport(task, mode::kServerSTUNRelay);
    beginTaskTransportPath(task);
    turn = svc.ExecuteServerSTUNRelayTransfer(task, handshake);
    if (Status c = checkTransferTask(task); !c) return c;
    if (isTaskTerminated()) return Fail(transfer::TerminationErr(terminationReason()));
    if (*turn) return Ok();
    // The TURN try changed the label, so it is set back and a new path begun before the plugins
    // take over.
    setTaskTransport(task, mode::kServerRelay);
    beginTaskTransportPath(task);
  }
  StageResult plugin = svc.TryTransportPluginTransfer(task);
  if (Status c = checkTransferTask(task); !c) return c;
  // A plugin error is returned even when the plugins did not claim the transfer. Only an unclaimed
  // result without an error falls through, where the TURN failure, if there was one, takes
  // precedence over the general "unavailable" error.
  if (plugin.handled || !plugin.result) return plugin.result;
  if (isTaskTerminated()) return Fail(transfer::TerminationErr(terminationReason()));
  if (turn) return *turn;
  return Fail(transfer::ErrServerRelayUnavailable);
}

}  // namespace pelorvane::app
