// One plugin attempt of the server relay between the two ends of a task:
// the sender offers the common capabilities, the receiver listens on every
// candidate and offers them, the sender dials and probes them all at once,
// chooses one, and the file runs over it.
#include <algorithm>
#include <map>
#include <set>

#include "app/plugins/plugin_attempts.h"
#include "app/plugins/plugin_transfers.h"
#include "app/signalling/room_records.h"
#include "base/scope_exit.h"
#include "core/p2p/p2p_manager.h"
#include "core/plugins/plugin_selection.h"
#include "core/plugins/private_relay_context.h"
#include "core/plugins/transport_plugin_host.h"
#include "core/pluginwire/data_channel_carrier.h"
#include "core/pluginwire/plugin_wire.h"
#include "core/pluginwire/shared_conn.h"
#include "transfer/attempt.h"

namespace pelorvane::app {

namespace {

using namespace std::chrono_literals;
using common::TransportPluginCandidate;
using common::TransportPluginCapability;
using common::TransportPluginPayload;
using core::TransportPluginSample;
using core::pluginwire::TransportPluginConn;
using core::pluginwire::TransportPluginWire;
using transfer::IsEndedStatus;

// How long a failed direct path stays out of the sender's capabilities: a failure 29 s ago
// excludes it, one 30 s ago no longer does.
constexpr Duration kPluginFailureHold = 30s;
constexpr Duration kCapabilitiesWait = 45s;
// This and the next two are added to the manager's relay admission timeout. With an admission of
// 12 s the sender waits 30 s for the offer and gives its probes 20 s, while the receiver accepts
// for 22 s.
constexpr Duration kOfferWaitExtra = 18s;
constexpr Duration kConnectBoundExtra = 8s;
constexpr Duration kAcceptBoundExtra = 10s;
constexpr Duration kShortWrite = 1s;
constexpr Duration kP2PPoll = 20ms;
constexpr Duration kP2POfferWrite = 3s;
const Error ErrPathClosed = Error::New("transport plugin path closed");

// One candidate path of an attempt. Once closed, a wire or listener handed
// to it is closed at once, so a late dial, listen or accept leaks nothing.
struct PluginPath {
  std::string id;
  TransportPluginCandidate candidate;
  // An ID still empty after hand-back means that no probe ran; the sender then leaves the path out
  // of the choice.
  TransportPluginSample sample;  // written by the opening task before hand-back

  // Plugin and node together, so one plugin on two nodes makes two separate paths.
  std::string key() const { return common::TransportPluginPathKey(candidate.id, candidate.node_id); }

  bool setWire(std::shared_ptr<TransportPluginWire> w) { return storeOrClose(wire_, std::move(w)); }
  bool setListener(std::shared_ptr<core::TransportPluginListener> l) { return storeOrClose(listener_, std::move(l)); }
  std::shared_ptr<TransportPluginWire> wire() {
    std::lock_guard lk(mu_);
    return wire_;
  }
  std::shared_ptr<core::TransportPluginListener> listener() {
    std::lock_guard lk(mu_);
    return listener_;
  }
  // Takes the handles out under the lock and closes them after releasing it, so a slow Close does
  // not block wire() or listener(). A second call finds both slots empty and does nothing.
  void close() {
    std::shared_ptr<TransportPluginWire> w;
    std::shared_ptr<core::TransportPluginListener> l;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      w = std::move(wire_);
      l = std::move(listener_);
    }
    if (w) (void)w->Close();
    if (l) (void)l->Close();
  }

 private:
  // The closed flag is tested and the slot filled under one lock. So either close() finds the new
  // handle and closes it, or this sees the flag and closes it here; false tells the caller that
  // the path is gone.
  template <class T>
  bool storeOrClose(std::shared_ptr<T>& slot, std::shared_ptr<T> v) {
    {
      std::lock_guard lk(mu_);
      if (!closed_) {
        slot = std::move(v);
        return true;
      }
    }
    (void)v->Close();
    return false;
  }

  std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<TransportPluginWire> wire_;
  std::shared_ptr<core::TransportPluginListener> listener_;
};
using PathRef = std::shared_ptr<PluginPath>;

// Closes every path of an attempt on every return.
struct PathSet {
  // Used by the attempt's own thread alone. Tasks hold their own PathRef, so a path outlives this
  // set while a task still works on it.
  std::vector<PathRef> all;
  ~PathSet() {
    for (auto& p : all) p->close();
  }
  PathRef add(std::string id, TransportPluginCandidate c) {
    auto p = std::make_shared<PluginPath>();
    p->id = std::move(id);
    p->candidate = std::move(c);
    all.push_back(p);
    return p;
  }
  void closeAllBut(const PathRef& keep) {
    for (auto& p : all)
      if (p != keep) p->close();
  }
};

// One entry for each plugin and node: A without nodes and B with n1 and n2 give A with an empty
// node, B/n1 and B/n2. Address and port stay blank until a listener supplies them.
std::vector<TransportPluginCandidate> candidatesOf(const std::vector<TransportPluginCapability>& caps) {
  std::vector<TransportPluginCandidate> out;
  for (const auto& c : caps) {
    if (c.node_ids.empty()) out.push_back({c.id, "", "", 0});
    for (const auto& n : c.node_ids) out.push_back({c.id, n, "", 0});
  }
  return out;
}

int64_t wholeMs(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

std::shared_ptr<TransportPluginWire> wireOver(std::unique_ptr<TransportPluginConn> conn) {
  return std::make_shared<TransportPluginWire>(std::move(conn));
}

// A message of the phase for the negotiation, sent within 1 s; its error is ignored.
void signalBriefly(PluginTransfers& app, const Context& ctx, const TaskRef& task, std::string phase,
                   std::string negotiation, TransportPluginPayload p = {}) {
  // Overwrites both fields, so callers fill in just what else their phase needs.
  p.phase = std::move(phase);
  p.negotiation_id = std::move(negotiation);
  auto [c, stop] = WithTimeout(ctx, kShortWrite);
  ScopedCancel g(stop);
  (void)app.pluginSignal(c, task, std::move(p));
}

}  // namespace

std::shared_ptr<core::TransportPluginHost> PluginTransfers::pluginManager() {
  // The host's method expects mu to be held. The shared pointer lets callers use the manager after
  // the lock is gone; it may be null, which they test.
  std::shared_lock lk(app_.mu);
  return host_->pluginManagerLocked();
}

// Reads the manager anew on each turn, so one set or replaced during the wait is noticed. It has
// no time limit of its own: the caller's context must supply one.
Status PluginTransfers::waitPluginP2P(const Context& ctx) {
  for (;;) {
    std::shared_ptr<P2PManager> m;
    {
      std::shared_lock lk(app_.mu);
      m = app_.p2pMgr;
    }
    if (m && m->IsReady()) return Ok();
    if (ctx.WaitFor(kP2PPoll)) return Fail(ctx.Err());
  }
}

Status PluginTransfers::sendTransportPluginP2POffer(const Context& ctx) {
  std::shared_ptr<P2PManager> m;
  std::string room, self;
  {
    std::shared_lock lk(app_.mu);
    m = app_.p2pMgr;
    room = app_.currentGroup;
    self = app_.clientID;
  }
  std::shared_ptr<core::P2PManager> session = m ? m->CoreManager() : nullptr;
  // The peer connection must already exist, so the receiver creates its data channel before
  // calling this.
  if (!session || !session->PeerConnection()) return Fail("direct transport unavailable");
  if (ctx.Done()) return Fail(ctx.Err());
  // The session makes and sets the offer; it goes to the room on the room
  // socket within the bound of every plugin message.
  auto [c, stop] = WithTimeout(ctx, kP2POfferWrite);
  ScopedCancel g(stop);
  return session->SendOffer([&](const common::SignalMessage& offer) {
    return host_->writeTransportPluginMessageOn(c, nullptr, "offer", room, self, offer.payload);
  });
}

StageResult PluginTransfers::tryTransportPluginTransfer(const TaskRef& task) {
  if (!task) return {};
  // Any value with a non-blank character turns the plugins off for this transfer; one made of
  // spaces counts as unset.
  if (const char* force = std::getenv(transfer::kForceTransportVar);
      force && std::string_view(force).find_first_not_of(" \t\r\n") != std::string_view::npos)
    return {};
  const auto peer = host_->taskTransportCapabilities(task);
  if (peer.empty()) return {};
  auto [ctx, cancel] = host_->transportPluginTaskContext(task);
  ScopedCancel guard(cancel);
  std::string direction;
  {
    std::shared_lock lk(app_.mu);
    direction = task->Direction;
  }
  if (common::intersectTransportPluginCapabilities(transportPluginCapabilities(), peer).empty()) {
    if (direction == "upload") {
      // A receiver may already be waiting up to 45 s for capabilities. It waits with an empty
      // negotiation ID, so this fallback under a fresh ID can end that wait early.
      if (auto id = RandomHexID(16)) signalBriefly(*this, ctx, task, "fallback", *id);
    }
    return {};
  }
  // Each run of the lambda is a whole attempt with new IDs and paths; what carries over is the
  // history of failures and selections.
  const StageResult last = RepeatPluginAttempts(ctx, [&] {
    return direction == "upload" ? sendViaTransportPlugins(ctx, task) : receiveViaTransportPlugins(ctx, task);
  });
  // A terminated task is reported as handled, with its reason, which sets it apart from a failed
  // negotiation that leaves the file to other channels.
  if (ctx.Done() && host_->isTaskTerminated()) return {true, Fail(host_->terminationReason())};
  if (!last.handled && !last.result)
    writeLogf("Server relay plugin negotiation failed; trying remaining permitted channels");
  return last;
}

StageResult PluginTransfers::sendViaTransportPlugins(const Context& ctx, const TaskRef& task) {
  std::string room;
  {
    std::shared_lock lk(app_.mu);
    room = app_.currentGroup;
  }
  const auto peer = host_->taskTransportCapabilities(task);
  auto common = common::intersectTransportPluginCapabilities(transportPluginCapabilities(), peer);
  // One call gives two things: when the direct path last failed (a default time means no failure)
  // and the key selected before, which goes to SelectTransportPlugin further down.
  auto [directFailedAt, selectedKey] = transportPluginHistory(std::string(common::kCapabilityDirect));
  if (directFailedAt != WallTime{} && clock_->WallNow() - directFailedAt < kPluginFailureHold)
    std::erase_if(common, [](const TransportPluginCapability& c) { return c.id == common::kCapabilityDirect; });
  if (common.empty()) return {};
  auto negotiation = RandomHexID(16);
  if (!negotiation) return {false, Fail(negotiation.error())};

  TransportPluginPayload caps;
  caps.phase = "capabilities";
  caps.negotiation_id = *negotiation;
  caps.capabilities = common;
  if (Status st = pluginSignal(ctx, task, caps); !st) return {false, st};

  auto mgr = pluginManager();
  const Duration admission = mgr ? mgr->RelayAdmissionTimeout() : Duration::zero();
  auto inbox = pluginInbox();
  auto fallback = [&](const Context& c) { signalBriefly(*this, c, task, "fallback", *negotiation); };

  Result<TransportPluginPayload> offer;
  {
    auto [c, stop] = WithTimeout(ctx, admission + kOfferWaitExtra);
    ScopedCancel g(stop);
    offer = waitTransportPluginSignal(c, inbox, "offer", *negotiation);
  }
  if (!offer || offer->phase == "fallback" || offer->candidates.empty()) {
    fallback(ctx);
    return {false, Fail("optional transport offer unavailable")};
  }

  // Session ID and nonce come from the receiver's offer, the rest from this end's own task. The
  // receiver builds the same five fields on its side, and both probes are given them.
  core::pluginwire::TransportPluginIdentity identity;
  Context attempt;
  {
    std::shared_lock lk(app_.mu);
    identity = {offer->session_id, offer->nonce, task->ID, task->OfferID, task->FileSize};
    attempt = host_->privateRelayTaskContext(ctx, *task, offer->session_id);
  }
  // Bounds the probes alone. Wires are opened under attempt, the parent, so the chosen one lives
  // on when this timer runs out during the file.
  auto [connect, stopConnect] = WithTimeout(attempt, admission + kConnectBoundExtra);
  ScopedCancel connectGuard(stopConnect);

  std::set<std::string> allowed;
  for (const auto& c : candidatesOf(common)) allowed.insert(common::TransportPluginPathKey(c.id, c.node_id));

  PathSet paths;
  std::map<std::string, PathRef> byKey;
  // Takes just the candidates that this end proposed itself, and the first of any duplicates, so
  // the peer cannot bring in a plugin or node outside the common set.
  for (const auto& c : offer->candidates) {
    const std::string key = common::TransportPluginPathKey(c.id, c.node_id);
    if (!allowed.count(key) || byKey.count(key)) continue;
    byKey[key] = paths.add(c.id, c);
  }
  std::shared_ptr<P2PManager> p2p;
  {
    std::shared_lock lk(app_.mu);
    p2p = app_.p2pMgr;
  }
  // Room for every path, so a task never blocks on handing back.
  auto results = std::make_shared<Chan<PathRef>>(std::max<size_t>(paths.all.size(), 1));
  for (const PathRef& path : paths.all) {
    const bool direct = path->id == common::kCapabilityDirect;
    // The direct path gets its wire here, perhaps before the P2P session is ready; its probe waits
    // for that.
    if (direct) {
      std::shared_ptr<core::P2PManager> core = p2p ? p2p->CoreManager() : nullptr;
      if (!core) {
        results->TrySend(path);
        continue;
      }
      path->setWire(wireOver(std::make_unique<core::pluginwire::TransportPluginDataChannel>(
          attempt, core::pluginwire::P2PCarrierSession(core))));
    }
    // Shared objects are captured by value because a probe can still be running when the
    // collecting loop gives up; its late hand-back then goes into a channel it keeps alive itself.
    auto probe = [this, path, results, attempt, connect, identity, task, mgr, direct] {
      const TimePoint start = clock_->Now();
      Status opened = Ok();
      if (direct) {
        opened = waitPluginP2P(connect);
      } else if (!mgr) {
        opened = Fail("transport plugin manager unavailable");
      } else {
        core::TransportPluginEndpoint ep{path->candidate.address, path->candidate.port, path->candidate.node_id};
        // Dialled under attempt, not connect: the file later runs over this stream and must not
        // end with the probes' time limit.
        auto stream = mgr->Dial(attempt, path->id, ep);
        if (!stream) {
          opened = Fail(stream.error());
        } else {
          path->setWire(wireOver(core::pluginwire::ShareTransportPluginConn(*stream)));
        }
      }
      Duration rtt{};
      if (opened) {
        auto w = path->wire();
        // Null when the path was closed during the dial; setWire has then closed the new wire
        // already.
        if (!w) {
          opened = Fail(ErrPathClosed);
        } else if (auto r = w->ClientProbe(connect, identity); !r) {
          opened = Fail(r.error());
        } else {
          rtt = *r;
        }
      }
      TransportPluginSample& s = path->sample;
      s.ID = path->key();
      s.ProtocolReady = bool(opened);
      // The elapsed time covers opening and probe, so the round trip is taken off: 180 ms in all
      // with a 40 ms probe leaves 140 ms. The floor of zero guards against a probe time above the
      // elapsed time.
      s.ConnectTime = std::max(Duration::zero(), clock_->Now() - start - rtt);
      s.ProbeTime = rtt;
      s.ProbeBytes = core::kTransportProbeBytes;
      s.MeasuredAt = clock_->WallNow();
      // Read before failTransportPlugin below, so the sample carries an earlier failure and not
      // the one of this probe.
      s.FailedAt = transportPluginHistory(s.ID).first;
      // A probe that passes just as the bound ends counts as not ready too. The failure goes into
      // the history only while the attempt and the task still run, so a cancelled transfer does
      // not mark a good path as failed.
      if (!opened || connect.Done()) {
        s.ProtocolReady = false;
        if (!attempt.Done() && host_->checkTransferTask(task)) failTransportPlugin(s.ID, task);
        path->close();
      }
      if (mgr) mgr->RecordProbe(path->id, wholeMs(s.ConnectTime), core::GoodputMbps(s), s.ProtocolReady);
      results->TrySend(path);
    };
    // A path whose task did not start is still handed back, since the loop below expects one
    // result for each path.
    if (!host_->spawnRoomTask("plugin-probe", std::move(probe))) {
      path->close();
      results->TrySend(path);
    }
  }

  std::vector<TransportPluginSample> samples;
  // Waits for every path, not the first ready one, so the choice compares them all. When connect
  // ends, the samples gathered so far decide.
  for (size_t i = 0; i < paths.all.size(); ++i) {
    auto r = results->Recv(connect);
    if (!r) break;
    if (!(*r)->sample.ID.empty()) samples.push_back((*r)->sample);
  }
  int64_t left = 0;
  {
    std::shared_lock lk(app_.mu);
    // Bytes still to send: a file of 1000 MB resumed at 400 MB is weighed as 600 MB.
    left = task->FileSize - task->ResumeBytes;
  }
  const std::string choice = core::SelectTransportPlugin(samples, left, selectedKey, clock_->WallNow());
  auto chosenIt = byKey.find(choice);
  if (choice.empty() || chosenIt == byKey.end()) {
    fallback(attempt);
    return {false, Fail("no optional transport passed application probe")};
  }
  const PathRef chosen = chosenIt->second;
  const TransportPluginCandidate cand = chosen->candidate;

  auto file = transportPluginFileContext(attempt, task, room, *negotiation, identity.session_id, cand);
  if (!file) return {false, Fail(file.error())};
  // Covers the early returns. After the file has run, cleanup is also called by hand, so it runs
  // twice on that way and must bear it.
  OnExit cleanup{file->cleanup};

  TransportPluginPayload selected;
  selected.phase = "selected";
  selected.negotiation_id = *negotiation;
  selected.session_id = identity.session_id;
  selected.selected_id = cand.id;
  selected.selected_node_id = cand.node_id;
  if (Status st = pluginSignal(attempt, task, selected); !st) {
    fallback(attempt);
    return {false, st};
  }
  // The other paths stay open until the peer has been sent the choice, and are closed before the
  // file starts.
  paths.closeAllBut(chosen);
  selectTransportPlugin(choice, wholeMs(chosen->sample.ConnectTime), task);

  Status ran = executeTransportPluginFileObserved(file->ctx, task, chosen->wire(), chosen->id, "");
  file->cleanup();
  auto clearSelection = [&] {
    if (mgr) mgr->MarkSelectedNode("", "");
  };
  // Checked before the result is judged, so a cancelled run is neither recorded as a path failure
  // nor tried again on another node.
  if (attempt.Done() || !host_->checkTransferTask(task)) {
    clearSelection();
    return {false, Fail(ErrCanceled)};
  }
  if (ran) return {true, Ok()};

  // The sender's run can fail although the receiver has the whole file, for example when the path
  // breaks at the very end. A "complete" naming the same session, plugin and node within 1 s turns
  // the failure into success.
  Result<TransportPluginPayload> complete;
  {
    auto [c, stop] = WithTimeout(attempt, kShortWrite);
    ScopedCancel g(stop);
    complete = waitTransportPluginSignal(c, inbox, "complete", *negotiation);
  }
  if (attempt.Done() || !host_->checkTransferTask(task)) {
    clearSelection();
    return {false, Fail(ErrCanceled)};
  }
  if (complete && complete->phase == "complete" && complete->session_id == identity.session_id &&
      complete->selected_id == cand.id && complete->selected_node_id == cand.node_id) {
    if (mgr) mgr->ConfirmTransfer(cand.id);
    return {true, Ok()};
  }
  notifyTransportPluginRetry(attempt, file->ctx, task, room, *negotiation, identity.session_id, cand);
  failTransportPlugin(choice, task);
  clearSelection();
  // The joined error keeps the cause and marks the failure as one of the node. No fallback is sent
  // here, as another node may still be tried.
  if (canRetryTransportPluginNode(peer, cand))
    return {false, Fail(errors::Join(ran.error(), common::ErrServerRelayNodeFailed))};
  fallback(attempt);
  return {false, ran};
}

StageResult PluginTransfers::receiveViaTransportPlugins(const Context& ctx, const TaskRef& task) {
  std::string room;
  {
    std::shared_lock lk(app_.mu);
    room = app_.currentGroup;
  }
  auto inbox = pluginInbox();
  Result<TransportPluginPayload> caps;
  {
    auto [c, stop] = WithTimeout(ctx, kCapabilitiesWait);
    ScopedCancel g(stop);
    // The empty ID stands for any negotiation: the receiver learns the sender's ID from this very
    // message.
    caps = waitTransportPluginSignal(c, inbox, "capabilities", "");
  }
  if (!caps) return {false, Fail(caps.error())};
  if (caps->phase == "fallback") return {};
  const std::string negotiation = caps->negotiation_id;
  // Uses the list in the message, not the one stored for the task, because the sender may have
  // left out a direct path that failed recently.
  const auto common = common::intersectTransportPluginCapabilities(transportPluginCapabilities(), caps->capabilities);
  if (common.empty()) {
    signalBriefly(*this, ctx, task, "fallback", negotiation);
    return {};
  }
  auto session = RandomHexID(16);
  if (!session) return {false, Fail(session.error())};
  auto nonce = RandomHexID(32);
  if (!nonce) return {false, Fail(nonce.error())};
  core::pluginwire::TransportPluginIdentity identity;
  Context attempt;
  std::shared_ptr<P2PManager> p2p;
  {
    std::shared_lock lk(app_.mu);
    identity = {*session, *nonce, task->ID, task->OfferID, task->FileSize};
    attempt = host_->privateRelayTaskContext(ctx, *task, *session);
    p2p = app_.p2pMgr;
  }
  auto mgr = pluginManager();
  const Duration admission = mgr ? mgr->RelayAdmissionTimeout() : Duration::zero();

  PathSet paths;
  const auto candidates = candidatesOf(common);
  // Each candidate reports exactly once, with null for a failure, so this capacity suffices for
  // TrySend and the loop below can count to the number of candidates.
  auto reports = std::make_shared<Chan<PathRef>>(std::max<size_t>(candidates.size(), 1));
  for (const auto& c : candidates) {
    PathRef path = paths.add(c.id, c);
    if (c.id == common::kCapabilityDirect) {
      std::shared_ptr<core::P2PManager> core = p2p ? p2p->CoreManager() : nullptr;
      if (!core) {
        reports->TrySend(nullptr);
        continue;
      }
      p2p->SetRelayOnly(false);
      path->setWire(wireOver(std::make_unique<core::pluginwire::TransportPluginDataChannel>(
          attempt, core::pluginwire::P2PCarrierSession(core))));
      // The channel comes before the offer, which requires an existing peer connection.
      Status st = p2p->CreateDataChannel();
      if (st) st = sendTransportPluginP2POffer(attempt);
      if (!st) {
        path->close();
        reports->TrySend(nullptr);
      } else {
        reports->TrySend(path);
      }
      continue;
    }
    auto listen = [this, path, reports, attempt, task, mgr] {
      auto l = mgr ? mgr->Listen(core::WithTransportPluginNode(attempt, path->candidate.node_id), path->id)
                   : Result<std::shared_ptr<core::TransportPluginListener>>(
                         std::unexpected(Error::New("transport plugin manager unavailable")));
      if (!l) {
        if (mgr) mgr->RecordProbe(path->id, 0, 0, false);
        if (!attempt.Done() && host_->checkTransferTask(task)) failTransportPlugin(path->key(), task);
        reports->TrySend(nullptr);
        return;
      }
      const core::TransportPluginEndpoint ep = (*l)->Endpoint();
      // False means that the path was closed while Listen ran; the listener has been closed with
      // it.
      if (!path->setListener(*l)) {
        reports->TrySend(nullptr);
        return;
      }
      // Written before the path is reported, so the attempt's thread reads them after Recv without
      // a lock.
      path->candidate.address = ep.Address;
      path->candidate.port = ep.Port;
      if (attempt.Done()) {
        path->close();
        reports->TrySend(nullptr);
        return;
      }
      reports->TrySend(path);
    };
    if (!host_->spawnRoomTask("plugin-listen", std::move(listen))) {
      path->close();
      reports->TrySend(nullptr);
    }
  }

  std::map<std::string, PathRef> listening;
  for (size_t i = 0; i < candidates.size(); ++i) {
    // Has no limit beyond the attempt's own: the offer goes out once every candidate has reported.
    auto r = reports->Recv(attempt);
    if (!r) return {false, Fail(attempt.Err())};
    if (*r) listening[(*r)->key()] = *r;
  }
  TransportPluginPayload offer;
  offer.phase = "offer";
  offer.negotiation_id = negotiation;
  offer.session_id = *session;
  offer.nonce = *nonce;
  // Follows the order of candidates, not the sorted order of the map. A direct path is offered
  // with a blank address and port 0.
  for (const auto& c : candidates) {
    auto it = listening.find(common::TransportPluginPathKey(c.id, c.node_id));
    if (it != listening.end()) offer.candidates.push_back(it->second->candidate);
  }
  // An empty offer is sent as well, so the sender can fall back at once instead of waiting out its
  // time limit.
  if (Status st = pluginSignal(attempt, task, offer); !st) return {false, st};
  if (offer.candidates.empty()) return {false, Fail("no optional listener available")};

  auto [bound, stopBound] = WithTimeout(attempt, admission + kAcceptBoundExtra);
  ScopedCancel boundGuard(stopBound);
  auto accepted = std::make_shared<Chan<PathRef>>(listening.size());
  for (const auto& [key, path] : listening) {
    const bool direct = path->id == common::kCapabilityDirect;
    auto accept = [this, path, accepted, attempt, bound, identity, task, mgr, direct] {
      const TimePoint start = clock_->Now();
      Status opened = Ok();
      if (direct) {
        opened = waitPluginP2P(bound);
      } else if (auto l = path->listener(); !l) {
        opened = Fail(ErrPathClosed);
      } else if (auto conn = l->Accept(bound); !conn) {
        opened = Fail(conn.error());
      } else {
        path->setWire(wireOver(core::pluginwire::ShareTransportPluginConn(*conn)));
      }
      if (opened) {
        auto w = path->wire();
        opened = w ? w->ServerProbe(bound, identity) : Status(Fail(ErrPathClosed));
      }
      TransportPluginSample& s = path->sample;
      s.ID = path->key();
      s.ProtocolReady = bool(opened);
      // Unlike the sender's figure, this includes the wait for the peer to dial and the probe
      // itself.
      s.ConnectTime = clock_->Now() - start;
      s.MeasuredAt = clock_->WallNow();
      if (!opened) {
        if (!attempt.Done() && host_->checkTransferTask(task)) failTransportPlugin(s.ID, task);
        path->close();
      }
      if (mgr) mgr->RecordProbe(path->id, wholeMs(s.ConnectTime), 0, s.ProtocolReady);
      accepted->TrySend(path);
    };
    if (!host_->spawnRoomTask("plugin-accept", std::move(accept))) {
      path->close();
      accepted->TrySend(path);
    }
  }

  std::string selectedKey;
  std::map<std::string, PathRef> ready;
  // The peer's choice and the local probe can finish in either order. If path K is ready first, it
  // waits in ready until "selected" names K; if the choice comes first, selectedKey waits for K.
  // The loop ends when both agree.
  for (;;) {
    if (!selectedKey.empty() && ready.count(selectedKey)) break;
    const int which = Select(bound, {inbox.get(), accepted.get()});
    if (which < 0) return {false, Fail(bound.Err())};
    if (which == 0) {
      auto m = inbox->TryRecv();
      // Drops messages of other negotiations, such as late ones from an earlier attempt.
      if (!m || m->negotiation_id != negotiation) continue;
      if (m->phase == "fallback") return {false, Fail("peer selected existing transport")};
      if (m->phase == "selected" && m->session_id == *session) {
        const std::string key = common::TransportPluginPathKey(m->selected_id, m->selected_node_id);
        // A choice that was not offered is ignored, and the wait goes on until the bound ends.
        if (listening.count(key)) selectedKey = key;
      }
      continue;
    }
    auto p = accepted->TryRecv();
    if (p && (*p)->sample.ProtocolReady) ready[(*p)->key()] = *p;
  }
  const PathRef chosen = ready[selectedKey];
  const TransportPluginCandidate cand = chosen->candidate;
  auto file = transportPluginFileContext(attempt, task, room, negotiation, *session, cand);
  if (!file) return {false, Fail(file.error())};
  OnExit cleanup{file->cleanup};
  paths.closeAllBut(chosen);
  selectTransportPlugin(selectedKey, wholeMs(chosen->sample.ConnectTime), task);

  Status ran = executeTransportPluginFileObserved(file->ctx, task, chosen->wire(), chosen->id, "");
  file->cleanup();
  if (attempt.Done() || !host_->checkTransferTask(task)) {
    if (mgr) mgr->MarkSelectedNode("", "");
    return {false, Fail(ErrCanceled)};
  }
  // Repeats the session, plugin and node, which the sender compares if its own run failed. The
  // send is best effort: the file has arrived, so the result stays a success.
  if (ran) {
    TransportPluginPayload done;
    done.session_id = *session;
    done.selected_id = cand.id;
    done.selected_node_id = cand.node_id;
    signalBriefly(*this, attempt, task, "complete", negotiation, std::move(done));
    return {true, Ok()};
  }
  notifyTransportPluginRetry(attempt, file->ctx, task, room, negotiation, *session, cand);
  failTransportPlugin(selectedKey, task);
  if (mgr) mgr->MarkSelectedNode("", "");
  // Judged by the capabilities the sender announced for this attempt. Otherwise the plain error is
  // returned, and this side sends no fallback message.
  if (canRetryTransportPluginNode(caps->capabilities, cand))
    return {false, Fail(errors::Join(ran.error(), common::ErrServerRelayNodeFailed))};
  return {false, ran};
}

}  // namespace pelorvane::app
