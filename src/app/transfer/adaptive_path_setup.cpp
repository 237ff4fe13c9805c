// Paths of an adaptive run: which ones the receiver probes, how the sender
// accepts them, their set-up and probe, the per-path WebRTC signalling, and
// how they become ready, expire and fail.
#include <algorithm>

#include "app/transfer/adaptive_stage.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "common/transport_plugin_payload.h"
#include "core/p2p/p2p_signal.h"
#include "core/plugins/private_relay_context.h"

namespace pelorvane::app {

// Takes a path from candidate to ready standby. The receiver's schedule picks candidates and the
// sender's acceptPath answers their announcements; both register through newPath and start a
// worker in setUpPath, which installs the wire, waits for a link if there is one, and probes.
// Workers report by events, and handlePathEvent turns these into readiness or failure. mu_ guards
// the stage's tables and each path's progress, res->mu guards a path's resources, and where both
// are held mu_ is taken first.
const Error ErrAdaptiveOutsideStage = Error::New("path is outside the configured transfer stage");
const Error ErrAdaptiveNoEndpoint = Error::New("independent plugin endpoint unavailable");
const Error ErrAdaptivePathTimedOut = Error::New("independent path timed out");
const Error ErrAdaptiveNoICEProof = Error::New("independent path has no matching ICE proof");
const Error ErrAdaptiveSignalRejected = Error::New("independent signal rejected");

namespace {

using common::AdaptivePathPayload;
using core::pluginwire::TransportPluginWire;

// Each byte gives two characters, so the 32 bytes asked for a nonce become the 64 characters that
// acceptPath requires.
Result<std::string> randomHex(size_t n) {
  auto b = RandomBytes(n);
  if (!b) return Fail(b.error());
  return HexEncode(*b);
}

bool isLinkKind(std::string_view kind) { return kind == "direct" || kind == "turn"; }

// The cast drops fractions, so 2.9 ms becomes 2, and 0.4 ms would become 0 but is raised to 1.
int64_t qualityMs(Duration q) {
  return std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(q).count());
}

}  // namespace

// ---------------------------------------------------------------- the path

void AdaptivePath::close() {
  std::shared_ptr<TransportPluginWire> wire;
  std::shared_ptr<AdaptivePathListener> listener;
  std::shared_ptr<AdaptivePathLink> link;
  {
    std::unique_lock lk(res->mu);
    // A second caller waits for the first to finish, so a return from close means that the
    // resources are closed. Calling it again on the same thread from inside the first close would
    // wait forever.
    if (res->closed) {
      res->cv.wait(lk, [&] { return res->closeDone; });
      return;
    }
    res->closed = true;
    // The pointers are copied so that the Close calls below run without res->mu. They stay in res,
    // and resources() keeps returning them after the close.
    wire = res->wire;
    listener = res->listener;
    link = res->link;
  }
  // Cancelling comes first, so that set-up work waiting on the path context gives up before its
  // resources are closed.
  cancel();
  if (wire) (void)wire->Close();
  if (listener) listener->Close();
  if (link) link->Close();
  std::lock_guard lk(res->mu);
  res->closeDone = true;
  res->cv.notify_all();
}

// Either pointer is null until it has been installed. The copies keep the objects alive, but close
// may still close them while the caller uses them.
std::pair<std::shared_ptr<TransportPluginWire>, std::shared_ptr<AdaptivePathLink>> AdaptivePath::resources() {
  std::lock_guard lk(res->mu);
  return {res->wire, res->link};
}

// Takes over whatever is passed. Null arguments leave earlier resources in place, so a listener or
// link can be installed first and its wire later.
bool AdaptivePath::install(std::shared_ptr<TransportPluginWire> wire, std::shared_ptr<AdaptivePathListener> listener,
                           std::shared_ptr<AdaptivePathLink> link) {
  {
    std::lock_guard lk(res->mu);
    if (!res->closed) {
      if (wire) res->wire = std::move(wire);
      if (listener) res->listener = std::move(listener);
      if (link) res->link = std::move(link);
      return true;
    }
  }
  // The path was closed in the meantime, so close will not see these objects and they are closed
  // here. Callers only have to return on false.
  if (wire) (void)wire->Close();
  if (listener) listener->Close();
  if (link) link->Close();
  return false;
}

// ---------------------------------------------------------------- admission

bool AdaptiveStage::allowed(std::string_view kind, std::string_view node) {
  if (!AdaptiveStageAllowsKind(cfg_.channel, kind)) return false;
  // A direct path must name no node, and a turn path must name one of the host's own.
  if (kind == "direct") return node.empty();
  if (kind == "turn") {
    const auto nodes = host_->Nodes();
    return !node.empty() && std::find(nodes.begin(), nodes.end(), node) != nodes.end();
  }
  for (const auto& c : host_->Capabilities()) {
    if (c.id != kind) continue;
    // A capability without nodes matches only a request without a node. One that lists nodes a and
    // b accepts a or b, but not an empty node.
    if (node.empty() && c.node_ids.empty()) return true;
    if (!node.empty() && std::find(c.node_ids.begin(), c.node_ids.end(), node) != c.node_ids.end()) return true;
  }
  return false;
}

// The caller holds mu_. Asking also restarts an elapsed window and zeroes its count. Attempts are
// not given back when a path fails, so quick failures still use up the window.
bool AdaptiveStage::probeAvailableLocked(TimePoint t) {
  if (probeWindowStart_ == TimePoint{} || t >= probeWindowStart_ + adaptive::kProbeWindow) {
    probeWindowStart_ = t;
    attempts_ = 0;
  }
  return attempts_ < adaptive::kProbesPerWindow;
}

bool AdaptiveStage::roomForPathLocked(TimePoint t) {
  // Three separate limits apply: attempts in this window, set-ups running at once, and paths
  // registered in total.
  return probeAvailableLocked(t) && probing_ < adaptive::kMaxInitializing && paths_.size() < adaptive::kMaxPaths;
}

std::shared_ptr<AdaptivePath> AdaptiveStage::newPath(std::string id, std::string kind, std::string node,
                                                     std::string nonce) {
  auto path = std::make_shared<AdaptivePath>();
  path->id = std::move(id);
  path->kind = std::move(kind);
  path->node = std::move(node);
  path->nonce = std::move(nonce);
  auto [ctx, cancel] = WithCancel(ctx_);
  path->ctx = ctx;
  path->cancel = cancel;
  path->initializing = true;
  {
    std::lock_guard lk(mu_);
    const TimePoint t = now();
    paths_[path->id] = path;
    // The id is remembered here apart from paths_, so a repeated announcement of a path that has
    // been dropped does not create it again.
    seenPaths_.insert(path->id);
    (void)probeAvailableLocked(t);
    attempts_++;
    // The "ready" event takes this count back, whether the set-up succeeded or not, so a worker
    // must end by reporting one.
    probing_++;
    lastAttempt_[{path->kind, path->node}] = t;
  }
  // The end of the path context closes the path; a close already under way
  // is not waited for here, as it may be the one that ended the context.
  std::weak_ptr<AdaptivePath> weak = path;
  ctx.OnDone([weak] {
    auto p = weak.lock();
    if (!p) return;
    {
      std::lock_guard lk(p->res->mu);
      if (p->res->closed) return;
    }
    p->close();
  });
  return path;
}

// ---------------------------------------------------------------- probing

void AdaptiveStage::schedule() {
  // Candidates are the direct path, one turn path for each node both ends know, and the plugin
  // capabilities both ends share, as far as the channel setting and nativeProbeAllowed let them
  // through.
  struct Candidate {
    std::string kind, node;
  };
  std::vector<Candidate> list;
  const bool all = cfg_.channel.empty();
  if (all || cfg_.channel == "p2p") list.push_back({"direct", ""});
  std::vector<std::string> peerNodes;
  std::vector<common::TransportPluginCapability> peerCaps;
  {
    std::lock_guard lk(mu_);
    peerNodes = peerNodes_;
    peerCaps = peerCapabilities_;
  }
  if (all || cfg_.channel == "pion")
    for (const auto& n : host_->Nodes())
      if (std::find(peerNodes.begin(), peerNodes.end(), n) != peerNodes.end()) list.push_back({"turn", n});
  for (const auto& c : common::intersectTransportPluginCapabilities(host_->Capabilities(), peerCaps)) {
    if (c.id == "direct" || !nativeProbeAllowed(c.id)) continue;
    if (c.node_ids.empty()) list.push_back({c.id, ""});
    for (const auto& n : c.node_ids) list.push_back({c.id, n});
  }
  if (list.empty()) return;
  size_t start = 0;
  {
    std::lock_guard lk(mu_);
    // The list may have changed length since the last call, so the cursor is wrapped: 5 with three
    // candidates starts at index 2.
    start = cursor_ % list.size();
  }
  for (size_t k = 0; k < list.size(); ++k) {
    const size_t i = (start + k) % list.size();
    const Candidate& c = list[i];
    {
      std::lock_guard lk(mu_);
      const TimePoint t = now();
      // The limits apply to all candidates alike, so the whole pass ends here instead of moving on
      // to the next one.
      if (!roomForPathLocked(t)) return;
      bool busy = false;
      for (const auto& [id, p] : paths_) {
        if (p->kind != c.kind || p->node != c.node) continue;
        // A kind and node pair is busy while it is active, being set up or a standby still within
        // its life. An aged standby does not block a replacement.
        if (p == active_ || p->initializing ||
            (p->localReady && p->readyAt != TimePoint{} && t - p->readyAt < adaptive::kStandbyLife))
          busy = true;
      }
      if (busy) continue;
      auto last = lastAttempt_.find({c.kind, c.node});
      // The retry pause is kept per kind and node, so one failing candidate does not delay the
      // others.
      if (last != lastAttempt_.end() && t - last->second < adaptive::kRetryAfter) continue;
    }
    // newPath takes mu_ itself, so the checks above had to release it first.
    auto id = randomHex(16);
    auto nonce = randomHex(32);
    if (!id || !nonce) return;
    auto path = newPath(*id, c.kind, c.node, *nonce);
    {
      std::lock_guard lk(mu_);
      // The next pass starts behind this candidate, so the first entries cannot use up every
      // attempt. After index 2 of three it wraps to 0.
      cursor_ = (i + 1) % list.size();
    }
    startPath(path, std::nullopt);
  }
}

void AdaptiveStage::acceptPath(const AdaptivePathPayload& msg) {
  {
    std::lock_guard lk(mu_);
    // An announcement refused for lack of room is not recorded as seen, so the receiver's repeat
    // of it can still succeed later.
    if (seenPaths_.count(msg.path_id) || !roomForPathLocked(now())) return;
  }
  if (msg.nonce.size() != 64 || !allowed(msg.kind, msg.node_id)) return;
  if (!isLinkKind(msg.kind) && !nativeProbeAllowed(msg.kind)) return;
  // For the built-in variant the host's own capability is not enough: both ends must share this
  // kind for the very node named.
  if (msg.kind == common::kPluginTailcat && host_->UsesBuiltinTailcat()) {
    std::vector<common::TransportPluginCapability> peerCaps;
    {
      std::lock_guard lk(mu_);
      peerCaps = peerCapabilities_;
    }
    bool common = false;
    for (const auto& c : common::intersectTransportPluginCapabilities(host_->Capabilities(), peerCaps)) {
      if (c.id != msg.kind) continue;
      if (c.node_ids.empty() ? msg.node_id.empty()
                             : std::find(c.node_ids.begin(), c.node_ids.end(), msg.node_id) != c.node_ids.end())
        common = true;
    }
    if (!common) return;
  }
  std::optional<common::TransportPluginCandidate> endpoint;
  if (!isLinkKind(msg.kind)) {
    // A plugin path cannot be dialled without an address and a port. Link kinds need neither, as
    // their signalling carries the connection data.
    if (!msg.endpoint || msg.endpoint->address.empty() || msg.endpoint->port == 0) return;
    endpoint = msg.endpoint;
  }
  startPath(newPath(msg.path_id, msg.kind, msg.node_id, msg.nonce), endpoint);
}

// ---------------------------------------------------------------- set-up

bool AdaptiveStage::workerSleep(const Context& ctx, Duration d) {
  // A sleeping worker is left out of busy_ and counted again before the call returns, even if the
  // sleep was cut short.
  busy_--;
  const bool ok = ctx.Sleep(d);
  busy_++;
  return ok;
}

void AdaptiveStage::startPath(const std::shared_ptr<AdaptivePath>& path,
                              std::optional<common::TransportPluginCandidate> endpoint) {
  auto self = shared_from_this();
  // If no worker starts, a failed "ready" event is offered in its place, so that the handler can
  // undo what newPath counted.
  if (!spawnWorker("adaptive-path", [self, path, endpoint] { self->setUpPath(path, endpoint); })) {
    (void)events_->TrySend(AdaptiveEvent{"ready", path, Fail(ErrCanceled)});
  }
}

void AdaptiveStage::setUpPath(const std::shared_ptr<AdaptivePath>& path,
                              const std::optional<common::TransportPluginCandidate>& endpoint) {
  CancelFunc cancel = path->cancel;
  // The limit spans the whole set-up. Cancelling ends the path context, which in turn closes the
  // path through the callback set in newPath.
  auto limit = cfg_.clock->AfterFunc(adaptive::kSetupLimit, [cancel] { cancel(); });
  // Stops the timer on every return. Without it, a path that became ready would be cancelled when
  // the limit ran out.
  struct StopLimit {
    std::shared_ptr<Timer> t;
    ~StopLimit() { t->Stop(); }
  } stop{limit};
  // The plugin host reads the node and the relay admission scope of the
  // path from the set-up context.
  common::RelayAdmissionRequest scope;
  scope.session_id = path->id;
  scope.task_id = cfg_.taskID;
  scope.offer_id = cfg_.offerID;
  scope.peer_id = cfg_.peer;
  const Context setup =
      core::WithRelayAdmissionScope(core::WithTransportPluginNode(path->ctx, path->node), std::move(scope));
  if (Status st = initializePath(path, setup, endpoint); !st) {
    (void)post(AdaptiveEvent{"ready", path, st});
    return;
  }
  // Link paths report "initialized" before they wait, because that event replays the signals held
  // so far. Without them an early offer or answer would stay queued while awaitLink waits.
  if (auto [wire, link] = path->resources(); link) {
    (void)post(AdaptiveEvent{"initialized", path, Ok()});
    if (Status st = awaitLink(path, link); !st) {
      (void)post(AdaptiveEvent{"ready", path, st});
      return;
    }
  }
  Duration quality{};
  Status st = probePath(path, &quality);
  (void)post(AdaptiveEvent{"ready", path, st, quality});
}

Status AdaptiveStage::initializePath(const std::shared_ptr<AdaptivePath>& path, const Context& setup,
                                     const std::optional<common::TransportPluginCandidate>& endpoint) {
  if (!AdaptiveStageAllowsKind(cfg_.channel, path->kind)) return Fail(ErrAdaptiveOutsideStage);
  if (isLinkKind(path->kind)) return initializeLink(path, setup);
  if (cfg_.receiver) {
    auto listener = host_->Listen(setup, path->kind, path->id);
    if (!listener) return Fail(listener.error());
    // The listener is installed before Accept, so that close can reach it while the worker waits.
    // On failure install has already closed it.
    if (!path->install(nullptr, *listener, nullptr)) return Fail(ErrCanceled);
    {
      // Written under res->mu because startFile and observePath read it there.
      std::lock_guard lk(path->res->mu);
      path->res->observation = (*listener)->Observation();
    }
    // The announcement goes out before Accept, since the sender learns from it where to dial. A
    // lost send is tolerated because retryPathStatus repeats the stored copy.
    AdaptivePathPayload p = pathMessage(*path, "path");
    const common::TransportPluginCandidate ep = (*listener)->Endpoint();
    p.endpoint = common::TransportPluginCandidate{path->kind, path->node, ep.address, ep.port};
    (void)announcePath(path, std::move(p));
    // Waiting for the peer has its own limit within that of the whole set-up.
    auto [actx, acancel] = WithTimeout(path->ctx, adaptive::kAcceptLimit);
    ScopedCancel guard(acancel);
    auto conn = (*listener)->Accept(actx);
    if (!conn) return Fail(conn.error());
    if (!path->install(std::make_shared<TransportPluginWire>(std::move(*conn), cfg_.clock), nullptr, nullptr))
      return Fail(ErrCanceled);
    return Ok();
  }
  // Only the sender gets here, and it can dial a plugin path only at the endpoint taken from the
  // announcement.
  if (!endpoint) return Fail(ErrAdaptiveNoEndpoint);
  auto stream = host_->Dial(setup, path->kind, *endpoint, path->id);
  if (!stream) return Fail(stream.error());
  if (!path->install(std::make_shared<TransportPluginWire>(std::move(stream->conn), cfg_.clock), nullptr, nullptr))
    return Fail(ErrCanceled);
  std::lock_guard lk(path->res->mu);
  path->res->observation = stream->observation;
  return Ok();
}

Status AdaptiveStage::initializeLink(const std::shared_ptr<AdaptivePath>& path, const Context& setup) {
  AdaptiveLinkRequest req;
  req.ctx = setup;
  req.pathID = path->id;
  req.kind = path->kind;
  req.node = path->node;
  // The path stores the link and the link may keep these callbacks, so owning pointers here would
  // form a cycle.
  std::weak_ptr<AdaptiveStage> weakStage = weak_from_this();
  std::weak_ptr<AdaptivePath> weakPath = path;
  req.signal = [weakStage, weakPath](std::string_view type, const std::string& text) -> Status {
    auto s = weakStage.lock();
    auto p = weakPath.lock();
    if (!s || !p) return Fail(ErrCanceled);
    AdaptivePathPayload m = s->pathMessage(*p, std::string(type));
    // Signals travel without the nonce; handleP2PSignal matches them by id, kind and node.
    m.nonce.clear();
    if (type == "offer" || type == "answer")
      m.description = text;
    else if (type == "candidate")
      m.candidate = text;
    else
      return Fail(ErrAdaptiveSignalRejected);
    return s->send(std::move(m));
  };
  req.onPathState = [weakStage, weakPath](const common::P2PPathState& st) {
    // A brief "disconnected" counts as a failure too. Only an event is offered from this callback,
    // so the decision falls in handlePathEvent.
    if (st.Phase != "failed" && st.Phase != "closed" && st.Phase != "disconnected") return;
    auto s = weakStage.lock();
    auto p = weakPath.lock();
    if (s && p) (void)s->events_->TrySend(AdaptiveEvent{"path_failed", p, Ok()});
  };
  auto link = host_->OpenLink(req);
  if (!link) return Fail(link.error());
  // Installed before Start, so that a close during the start still reaches the link.
  if (!path->install(nullptr, nullptr, *link)) return Fail(ErrCanceled);
  if (Status st = (*link)->Start(); !st) return st;
  auto conn = (*link)->Stream(path->ctx);
  if (!conn) return Fail(conn.error());
  if (!path->install(std::make_shared<TransportPluginWire>(std::move(*conn), cfg_.clock), nullptr, nullptr))
    return Fail(ErrCanceled);
  // The announcement must precede the offer that awaitLink sends, because the sender drops signals
  // for a path it has not registered.
  if (cfg_.receiver) (void)announcePath(path, pathMessage(*path, "path"));
  return Ok();
}

Status AdaptiveStage::awaitLink(const std::shared_ptr<AdaptivePath>& path, const std::shared_ptr<AdaptivePathLink>& link) {
  if (cfg_.receiver) {
    // The receiver makes the offer and the sender answers it in applySignal.
    if (Status st = link->Offer(); !st) return st;
  }
  const TimePoint until = now() + adaptive::kReadyWait;
  while (!link->IsReady()) {
    if (path->ctx.Done()) return Fail(path->ctx.Err());
    if (now() >= until) return Fail(ErrAdaptivePathTimedOut);
    // A false return means that the context ended during the wait, so the loop stops at once
    // instead of running on to kReadyWait.
    if (!workerSleep(path->ctx, adaptive::kReadyPoll)) return Fail(path->ctx.Err());
  }
  const common::P2PPathState st = link->RefreshPathState();
  const std::string want = path->kind == "direct" ? "p2p" : "relay";
  // An open channel is not enough: the observed route must fit the kind. A "direct" path that
  // really runs over a relay would otherwise be ranked as direct.
  if (st.Phase != "active" || st.Route != want) return Fail(ErrAdaptiveNoICEProof);
  return Ok();
}

Status AdaptiveStage::probePath(const std::shared_ptr<AdaptivePath>& path, Duration* quality) {
  auto [wire, link] = path->resources();
  if (!wire) return Fail(ErrCanceled);
  // Binds the probe to this path, nonce, task, offer and file size, so both ends must build it
  // from the same values.
  const core::pluginwire::TransportPluginIdentity id{path->id, path->nonce, cfg_.taskID, cfg_.offerID, cfg_.fileSize};
  auto [ctx, cancel] = WithTimeout(path->ctx, adaptive::kProbeLimit);
  ScopedCancel guard(cancel);
  if (cfg_.receiver) {
    // The receiver times its whole side of the probe, including the wait for the client, while the
    // sender gets the round trip from ClientProbe. The two figures are not the same measure.
    const TimePoint began = now();
    Status st = wire->ServerProbe(ctx, id);
    *quality = now() - began;
    return st;
  }
  auto rtt = wire->ClientProbe(ctx, id);
  if (!rtt) return Fail(rtt.error());
  *quality = *rtt;
  return Ok();
}

// ---------------------------------------------------------------- messages

AdaptivePathPayload AdaptiveStage::pathMessage(const AdaptivePath& path, std::string phase) const {
  // The nonce is filled in for "path" and "ready", which the peer checks it on; callers clear it
  // for the other phases.
  AdaptivePathPayload p;
  p.phase = std::move(phase);
  p.path_id = path.id;
  p.kind = path.kind;
  p.node_id = path.node;
  p.nonce = path.nonce;
  return p;
}

Status AdaptiveStage::announcePath(const std::shared_ptr<AdaptivePath>& path, AdaptivePathPayload payload) {
  {
    std::lock_guard lk(path->res->mu);
    // Stored before the send, so that retryPathStatus can repeat the announcement even if this
    // send fails.
    path->res->announcement = payload;
  }
  return send(std::move(payload));
}

Status AdaptiveStage::sendReady(const std::shared_ptr<AdaptivePath>& path) {
  AdaptivePathPayload p = pathMessage(*path, "ready");
  {
    // The lock is needed because handlePathEvent writes the quality under mu_.
    std::lock_guard lk(mu_);
    p.quality_ms = qualityMs(path->quality);
  }
  return send(std::move(p));
}

void AdaptiveStage::retryPathStatus() {
  struct Due {
    std::shared_ptr<AdaptivePath> path;
    bool announce, ready;
  };
  std::vector<Due> due;
  {
    std::lock_guard lk(mu_);
    if (!accepted_ || closing_) return;
    const TimePoint t = now();
    for (const auto& [id, p] : paths_) {
      // The receiver repeats its announcement until the peer reports ready. Either end repeats
      // "ready" while its own standby life lasts, so one lost message does not strand a path.
      const bool announce = cfg_.receiver && !p->peerReady;
      const bool ready = p->localReady && t - p->localReadyAt < adaptive::kStandbyLife;
      if (announce || ready) due.push_back({p, announce, ready});
    }
  }
  // The paths were collected under mu_ but are handled without it, since sendReady locks it again.
  for (const Due& d : due) {
    if (d.announce) {
      std::optional<AdaptivePathPayload> a;
      {
        std::lock_guard lk(d.path->res->mu);
        a = d.path->res->announcement;
      }
      // There is no announcement yet while the set-up has not reached that step.
      if (a) (void)send(*a);
    }
    if (d.ready) (void)sendReady(d.path);
  }
}

void AdaptiveStage::expireStandbys() {
  std::vector<std::shared_ptr<AdaptivePath>> expired;
  {
    std::lock_guard lk(mu_);
    const TimePoint t = now();
    for (auto it = paths_.begin(); it != paths_.end();) {
      const auto& p = it->second;
      // With no active path, the pending one is the only way forward, so it is kept even beyond
      // its life while the handshake runs.
      const bool chosen = !active_ && pending_ && pending_->path == p;
      if (p != active_ && !p->initializing && !chosen && p->localReadyAt != TimePoint{} &&
          t - p->localReadyAt > adaptive::kStandbyLife) {
        // While another path still carries the file, an aged successor is dropped together with
        // its selection, which leaves choose free to pick again.
        if (pending_ && pending_->path == p) pending_.reset();
        p->localReady = p->peerReady = false;
        expired.push_back(p);
        // erase returns the next element; advancing the old iterator would be invalid.
        it = paths_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& p : expired) {
    // close may wait for another close to finish, so it runs after mu_ has been released.
    p->close();
    AdaptivePathPayload m = pathMessage(*p, "failed");
    m.nonce.clear();
    (void)send(std::move(m));
  }
}

void AdaptiveStage::handlePeerReady(const AdaptivePathPayload& msg) {
  std::lock_guard lk(mu_);
  auto it = paths_.find(msg.path_id);
  if (it == paths_.end()) return;
  AdaptivePath& p = *it->second;
  // The nonce ties the message to this very path, so a "ready" that only knows its id is ignored.
  if (p.kind != msg.kind || p.node != msg.node_id || p.nonce != msg.nonce) return;
  // Only the first "ready" sets the time and quality. The peer repeats the message, and refreshing
  // the time would keep an old standby alive.
  if (!p.peerReady) {
    p.peerQuality = std::chrono::milliseconds(std::max<int64_t>(0, msg.quality_ms));
    p.peerReadyAt = now();
  }
  p.peerReady = true;
  // The earlier time counts: ready here at 10 s and at the peer at 14 s gives 10 s. It is set
  // once, and handlePathEvent sets it when this end is the later one.
  if (p.localReady && p.readyAt == TimePoint{}) p.readyAt = std::min(p.localReadyAt, p.peerReadyAt);
}

// ---------------------------------------------------------------- signalling

void AdaptiveStage::handleP2PSignal(const AdaptivePathPayload& msg) {
  std::shared_ptr<AdaptivePath> path;
  std::shared_ptr<AdaptivePathLink> link;
  {
    std::lock_guard lk(mu_);
    if (closing_) return;
    auto it = paths_.find(msg.path_id);
    if (it == paths_.end()) return;
    path = it->second;
    if (path->kind != msg.kind || path->node != msg.node_id) return;
    link = path->resources().second;
    // Signals can arrive before the link exists. They are held up to a limit and replayed on
    // "initialized"; beyond the limit they are dropped.
    if (!link || !link->HasPeerConnection()) {
      if (path->pendingSignals.size() < adaptive::kMaxHeldSignals) path->pendingSignals.push_back(msg);
      return;
    }
  }
  // Runs after mu_ is released, because applySignal takes it again.
  applySignal(path, link, msg);
}

void AdaptiveStage::applySignal(const std::shared_ptr<AdaptivePath>& path, const std::shared_ptr<AdaptivePathLink>& link,
                                const AdaptivePathPayload& msg) {
  if (msg.phase == "profile") {
    if (!msg.profile) return;
    {
      std::lock_guard lk(mu_);
      // Kept because it may come too early: applyProfile needs the remote ICE fragment. It is
      // tried again after each accepted candidate signal and after the own profile is ready.
      path->peerProfile = msg.profile;
    }
    applyProfile(path, *msg.profile);
    return;
  }
  if (msg.phase == "candidate") {
    auto text = common::JsonValue::FromText(msg.candidate);
    if (!text) return;
    auto c = core::ParseICECandidatePayload(*text);
    if (!c) return;
    // ICE candidates cannot be added before the remote description, so early ones wait here until
    // it has been set.
    if (!link->HasRemoteDescription()) {
      std::lock_guard lk(mu_);
      if (path->remoteCandidates.size() < adaptive::kMaxHeldSignals) path->remoteCandidates.push_back(*c);
      return;
    }
    // Punching is allowed only towards a candidate that the session has accepted.
    if (link->AddCandidate(*c)) link->AllowPunchCandidate(*c);
    std::optional<common::NATProfilePayload> stored;
    {
      std::lock_guard lk(mu_);
      stored = path->peerProfile;
    }
    if (stored) applyProfile(path, *stored);
    return;
  }
  const bool offer = msg.phase == "offer";
  // The sender accepts only offers and the receiver only answers, so a description sent the wrong
  // way round is ignored.
  if (!(offer && !cfg_.receiver) && !(msg.phase == "answer" && cfg_.receiver)) return;
  auto desc = core::webrtc::ParseSessionDescriptionJson(msg.description);
  // The type inside the description must agree with the phase of the message that carried it.
  if (!desc || desc->type != msg.phase) return;
  Status st = link->SetRemoteDescription(*desc);
  if (st) {
    std::vector<core::webrtc::IceCandidateInit> held;
    {
      std::lock_guard lk(mu_);
      // The held candidates are swapped out under the lock and added without it, now that the
      // remote description is in place.
      held.swap(path->remoteCandidates);
    }
    for (const auto& c : held)
      if (link->AddCandidate(c)) link->AllowPunchCandidate(c);
    if (offer) {
      auto answer = link->Answer();
      if (!answer) {
        st = Fail(answer.error());
      } else {
        AdaptivePathPayload m = pathMessage(*path, "answer");
        m.nonce.clear();
        m.description = core::webrtc::SessionDescriptionToJson(*answer);
        if (m.description.empty())
          st = Fail(ErrAdaptiveSignalRejected);
        else
          (void)send(std::move(m));
      }
    }
  }
  if (!st) {
    // A path whose description could not be applied or answered cannot connect, so it fails at
    // once instead of waiting for the timeout.
    failPath(path, true);
    return;
  }
  // Comes last because the profile needs both ICE fragments, and on the sender the local one
  // exists only once the answer is set.
  startProfile(path);
}

void AdaptiveStage::startProfile(const std::shared_ptr<AdaptivePath>& path) {
  if (path->kind != "direct") return;
  auto link = path->resources().second;
  if (!link || !link->PunchEnabled()) return;
  {
    std::lock_guard lk(mu_);
    // Descriptions may be repeated; the flag keeps the probe to one per path.
    if (path->profileStarted) return;
    path->profileStarted = true;
  }
  auto self = shared_from_this();
  (void)spawnWorker("adaptive-profile", [self, path, link] {
    auto [ctx, cancel] = WithTimeout(path->ctx, adaptive::kProbeLimit);
    ScopedCancel guard(cancel);
    auto profile = link->ProbeProfile(ctx);
    // Without a profile no event is posted, and the path goes on without sending one.
    if (!profile) return;
    AdaptiveEvent ev{"profile", path, Ok()};
    ev.profile = std::move(profile);
    (void)self->post(std::move(ev));
  });
}

void AdaptiveStage::applyProfile(const std::shared_ptr<AdaptivePath>& path, const common::NATProfilePayload& profile) {
  auto link = path->resources().second;
  if (!link || profile.sender_id != cfg_.peer) return;
  const auto [local, remote] = link->Fragments();
  // The profile's session id must equal the remote ICE fragment, so a profile made for another
  // session is not used. An empty fragment means that it is too early to tell.
  if (remote.empty() || profile.session_id != remote) return;
  // The target fields are optional: an empty one is accepted, a filled one must name this end.
  if (!profile.target_session_id.empty() && profile.target_session_id != local) return;
  if (!profile.target_client_id.empty() && profile.target_client_id != cfg_.self) return;
  // One plan at a time per path: a peer repeating its profile gets no more.
  {
    std::lock_guard lk(path->res->mu);
    if (path->res->punching) return;
    path->res->punching = true;
  }
  (void)spawnWorker("adaptive-punch", [path, link, profile] {
    auto [ctx, cancel] = WithTimeout(path->ctx, adaptive::kProbeLimit);
    ScopedCancel guard(cancel);
    link->ApplyPunchPlan(ctx, profile);
    // Clearing the flag lets a later profile, for instance after a new candidate, start another
    // plan.
    std::lock_guard lk(path->res->mu);
    path->res->punching = false;
  });
}

// ---------------------------------------------------------------- events

AdaptiveStage::Done AdaptiveStage::handlePathEvent(const AdaptiveEvent& ev) {
  const auto& path = ev.path;
  if (!path) return {};
  if (ev.kind == "ready") {
    {
      std::lock_guard lk(mu_);
      auto it = paths_.find(path->id);
      // Only the first "ready" of a path still registered passes. The initializing flag thus
      // ensures that probing_ is lowered once.
      if (it == paths_.end() || it->second != path || !path->initializing) return {};
      path->initializing = false;
      probing_ = std::max(0, probing_ - 1);
      // err is a Status and tests true on success, so this branch is the successful one.
      if (ev.err) {
        path->localReady = true;
        path->localReadyAt = now();
        path->quality = ev.quality;
        if (path->peerReady) path->readyAt = std::min(path->localReadyAt, path->peerReadyAt);
      }
    }
    // failPath is called after the lock above has been released.
    if (!ev.err) {
      failPath(path, true);
      return {};
    }
    (void)sendReady(path);
    return {};
  }
  if (ev.kind == "initialized") {
    if (!ev.err) {
      failPath(path, true);
      return {};
    }
    std::vector<AdaptivePathPayload> held;
    {
      std::lock_guard lk(mu_);
      // The queue is emptied first, so a signal that has to be held again goes into a new queue
      // and not into the one being walked.
      held.swap(path->pendingSignals);
    }
    for (const auto& m : held) handleP2PSignal(m);
    return {};
  }
  if (ev.kind == "path_failed") {
    bool isActive = false;
    {
      std::lock_guard lk(mu_);
      auto it = paths_.find(path->id);
      if (it == paths_.end() || it->second != path) return {};
      isActive = path == active_;
    }
    if (isActive) {
      // The active path is not failed directly. Closing its wire cuts the running transfer, whose
      // result then arrives as a "file" event from startFile's worker.
      if (auto wire = path->resources().first) (void)wire->Close();
    } else {
      failPath(path, true);
    }
    return {};
  }
  if (ev.kind == "profile") {
    if (!ev.profile) return {};
    AdaptivePathPayload m = pathMessage(*path, "profile");
    m.nonce.clear();
    m.kind = "direct";
    m.profile = ev.profile;
    (void)send(std::move(m));
    std::optional<common::NATProfilePayload> stored;
    {
      std::lock_guard lk(mu_);
      stored = path->peerProfile;
    }
    // The peer's profile may have arrived before this end was able to apply it, so it is tried
    // again here.
    if (stored) applyProfile(path, *stored);
  }
  return {};
}

}  // namespace pelorvane::app
