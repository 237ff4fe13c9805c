// The App's side of adaptive paths: each direct or turn path is a peer
// manager of its own whose signals travel as "adaptive_path" messages and
// whose data channel carries the path's plugin wire (a turn path relay-only,
// through the managed TURN relay leased for it); plugin paths are the plugin
// host's listeners and streams; file runs are the App's plugin file runs.
#include "app/transfer/adaptive_path_app.h"

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/direct/direct_network.h"
#include "app/transfer/adaptive_stage.h"
#include "config/app_config.h"
#include "core/p2p/p2p_manager.h"
#include "core/plugins/private_relay_context.h"
#include "core/pluginwire/data_channel_carrier.h"
#include "core/pluginwire/shared_conn.h"
#include "core/punch/nat_class.h"

namespace pelorvane::app {

namespace {

using core::pluginwire::TransportPluginConn;

// The STUN port of the per-path NAT profile probe.
constexpr const char* kProfileSTUNPort = ":3478";

using StreamHook = std::function<std::unique_ptr<TransportPluginConn>(std::string_view,
                                                                      std::unique_ptr<TransportPluginConn>)>;

// One direct or turn path over a peer manager that it shares with the stream's carrier. The peer
// connection is fetched anew on each call, and the description and candidate steps fail with
// ErrPeerConnectionNotInitialized while there is none.
class CoreAdaptiveLink : public AdaptivePathLink {
 public:
  CoreAdaptiveLink(std::shared_ptr<core::P2PManager> m, std::string kind, std::string self, std::string peer,
                   std::vector<std::string> profileServers, std::shared_ptr<core::ManagedTURNSession> turn,
                   StreamHook hook)
      : m_(std::move(m)),
        kind_(std::move(kind)),
        self_(std::move(self)),
        peer_(std::move(peer)),
        profileServers_(std::move(profileServers)),
        turn_(std::move(turn)),
        hook_(std::move(hook)) {}
  ~CoreAdaptiveLink() override { Close(); }

  Status Start() override { return m_->Start(); }
  Status Offer() override {
    // The data channel is created before the offer so that the offer's description has a section
    // for it; an offer made without one would need a second negotiation.
    if (Status st = m_->CreateDataChannel(); !st) return st;
    return m_->SendOffer();
  }
  bool IsReady() override { return m_->IsReady(); }
  common::P2PPathState RefreshPathState() override { return m_->RefreshPathState(); }
  bool HasPeerConnection() override { return m_->PeerConnection() != nullptr; }
  bool HasRemoteDescription() override {
    auto pc = m_->PeerConnection();
    return pc && pc->RemoteDescription().has_value();
  }
  Status SetRemoteDescription(const core::webrtc::SessionDescription& d) override {
    auto pc = m_->PeerConnection();
    if (!pc) return Fail(core::ErrPeerConnectionNotInitialized);
    return pc->SetRemoteDescription(d);
  }
  Status AddCandidate(const core::webrtc::IceCandidateInit& c) override {
    auto pc = m_->PeerConnection();
    if (!pc) return Fail(core::ErrPeerConnectionNotInitialized);
    return pc->AddIceCandidate(c);
  }
  void AllowPunchCandidate(const core::webrtc::IceCandidateInit& c) override { (void)m_->AllowPunchCandidate(c); }
  // The remote offer has to be applied before this call. The answer is set as the local
  // description before it is returned, since that step lets the connection start gathering
  // candidates and checking them.
  Result<core::webrtc::SessionDescription> Answer() override {
    auto pc = m_->PeerConnection();
    if (!pc) return Fail(core::ErrPeerConnectionNotInitialized);
    auto a = pc->CreateAnswer();
    if (!a) return Fail(a.error());
    if (Status st = pc->SetLocalDescription(*a); !st) return Fail(st.error());
    return *a;
  }
  Result<std::unique_ptr<TransportPluginConn>> Stream(const Context& ctx) override {
    std::unique_ptr<TransportPluginConn> c =
        std::make_unique<core::pluginwire::TransportPluginDataChannel>(ctx, core::pluginwire::P2PCarrierSession(m_));
    // The hook takes ownership of the carrier and hands back the stream to use, which may be a
    // wrapper round it.
    if (hook_) c = hook_(kind_, std::move(c));
    return c;
  }
  // OpenLink empties the server list for a turn path, so such a path reports punching as off
  // whatever the global setting is.
  bool PunchEnabled() override { return core::punch::PunchEnabled() && !profileServers_.empty(); }
  std::optional<common::NATProfilePayload> ProbeProfile(const Context& ctx) override {
    auto [profile, err] = m_->PunchProfile(ctx, profileServers_);
    if (err) return std::nullopt;
    const core::PunchSessionInfo info = m_->PunchSession();
    // The payload ties the profile to one ICE session, so it needs the username fragments of both
    // sides. Until the remote description has supplied its fragment the answer is none, the same
    // as for a failed probe.
    if (info.localUfrag.empty() || info.remoteUfrag.empty()) return std::nullopt;
    return core::PunchProfilePayload(profile, info, self_, peer_);
  }
  std::pair<std::string, std::string> Fragments() override {
    const core::PunchSessionInfo info = m_->PunchSession();
    return {info.localUfrag, info.remoteUfrag};
  }
  void ApplyPunchPlan(const Context& ctx, const common::NATProfilePayload& peer) override {
    (void)m_->ApplyPunchPlan(ctx, peer);
  }
  // The session first, then its relay lease (which closes the relay
  // connections the session still holds).
  void Close() override {
    // The exchange lets one caller through, so an explicit Close followed by the destructor, or
    // two threads closing at once, shuts the session and the lease down once.
    if (closed_.exchange(true)) return;
    (void)m_->Close();
    if (turn_) turn_->Close();
  }

 private:
  std::shared_ptr<core::P2PManager> m_;
  const std::string kind_, self_, peer_;
  const std::vector<std::string> profileServers_;
  // Null for a direct path, which has no relay lease.
  const std::shared_ptr<core::ManagedTURNSession> turn_;
  const StreamHook hook_;
  std::atomic<bool> closed_{false};
};

class AppPathListener : public AdaptivePathListener {
 public:
  explicit AppPathListener(std::shared_ptr<core::TransportPluginListener> l) : l_(std::move(l)) {}
  common::TransportPluginCandidate Endpoint() override {
    const core::TransportPluginEndpoint e = l_->Endpoint();
    return common::TransportPluginCandidate{"", e.RelayNodeID, e.Address, e.Port};
  }
  Result<std::unique_ptr<TransportPluginConn>> Accept(const Context& ctx) override {
    auto c = l_->Accept(ctx);
    if (!c) return Fail(c.error());
    // The listener hands out a shared stream, while the caller wants sole ownership of a
    // connection; the adapter bridges the two.
    return core::pluginwire::ShareTransportPluginConn(*c);
  }
  AdaptiveObservation Observation() override {
    // The callback may outlive the listener. A weak pointer keeps it from prolonging the
    // listener's life, and it answers none once the listener is gone.
    std::weak_ptr<core::TransportPluginListener> w = l_;
    return [w]() -> std::optional<common::TransportPluginSnapshot> {
      auto l = w.lock();
      if (!l) return std::nullopt;
      return l->PathObservation();
    };
  }
  void Close() override { (void)l_->Close(); }

 private:
  std::shared_ptr<core::TransportPluginListener> l_;
};

}  // namespace

// The App's state is copied under a shared lock and the rest runs without it, because leasing a
// relay can wait. The link comes back unstarted: the caller still has to call Start, and Offer on
// the offering side.
Result<std::shared_ptr<AdaptivePathLink>> AppAdaptivePaths::OpenLink(App& app, const TaskRef& task,
                                                                      const AdaptiveLinkRequest& req) {
  const bool turn = req.kind == "turn";
  if (!turn && req.kind != "direct") return Fail(ErrAdaptiveOutsideStage);
  std::string self, group, peer;
  std::vector<std::string> stunURLs, profileServers;
  std::function<void(core::P2PManagerOptions&)> optionsHook;
  StreamHook streamHook;
  std::shared_ptr<core::TransportPluginHost> host;
  {
    std::shared_lock lk(app.mu_);
    self = app.clientID_;
    group = app.currentGroup_;
    peer = task->PeerID;
    host = app.transferServices().TransportPluginManagerLocked();
    const auto publicServers = config::GetPublicSTUNServers(app.appConfig_.get());
    stunURLs = PeerSTUNURLs(publicServers);
    for (const auto& s : publicServers) {
      // At most three servers are probed, the first ones in configured order. An entry without a
      // port gets the default, so "host" becomes "host:3478" and "host:5000" stays as it is.
      if (profileServers.size() == 3) break;
      profileServers.push_back(s.find(':') == std::string::npos ? s + kProfileSTUNPort : s);
    }
    optionsHook = app.adaptiveLinkOptions_;
    streamHook = app.adaptiveLinkStream_;
  }
  // A turn path leases its node's relay first, within the set-up context
  // (which carries the node and the transfer's admission scope); the lease's
  // TURN entry is the session's only one, reached only through its dialler.
  std::shared_ptr<core::ManagedTURNSession> lease;
  std::optional<common::TURNServerConfig> turnEntry;
  if (turn) {
    if (!host) return Fail("transport plugins are unavailable");
    // Without an admission scope in the context, an empty request is passed to the host. A failed
    // lease ends the call before a peer manager exists.
    const common::RelayAdmissionRequest* scope = core::RelayAdmissionScope(req.ctx);
    auto opened = host->OpenManagedTURN(req.ctx, req.node, scope ? *scope : common::RelayAdmissionRequest{});
    if (!opened) return Fail(opened.error());
    lease = std::move(*opened);
    turnEntry = lease->Configuration();
    // With no servers left, the link's PunchEnabled is false and no NAT profile is probed for a
    // path that runs through a relay.
    profileServers.clear();
  }
  core::P2PManagerOptions o;
  // The hook runs first, so what is assigned below wins over it. The exception is a direct path's
  // STUN list, which is filled in only when the hook left it unset; an empty list from the hook
  // counts as set.
  if (optionsHook) optionsHook(o);
  if (turn) {
    // Relay-only: no server-reflexive candidates to learn.
    o.stunServers = std::vector<std::string>{};
    o.iceProxyDialer = lease->Dialer();
  } else if (!o.stunServers) {
    o.stunServers = stunURLs;
  }
  o.sessionContext = req.ctx;
  auto signal = req.signal;
  o.signalWriter = [signal](const common::SignalMessage& m) -> Status {
    // The stage's signal callback takes text, so a payload of another JSON type is rejected before
    // the string is read out of it.
    if (!m.payload.IsString()) return Fail(ErrAdaptiveSignalRejected);
    return signal(m.type, m.payload->get<std::string>());
  };
  // The connected callback needs the manager, which does not exist until Create returns, so it
  // reads this holder, filled just afterwards. The pointer inside is weak because the manager
  // keeps the callback, and a strong one would form a cycle that never frees it. While the holder
  // is empty the callback does nothing.
  auto holder = std::make_shared<std::weak_ptr<core::P2PManager>>();
  o.onConnected = [holder] {
    if (auto m = holder->lock()) m->StopPunch();
  };
  auto m = core::P2PManager::Create(nullptr, self, group, std::move(turnEntry), std::move(o));
  *holder = m;
  // Set before the link is handed out, and so before Start can be called, so that the session does
  // not begin with candidates that bypass the relay.
  if (turn) m->SetRelayOnly(true);
  auto onState = req.onPathState;
  m->SetPathStateHandler([onState](const common::P2PPathState& st) { onState(st); });
  // From here the link owns the lease and closes it after the session. If the link is dropped
  // without a Close, its destructor does the same.
  return std::shared_ptr<AdaptivePathLink>(std::make_shared<CoreAdaptiveLink>(
      std::move(m), req.kind, std::move(self), std::move(peer), std::move(profileServers), std::move(lease),
      std::move(streamHook)));
}

Result<std::shared_ptr<AdaptivePathListener>> AppAdaptivePaths::Listen(App& app, const Context& ctx,
                                                                        std::string_view kind) {
  std::shared_ptr<core::TransportPluginHost> host;
  {
    std::shared_lock lk(app.mu_);
    // Only the pointer is fetched under the lock. Listening runs after it is released, so a slow
    // plugin does not hold up writers of the App's state.
    host = app.transferServices().TransportPluginManagerLocked();
  }
  if (!host) return Fail("transport plugins are unavailable");
  auto l = host->Listen(ctx, kind);
  if (!l) return Fail(l.error());
  return std::shared_ptr<AdaptivePathListener>(std::make_shared<AppPathListener>(*l));
}

Result<AdaptivePathStream> AppAdaptivePaths::Dial(App& app, const Context& ctx, std::string_view kind,
                                                  const common::TransportPluginCandidate& endpoint) {
  std::shared_ptr<core::TransportPluginHost> host;
  {
    std::shared_lock lk(app.mu_);
    host = app.transferServices().TransportPluginManagerLocked();
  }
  if (!host) return Fail("transport plugins are unavailable");
  // The endpoint takes address, port and node in that order, while the candidate built in
  // AppPathListener::Endpoint puts the node before the address. Address and node must not be
  // swapped when converting between them.
  auto s = host->Dial(ctx, kind, core::TransportPluginEndpoint{endpoint.address, endpoint.port, endpoint.node_id});
  if (!s) return Fail(s.error());
  std::shared_ptr<core::TransportPluginStream> stream = *s;
  // The connection shares ownership of the stream, but the observation only watches it. Keeping
  // the callback therefore does not keep a finished stream alive, and it answers none afterwards.
  std::weak_ptr<core::TransportPluginStream> w = stream;
  AdaptivePathStream out;
  out.conn = core::pluginwire::ShareTransportPluginConn(stream);
  out.observation = [w]() -> std::optional<common::TransportPluginSnapshot> {
    auto st = w.lock();
    if (!st) return std::nullopt;
    return st->PathObservation();
  };
  return out;
}

Status AppAdaptivePaths::RunFile(App& app, const TaskRef& task, const Context& ctx, const AdaptiveFileRun& run) {
  return app.pluginTransfers().executeTransportPluginFileObserved(ctx, task, run.wire, run.pluginID, run.transport,
                                                                  run.boundary, run.observe);
}

void AppAdaptivePaths::MarkSelected(App& app, std::string_view kind, std::string_view node) {
  std::shared_ptr<core::TransportPluginHost> host;
  {
    std::shared_lock lk(app.mu_);
    host = app.transferServices().TransportPluginManagerLocked();
  }
  // Both peer-connection kinds are reported under one name: "turn" and "direct" become "direct",
  // and another kind passes unchanged. Without a plugin host the mark is skipped.
  if (host) host->MarkSelectedNode(kind == "turn" || kind == "direct" ? "direct" : kind, node);
}

void AppAdaptivePaths::ObserveRoute(App& app, const TaskRef& task, const AdaptiveRouteObservation& obs) {
  std::shared_ptr<const transfer::TransportPathState> rec;
  {
    std::unique_lock lk(app.mu_);
    // An observation counts only while a stage is running on the active task.
    // tryAdaptiveTransferStage clears adaptiveState when Run returns, so a late report cannot
    // overwrite the route of what follows.
    if (task != app.activeTask_ || transfer::IsEndedStatus(task->Status) || !task->adaptiveState) return;
    if (obs.state.Phase != "active") {
      // Progress made off a confirmed route is no sample of it.
      if (task->fileObservedAt == WallTime{}) return;
      transfer::TaskRouteState& r = task->routes;
      const uint64_t gen = task->fileProgressGeneration;
      const auto bytes = task->fileObservedBytes;
      // The baseline moves forward only, by generation first and bytes second. From generation 2
      // with 500 bytes, 800 bytes of generation 2 or 0 bytes of generation 3 move it, while 300
      // bytes of generation 2 do not.
      if (gen > r.sampleGeneration || (gen == r.sampleGeneration && bytes > r.sampleBytes)) {
        r.sampleGeneration = gen;
        r.sampleBytes = bytes;
      }
      return;
    }
    const auto& cur = task->TransportPath;
    // The cast compares only the path-state part, leaving out what the derived record adds. An
    // unchanged route records fresh evidence but is not published again.
    if (cur && static_cast<const transfer::P2PPathState&>(*cur) == obs.state) {
      app.transferServices().RecordTaskRouteEvidenceLocked(*task, app.clock_->WallNow());
      return;
    }
    // A new constant record replaces the old one instead of being edited in place, so readers
    // holding the earlier pointer, and the publish call below, see a state that no longer changes.
    rec = std::make_shared<const transfer::TransportPathState>(transfer::NewTransportPath(obs.state, task->ID));
    task->TransportPath = rec;
    task->RelayNodeID = obs.node;
    app.transferServices().RecordTaskRouteEvidenceLocked(*task, app.clock_->WallNow());
  }
  // Publishing waits until the lock is released, so what it calls can take the App lock without
  // deadlock. The early returns above skip it.
  app.publishTransportPath(rec);
}

}  // namespace pelorvane::app
