/*
 * Runs one attempt at moving a file between two peers over whichever connection path works, as a
 * single event loop. The sender creates the session id and says "hello", the receiver answers
 * "accept", and from then on the receiver's ticks schedule and choose paths while the sender takes
 * up the paths offered to it. Workers report back through the events_ channel, peer messages
 * arrive through the inbox, and two tickers drive timeouts and repeats. State shared with workers
 * sits under mu_, which the code releases before it sends or calls the host. The attempt ends with
 * a finished file, an error, or an empty outcome once both sides have confirmed the fallback.
 */
#include "app/transfer/adaptive_stage.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/websocket_client.h"
#include "core/mesh/mesh.h"
#include "core/pluginwire/data_channel_carrier.h"
#include "core/pluginwire/fd_stream.h"
#include "core/pluginwire/plugin_wire.h"
#include "transfer/attempt.h"

namespace pelorvane::app {

// Ends a receiver's attempt when a hello with another session id arrives; onInbox puts that hello
// back in the inbox first.
const Error ErrAdaptiveSessionChanged = Error::New("connection session changed; retrying");
// Returned when a started fallback is not confirmed by both sides within kFallbackConfirmWait.
const Error ErrAdaptiveRecoveryTimedOut = Error::New("connection recovery confirmation timed out");

namespace {

using common::AdaptivePathPayload;

// The result is hex, so it has twice as many characters as bytes: n = 16 gives 32 characters.
Result<std::string> randomID(size_t n) {
  auto b = RandomBytes(n);
  if (!b) return Fail(b.error());
  return HexEncode(*b);
}

}  // namespace

// A one-slot tick that the clock fills once per arming; the loop re-arms it
// after it has done the tick's work, so ticks never pile up.
class AdaptiveStage::Ticker {
 public:
  Ticker(std::shared_ptr<Clock> clock, Duration period) : clock_(std::move(clock)), period_(period) { Arm(); }
  ~Ticker() {
    if (timer_) timer_->Stop();
  }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  Selectable* source() { return ticks_.get(); }
  // Disarms before draining the slot. In the reverse order Waiting() could see an armed ticker
  // with an empty slot and report idleness while the tick's work is still to be done.
  void Take() {
    armed_ = false;
    (void)ticks_->TryRecv();
  }
  void Arm() {
    // The callback holds its own reference to the channel, so a timer that fires late does not
    // touch a destroyed Ticker.
    auto ticks = ticks_;
    timer_ = clock_->AfterFunc(period_, [ticks] { ticks->TrySend(1); });
    armed_ = true;
  }
  // True only while the timer is running and has not fired. It is false from the moment the tick
  // lands until the loop has done the work and armed again.
  bool Waiting() { return armed_ && ticks_->Size() == 0; }

 private:
  std::shared_ptr<Clock> clock_;
  Duration period_;
  std::shared_ptr<Chan<int>> ticks_ = std::make_shared<Chan<int>>(1);
  std::shared_ptr<Timer> timer_;
  std::atomic<bool> armed_{false};
};

// Tells whether a failed run looks like a lost connection, so that the file may still have arrived
// in full. A Status is true when it holds no error, hence the early false for success.
bool AdaptiveTailIOError(const Status& err) {
  if (err) return false;
  const Error& e = err.error();
  // Checked before the connection errors, so an error that matches both groups counts as a
  // deliberate stop and not as a lost connection.
  if (errors::Is(e, ErrCanceled) || errors::Is(e, ErrDeadlineExceeded) || errors::Is(e, ErrPermission)) return false;
  namespace wire = core::pluginwire;
  return errors::Is(e, wire::ErrEndOfStream) || errors::Is(e, wire::ErrUnexpectedEndOfStream) ||
         errors::Is(e, wire::ErrStreamClosed) || errors::Is(e, wire::ErrStreamConnectionLost) ||
         errors::Is(e, wire::ErrDataChannelUnavailable) || errors::Is(e, websocket::ErrClosed) ||
         errors::Is(e, http::ErrConnect) || errors::Is(e, http::ErrTransport) || errors::Is(e, http::ErrTimeout) ||
         // The built-in tailcat transport's mesh streams.
         errors::Is(e, core::mesh::ErrClosed) || errors::Is(e, core::mesh::ErrStreamReset) ||
         errors::Is(e, core::mesh::ErrPeerGone) || errors::Is(e, core::mesh::ErrRelayLost);
}

// An empty channel allows each kind and an unknown channel allows none. For "server_relay" the
// test is by exclusion: "direct" and "turn" are refused and other kinds pass.
bool AdaptiveStageAllowsKind(std::string_view channel, std::string_view kind) {
  if (channel.empty()) return true;
  if (channel == "p2p") return kind == "direct";
  if (channel == "pion") return kind == "turn";
  if (channel == "server_relay") return kind != "direct" && kind != "turn";
  return false;
}

AdaptiveStage::AdaptiveStage(const Context& parent, AdaptiveStageConfig cfg, std::shared_ptr<AdaptiveStageHost> host)
    : cfg_(std::move(cfg)), host_(std::move(host)) {
  auto [ctx, cancel] = WithCancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
  session_ = cfg_.session;
}

// Cancels first so that tasks waiting on ctx_ can end, then joins them, since workers capture a
// bare this.
AdaptiveStage::~AdaptiveStage() {
  cancel_();
  tasks_.Join();
}

void AdaptiveStage::Cancel() { cancel_(); }

std::string AdaptiveStage::Session() const {
  std::lock_guard lk(mu_);
  return session_;
}

// The order of the cleanup matters: cancelling and closing the paths releases workers blocked on
// them, and only then can the waits finish. When Run returns, no task of this stage is still
// running.
AdaptiveOutcome AdaptiveStage::Run() {
  AdaptiveOutcome out = run();
  cancel_();
  closePaths();
  wg_.Wait();
  tasks_.Join();
  return out;
}

bool AdaptiveStage::spawnWorker(std::string name, std::function<void()> fn) {
  // Both counters go up before the spawn, so a waiter on wg_ or a call to quiet() cannot miss a
  // worker that is just starting. A failed spawn takes both back.
  wg_.Add();
  busy_++;
  bool started = tasks_.Spawn(std::move(name), [this, fn = std::move(fn)] {
    fn();
    // Lowered after fn has returned, so an event that fn posts is already queued when the worker
    // stops counting as busy.
    busy_--;
    wg_.Done();
  });
  if (!started) {
    busy_--;
    wg_.Done();
  }
  return started;
}

bool AdaptiveStage::post(AdaptiveEvent ev) { return events_->Send(ctx_, std::move(ev)); }

// Stamps the common fields over whatever the caller set and limits the write to kSendWait. It
// takes mu_ through Session(), so callers must not hold that lock.
Status AdaptiveStage::send(AdaptivePathPayload p) {
  p.version = 1;
  p.task_id = cfg_.taskID;
  p.offer_id = cfg_.offerID;
  p.target_client = cfg_.peer;
  p.session_id = Session();
  auto [ctx, cancel] = WithTimeout(ctx_, adaptive::kSendWait);
  ScopedCancel guard(cancel);
  return host_->Write(ctx, cfg_.group, cfg_.self, p);
}

// "hello" or "accept" with the current nodes and capabilities; a successful
// send is the announcement the peer now holds.
Status AdaptiveStage::sendAnnouncement(std::string_view phase) {
  AdaptivePathPayload p;
  p.phase = std::string(phase);
  p.nodes = host_->Nodes();
  p.capabilities = host_->Capabilities();
  Status st = send(p);
  // A failed send leaves the remembered announcement as it was, so refreshCapabilities still sees
  // a difference and tries again on a later slow tick.
  if (st) {
    std::lock_guard lk(mu_);
    capabilitiesAnnounced_ = true;
    announcedNodes_ = std::move(p.nodes);
    announcedCapabilities_ = std::move(p.capabilities);
  }
  return st;
}

AdaptiveOutcome AdaptiveStage::run() {
  // The receiver leaves its session empty here and adopts the id from the first hello.
  if (!cfg_.receiver && Session().empty()) {
    auto id = randomID(16);
    if (!id) return {};
    std::lock_guard lk(mu_);
    session_ = *id;
  }
  {
    std::lock_guard lk(mu_);
    start_ = now();
  }
  auto fastTicker = std::make_shared<Ticker>(cfg_.clock, adaptive::kFastTick);
  auto slowTicker = std::make_shared<Ticker>(cfg_.clock, adaptive::kSlowTick);
  Ticker& fast = *fastTicker;
  Ticker& slow = *slowTicker;
  {
    std::lock_guard lk(mu_);
    fast_ = fastTicker;
    slow_ = slowTicker;
  }
  // Clears the shared tickers on every way out of the loop, after which quiet() returns false.
  struct Release {
    AdaptiveStage* s;
    ~Release() {
      std::lock_guard lk(s->mu_);
      s->fast_.reset();
      s->slow_.reset();
    }
  } release{this};
  if (!cfg_.receiver) (void)sendAnnouncement("hello");
  // The order fixes the indexes tested below: 0 fast tick, 1 slow tick, 2 events, 3 inbox.
  const std::vector<Selectable*> sources{fast.source(), slow.source(), events_.get(), cfg_.inbox.get()};
  for (;;) {
    const int i = Select(ctx_, sources);
    // Cancellation wins even if a source was ready at the same moment.
    if (i < 0 || ctx_.Done()) return {true, Fail(ctx_.Err())};
    if (i == 0) {
      fast.Take();
      if (auto out = onFastTick()) return *out;
      fast.Arm();
    } else if (i == 1) {
      slow.Take();
      onSlowTick();
      slow.Arm();
    } else if (i == 2) {
      auto ev = events_->TryRecv();
      if (!ev) continue;
      if (Done d = handleEvent(*ev); d.done) return {true, d.err};
    } else {
      auto msg = cfg_.inbox->TryRecv();
      if (!msg) continue;
      bool retry = false;
      Done d = onInbox(*msg, &retry);
      if (retry) return {true, Fail(ErrAdaptiveSessionChanged)};
      if (d.done) return {true, d.err};
    }
  }
}

// Reports whether the loop has nothing to do until a timer fires. Up to held busy workers are
// tolerated: with held = 1, one running worker still counts as quiet and two do not.
bool AdaptiveStage::quiet(int held) {
  std::shared_ptr<Ticker> fast, slow;
  {
    std::lock_guard lk(mu_);
    fast = fast_;
    slow = slow_;
  }
  // The local shared pointers keep both tickers alive here even if run() drops its own meanwhile.
  return fast && slow && fast->Waiting() && slow->Waiting() && busy_ <= held && events_->Size() == 0 &&
         cfg_.inbox->Size() == 0;
}

AdaptiveStage::Done AdaptiveStage::onInbox(const AdaptivePathPayload& msg, bool* retry) {
  // Late messages from an earlier session are dropped before they can be adopted or cause a retry.
  if (host_->PastSession(msg.session_id)) return {};
  {
    std::lock_guard lk(mu_);
    if (cfg_.receiver && session_.empty() && msg.phase == "hello") session_ = msg.session_id;
    if (msg.session_id != session_) {
      // Only a receiver with no fixed channel restarts for a new session. In other cases a message
      // with a foreign session id is ignored.
      if (cfg_.receiver && cfg_.channel.empty() && msg.phase == "hello") {
        // The next attempt starts on this hello.
        (void)cfg_.inbox->TrySend(msg);
        *retry = true;
      }
      return {};
    }
  }
  return handle(msg);
}

AdaptiveStage::Done AdaptiveStage::handle(const AdaptivePathPayload& msg) {
  const std::string& phase = msg.phase;
  {
    std::lock_guard lk(mu_);
    // Once closing has begun, only the peer's "fallback" still matters; other messages could bring
    // back paths that are being shut down.
    if (closing_ && phase != "fallback") return {};
  }
  if (phase == "hello") {
    if (!cfg_.receiver) return {};
    {
      std::lock_guard lk(mu_);
      // A repeated hello must not push the preference deadline further out, so it is set on the
      // first one alone. The capabilities are still updated and "accept" is sent again, which
      // covers a lost reply.
      if (!accepted_) {
        accepted_ = true;
        preferenceDeadline_ = now() + adaptive::kPreferenceWait;
      }
    }
    updatePeerCapabilities(msg);
    (void)sendAnnouncement("accept");
    return {};
  }
  if (phase == "accept") {
    // The sender does not answer an "accept", so repeated announcements cannot bounce back and
    // forth.
    if (cfg_.receiver) return {};
    {
      std::lock_guard lk(mu_);
      if (!accepted_) preferenceDeadline_ = now() + adaptive::kPreferenceWait;
      accepted_ = true;
    }
    updatePeerCapabilities(msg);
    return {};
  }
  if (phase == "ready") {
    handlePeerReady(msg);
    return {};
  }
  if (phase == "failed") {
    std::shared_ptr<AdaptivePath> path;
    {
      std::lock_guard lk(mu_);
      auto it = paths_.find(msg.path_id);
      if (it != paths_.end()) path = it->second;
    }
    // The peer already knows of this failure, so no "failed" message goes back.
    if (path) failPath(path, false);
    return {};
  }
  if (phase == "complete") return handleComplete(msg);
  if (phase == "fallback") {
    {
      std::lock_guard lk(mu_);
      peerFallback_ = true;
    }
    // A fallback started by either side makes the other close as well. If this side is already
    // closing, the call does nothing and only the confirmation is new.
    beginFallback();
    return {};
  }
  if (phase == "path") {
    bool accepted = false;
    {
      std::lock_guard lk(mu_);
      accepted = accepted_;
    }
    // Path offers that reach the sender before the handshake is done are dropped.
    if (!cfg_.receiver && accepted) acceptPath(msg);
    return {};
  }
  if (phase == "offer" || phase == "answer" || phase == "candidate" || phase == "profile") {
    handleP2PSignal(msg);
    return {};
  }
  if (phase == "select" || phase == "selected") handleSelection(msg);
  return {};
}

AdaptiveStage::Done AdaptiveStage::handleComplete(const AdaptivePathPayload& msg) {
  if (cfg_.receiver) return {};
  if (Status g = completionGuard(); !g) return {true, g};
  std::shared_ptr<AdaptivePath> tail;
  {
    std::lock_guard lk(mu_);
    // Path and epoch must both match, so a "complete" from an earlier run on the same path is not
    // taken for the current one.
    const bool activeMatch = msg.epoch == epoch_ && active_ && msg.path_id == active_->id;
    const bool tailMatch = !tailFailurePath_.empty() && msg.path_id == tailFailurePath_ && msg.epoch == tailFailureEpoch_;
    if (!activeMatch && !tailMatch) return {};
    peerComplete_ = true;
    // If the sender's own run is still active, the confirmation is only noted and handleFile uses
    // it when the run ends. If the run has already failed at its tail, the confirmation settles
    // the transfer here.
    if (!tailMatch || tailFailureErr_) return {};
    tail = tailFailure_;
  }
  if (host_->TaskBytes() != cfg_.fileSize) return {};
  if (tail) host_->ConfirmTransfer(tail->kind);
  std::lock_guard lk(mu_);
  tailFailureErr_ = Ok();
  return {true, Ok()};
}

AdaptiveStage::Done AdaptiveStage::handleEvent(const AdaptiveEvent& ev) {
  if (ev.kind == "native_prepared") {
    bool closing = false;
    {
      std::lock_guard lk(mu_);
      // Cleared even while closing. As long as this flag is set, the receiver's idle limit does
      // not count.
      nativeDemandPending_ = false;
      closing = closing_;
    }
    if (!closing && !ctx_.Done()) refreshCapabilities();
    return {};
  }
  if (ev.kind == "closed") {
    {
      std::lock_guard lk(mu_);
      // Remembered so that slow ticks repeat the "fallback" message and the fast tick can finish
      // once the peer has sent its own.
      closeComplete_ = true;
    }
    AdaptivePathPayload p;
    p.phase = "fallback";
    (void)send(p);
    return {};
  }
  if (ev.kind == "file") {
    // A stopped task or cancelled context decides the outcome before the result of the run is
    // looked at.
    if (Status g = completionGuard(); !g) return {true, g};
    {
      std::lock_guard lk(mu_);
      if (closing_) return {};
    }
    return handleFile(ev);
  }
  {
    std::lock_guard lk(mu_);
    if (closing_) return {};
  }
  return handlePathEvent(ev);
}

// The end of a file run on a path.
AdaptiveStage::Done AdaptiveStage::handleFile(const AdaptiveEvent& ev) {
  uint64_t epoch = 0;
  bool peerComplete = false;
  Status err = ev.err;
  {
    std::lock_guard lk(mu_);
    // A run whose path is no longer the active one has been replaced or closed, so its result is
    // ignored.
    if (!ev.path || ev.path != active_) return {};
    // On a cancelled path, the context's error replaces the stream error that closing may have
    // caused. An ErrCanceled then fails the test in AdaptiveTailIOError and is not taken for a
    // lost tail.
    if (!err && ev.path->ctx.Done()) err = Fail(ev.path->ctx.Err());
    epoch = epoch_;
    peerComplete = peerComplete_;
    active_.reset();
    lastPauseConfirmed_ = !err && errors::Is(err.error(), core::pluginwire::ErrTransportFileHandedOff);
    const TimePoint t = now();
    // The path stops carrying now, so its ready times start again from this moment.
    ev.path->readyAt = ev.path->localReadyAt = ev.path->peerReadyAt = t;
  }
  if (err) {  // the run ended without error
    AdaptivePathPayload p;
    p.phase = "complete";
    p.path_id = ev.path->id;
    p.epoch = epoch;
    (void)send(p);
    return {true, Ok()};
  }
  // A handover is a pause and not a failure: the path stays in paths_ and the selection is sent
  // again.
  if (!err && errors::Is(err.error(), core::pluginwire::ErrTransportFileHandedOff)) {
    retrySelection();
    return {};
  }
  // The sender has counted every byte but lost the connection before the end was confirmed. With a
  // file of 1000 bytes, a count of 1000 enters this branch, while 999 is an ordinary path failure
  // that the peer is told about.
  if (!cfg_.receiver && AdaptiveTailIOError(err) && host_->TaskBytes() == cfg_.fileSize) {
    if (peerComplete) {
      host_->ConfirmTransfer(ev.path->kind);
      return {true, Ok()};
    }
    {
      std::lock_guard lk(mu_);
      tailFailurePath_ = ev.path->id;
      tailFailureEpoch_ = epoch;
      tailFailure_ = ev.path;
      tailFailureErr_ = err;
      tailFailureAt_ = now();
      // Dropping the pending selection keeps a new path from being started while the confirmation
      // is awaited.
      pending_.reset();
    }
    // No notice yet: tailCompletionResult sends "failed" if the grace period passes without a
    // "complete".
    failPath(ev.path, false);
    return {};
  }
  failPath(ev.path, true);
  return {};
}

void AdaptiveStage::failPath(const std::shared_ptr<AdaptivePath>& path, bool notify) {
  path->close();
  {
    std::lock_guard lk(mu_);
    auto it = paths_.find(path->id);
    const bool listed = it != paths_.end() && it->second == path;
    // The path was already removed, so a second report changes no state and sends nothing.
    if (!listed && active_ != path) return;
    path->localReady = path->peerReady = false;
    // Clearing the flag together with the count gives a probe's slot back once, however often the
    // path fails.
    if (path->initializing) {
      path->initializing = false;
      probing_ = std::max(0, probing_ - 1);
    }
    if (pending_ && pending_->path == path) pending_.reset();
    // The active path stays listed until its "file" event arrives. handleFile clears active_
    // before it calls here, and the entry is then erased.
    if (listed && active_ != path) paths_.erase(it);
  }
  if (!notify) return;
  AdaptivePathPayload p;
  p.phase = "failed";
  p.path_id = path->id;
  p.kind = path->kind;
  p.node_id = path->node;
  (void)send(p);
}

std::optional<AdaptiveOutcome> AdaptiveStage::onFastTick() {
  // A task that was stopped ends the stage before any timeout is considered, and it is reported as
  // a termination.
  if (Status c = host_->CheckTask(); !c) return AdaptiveOutcome{true, Fail(transfer::TerminationErr())};
  if (Done d = tailCompletionResult(); d.done) return AdaptiveOutcome{true, d.err};
  bool lateAccept = false, knownSession = false;
  {
    std::lock_guard lk(mu_);
    lateAccept = !accepted_ && now() - start_ > adaptive::kAcceptWait;
    knownSession = !session_.empty();
  }
  if (lateAccept) {
    // Without a session no hello has arrived, so there is no peer to agree a fallback with and the
    // stage ends at once with an empty outcome. With a session, the fallback handshake runs
    // instead.
    if (!knownSession) {
      disable();
      return AdaptiveOutcome{};
    }
    beginFallback();
  }
  {
    std::unique_lock lk(mu_);
    if (closing_) {
      // Both halves are needed: this side's workers have finished and the peer has announced its
      // fallback. Otherwise one side could move on while the other still uses a path.
      if (closeComplete_ && peerFallback_) {
        lk.unlock();
        disable();
        return AdaptiveOutcome{};
      }
      if (now() - closingAt_ >= adaptive::kFallbackConfirmWait)
        return AdaptiveOutcome{true, Fail(ErrAdaptiveRecoveryTimedOut)};
      return std::nullopt;
    }
    // The sender stops here, because scheduling and choosing paths is the receiver's part.
    if (!accepted_ || !cfg_.receiver) return std::nullopt;
  }
  expireStandbys();
  schedule();
  // A new selection is asked for at once; the 300 ms tick repeats it.
  if (choose()) retrySelection();
  bool fallback = false;
  {
    std::lock_guard lk(mu_);
    // A running preparation counts as activity, since it may still produce a usable path.
    const bool idle = !active_ && !pending_ && !nativeDemandPending_;
    if (!idle) {
      // Any activity restarts the measurement. The first idle tick only records the time, and
      // later ones compare against it, so the limit applies to one unbroken idle stretch.
      idle_ = false;
    } else if (!idle_) {
      idle_ = true;
      idleSince_ = now();
    } else if (now() - idleSince_ > adaptive::kReceiverIdleLimit) {
      fallback = true;
    }
  }
  if (fallback) beginFallback();
  return std::nullopt;
}

void AdaptiveStage::onSlowTick() {
  bool accepted = false, closing = false, closeComplete = false;
  {
    std::lock_guard lk(mu_);
    accepted = accepted_;
    closing = closing_;
    closeComplete = closeComplete_;
  }
  // Repeats the hello until the peer answers, in case the first one was lost.
  if (!accepted && !cfg_.receiver) (void)sendAnnouncement("hello");
  if (accepted && !closing) {
    refreshCapabilities();
    prepareNativeAlternatives();
  }
  // Repeated on each slow tick while closing, because the peer cannot finish its own fallback
  // without this message.
  if (closing && closeComplete) {
    AdaptivePathPayload p;
    p.phase = "fallback";
    (void)send(p);
  }
  if (accepted && !closing) {
    retryPathStatus();
    retrySelection();
  }
}

void AdaptiveStage::disable() {
  // With a fixed channel the host is left enabled; only an attempt free to choose its channel
  // turns it off.
  if (cfg_.channel.empty()) host_->Disable();
}

void AdaptiveStage::beginFallback() {
  {
    std::lock_guard lk(mu_);
    // Later calls return here, so closingAt_ keeps the time of the first and the confirmation
    // limit is not extended.
    if (closing_) return;
    closing_ = true;
    closingAt_ = now();
  }
  // Not counted in wg_: it waits for the counted workers itself.
  auto self = shared_from_this();
  busy_++;
  if (!tasks_.Spawn("adaptive-fallback", [self] {
        self->closePaths();
        // Posts "closed" only after all counted workers have ended. If ctx_ is cancelled first,
        // nothing is posted, as the loop is then ending anyway.
        if (self->wg_.Wait(self->ctx_)) (void)self->post(AdaptiveEvent{"closed"});
        self->busy_--;
      })) {
    busy_--;
    // Without a closer nothing is left to close: report it from here.
    (void)events_->TrySend(AdaptiveEvent{"closed"});
  }
}

void AdaptiveStage::closePaths() {
  std::vector<std::shared_ptr<AdaptivePath>> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, p] : paths_) all.push_back(p);
    // An active path that is also listed is collected twice, so close() must tolerate repeated
    // calls.
    if (active_) all.push_back(active_);
    paths_.clear();
    active_.reset();
    pending_.reset();
    probing_ = 0;
  }
  // Closing happens after mu_ is released, so a slow close does not block the loop or workers that
  // need the lock.
  for (auto& p : all) p->close();
}

Status AdaptiveStage::completionGuard() {
  if (ctx_.Done()) return Fail(ctx_.Err());
  return host_->CheckTask();
}

AdaptiveStage::Done AdaptiveStage::tailCompletionResult() {
  if (Status g = completionGuard(); !g) return {true, g};
  std::shared_ptr<AdaptivePath> tail;
  Status err;
  {
    std::lock_guard lk(mu_);
    // A true tailFailureErr_ means that no tail failure is waiting. A recorded one is held back
    // until kTailGrace has passed, which gives the peer's "complete" time to arrive and turn it
    // into success.
    if (tailFailureErr_ || now() - tailFailureAt_ < adaptive::kTailGrace) return {};
    tail = tailFailure_;
    err = tailFailureErr_;
  }
  AdaptivePathPayload p;
  p.phase = "failed";
  if (tail) {
    p.path_id = tail->id;
    p.kind = tail->kind;
    p.node_id = tail->node;
  }
  (void)send(p);
  // The grace period is over, so the stored connection error becomes the result of the stage.
  return {true, err};
}

void AdaptiveStage::updatePeerCapabilities(const AdaptivePathPayload& msg) {
  {
    std::lock_guard lk(mu_);
    peerNodes_ = msg.nodes;
    peerCapabilities_ = msg.capabilities;
  }
  host_->StorePeerCapabilities(msg.capabilities);
}

void AdaptiveStage::refreshCapabilities() {
  {
    std::lock_guard lk(mu_);
    if (!accepted_ || closing_ || ctx_.Done()) return;
  }
  std::vector<std::string> nodes = host_->Nodes();
  std::vector<common::TransportPluginCapability> caps = host_->Capabilities();
  {
    std::lock_guard lk(mu_);
    // Compares with the last announcement that was sent successfully, so an unchanged state costs
    // no message on the slow tick.
    if (capabilitiesAnnounced_ && nodes == announcedNodes_ && caps == announcedCapabilities_) return;
  }
  (void)sendAnnouncement(cfg_.receiver ? "accept" : "hello");
}

// Native probes stop once an active direct path is ready on both sides. It takes mu_, so callers
// must not hold that lock.
bool AdaptiveStage::nativeProbesAllowed() {
  if (!cfg_.channel.empty() && cfg_.channel != "server_relay") return false;
  std::lock_guard lk(mu_);
  return !(active_ && active_->kind == "direct" && active_->localReady && active_->peerReady);
}

// The channel rule comes first and holds for the built-in transport too. With that transport in
// use, only its own kind is allowed, whatever the active path is.
bool AdaptiveStage::nativeProbeAllowed(std::string_view kind) {
  if (!AdaptiveStageAllowsKind(cfg_.channel, kind)) return false;
  if (host_->UsesBuiltinTailcat()) return kind == common::kPluginTailcat;
  return nativeProbesAllowed();
}

void AdaptiveStage::prepareNativeAlternatives() {
  if (!cfg_.channel.empty() && cfg_.channel != "server_relay") return;
  {
    std::lock_guard lk(mu_);
    if (!accepted_ || closing_ || ctx_.Done()) return;
  }
  const std::optional<uint64_t> revision = host_->DemandRevision();
  if (!revision) return;
  const bool builtin = host_->UsesBuiltinTailcat();
  bool waiting = false;
  {
    std::lock_guard lk(mu_);
    // One preparation runs at a time and at most one per demand revision. After a start at
    // revision 4, a repeated 4 returns here and a 5 goes ahead.
    if (nativeDemandPending_ || (nativeDemandStarted_ && nativeDemandRevision_ >= *revision)) return;
    // Two situations justify the work: a file is already moving on a path that could be improved,
    // or nothing is active or pending and the preference deadline has passed.
    const bool carrying = active_ && active_->fileObserved && (active_->kind != "direct" || builtin);
    waiting = !active_ && !pending_ && preferenceDeadline_ && now() > *preferenceDeadline_;
    if (!carrying && !waiting) return;
    nativeDemandStarted_ = true;
    // Set under the same lock as the checks above, so the receiver's idle limit is held off before
    // the worker starts.
    nativeDemandPending_ = true;
    nativeDemandRevision_ = *revision;
  }
  if (waiting) host_->SetConnectionStage("preparing_alternatives");
  // Capturing a bare this is sound because Run and the destructor wait for the workers.
  const bool started = spawnWorker("adaptive-prepare", [this, builtin] {
    auto [ctx, cancel] = WithTimeout(ctx_, adaptive::kPrepareWait);
    ScopedCancel guard(cancel);
    host_->PrepareForDemand(ctx, builtin);
    (void)post(AdaptiveEvent{"native_prepared"});
  });
  if (!started) {
    std::lock_guard lk(mu_);
    // Without a worker no "native_prepared" event will come, so the flag is cleared here;
    // otherwise the receiver would never count as idle.
    nativeDemandPending_ = false;
  }
}

}  // namespace pelorvane::app
