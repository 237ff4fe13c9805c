/*
 * Drives one transfer stage through a loop that waits on the peer's messages, the body's result
 * and a periodic tick. The stage goes from ready to closed, and setClosed stores each closing
 * through the hooks. The body runs on a task of its own and shares just the closer, the result
 * channel and a cancellable context with the loop. State is announced again on each tick, so a
 * lost message delays the peers but does not strand them. A guard cleans up on every way out once
 * it is set.
 */
#include "online/stage.h"

#include <exception>
#include <vector>

#include "base/crypto.h"

namespace pelorvane::online {

const Error ErrPreviousStageNotClosed = Error::New("previous transfer stage is not closed");
const Error ErrPeerStageClosureUnavailable = Error::New("peer transfer stage closure unavailable");
const Error ErrConfiguredStageExhausted = Error::New("configured stage exhausted");

namespace {

// A one-slot queue that a timer fills every period, re-armed after each tick.
class Ticker {
 public:
  Ticker(std::shared_ptr<Clock> clock, Duration period) : clock_(std::move(clock)), period_(period) { arm(); }
  ~Ticker() {
    if (timer_) timer_->Stop();
  }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  Selectable* source() { return ticks_.get(); }
  // Takes the tick and waits for the next one.
  void Next() {
    (void)ticks_->TryRecv();
    arm();
  }

 private:
  void arm() {
    // The callback holds the channel, not this, so a tick that fires while the Ticker is being
    // destroyed still has a live target.
    auto ticks = ticks_;
    timer_ = clock_->AfterFunc(period_, [ticks] { ticks->TrySend(1); });
  }
  std::shared_ptr<Clock> clock_;
  Duration period_;
  std::shared_ptr<Chan<int>> ticks_ = std::make_shared<Chan<int>>(1);
  std::shared_ptr<Timer> timer_;
};

// The runner's close, run at most once whoever asks first (the body's task
// or the coordination).
struct CloseOnce {
  std::atomic<bool> used{false};
  std::function<void(const std::string&)> fn;
  std::string attemptID;
  void operator()() {
    // The exchange lets one caller through; a later one returns at once, even if close is still
    // running.
    if (!used.exchange(true) && fn) fn(attemptID);
  }
};

struct AtExit {
  std::function<void()> fn;
  ~AtExit() { fn(); }
};

bool closedOutcome(std::string_view o) {
  return o == kOutcomeComplete || o == kOutcomeFailed || o == kOutcomeSkipped;
}

// The body's result as the stage sees it: not done without an error is
// "configured stage exhausted".
Status runBody(const OnlineStageRunner::Run& run, const Context& ctx, const std::string& id,
               std::optional<int64_t> peerResume) {
  // An exception must not leave the body's task: close and the posted result would be skipped, and
  // the coordination would wait for an end that never comes.
  try {
    StageResult r = run ? run(ctx, id, peerResume) : StageResult{};
    if (r.status && !r.done) return Fail(ErrConfiguredStageExhausted);
    return r.status;
  } catch (const std::exception& e) {
    return Fail(std::string("configured stage body failed: ") + e.what());
  } catch (...) {
    return Fail("configured stage body failed");
  }
}

}  // namespace

// Session "s", round 2, index 0 and channel "x" hash the text "s:2:0:x". Both peers need the same
// four values, and a new round gives a new ID, so messages of an earlier round do not match.
std::string OnlineStageAttemptID(std::string_view sessionID, uint64_t round, int64_t index, std::string_view channel) {
  std::string text;
  text.append(sessionID).append(":").append(std::to_string(round)).append(":").append(std::to_string(index));
  text.append(":").append(channel);
  return Sha256Hex(text).substr(0, 32);
}

StageResult CoordinateOnlineStage(const Context& ctx, const StageHooks& h, const StageCall& call,
                                  OnlineStageRunner runner) {
  const std::string id = OnlineStageAttemptID(call.sessionID, call.round, call.index, call.channel);
  auto closer = std::make_shared<CloseOnce>();
  closer->fn = runner.close;
  closer->attemptID = id;

  OnlineTransferStage stage;
  bool resumed = false;
  if (auto prev = h.loadRoute()) {
    // The recorded state does not matter here: even a closed stage of another attempt ends the
    // call, before anything is prepared or sent.
    if (prev->id != id || prev->channel != call.channel || prev->index != call.index)
      return {true, Fail(ErrPreviousStageNotClosed)};
    // Left by an earlier attempt: prepared and closed then.
    stage = *prev;
    resumed = true;
    if (stage.state == kStageClosed) closer->used = true;
  }

  // Messages go out on ctx, not stageCtx, so the closing can still be reported after the stage is
  // cancelled.
  auto [stageCtx, cancelStage] = WithCancel(ctx);
  // The body's end: true without an error.
  auto results = std::make_shared<Chan<bool>>(1);
  bool bodyRunning = false;

  auto setClosed = [&](std::string_view outcome) {
    stage.state = kStageClosed;
    stage.outcome = outcome;
    h.storeRoute(stage);
  };
  // Locals are destroyed in reverse order, so the guard must stay below everything its lambda
  // uses. It cancels before it waits, since a body that was not told to stop could hold up Recv
  // for the whole transfer.
  AtExit out{[&] {
    cancelStage();
    if (bodyRunning) {
      auto end = results->Recv();
      bodyRunning = false;
      setClosed(end && *end ? kOutcomeComplete : kOutcomeFailed);
    }
    (*closer)();
    if (stage.state != kStageClosed) setClosed(kOutcomeFailed);
  }};

  if (!resumed) {
    stage = {id, call.channel, std::string(kStageReady), "", call.index, call.available};
    h.storeRoute(stage);
    // A failed prepare is not an error of the call: the stage closes as skipped and the peer
    // learns it through the usual messages.
    if (runner.prepare && !runner.prepare(stageCtx, id)) stage.available = false;
    if (!stage.available) {
      (*closer)();
      setClosed(kOutcomeSkipped);
    } else {
      h.storeRoute(stage);
    }
  }

  Clock& clock = *ctx.clock();
  // The closure deadline; none while the body runs.
  bool deadlineSet = true;
  TimePoint deadline = clock.Now() + kStageClosureLimit;
  Ticker ticker(ctx.clock(), kStageTick);

  auto message = [&](std::string_view phase) {
    OnlinePolicyControl m;
    m.phase = phase;
    m.routeAttempt = id;
    m.routeChannel = call.channel;
    m.routeStage = call.index;
    m.routeState = stage.state;
    m.routeOutcome = stage.outcome;
    m.routeAvailable = stage.available;
    if (runner.resume) m.peerRelayResume = runner.resume->load();
    m.rate = h.localRateSample(id);
    return m;
  };
  // The query makes the peer repeat its own state, which repairs a loss in either direction.
  auto announce = [&] {
    h.send(ctx, message(kPhaseRouteState));
    h.send(ctx, message(kPhaseRouteQuery));
  };

  // The peer as it last reported itself.
  std::string peerState, peerOutcome;
  bool peerAvailable = false, peerClosedSeen = false, bodyStarted = false;
  std::optional<int64_t> peerResume;

  announce();
  for (;;) {
    if (stage.state == kStageClosed && peerState == kStageClosed) break;
    // peerResume is copied into the task at the start; later reports do not reach a running body.
    if (stage.state == kStageReady && stage.available && !bodyStarted && peerState == kStageReady && peerAvailable) {
      bodyStarted = true;
      auto run = runner.run;
      const bool spawned = h.spawn([run, stageCtx, id, peerResume, closer, results] {
        // Close runs before the result is posted, so this side does not report closed while the
        // body's resources are still held.
        Status st = runBody(run, stageCtx, id, peerResume);
        (*closer)();
        results->TrySend(st.has_value());
      });
      if (spawned) {
        bodyRunning = true;
        deadlineSet = false;
      } else {
        (*closer)();
        setClosed(kOutcomeFailed);
        deadline = clock.Now() + kStageClosureLimit;
        announce();
      }
      continue;
    }

    const int ready = Select(ctx, {call.inbox.get(), results.get(), ticker.source()});
    if (ready < 0) return {true, Fail(ctx.Err())};

    if (ready == 1) {
      auto end = results->TryRecv();
      if (!end) continue;
      bodyRunning = false;
      setClosed(*end ? kOutcomeComplete : kOutcomeFailed);
      deadlineSet = true;
      deadline = clock.Now() + kStageClosureLimit;
      announce();
      continue;
    }

    if (ready == 2) {
      ticker.Next();
      if (Status st = h.check(); !st) return {true, st};
      // The limit can run out twice. With a peer that never answers, a ready stage closes as
      // failed after about 15 seconds, and the call gives up after about 30.
      if (deadlineSet && clock.Now() >= deadline) {
        if (stage.state == kStageClosed) return {true, Fail(ErrPeerStageClosureUnavailable)};
        cancelStage();
        (*closer)();
        setClosed(kOutcomeFailed);
        deadline = clock.Now() + kStageClosureLimit;
      }
      announce();
      continue;
    }

    auto m = call.inbox->TryRecv();
    if (!m) continue;
    // Another stage's messages (and every other phase) are used up here.
    if (m->routeAttempt != id || m->routeChannel != call.channel || m->routeStage != call.index) continue;
    if (m->phase == kPhaseRouteQuery) {
      // Only the state goes back. Answering with announce would send a query too, and the peers
      // would go on answering each other without end.
      h.send(ctx, message(kPhaseRouteState));
      continue;
    }
    if (m->phase != kPhaseRouteState) continue;
    const bool peerReady = m->routeState == kStageReady;
    // A closed report with an unknown outcome is ignored, as if it had not arrived.
    const bool peerClosed = m->routeState == kStageClosed && closedOutcome(m->routeOutcome);
    if (!peerReady && !peerClosed) continue;
    // A ready report after a closed one is stale; taking it would undo the peer's closing and keep
    // the loop from ending.
    if (peerReady && peerClosedSeen) continue;
    peerState = m->routeState;
    peerOutcome = m->routeOutcome;
    peerAvailable = m->routeAvailable;
    peerResume = m->peerRelayResume;
    h.peerRateSample(id, m->rate);
    if (!peerClosed) continue;
    peerClosedSeen = true;
    if (!bodyStarted && stage.state != kStageClosed) {
      (*closer)();
      setClosed(kOutcomeSkipped);
      deadline = clock.Now() + kStageClosureLimit;
    }
    // The downloader finishes its own body when the uploader completed;
    // everything else stops at once.
    if (!(peerOutcome == kOutcomeComplete && call.download)) cancelStage();
  }

  OnlinePolicyControl final = message(kPhaseRouteState);
  // Nobody here reads the inbox after the return, so a peer that missed this last state depends on
  // the kept copy.
  h.rememberFinal(id, final);
  h.send(ctx, std::move(final));
  // The downloader's outcome decides on both sides. If it completes while the uploader's body
  // reports failure, both still count the stage as done.
  const bool done = call.download ? stage.outcome == kOutcomeComplete : peerOutcome == kOutcomeComplete;
  return {done, Ok()};
}

}  // namespace pelorvane::online
