#include "core/plugins/builtin_tailcat.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "base/crypto.h"
#include "base/encoding.h"
#include "common/transport_plugin_capability.h"
#include "core/mesh/mesh.h"
#include "core/plugins/plugin_process.h"
#include "core/plugins/plugin_process_diagnostics.h"
#include "core/plugins/private_relay.h"

namespace pelorvane::core {

const Error ErrBuiltinTailcatUnavailable("transport component is unavailable");
const Error ErrBuiltinTailcatRelayIdentity("transport relay identity unavailable");
const Error ErrBuiltinTailcatSessionIdentity("transport session identity unavailable");
const Error ErrBuiltinTailcatConfigChanged("transport component configuration changed");
const Error ErrBuiltinTailcatAuthorization("transport session authorization unavailable");
const Error ErrBuiltinTailcatListener("transport session listener unavailable");
const Error ErrBuiltinTailcatPeerIdentity("transport peer identity unavailable");
const Error ErrBuiltinTailcatPeerRelay("transport peer relay identity differs");
const Error ErrBuiltinTailcatConnection("transport session connection unavailable");
const Error ErrBuiltinTailcatShutdown("transport completion shutdown was not confirmed");
const Error ErrBuiltinTailcatCleanup("transport session cleanup unavailable");

namespace {

// An IPv4 literal, or an IPv6 literal of a mapped IPv4 address.
bool ipv4Host(const std::string& host) {
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return true;
  in6_addr v6;
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6);
}

bool sameRelayNode(const mesh::RelayNode& peer, const mesh::RelayNode& own) {
  return !peer.InsecureForTests && peer.HostName == own.HostName && peer.IPv4 == own.IPv4 &&
         peer.IPv6 == own.IPv6 && peer.DERPPort == own.DERPPort && peer.STUNPort == own.STUNPort &&
         peer.CertName == own.CertName;
}

// Closes the session on a task of its own: whoever ends a context must
// not wait for the mesh node and the relay session.
void closeLater(const std::weak_ptr<BuiltinTailcatSession>& weak) {
  if (auto s = weak.lock()) SpawnDetached("builtin-tailcat-close", [s] { (void)s->Close(); });
}

}  // namespace

// ---- keys, region and peer ----

Result<mesh::NodePrivate> newBuiltinTailcatKey() {
  auto pair = X25519Generate();
  if (!pair) return Fail(ErrBuiltinTailcatSessionIdentity);
  std::string text = "privkey:" + HexEncode(pair->private_key.view());
  auto key = mesh::NodePrivate::Parse(text);
  SecureWipe(text);
  if (!key) return Fail(ErrBuiltinTailcatSessionIdentity);
  return key;
}

Result<mesh::RelayRegion> builtinTailcatRegion(const TransportPluginRelayConfig& node,
                                               const PrivateRelayCertificate& trust) {
  auto derp = parsePrivateRelayDERP(node.DERPAddress);
  if (!derp || trust.der.empty()) return Fail(ErrBuiltinTailcatRelayIdentity);
  const bool v4 = ipv4Host(derp->host);
  mesh::RelayNode n;
  n.Name = std::string(kBuiltinTailcatNodeName);
  n.RegionID = kBuiltinTailcatRegionID;
  n.HostName = derp->host;
  n.IPv4 = v4 ? derp->host : "none";
  n.IPv6 = v4 ? "none" : derp->host;
  n.DERPPort = derp->port;
  n.STUNPort = -1;
  n.CertName = "sha256-raw:" + trust.SHA256Hex();
  mesh::RelayRegion r;
  r.RegionID = kBuiltinTailcatRegionID;
  r.RegionCode = std::string(kBuiltinTailcatRegionCode);
  r.RegionName = node.NodeID;
  r.Nodes = {std::move(n)};
  return r;
}

Result<mesh::RelayRegion> builtinTailcatRegion(const PrivateRelaySession& relay) {
  return builtinTailcatRegion(relay.config(), relay.certificate());
}

Result<mesh::NodeAddress> builtinTailcatPeer(std::string_view address, const mesh::RelayRegion& own) {
  if (address.size() < kMinBuiltinTailcatPeerAddress || address.size() > kMaxBuiltinTailcatPeerAddress ||
      own.Nodes.size() != 1)
    return Fail(ErrBuiltinTailcatPeerIdentity);
  auto peer = mesh::ParseNodeAddress(address);
  if (!peer || peer->Node.IsZero() || peer->Disco.IsZero() || peer->PSK.IsZero() || peer->Regions.size() != 1 ||
      peer->Regions[0].Nodes.size() != 1)
    return Fail(ErrBuiltinTailcatPeerIdentity);
  if (!sameRelayNode(peer->Regions[0].Nodes[0], own.Nodes[0])) return Fail(ErrBuiltinTailcatPeerRelay);
  // The client dials the peer through our own region, encoded again.
  peer->Regions = {own};
  auto rebuilt = mesh::EncodeNodeAddress(*peer);
  if (!rebuilt) return Fail(ErrBuiltinTailcatPeerIdentity);
  return peer;
}

// ---- the session ----

Result<BuiltinTailcatStart> newBuiltinTailcatSession(TransportPluginManager& manager, const Context& ctx,
                                                     const TransportPluginConfig& cfg, std::shared_ptr<Clock> clock) {
  // The mesh layer has no debug listener, so no setting can open one.
  if (ctx.Done() || cfg.ID != common::kPluginTailcat || !cfg.Builtin || !cfg.Relay)
    return Fail(ErrBuiltinTailcatUnavailable);
  auto [sctx, cancel] = WithCancel(ctx);
  auto relay = manager.newPrivateRelaySession(sctx, cfg);
  if (!relay) {
    cancel();
    return Fail(relay.error());
  }
  auto region = builtinTailcatRegion(**relay);
  if (!region) {
    (*relay)->Close();
    cancel();
    return Fail(region.error());
  }
  auto key = newBuiltinTailcatKey();
  if (!key) {
    (*relay)->Close();
    cancel();
    return Fail(key.error());
  }
  (*relay)->setNodePublic(key->Public().Text());

  std::shared_ptr<BuiltinTailcatSession> s(new BuiltinTailcatSession());
  s->manager_ = &manager;
  s->id_ = cfg.ID;
  s->version_ = cfg.Version;
  s->runtime_ = std::string(effectiveTransportPluginRuntime(cfg));
  s->nodeID_ = cfg.Relay->NodeID;
  s->generation_ = cfg.Generation;
  s->startupHealth_ = IsStartupProbe(ctx);
  s->clock_ = clock ? std::move(clock) : Clock::Real();
  s->ctx_ = sctx;
  s->cancel_ = cancel;
  s->relay_ = std::move(*relay);
  const bool registered = !sctx.Done() && manager.AddLiveSession(cfg.ID, TransportPluginSessionKind::Builtin,
                                                                 cfg.Generation, s->nodeID_, s);
  if (!registered) {
    (void)s->Close();
    return Fail(ErrBuiltinTailcatConfigChanged);
  }
  s->watchRelay();
  if (!s->relay_->admit()) {
    (void)s->Close();
    return Fail(ErrBuiltinTailcatAuthorization);
  }
  return BuiltinTailcatStart{std::move(s), std::move(*region), std::move(*key)};
}

BuiltinTailcatSession::~BuiltinTailcatSession() {
  if (relay_ && relayWatch_) relay_->context().RemoveOnDone(relayWatch_);
}

void BuiltinTailcatSession::watchRelay() {
  std::weak_ptr<BuiltinTailcatSession> weak = shared_from_this();
  // Close waits for the relay session's tasks, one of which may be the one
  // ending its context here.
  relayWatch_ = relay_->context().OnDone([weak] { closeLater(weak); });
}

BuiltinTailcatSession::Setup BuiltinTailcatSession::listen(mesh::NodePrivate key, const mesh::PreSharedKey& psk,
                                                           const mesh::RelayRegion& region) {
  auto [limit, stop] = WithTimeout(ctx_, kBuiltinTailcatSetupLimit);
  ScopedCancel guard(stop);
  std::lock_guard lk(mu_);
  if (closed_) return Setup::Closed;
  auto server = mesh::Server::New({std::move(key), psk, region, mesh::DiscardLog()});
  if (!server) return Setup::Failed;
  server_ = std::move(*server);
  auto listener = server_->Listen(limit, ":0");
  if (!listener) return Setup::Failed;
  listener_ = std::move(*listener);
  ready_ = true;
  return Setup::Ready;
}

BuiltinTailcatSession::Setup BuiltinTailcatSession::dial(mesh::NodePrivate key, mesh::NodeAddress peer,
                                                         uint16_t port) {
  auto [limit, stop] = WithTimeout(ctx_, kBuiltinTailcatSetupLimit);
  ScopedCancel guard(stop);
  std::lock_guard lk(mu_);
  if (closed_) return Setup::Closed;
  auto client = mesh::Client::New({std::move(peer), std::move(key), mesh::DiscardLog()});
  if (!client) return Setup::Failed;
  client_ = std::move(*client);
  auto conn = client_->Dial(limit, port);
  if (!conn) return Setup::Failed;
  conn_ = std::move(*conn);
  ready_ = true;
  return Setup::Ready;
}

std::string BuiltinTailcatSession::address() {
  std::lock_guard lk(mu_);
  return server_ ? server_->Address() : std::string();
}

uint16_t BuiltinTailcatSession::port() {
  std::lock_guard lk(mu_);
  return listener_ ? listener_->Port() : 0;
}

std::shared_ptr<mesh::Conn> BuiltinTailcatSession::connection() {
  std::lock_guard lk(mu_);
  return conn_;
}

Result<std::shared_ptr<mesh::Conn>> BuiltinTailcatSession::accept() {
  mesh::Listener* l = nullptr;
  {
    std::lock_guard lk(mu_);
    if (closed_ || !listener_) return Fail(mesh::ErrClosed);
    l = listener_.get();  // lives as long as the session
  }
  auto accepted = l->Accept();
  if (!accepted) return Fail(accepted.error());
  std::shared_ptr<mesh::Conn> c(std::move(*accepted));
  std::lock_guard lk(mu_);
  if (closed_ || conn_) {
    (void)c->Close();
    return Fail(mesh::ErrClosed);
  }
  conn_ = c;
  return c;
}

bool BuiltinTailcatSession::current() { return manager_->SessionCurrent(id_, generation_) && !ctx_.Done(); }

void BuiltinTailcatSession::Wait() const { (void)done_.Wait(Context::Background()); }

Status BuiltinTailcatSession::Drain(const Context& ctx) {
  if (ctx.Done()) return Fail(ctx.Err());
  if (ctx_.Done()) return Fail(ctx_.Err());
  auto [drain, stop] = WithCancel(ctx);
  ScopedCancel guard(stop);
  const uint64_t watch = ctx_.OnDone([stop] { stop(); });
  Status result = Ok();
  {
    std::lock_guard lk(mu_);
    if (!closed_ && ready_) {
      if (conn_) (void)conn_->CloseWrite();
      if (server_) {
        if (listener_) (void)listener_->Close();
        result = server_->Drain(drain);
      } else if (client_) {
        result = client_->Drain(drain);
      }
    }
  }
  ctx_.RemoveOnDone(watch);
  return result;
}

Status BuiltinTailcatSession::Close() {
  std::call_once(closeOnce_, [this] {
    cancel_();
    Error serverErr, clientErr;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      if (conn_) (void)conn_->Close();
      if (listener_) (void)listener_->Close();
      if (server_) {
        if (auto st = server_->Close(); !st) serverErr = st.error();
      }
      if (client_) {
        if (auto st = client_->Close(); !st) clientErr = st.error();
      }
    }
    if (relay_) relay_->Close();
    if (manager_) manager_->RemoveLiveSession(this);
    if (serverErr || clientErr) closeErr_ = Fail(ErrBuiltinTailcatCleanup);
    done_.Fire();
  });
  return closeErr_;
}

TransportPluginSnapshot BuiltinTailcatSession::PathObservation() {
  TransportPluginSnapshot snap;
  snap.ID = id_;
  snap.Runtime = runtime_;
  snap.Version = version_;
  snap.ActualPath = "unknown";
  if (startupHealth_) return snap;
  std::vector<mesh::PeerStatus> status;
  {
    std::lock_guard lk(mu_);
    if (!server_ || closed_ || !ready_ || ctx_.Done()) return snap;
    status = server_->Status();
  }
  std::vector<TailcatPeerStatus> peers;
  peers.reserve(status.size());
  for (auto& p : status)
    peers.push_back({p.Active, std::move(p.CurAddr), std::move(p.Relay), std::move(p.PeerRelay), p.RxBytes, p.TxBytes});
  const TailcatPathReport seen = tailcatPathOf(peers);
  if (seen.path == "unknown" && seen.rxBytes == 0 && seen.txBytes == 0) return snap;
  snap.ActualPath = seen.path;
  snap.ActualRelay = seen.relay;
  snap.ObservedRxBytes = seen.rxBytes;
  snap.ObservedTxBytes = seen.txBytes;
  snap.ActualPathSource = "native-transfer-status";
  snap.ObservedAt = clock_->WallNow();
  return snap;
}

// ---- the accepted connection and the mesh listener ----

Result<size_t> BuiltinTailcatConn::Read(std::span<uint8_t> buf) { return conn_->Read(buf); }

Result<size_t> BuiltinTailcatConn::Write(std::span<const uint8_t> buf) {
  if (auto st = conn_->Write(ByteView(buf)); !st) return Fail(st.error());
  return buf.size();
}

Status BuiltinTailcatConn::Close() { return conn_->Close(); }

Status BuiltinTailcatConn::FinishReceive(const Context& ctx) {
  auto [limit, stop] = WithTimeout(ctx, kBuiltinTailcatFinishLimit);
  ScopedCancel guard(stop);
  if (limit.Done()) return Fail(limit.Err());
  // The limit's end (on the context's clock) ends the read.
  const uint64_t wake = limit.OnDone([c = conn_] { c->SetReadDeadline(std::chrono::steady_clock::now()); });
  uint8_t b[1];
  auto n = conn_->Read(b);
  limit.RemoveOnDone(wake);
  if (!n || *n != 0) {
    if (limit.Done()) return Fail(limit.Err());
    return Fail(ErrBuiltinTailcatShutdown);
  }
  conn_->SetReadDeadline(std::nullopt);
  (void)conn_->CloseWrite();
  return session_->Drain(limit);
}

Result<std::shared_ptr<BuiltinTailcatConn>> BuiltinTailcatListener::Accept() {
  auto c = session_->accept();
  if (!c) return Fail(c.error());
  return std::make_shared<BuiltinTailcatConn>(std::move(*c), session_);
}

// ---- the plugin host's listener and stream ----

namespace {

class BuiltinPluginListener final : public TransportPluginListener {
 public:
  BuiltinPluginListener(std::shared_ptr<BuiltinTailcatSession> s, TransportPluginEndpoint ep)
      : native_(s), session_(std::move(s)), endpoint_(std::move(ep)) {}
  ~BuiltinPluginListener() override { (void)Close(); }

  Result<std::shared_ptr<TransportPluginConn>> Accept(const Context& ctx) override {
    std::weak_ptr<BuiltinTailcatSession> weak = session_;
    const uint64_t watch = ctx.OnDone([weak] { closeLater(weak); });
    auto c = native_.Accept();
    ctx.RemoveOnDone(watch);
    if (!c) return Fail(c.error());
    std::lock_guard lk(mu_);
    if (closed_ || ctx.Done()) {
      (void)(*c)->Close();
      return Fail(ErrCanceled);
    }
    return std::shared_ptr<TransportPluginConn>(*c);
  }
  Status Close() override {
    std::call_once(closeOnce_, [this] {
      {
        std::lock_guard lk(mu_);
        closed_ = true;
      }
      closeErr_ = session_->Close();
    });
    return closeErr_;
  }
  TransportPluginEndpoint Endpoint() override { return endpoint_; }
  TransportPluginSnapshot PathObservation() override { return session_->PathObservation(); }

 private:
  BuiltinTailcatListener native_;
  std::shared_ptr<BuiltinTailcatSession> session_;
  const TransportPluginEndpoint endpoint_;
  std::once_flag closeOnce_;
  Status closeErr_;
  std::mutex mu_;
  bool closed_ = false;
};

class BuiltinPluginStream final : public TransportPluginStream {
 public:
  explicit BuiltinPluginStream(std::shared_ptr<BuiltinTailcatSession> s)
      : session_(std::move(s)), conn_(session_->connection()) {}
  ~BuiltinPluginStream() override { (void)session_->Close(); }

  Result<size_t> Read(std::span<uint8_t> buf) override { return conn_->Read(buf); }
  Result<size_t> Write(std::span<const uint8_t> buf) override {
    if (auto st = conn_->Write(ByteView(buf)); !st) return Fail(st.error());
    return buf.size();
  }
  Status Close() override { return session_->Close(); }
  Status Wait() override {
    session_->Wait();
    return Ok();
  }
  Status GracefulClose() override {
    auto [limit, stop] = WithTimeout(session_->context(), kPluginGracefulTimeout);
    ScopedCancel guard(stop);
    Error first, second;
    if (auto st = session_->Drain(limit); !st) first = st.error();
    if (auto st = session_->Close(); !st) second = st.error();
    if (Error joined = errors::Join(first, second)) return Fail(joined);
    return Ok();
  }
  TransportPluginSnapshot PathObservation() override { return session_->PathObservation(); }

 private:
  std::shared_ptr<BuiltinTailcatSession> session_;
  std::shared_ptr<mesh::Conn> conn_;
};

}  // namespace

// ---- the manager's listen and dial ----

Result<std::shared_ptr<TransportPluginListener>> TransportPluginManager::listenBuiltinTailcat(
    const Context& ctx, const TransportPluginConfig& cfg) {
  auto start = newBuiltinTailcatSession(*this, ctx, cfg, clock_);
  if (!start) return Fail(start.error());
  auto& s = start->session;
  auto psk = mesh::PreSharedKey::Generate();
  if (!psk) {
    (void)s->Close();
    return Fail(ErrBuiltinTailcatSessionIdentity);
  }
  const auto setup = s->listen(std::move(start->key), *psk, start->region);
  SecureWipe(psk->bytes.data(), psk->bytes.size());
  if (setup == BuiltinTailcatSession::Setup::Closed) return Fail(ErrCanceled);
  if (setup == BuiltinTailcatSession::Setup::Failed || !s->current() || s->port() == 0) {
    (void)s->Close();
    return Fail(ErrBuiltinTailcatListener);
  }
  TransportPluginEndpoint ep{s->address(), int64_t(s->port()), s->NodeID()};
  return std::shared_ptr<TransportPluginListener>(std::make_shared<BuiltinPluginListener>(s, std::move(ep)));
}

Result<std::shared_ptr<TransportPluginStream>> TransportPluginManager::dialBuiltinTailcat(
    const Context& ctx, const TransportPluginConfig& cfg, const TransportPluginEndpoint& endpoint) {
  auto start = newBuiltinTailcatSession(*this, ctx, cfg, clock_);
  if (!start) return Fail(start.error());
  auto& s = start->session;
  auto peer = builtinTailcatPeer(endpoint.Address, start->region);
  Error refused = peer ? Error() : peer.error();
  if (!refused && (endpoint.Port < 1 || endpoint.Port > 65535 ||
                   (!endpoint.RelayNodeID.empty() && endpoint.RelayNodeID != s->NodeID())))
    refused = ErrBuiltinTailcatPeerIdentity;
  if (refused) {
    (void)s->Close();
    return Fail(refused);
  }
  const auto setup = s->dial(std::move(start->key), std::move(*peer), uint16_t(endpoint.Port));
  if (setup == BuiltinTailcatSession::Setup::Closed) return Fail(ErrCanceled);
  if (setup == BuiltinTailcatSession::Setup::Failed || !s->current()) {
    (void)s->Close();
    return Fail(ErrBuiltinTailcatConnection);
  }
  return std::shared_ptr<TransportPluginStream>(std::make_shared<BuiltinPluginStream>(s));
}

}  // namespace pelorvane::core
