#include "core/webrtc/peer_connection.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/crypto.h"

namespace pelorvane::core::webrtc {

const Error ErrPeerConnectionClosed("peer connection closed");
const Error ErrSignalingState("peer connection: wrong signaling state");

std::string_view PeerConnectionStateName(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::New: return "new";
    case PeerConnectionState::Connecting: return "connecting";
    case PeerConnectionState::Connected: return "connected";
    case PeerConnectionState::Disconnected: return "disconnected";
    case PeerConnectionState::Failed: return "failed";
    case PeerConnectionState::Closed: return "closed";
  }
  return "new";
}

namespace {

constexpr size_t kMaxHeldCandidates = 128;
// How long Close waits for the teardown of a failed connection when it
// cannot tell that it runs on a thread that teardown is stopping.
constexpr auto kReapWait = std::chrono::seconds(5);

// Set while this thread runs one of the connection's own handlers.
thread_local int tInHandler = 0;

struct InHandler {
  InHandler() { ++tInHandler; }
  ~InHandler() { --tInHandler; }
};

std::string randomIceText(size_t n) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
  std::string s(n, 'a');
  auto bytes = RandomBytes(n);
  for (size_t i = 0; i < n; ++i) s[i] = kAlphabet[(bytes ? (*bytes)[i] : static_cast<uint8_t>(i * 37)) % 64];
  return s;
}

// The ICE agent's selected pair as the datagram hop under DTLS.
class IceDatagramTransport : public DatagramTransport {
 public:
  explicit IceDatagramTransport(std::shared_ptr<IceAgent> agent) : agent_(std::move(agent)) {}
  Status SendDatagram(std::span<const uint8_t> d) override { return agent_->Send(d); }
  Status SendDatagrams(std::span<const std::span<const uint8_t>> ds) override { return agent_->SendMany(ds); }
  void SetDatagramReceiver(Receiver r) override { agent_->OnReceive(std::move(r)); }

 private:
  std::shared_ptr<IceAgent> agent_;
};

}  // namespace

struct PeerConnection::Impl : std::enable_shared_from_this<Impl> {
  PeerConnectionConfig cfg;
  std::shared_ptr<DtlsCertificate> cert;
  IceCredentials localCreds;
  uint64_t sessionId = 0;
  uint64_t sessionVersion = 1;

  // opMu serialises the signalling operations and Close; handlers never take it.
  std::mutex opMu;
  // mu guards the fields below for single reads and writes; never held across a call into a layer or a handler.
  mutable std::mutex mu;
  bool closed = false;
  bool peerClosed = false;  // the far end ended the session (close_notify, ABORT, SHUTDOWN)
  // Failed after the connection was up (or of DTLS or SCTP) is final: the
  // layers are torn down at once on a thread of its own (the reaper), and
  // what they report after that changes nothing. ICE failing before it ever
  // connected may still come back with later candidates.
  bool failed = false;
  bool iceWasUp = false;
  std::thread reaper;
  std::thread::id reaperId;
  bool reaped = false;
  std::condition_variable reapedCv;
  std::optional<SessionDescription> localDesc, remoteDesc;
  std::optional<ParsedSdp> remoteSdp;
  bool haveLocalOffer = false, haveRemoteOffer = false;
  std::optional<DtlsRole> role;
  std::shared_ptr<IceAgent> agent;
  std::shared_ptr<DtlsTransport> dtls;
  std::shared_ptr<SctpTransport> sctp;
  std::shared_ptr<DataChannelHost> host;
  bool dtlsStarted = false;
  std::vector<std::shared_ptr<DataChannel>> pendingChannels;
  std::vector<IceCandidateInit> heldCandidates;
  IceConnectionState iceState = IceConnectionState::New;
  DtlsState dtlsState = DtlsState::New;
  SctpState sctpState = SctpState::New;
  PeerConnectionState state = PeerConnectionState::New;
  std::deque<PeerConnectionState> toEmit;
  bool emitting = false;

  CallbackSlot<const std::optional<IceCandidateInit>&> onCandidate;
  CallbackSlot<PeerConnectionState> onState;
  CallbackSlot<std::shared_ptr<DataChannel>> onChannel;
  CallbackSlot<const CandidatePairInfo&> onPair;

  // ---- state

  PeerConnectionState deriveLocked() const {
    if (closed || peerClosed) return PeerConnectionState::Closed;
    if (failed) return PeerConnectionState::Failed;
    if (iceState == IceConnectionState::Failed || dtlsState == DtlsState::Failed || sctpState == SctpState::Failed)
      return PeerConnectionState::Failed;
    if (iceState == IceConnectionState::Disconnected) return PeerConnectionState::Disconnected;
    bool iceUp = iceState == IceConnectionState::Connected || iceState == IceConnectionState::Completed;
    if (iceUp && dtlsState == DtlsState::Connected) return PeerConnectionState::Connected;
    if (iceState == IceConnectionState::New && dtlsState == DtlsState::New) return PeerConnectionState::New;
    return PeerConnectionState::Connecting;
  }

  // Recomputes the state and emits changes in order; a handler that causes
  // another change (Close) has it emitted after it returns.
  void refreshState() {
    std::unique_lock lk(mu);
    auto s = deriveLocked();
    if (s != state) {
      state = s;
      toEmit.push_back(s);
      bool final = iceWasUp || dtlsState == DtlsState::Failed || sctpState == SctpState::Failed;
      if (s == PeerConnectionState::Failed && !failed && final) startReaperLocked();
    }
    if (emitting) return;
    emitting = true;
    while (!toEmit.empty()) {
      auto next = toEmit.front();
      toEmit.pop_front();
      lk.unlock();
      {
        InHandler in;
        onState(next);
      }
      if (next == PeerConnectionState::Closed) onState.Set(nullptr);  // it may hold the connection
      lk.lock();
    }
    emitting = false;
  }

  struct Layers {
    std::shared_ptr<IceAgent> agent;
    std::shared_ptr<DtlsTransport> dtls;
    std::shared_ptr<SctpTransport> sctp;
    std::shared_ptr<DataChannelHost> host;
    std::vector<std::shared_ptr<DataChannel>> pending;
  };

  Layers takeLayersLocked() {
    Layers l{agent, dtls, sctp, host, {}};
    l.pending.swap(pendingChannels);
    heldCandidates.clear();
    return l;
  }

  // Channels first (each with its close event), then SCTP, DTLS and ICE with
  // their threads and sockets.
  static void teardown(const Layers& l) {
    if (l.sctp) l.sctp->Stop();
    if (l.host) l.host->Close();
    for (auto& ch : l.pending) ch->Close();
    if (l.dtls) l.dtls->Stop();
    if (l.agent) l.agent->Close();
  }

  // Under mu, once the state turned failed: nothing can bring the session
  // back (no ICE restart), so every channel closes now and the layers go
  // without waiting for Close. Their handlers may be what reported the
  // failure, hence a thread of its own.
  void startReaperLocked() {
    failed = true;
    Layers l = takeLayersLocked();
    reaper = std::thread([self = shared_from_this(), l = std::move(l)]() mutable {
      teardown(l);
      l = {};
      std::lock_guard lk(self->mu);
      self->cfg.sockets.reset();  // a caller's provider is no longer held here
      self->reaped = true;
      self->reapedCv.notify_all();
    });
    reaperId = reaper.get_id();
  }

  // Close: the reaper's work is done before it returns, unless this thread
  // may be one the reaper waits for (a handler of the connection or of its
  // association) - then Close leaves it to finish alone.
  void awaitReaper(std::thread t, bool onStackThread) {
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id() || onStackThread) {
      t.detach();
      return;
    }
    std::unique_lock lk(mu);
    bool done = reapedCv.wait_for(lk, kReapWait, [&] { return reaped; });
    lk.unlock();
    if (done) t.join();
    else t.detach();
  }

  // ---- transport chain

  Status makeAgentLocked(IceRole iceRole) {
    if (agent) return Ok();
    IceAgentConfig ac;
    ac.iceServers = cfg.iceServers;
    ac.policy = cfg.policy;
    ac.role = iceRole;
    ac.sockets = cfg.sockets;
    ac.includeLoopback = cfg.includeLoopback;
    ac.admit = cfg.admit;
    ac.clock = cfg.clock;
    ac.dialer = cfg.dialer;
    ac.resolver = cfg.resolver;
    ac.localCredentials = localCreds;
    ac.timings = cfg.iceTimings;
    auto a = IceAgent::Create(std::move(ac));
    if (!a) return Fail(Error::Wrap(a.error(), "peer connection: ice agent"));
    agent = *a;
    std::weak_ptr<Impl> weak = weak_from_this();
    agent->OnCandidate([weak](const std::optional<IceCandidate>& c) {
      if (auto self = weak.lock()) self->localCandidate(c);
    });
    agent->OnStateChange([weak](IceConnectionState s) {
      if (auto self = weak.lock()) self->iceChanged(s);
    });
    agent->OnSelectedPairChange([weak](const CandidatePairInfo& p) {
      InHandler in;
      if (auto self = weak.lock()) self->onPair(p);
    });
    return Ok();
  }

  void localCandidate(const std::optional<IceCandidate>& c) {
    std::string mid;
    size_t index = 0;
    {
      std::lock_guard lk(mu);
      if (closed) return;
      if (remoteSdp) {
        mid = remoteSdp->data.mid;
        index = remoteSdp->data.mlineIndex;
      } else {
        mid = "0";
      }
    }
    InHandler in;
    if (!c) {
      onCandidate(std::optional<IceCandidateInit>());
      return;
    }
    onCandidate(std::optional<IceCandidateInit>(
        IceCandidateInit{c->ToString(), mid, static_cast<uint16_t>(index), localCreds.ufrag}));
  }

  void iceChanged(IceConnectionState s) {
    std::shared_ptr<DtlsTransport> startNow;
    {
      std::lock_guard lk(mu);
      if (closed || failed) return;
      iceState = s;
      if (s == IceConnectionState::Connected || s == IceConnectionState::Completed) iceWasUp = true;
      if ((s == IceConnectionState::Connected || s == IceConnectionState::Completed) && dtls && !dtlsStarted) {
        dtlsStarted = true;
        startNow = dtls;
      }
    }
    refreshState();
    if (startNow) (void)startNow->Start();
  }

  void dtlsChanged(DtlsState s) {
    if (s == DtlsState::Closed) {
      // The far end's close_notify: what the association received before
      // it reaches its handlers first, since the close is handled in the
      // association's queue behind them.
      std::shared_ptr<SctpTransport> a;
      {
        std::lock_guard lk(mu);
        if (closed) return;
        a = sctp;
      }
      std::weak_ptr<Impl> weak = weak_from_this();
      if (a && a->State() != SctpState::New && a->Post([weak] {
            if (auto self = weak.lock()) self->dtlsClosed();
          }))
        return;
      return dtlsClosed();
    }
    std::shared_ptr<SctpTransport> startSctp;
    {
      std::lock_guard lk(mu);
      if (closed || failed) return;
      dtlsState = s;
      if (s == DtlsState::Connected) startSctp = sctp;
    }
    refreshState();
    if (startSctp) (void)startSctp->Start();
  }

  // Only the far end's close_notify closes a session we did not close.
  void dtlsClosed() {
    std::shared_ptr<SctpTransport> endSctp;
    std::shared_ptr<DataChannelHost> endHost;
    {
      std::lock_guard lk(mu);
      if (closed || failed) return;
      dtlsState = DtlsState::Closed;
      peerClosed = true;
      endSctp = sctp;
      endHost = host;
    }
    refreshState();
    if (endSctp) endAssociation(endSctp, endHost);
  }

  // The session is over: the association goes too, so that every channel
  // closes now. Stopped on its own event thread (a handler may be running
  // there); one that never started has no thread and only its channels to close.
  static void endAssociation(const std::shared_ptr<SctpTransport>& s, const std::shared_ptr<DataChannelHost>& h) {
    if (s->State() == SctpState::New) {
      if (h) h->Close();
      return;
    }
    std::weak_ptr<SctpTransport> weak = s;
    s->Post([weak] {
      if (auto t = weak.lock()) t->Stop();
    });
  }

  void sctpChanged(SctpState s) {
    {
      std::lock_guard lk(mu);
      if (closed || failed) return;
      sctpState = s;
      if (s == SctpState::Closed) peerClosed = true;  // the far end aborted or shut down
    }
    refreshState();
  }

  // Once both descriptions are known: the DTLS role, DTLS, SCTP and the channel host.
  Status buildTransportsLocked() {
    if (dtls || !localDesc || !remoteSdp || !agent || !role) return Ok();
    const DataSection& remote = remoteSdp->data;
    auto lower = std::make_shared<IceDatagramTransport>(agent);
    DtlsConfig dc;
    dc.role = *role;
    dc.certificate = cert;
    dc.remoteFingerprint = remote.fingerprint;
    dc.clock = cfg.clock;
    if (cfg.dtlsHandshakeTimeout > Duration::zero()) dc.handshakeTimeout = cfg.dtlsHandshakeTimeout;
    auto d = DtlsTransport::Create(lower, dc);
    if (!d) return Fail(d.error());
    SctpConfig sc;
    sc.remotePort = remote.sctpPort;
    sc.maxSendMessageSize = RemoteMaxMessageSize(remote, std::max(cfg.maxMessageSize, cfg.maxReceiveMessageSize));
    sc.maxReceiveMessageSize = std::max(cfg.maxReceiveMessageSize, cfg.maxMessageSize);
    sc.receiveBuffer = cfg.receiveBuffer;
    auto s = SctpTransport::Create(*d, sc);
    if (!s) return Fail(s.error());
    dtls = *d;
    sctp = *s;
    host = DataChannelHost::Create(sctp, *role, cfg.clock);
    std::weak_ptr<Impl> weak = weak_from_this();
    host->OnAssociationStateChange([weak](SctpState st) {
      if (auto self = weak.lock()) self->sctpChanged(st);
    });
    dtls->OnStateChange([weak](DtlsState st) {
      if (auto self = weak.lock()) self->dtlsChanged(st);
    });
    host->OnRemoteChannel([weak](std::shared_ptr<DataChannel> ch) {
      InHandler in;
      if (auto self = weak.lock()) self->onChannel(std::move(ch));
    });
    for (auto& ch : pendingChannels) (void)host->Add(ch);
    pendingChannels.clear();
    if ((iceState == IceConnectionState::Connected || iceState == IceConnectionState::Completed) && !dtlsStarted) {
      dtlsStarted = true;
      // Started by the caller once the lock is released.
    }
    return Ok();
  }

  std::shared_ptr<DtlsTransport> dtlsToStartLocked() {
    if (dtls && dtlsStarted && dtls->State() == DtlsState::New) return dtls;
    return nullptr;
  }

  Status addCandidate(const std::shared_ptr<IceAgent>& a, const IceCandidateInit& c) {
    if (c.candidate.empty()) {
      a->AddRemoteEndOfCandidates();
      return Ok();
    }
    return a->AddRemoteCandidate(c.candidate, c.usernameFragment.value_or(""));
  }
};

Result<std::shared_ptr<PeerConnection>> PeerConnection::Create(PeerConnectionConfig config) {
  auto cert = DtlsCertificate::Generate();
  if (!cert) return Fail(cert.error());
  auto impl = std::make_shared<Impl>();
  impl->cfg = std::move(config);
  if (!impl->cfg.clock) impl->cfg.clock = Clock::Real();
  impl->cert = *cert;
  impl->localCreds = {randomIceText(8), randomIceText(24)};
  auto id = RandomUint64();
  impl->sessionId = (id ? *id : 1) >> 2;
  return std::shared_ptr<PeerConnection>(new PeerConnection(std::move(impl)));
}

PeerConnection::~PeerConnection() { (void)Close(); }

Result<SessionDescription> PeerConnection::CreateOffer() {
  std::lock_guard op(impl_->opMu);
  std::lock_guard lk(impl_->mu);
  if (impl_->closed) return Fail(ErrPeerConnectionClosed);
  if (impl_->haveRemoteOffer) return Fail(Error::Wrap(ErrSignalingState, "create offer"));
  DataSection d;
  d.mid = "0";
  d.iceUfrag = impl_->localCreds.ufrag;
  d.icePwd = impl_->localCreds.pwd;
  d.fingerprint = {std::string(DtlsCertificate::kFingerprintAlgorithm), impl_->cert->Fingerprint()};
  d.setup = SdpSetup::ActPass;
  d.maxMessageSize = impl_->cfg.maxMessageSize;
  return SessionDescription{"offer", BuildSdp(d, impl_->sessionId, impl_->sessionVersion++)};
}

Result<SessionDescription> PeerConnection::CreateAnswer() {
  std::lock_guard op(impl_->opMu);
  std::lock_guard lk(impl_->mu);
  if (impl_->closed) return Fail(ErrPeerConnectionClosed);
  if (!impl_->haveRemoteOffer || !impl_->remoteSdp) return Fail(Error::Wrap(ErrSignalingState, "create answer"));
  const ParsedSdp& remote = *impl_->remoteSdp;
  DataSection d;
  d.mid = remote.data.mid;
  d.iceUfrag = impl_->localCreds.ufrag;
  d.icePwd = impl_->localCreds.pwd;
  d.fingerprint = {std::string(DtlsCertificate::kFingerprintAlgorithm), impl_->cert->Fingerprint()};
  // The answerer takes the DTLS client role unless the offerer insists on it.
  d.setup = remote.data.setup == SdpSetup::Active ? SdpSetup::Passive : SdpSetup::Active;
  d.maxMessageSize = impl_->cfg.maxMessageSize;
  return SessionDescription{"answer", BuildSdp(d, impl_->sessionId, impl_->sessionVersion++, remote.sectionsBefore,
                                               remote.sectionsAfter)};
}

Status PeerConnection::SetLocalDescription(const SessionDescription& desc) {
  std::lock_guard op(impl_->opMu);
  auto parsed = ParseSdp(desc.sdp);
  if (!parsed) return Fail(Error::Wrap(parsed.error(), "set local description"));
  std::shared_ptr<IceAgent> agent;
  std::shared_ptr<DtlsTransport> startDtls;
  bool gather = false, start = false;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return Fail(ErrPeerConnectionClosed);
    if (parsed->data.iceUfrag != impl_->localCreds.ufrag)
      return Fail("set local description: not a description of this connection");
    if (desc.type == "offer") {
      if (impl_->haveRemoteOffer) return Fail(Error::Wrap(ErrSignalingState, "set local offer"));
      if (auto st = impl_->makeAgentLocked(IceRole::Controlling); !st) return st;
      impl_->haveLocalOffer = true;
    } else if (desc.type == "answer") {
      if (!impl_->haveRemoteOffer) return Fail(Error::Wrap(ErrSignalingState, "set local answer"));
      impl_->haveRemoteOffer = false;
      impl_->role = parsed->data.setup == SdpSetup::Passive ? DtlsRole::Server : DtlsRole::Client;
      start = true;
    } else {
      return Failf("set local description: unsupported type {:?}", desc.type);
    }
    gather = !impl_->localDesc;
    impl_->localDesc = desc;
    agent = impl_->agent;
    if (auto st = impl_->buildTransportsLocked(); !st) return st;
    startDtls = impl_->dtlsToStartLocked();
  }
  if (gather) {
    if (auto st = agent->GatherCandidates(); !st) return Fail(Error::Wrap(st.error(), "gather candidates"));
  }
  if (start) {
    if (auto st = agent->Start(); !st) return Fail(Error::Wrap(st.error(), "start ice"));
  }
  if (startDtls) (void)startDtls->Start();
  return Ok();
}

Status PeerConnection::SetRemoteDescription(const SessionDescription& desc) {
  std::lock_guard op(impl_->opMu);
  auto parsed = ParseSdp(desc.sdp);
  if (!parsed) return Fail(Error::Wrap(parsed.error(), "set remote description"));
  std::shared_ptr<IceAgent> agent;
  std::shared_ptr<DtlsTransport> startDtls;
  std::vector<IceCandidateInit> held;
  bool start = false, fresh = true;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return Fail(ErrPeerConnectionClosed);
    if (impl_->remoteSdp) {
      // A repeated description of the same session changes nothing; anything else would be a renegotiation.
      const auto& was = impl_->remoteSdp->data;
      if (was.iceUfrag != parsed->data.iceUfrag || was.icePwd != parsed->data.icePwd ||
          was.fingerprint.value != parsed->data.fingerprint.value)
        return Fail("set remote description: renegotiation is not supported");
      fresh = false;
    }
    if (desc.type == "offer") {
      if (impl_->haveLocalOffer) return Fail(Error::Wrap(ErrSignalingState, "set remote offer"));
      if (auto st = impl_->makeAgentLocked(IceRole::Controlled); !st) return st;
      impl_->haveRemoteOffer = true;
    } else if (desc.type == "answer") {
      if (!impl_->haveLocalOffer) return Fail(Error::Wrap(ErrSignalingState, "set remote answer"));
      if (parsed->data.setup == SdpSetup::ActPass)
        return Fail(Error("set remote description: an answer must choose active or passive", ErrSdpMalformed));
      impl_->haveLocalOffer = false;
      impl_->role = parsed->data.setup == SdpSetup::Active ? DtlsRole::Server : DtlsRole::Client;
      start = true;
    } else {
      return Failf("set remote description: unsupported type {:?}", desc.type);
    }
    impl_->remoteDesc = desc;
    if (fresh) impl_->remoteSdp = std::move(*parsed);
    agent = impl_->agent;
    held.swap(impl_->heldCandidates);
    if (auto st = impl_->buildTransportsLocked(); !st) return st;
    startDtls = impl_->dtlsToStartLocked();
  }
  if (fresh) {
    const auto& data = impl_->remoteSdp->data;
    if (auto st = agent->SetRemoteCredentials({data.iceUfrag, data.icePwd}); !st)
      return Fail(Error::Wrap(st.error(), "set remote description"));
    for (const auto& c : data.candidates) (void)agent->AddRemoteCandidate(c, data.iceUfrag);
    if (data.endOfCandidates) agent->AddRemoteEndOfCandidates();
  }
  for (const auto& c : held) (void)impl_->addCandidate(agent, c);
  if (start) {
    if (auto st = agent->Start(); !st) return Fail(Error::Wrap(st.error(), "start ice"));
  }
  if (startDtls) (void)startDtls->Start();
  return Ok();
}

std::optional<SessionDescription> PeerConnection::LocalDescription() const {
  std::lock_guard lk(impl_->mu);
  return impl_->localDesc;
}

std::optional<SessionDescription> PeerConnection::RemoteDescription() const {
  std::lock_guard lk(impl_->mu);
  return impl_->remoteDesc;
}

Status PeerConnection::AddIceCandidate(const IceCandidateInit& c) {
  std::shared_ptr<IceAgent> agent;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return Fail(ErrPeerConnectionClosed);
    if (impl_->remoteSdp) {
      const auto& d = impl_->remoteSdp->data;
      bool midOk = !c.sdpMid || *c.sdpMid == d.mid;
      bool indexOk = !c.sdpMLineIndex || *c.sdpMLineIndex == d.mlineIndex;
      if (!c.candidate.empty() && !(c.sdpMid ? midOk : indexOk))
        return Fail("add ice candidate: no media section for the candidate");
      agent = impl_->agent;
    } else {
      if (impl_->heldCandidates.size() >= kMaxHeldCandidates) return Fail("add ice candidate: too many held candidates");
      impl_->heldCandidates.push_back(c);
      return Ok();
    }
  }
  auto st = impl_->addCandidate(agent, c);
  if (!st) return Fail(Error::Wrap(st.error(), "add ice candidate"));
  return Ok();
}

Result<std::shared_ptr<DataChannel>> PeerConnection::CreateDataChannel(std::string label, DataChannelInit init) {
  if (label.size() > 65535 || init.protocol.size() > 65535) return Fail("create data channel: label too long");
  if (init.maxRetransmits && init.maxPacketLifeTime)
    return Fail("create data channel: maxRetransmits and maxPacketLifeTime exclude each other");
  auto ch = DataChannel::Create(std::move(label), std::move(init));
  std::shared_ptr<DataChannelHost> host;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return Fail(ErrPeerConnectionClosed);
    host = impl_->host;
    if (!host) impl_->pendingChannels.push_back(ch);
  }
  if (host) {
    if (auto st = host->Add(ch); !st) return Fail(st.error());
  }
  return ch;
}

PeerConnectionState PeerConnection::ConnectionState() const {
  std::lock_guard lk(impl_->mu);
  return impl_->state;
}

IceConnectionState PeerConnection::IceState() const {
  std::lock_guard lk(impl_->mu);
  return impl_->iceState;
}

std::optional<CandidatePairInfo> PeerConnection::SelectedCandidatePair() const {
  std::shared_ptr<IceAgent> agent;
  {
    std::lock_guard lk(impl_->mu);
    agent = impl_->agent;
  }
  return agent ? agent->SelectedPair() : std::nullopt;
}

std::optional<DtlsRole> PeerConnection::Role() const {
  std::lock_guard lk(impl_->mu);
  return impl_->role;
}

std::string PeerConnection::LocalFingerprint() const { return impl_->cert->Fingerprint(); }

void PeerConnection::OnIceCandidate(std::function<void(const std::optional<IceCandidateInit>&)> h) {
  impl_->onCandidate.Set(std::move(h));
}
void PeerConnection::OnConnectionStateChange(std::function<void(PeerConnectionState)> h) {
  impl_->onState.Set(std::move(h));
}
void PeerConnection::OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> h) {
  impl_->onChannel.Set(std::move(h));
}
void PeerConnection::OnSelectedCandidatePairChange(std::function<void(const CandidatePairInfo&)> h) {
  impl_->onPair.Set(std::move(h));
}

Status PeerConnection::Close() {
  // opMu only while the connection is marked closed: a handler running on a
  // thread the teardown below waits for may itself call into the connection.
  std::unique_lock op(impl_->opMu);
  Impl::Layers layers;
  std::thread reaper;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) return Ok();
    impl_->closed = true;
    layers = impl_->takeLayersLocked();
    reaper = std::move(impl_->reaper);
    impl_->cfg.sockets.reset();
  }
  op.unlock();
  bool onStackThread = tInHandler > 0 || (layers.sctp && layers.sctp->OnEventThread());
  Impl::teardown(layers);
  impl_->awaitReaper(std::move(reaper), onStackThread);
  impl_->onCandidate.Set(nullptr);
  impl_->onChannel.Set(nullptr);
  impl_->onPair.Set(nullptr);
  impl_->refreshState();
  return Ok();
}

}  // namespace pelorvane::core::webrtc
