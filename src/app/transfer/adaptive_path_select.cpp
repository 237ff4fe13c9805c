// Which ready path carries the file: the receiver's ranking, the
// "select"/"selected" handshake that commits a path under a new epoch at one
// offset, the file run on the active path with its hand-off at a committed
// boundary, and the route the active path reports to the task.
#include <algorithm>

#include "app/transfer/adaptive_stage.h"

namespace pelorvane::app {

// Moves a file run from one path to the next. choose records a successor in pending_,
// retrySelection and handleSelection carry the handshake, commit makes the successor active_ and
// startFile runs the file from the agreed offset. The sender commits first and its "selected" lets
// the receiver commit the same epoch. active_, pending_ and epoch_ are shared under mu_, while
// sends and host calls are made after it is released.
const Error ErrAdaptiveBoundaryMismatch = Error::New("new path resume boundary does not match selection");

namespace {

using common::AdaptivePathPayload;
using std::chrono::nanoseconds;

// The lower rank wins. At epoch 0 a turn path gets -1 and so beats a direct path at 0; from epoch
// 1 on it gets 1 and direct comes first.
int rankOf(const AdaptivePath& p, uint64_t epoch) {
  if (p.kind == "direct") return 0;
  if (p.kind == "turn") return epoch == 0 ? -1 : 1;
  return 2;
}

int64_t ns(Duration d) { return std::chrono::duration_cast<nanoseconds>(d).count(); }

}  // namespace

// The caller holds mu_. readyAt is the earlier of the two ends' ready times, so the standby life
// counts from whichever end was ready first.
bool AdaptiveStage::freshStandbyLocked(const AdaptivePath& p, TimePoint t) const {
  return p.localReady && p.peerReady && p.readyAt != TimePoint{} && t - p.readyAt <= adaptive::kStandbyLife;
}

// Returns true only when it has recorded a new pending_ selection. The host is asked for its nodes
// before mu_ is taken, so those calls never run under the lock.
bool AdaptiveStage::choose() {
  const bool builtin = host_->UsesBuiltinTailcat();
  const std::vector<std::string> nodes = host_->Nodes();
  std::lock_guard lk(mu_);
  if (pending_) return false;
  const TimePoint t = now();
  // An active direct path is not replaced here, nor is a path whose file run has not yet shown
  // progress through observePath.
  if (active_ && (active_->kind == "direct" || !active_->fileObserved)) return false;
  const bool byRoundTrip = active_ || (builtin && epoch_ > 0);
  std::shared_ptr<AdaptivePath> best;
  int bestRank = 0;
  for (const auto& [id, p] : paths_) {
    if (p == active_ || !freshStandbyLocked(*p, t)) continue;
    if (active_) {
      // This settling time binds direct candidates too; the switch guard and the round-trip test
      // below spare them.
      if (t - p->readyAt < adaptive::kSettle) continue;
      if (p->kind != "direct") {
        if (t - lastSwitch_ < adaptive::kSwitchGuard) continue;
        // The candidate must be clearly faster, or two similar paths would swap back and forth.
        // With the active path at 100 ms, the candidate's round trip plus kMargin must stay below
        // 70 ms.
        if (!(ns(p->roundTrip()) + ns(adaptive::kMargin) < ns(active_->roundTrip()) * 7 / 10)) continue;
      }
    }
    const int rank = rankOf(*p, epoch_);
    bool better = !best;
    if (best) {
      // Among paths that are not direct, round trip alone decides here. Otherwise rank decides and
      // round trip only breaks ties; on a full tie the path found first stays.
      if (byRoundTrip && p->kind != "direct" && best->kind != "direct")
        better = p->roundTrip() < best->roundTrip();
      else
        better = rank < bestRank || (rank == bestRank && p->roundTrip() < best->roundTrip());
    }
    if (better) {
      best = p;
      bestRank = rank;
    }
  }
  if (!best) return false;
  // Before the first file run, a best path that is not turn is held back until the deadline if
  // both ends share a node, which leaves a turn path time to become ready. Nothing is recorded, so
  // a later call chooses afresh.
  if ((cfg_.channel.empty() || cfg_.channel == "pion") && !active_ && epoch_ == 0 && best->kind != "turn" &&
      preferenceDeadline_ && t < *preferenceDeadline_) {
    const bool shared = std::any_of(nodes.begin(), nodes.end(), [&](const std::string& n) {
      return std::find(peerNodes_.begin(), peerNodes_.end(), n) != peerNodes_.end();
    });
    if (shared) return false;
  }
  // commit accepts only the epoch right after the current one. The offset stays 0 until a
  // "selected" message supplies the real one.
  pending_ = AdaptiveSelection{best, epoch_ + 1, 0, false, t, {}};
  return true;
}

// The offset is passed apart from sel because the receiver reports its current byte count while
// sel.offset is still 0.
Status AdaptiveStage::sendSelection(std::string phase, const AdaptiveSelection& sel, int64_t offset) {
  AdaptivePathPayload p;
  p.phase = std::move(phase);
  p.path_id = sel.path->id;
  p.epoch = sel.epoch;
  p.offset = offset;
  return send(std::move(p));
}

void AdaptiveStage::retrySelection() {
  AdaptiveSelection sel;
  bool hasActive = false, fallback = false, pauseConfirmed = false;
  uint64_t epoch = 0;
  {
    std::lock_guard lk(mu_);
    // A recorded tail failure blocks the handshake, as it does in handleSelection.
    if (!pending_ || closing_ || !tailFailureErr_) return;
    hasActive = active_ != nullptr;
    if (!hasActive) {
      const TimePoint t = now();
      // The stall clock starts at the first call that finds no active path, so time spent waiting
      // for the old run to stop does not count.
      if (pending_->stoppedAt == TimePoint{}) pending_->stoppedAt = t;
      if (t - pending_->stoppedAt > adaptive::kSelectionStall) fallback = true;
    }
    sel = *pending_;
    epoch = epoch_;
    pauseConfirmed = lastPauseConfirmed_;
  }
  if (fallback) {
    beginFallback();
    return;
  }
  if (cfg_.receiver) {
    (void)sendSelection("select", sel, host_->TaskBytes());
    // "select" asks the sender to stop at a boundary. "selected" follows only when no run is
    // active here, since until then the byte count can still grow.
    if (!hasActive) (void)sendSelection("selected", sel, host_->TaskBytes());
    return;
  }
  // The sender commits only after its own run has ended and the receiver has reported its stop.
  if (hasActive || !sel.peerStopped) return;
  // After a confirmed pause both ends must stand at the same byte; otherwise the file would resume
  // with a gap or an overlap.
  if (epoch > 0 && pauseConfirmed && host_->TaskBytes() != sel.offset) return;
  commit(sel);
}

void AdaptiveStage::handleSelection(const AdaptivePathPayload& msg) {
  const int64_t taskBytes = host_->TaskBytes();
  bool retry = false;
  std::optional<AdaptiveSelection> toCommit;
  std::optional<AdaptiveSelection> reply;
  {
    std::lock_guard lk(mu_);
    if (!tailFailureErr_ || closing_) return;
    auto it = paths_.find(msg.path_id);
    if (it == paths_.end()) return;
    const auto path = it->second;
    const TimePoint t = now();
    if (!path->localReady || !path->peerReady) return;
    // The active path is exempt from the age limit, so that a repeated message about it can still
    // be answered.
    if (path != active_ && !freshStandbyLocked(*path, t)) return;
    if (msg.offset < 0 || msg.offset > cfg_.fileSize) return;
    // Offsets lie on a boundary, except the end of the file, which may fall anywhere.
    if (msg.offset != cfg_.fileSize && msg.offset % adaptive::kBoundary != 0) return;
    const bool matches = pending_ && pending_->path == path && pending_->epoch == msg.epoch;
    if (cfg_.receiver) {
      // The receiver takes only the sender's echo of its own pending selection, and only at its
      // present byte count. An echo of an older offset is dropped.
      if (msg.phase != "selected" || !matches || active_ || msg.offset != taskBytes) return;
      pending_->offset = msg.offset;
      toCommit = *pending_;
    } else if (msg.epoch == epoch_ && path == active_) {
      // This epoch is already committed here, so a repeated message may mean that the answer was
      // lost; it is sent again.
      reply = AdaptiveSelection{path, epoch_, msg.offset};
    } else if (msg.epoch == epoch_ + 1) {
      // A "select" is enough to create the pending selection, which makes the running file hand
      // off at its next boundary. Only "selected" also marks the peer as stopped.
      if (!pending_) pending_ = AdaptiveSelection{path, msg.epoch, 0, false, t, {}};
      if (pending_->path == path && pending_->epoch == msg.epoch && msg.phase == "selected") {
        pending_->peerStopped = true;
        pending_->offset = msg.offset;
      }
      retry = true;
    }
  }
  // commit and retrySelection lock mu_ themselves, so they run after the block above has released
  // it.
  if (toCommit) commit(*toCommit);
  if (reply) (void)sendSelection("selected", *reply, reply->offset);
  if (retry) retrySelection();
}

void AdaptiveStage::commit(const AdaptiveSelection& sel) {
  {
    std::lock_guard lk(mu_);
    // sel is a copy taken under an earlier lock, so everything is checked again. A second commit
    // of the same selection finds pending_ empty and starts no second file run.
    if (!pending_ || pending_->path != sel.path || pending_->epoch != sel.epoch || active_ || sel.epoch != epoch_ + 1 ||
        !sel.path->localReady || !sel.path->peerReady)
      return;
    active_ = sel.path;
    epoch_ = sel.epoch;
    pending_.reset();
    lastSwitch_ = now();
    tailFailurePath_.clear();
    tailFailureEpoch_ = 0;
    tailFailure_.reset();
    tailFailureErr_ = Ok();
    peerComplete_ = false;
    sel.path->fileObserved = false;
  }
  if (!cfg_.receiver) (void)sendSelection("selected", sel, sel.offset);
  startFile(sel.path, sel.epoch, sel.offset);
}

void AdaptiveStage::startFile(const std::shared_ptr<AdaptivePath>& path, uint64_t epoch, int64_t offset) {
  auto wire = path->resources().first;
  if (!wire) {
    {
      std::lock_guard lk(mu_);
      // active_ is cleared first, so the stage no longer counts this path as active when failPath
      // runs.
      if (active_ == path) active_.reset();
    }
    failPath(path, true);
    return;
  }
  wire->EnableHandoff();
  AdaptiveObservation observation;
  {
    std::lock_guard lk(path->res->mu);
    observation = path->res->observation;
  }
  const auto snap = observation ? observation() : std::nullopt;
  {
    // Traffic from before this point, such as the probe, is the baseline that NativePathState
    // subtracts; without a snapshot it is 0.
    std::lock_guard lk(mu_);
    path->fileStartedAt = cfg_.clock->WallNow();
    path->baselineRx = snap ? snap->ObservedRxBytes : 0;
    path->baselineTx = snap ? snap->ObservedTxBytes : 0;
  }
  AdaptiveFileRun run;
  run.wire = wire;
  if (path->kind == "direct" || path->kind == "turn") {
    run.pluginID = "direct";
    run.transport = path->kind == "direct" ? "DirectP2P" : "ServerSTUNRelay";
  } else {
    run.pluginID = path->kind;  // the host names its transport
  }
  std::weak_ptr<AdaptiveStage> weak = weak_from_this();
  const int64_t size = cfg_.fileSize;
  // The flag is shared because copies of the callback must agree on whether the first offset has
  // been checked.
  auto first = std::make_shared<bool>(true);
  run.boundary = [weak, path, epoch, offset, size, first](int64_t at) -> Status {
    if (*first) {
      *first = false;
      if (at != offset && at != size) return Fail(ErrAdaptiveBoundaryMismatch);
    }
    auto s = weak.lock();
    if (!s) return Ok();
    bool handoff = false;
    {
      std::lock_guard lk(s->mu_);
      handoff = s->handoffPendingLocked(path, epoch);
    }
    // At the end of the file there is nothing left to hand over. With a size of 1000 and a
    // successor pending, offset 600 ends the run and offset 1000 does not.
    if (handoff && at < size) return Fail(core::pluginwire::ErrTransportFileHandedOff);
    return Ok();
  };
  auto observed = std::make_shared<bool>(false);
  run.observe = [weak, path, epoch, observed] {
    if (auto s = weak.lock()) s->observePath(path, epoch, observed.get());
  };
  auto self = shared_from_this();
  if (!spawnWorker("adaptive-file", [self, path, run] {
        Status st = self->host_->RunFile(path->ctx, run);
        (void)self->post(AdaptiveEvent{"file", path, st});
      }))
    (void)events_->TrySend(AdaptiveEvent{"file", path, Fail(ErrCanceled)});
}

// The caller holds mu_, and res->mu is taken inside it; keep that order. The successor must still
// be registered, fresh and open, or the run would stop with nothing to continue on.
bool AdaptiveStage::handoffPendingLocked(const std::shared_ptr<AdaptivePath>& path, uint64_t epoch) {
  if (active_ != path || epoch_ != epoch || !pending_ || pending_->epoch != epoch + 1) return false;
  const auto& next = pending_->path;
  auto it = paths_.find(next->id);
  if (it == paths_.end() || it->second != next || !freshStandbyLocked(*next, now())) return false;
  std::lock_guard lk(next->res->mu);
  return !next->res->closed;
}

void AdaptiveStage::observePath(const std::shared_ptr<AdaptivePath>& path, uint64_t epoch, bool* marked) {
  bool mark = false;
  {
    std::lock_guard lk(mu_);
    // Callbacks from a run that has since been replaced end here.
    if (active_ != path || epoch_ != epoch || closing_) return;
    if (!path->fileObserved) path->fileObserved = true;
    if (!*marked) mark = *marked = true;
  }
  if (mark) host_->MarkSelected(path->kind, path->node);
  if (path->ctx.Done()) return;
  common::P2PPathState state;
  if (path->kind == "direct" || path->kind == "turn") {
    auto link = path->resources().second;
    if (!link) return;
    state = link->RefreshPathState();
  } else {
    AdaptiveObservation observation;
    {
      std::lock_guard lk(path->res->mu);
      observation = path->res->observation;
    }
    WallTime started{};
    uint64_t rx = 0, tx = 0;
    {
      std::lock_guard lk(mu_);
      started = path->fileStartedAt;
      rx = path->baselineRx;
      tx = path->baselineTx;
    }
    state = NativePathState(started, rx, tx, cfg_.clock->WallNow(), observation ? observation() : std::nullopt).first;
  }
  {
    std::lock_guard lk(mu_);
    // The state was read without mu_, so a switch may have happened meanwhile; the old path's
    // route must not be reported as the current one.
    if (active_ != path || epoch_ != epoch || closing_) return;
  }
  host_->ObserveRoute(AdaptiveRouteObservation{state, path->node});
}

// The flag is true only if the snapshot proves that this file moved over a known route. Otherwise
// the state stays "unknown" and "connecting".
std::pair<common::P2PPathState, bool> AdaptiveStage::NativePathState(
    WallTime fileStart, uint64_t baselineRx, uint64_t baselineTx, WallTime wallNow,
    const std::optional<common::TransportPluginSnapshot>& snap) {
  common::P2PPathState out;
  out.Route = "unknown";
  out.Phase = "connecting";
  if (fileStart == WallTime{} || !snap) return {out, false};
  const std::string& source = snap->ActualPathSource;
  if (source != "native-transfer-status" && source != "builtin-session-status") return {out, false};
  if (snap->ObservedAt < fileStart || snap->ObservedAt > wallNow) return {out, false};
  // With the clock at 12:00:20, a snapshot from 12:00:09 is too old and one from 12:00:10 still
  // counts.
  if (wallNow - snap->ObservedAt > std::chrono::seconds(10)) return {out, false};
  // Growth in one direction is enough, because a file flows mostly one way. From a baseline of 500
  // received and 200 sent, 500 and 201 pass.
  if (snap->ObservedRxBytes <= baselineRx && snap->ObservedTxBytes <= baselineTx) return {out, false};
  if (snap->ActualPath == "direct")
    out.Route = "p2p";
  else if (snap->ActualPath == "relay" || snap->ActualPath == "peer-relay")
    out.Route = "relay";
  else
    return {out, false};
  out.Phase = "active";
  out.Source = source;
  return {out, true};
}

}  // namespace pelorvane::app
