/*
 * Keeps one current peer connection and data channel for a room and carries signals and messages
 * between them and the caller. Start, reset, mode changes and peer offers run one at a time under
 * lifecycleMu_ and end in dropConnectionLocked and startLocked, which swap pc_ and dc_ under
 * fieldMu_. Callbacks of the stack carry the identity of their connection and compare it with the
 * current one, which is how late events are told apart. Outgoing signals meet in writeConn, which
 * picks the addressee and takes the write locks; local candidates reach it through writer_ and
 * wait while an offer is being sent.
 */
#include "core/p2p/p2p_manager.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/json.h"
#include "base/task.h"
#include "common/peer_frames.h"
#include "core/p2p/host_resolve.h"
#include "core/p2p/session_net.h"

namespace pelorvane::core {

const Error ErrPeerConnectionNotInitialized("peer connection not initialized");
const Error ErrPeerConnectionChanged("peer connection changed while creating data channel");
const Error ErrP2PNotReady("P2P connection not ready");
const Error ErrP2PNilConn("P2PManager: nil conn");
const Error ErrP2PNoSignalPeer("P2PManager: no peer to signal");

using webrtc::PeerConnectionState;

namespace {

// Local candidates are few; more than this waiting means the socket is stuck.
constexpr size_t kMaxQueuedSignals = 256;
// A peer's new sessions get fresh connections at most this often.
constexpr Duration kPeerSessionGap = std::chrono::seconds(1);

}  // namespace

// The constructor is private, so make_shared cannot be used. The object must be owned by a
// shared_ptr before it starts, since its handlers are built from weak_from_this().
std::shared_ptr<P2PManager> P2PManager::Create(std::shared_ptr<SignalTextConn> conn, std::string clientID,
                                               std::string groupKey, std::optional<common::TURNServerConfig> turn,
                                               P2PManagerOptions options) {
  return std::shared_ptr<P2PManager>(
      new P2PManager(std::move(conn), std::move(clientID), std::move(groupKey), std::move(turn), std::move(options)));
}

// Builds no connection: weak_from_this() gives nothing usable until the shared_ptr in Create owns
// the object.
P2PManager::P2PManager(std::shared_ptr<SignalTextConn> conn, std::string clientID, std::string groupKey,
                       std::optional<common::TURNServerConfig> turn, P2PManagerOptions options)
    : clientID_(std::move(clientID)),
      groupKey_(std::move(groupKey)),
      opts_(std::move(options)),
      conn_(std::move(conn)),
      writer_(std::make_unique<Executor>("p2p-signal", 1, kMaxQueuedSignals)),
      punchTasks_(std::make_unique<Executor>("p2p-punch-stop", 1, kMaxQueuedSignals)) {
  // Stored normalized, because ApplyTURNConfig compares its own normalized input with this value
  // to detect a change.
  if (turn) turn_ = common::NormalizeTURNServerConfig(*turn);
}

P2PManager::~P2PManager() {
  std::shared_ptr<webrtc::PeerConnection> pc;
  {
    std::unique_lock lk(fieldMu_);
    pc = std::exchange(pc_, nullptr);
    dc_.reset();
  }
  if (pc) (void)pc->Close();
  closePunchPool();
  // Queued signal tasks hold only a weak reference, which can no longer be locked here, so those
  // that have yet to start write nothing.
  writer_->Join();
  punchTasks_->Join();
}

void P2PManager::say(std::string_view line) const {
  if (opts_.stdOut) {
    opts_.stdOut(line);
  } else {
    // A string_view need not end in a null byte, so the length is passed as the precision.
    std::fprintf(stdout, "%.*s\n", static_cast<int>(line.size()), line.data());
    std::fflush(stdout);
  }
}

Status P2PManager::Start() {
  std::lock_guard lk(lifecycleMu_);
  return startLocked();
}

// Needs lifecycleMu_. The connection is detached before it is closed, so events raised by the
// close no longer match pc_ and are ignored; closing outside fieldMu_ lets those handlers take
// that lock.
void P2PManager::dropConnectionLocked() {
  std::shared_ptr<webrtc::PeerConnection> pc;
  {
    std::unique_lock lk(fieldMu_);
    pc = std::exchange(pc_, nullptr);
    dc_.reset();
  }
  if (pc) (void)pc->Close();
  closePunchPool();
}

// Needs lifecycleMu_. Only a closed connection is replaced here; one that has failed is kept, so
// callers that want a fresh one must call dropConnectionLocked first.
Status P2PManager::startLocked(bool peerSession) {
  std::shared_ptr<webrtc::PeerConnection> existing = PeerConnection();
  if (existing && existing->ConnectionState() != PeerConnectionState::Closed) return Ok();
  if (existing) dropConnectionLocked();

  bool relayOnly = false;
  common::TURNServerConfig turn;
  {
    std::lock_guard lk(cfgMu_);
    relayOnly = relayOnly_;
    turn = turn_;
  }
  // An unset list means the default servers, while a set but empty list means no STUN at all; the
  // two cases part again below.
  const std::vector<std::string> stun = opts_.stunServers ? *opts_.stunServers : DefaultPeerSTUNURLs();
  WebRTCConfiguration cfg =
      BuildWebRTCConfigurationWithPolicy(relayOnly, turn, stun, opts_.env ? opts_.env : ProcessEnv());
  // TURN servers serve relay-only mode alone, and a peer's new session,
  // which may be a relay-only one before this side switched; neither gets a
  // punch pool, whose end pins one socket while the pair may still change.
  const bool withTURN = relayOnly || peerSession;
  // Without TURN only the first server entry stays: a list of three is cut to one. This relies on
  // the builder putting the STUN entry first.
  if (!withTURN && !stun.empty() && cfg.iceServers.size() > 1) cfg.iceServers.resize(1);
  if (!withTURN && stun.empty()) cfg.iceServers.clear();

  webrtc::PeerConnectionConfig pcc;
  pcc.iceServers = std::move(cfg.iceServers);
  pcc.policy = cfg.policy;
  pcc.sockets = opts_.sockets;
  pcc.includeLoopback = opts_.includeLoopback;
  pcc.clock = opts_.clock;
  if (opts_.sessionContext) pcc.resolver = SessionNet(*opts_.sessionContext, opts_.sessionResolver).Resolver();
  if (withTURN && opts_.iceProxyDialer) pcc.dialer = opts_.iceProxyDialer;
  // withTURN goes in as the relay-only argument, so a peer's new session is built like a
  // relay-only one even when relayOnly is false.
  auto created = newPunchPeerConnection(std::move(pcc), withTURN);
  if (!created) return Fail(created.error());
  std::shared_ptr<webrtc::PeerConnection> pc = *created;
  {
    // Published before the handlers are installed, because they drop events of a connection that
    // is not pc_; in the other order an early event could be lost.
    std::unique_lock lk(fieldMu_);
    pc_ = pc;
    dc_.reset();
  }
  installHandlers(pc);
  path_.Install(pc, [this] { return current(); });
  return Ok();
}

// Both pointers are read under one lock, so the channel returned belongs to the connection
// returned with it.
P2PPathObserver::Current P2PManager::current() const {
  std::shared_lock lk(fieldMu_);
  return {pc_, dc_};
}

void P2PManager::refresh(const webrtc::PeerConnection* pc) {
  path_.Refresh(pc, [this] { return current(); });
}

// The manager owns the connection and the connection owns these handlers, so they hold the manager
// weakly; a strong reference would form a cycle and keep both alive. The raw pointer serves as an
// identity to compare with pc_.
void P2PManager::installHandlers(const std::shared_ptr<webrtc::PeerConnection>& pc) {
  std::weak_ptr<P2PManager> weak = weak_from_this();
  const webrtc::PeerConnection* id = pc.get();
  auto isCurrent = [](const std::shared_ptr<P2PManager>& m, const webrtc::PeerConnection* p) {
    std::shared_lock lk(m->fieldMu_);
    return m->pc_.get() == p;
  };
  pc->OnIceCandidate([weak, id, isCurrent](const std::optional<webrtc::IceCandidateInit>& c) {
    auto m = weak.lock();
    // An empty candidate marks the end of gathering and is not signalled.
    if (!m || !c || !isCurrent(m, id)) return;
    m->queueCandidate(id, *c);
  });
  pc->OnConnectionStateChange([weak, id, isCurrent](PeerConnectionState s) {
    auto m = weak.lock();
    if (!m || !isCurrent(m, id)) return;
    m->refresh(id);
    m->say(fmt::format("P2P Connection State has changed: {}", webrtc::PeerConnectionStateName(s)));
    // Checked again because refresh and say can run caller code, during which the connection may
    // have been replaced.
    if (s == PeerConnectionState::Connected && isCurrent(m, id) && m->opts_.onConnected) m->opts_.onConnected();
    if (s == PeerConnectionState::Connected && m->opts_.onReadyChange) m->opts_.onReadyChange();
  });
  // Needs no check of its own: setupDataChannel compares the connection under the lock that stores
  // the channel.
  pc->OnDataChannel([weak, id](std::shared_ptr<webrtc::DataChannel> dc) {
    auto m = weak.lock();
    if (m) m->setupDataChannel(id, dc);
  });
  pc->OnSelectedCandidatePairChange([weak, id](const webrtc::CandidatePairInfo& pair) {
    auto m = weak.lock();
    if (!m) return;
    m->refresh(id);
    if (pair.nominated) m->punchPairNominated(id);
  });
}

// Takes both channels created here and channels opened by the peer; the latest one becomes
// current. The check and the store share one exclusive lock, so a channel can't be attached after
// its connection was replaced. Returns false in that case and leaves the channel to the caller.
bool P2PManager::setupDataChannel(const webrtc::PeerConnection* pc, const std::shared_ptr<webrtc::DataChannel>& dc) {
  {
    std::unique_lock lk(fieldMu_);
    if (pc_.get() != pc) return false;
    dc_ = dc;
  }
  std::weak_ptr<P2PManager> weak = weak_from_this();
  const webrtc::DataChannel* ch = dc.get();
  // Comparing the channel as well silences an older channel on a connection that is still current.
  auto bothCurrent = [pc, ch](const std::shared_ptr<P2PManager>& m) {
    std::shared_lock lk(m->fieldMu_);
    return m->pc_.get() == pc && m->dc_.get() == ch;
  };
  // The label is copied up front, since capturing dc in its own callback would keep the channel
  // alive through itself.
  dc->OnOpen([weak, pc, bothCurrent, label = dc->Label()] {
    auto m = weak.lock();
    if (!m || !bothCurrent(m)) return;
    m->refresh(pc);
    m->say(fmt::format("DataChannel '{}' opened", label));
    if (m->opts_.onReadyChange) m->opts_.onReadyChange();
  });
  dc->OnClose([weak, pc] {
    if (auto m = weak.lock()) m->refresh(pc);
  });
  dc->OnError([weak, pc](const Error&) {
    if (auto m = weak.lock()) m->refresh(pc);
  });
  dc->OnMessage([weak, pc, ch](std::span<const uint8_t> data, bool) {
    auto m = weak.lock();
    if (!m) return;
    // The handler is copied under the lock and called outside it, so it may call Send or
    // SetOnMessage, which take fieldMu_ themselves. A handler being replaced at that moment can
    // still receive this message.
    MessageHandler h;
    {
      std::shared_lock lk(m->fieldMu_);
      if (m->pc_.get() != pc || m->dc_.get() != ch) return;
      h = m->onMessage_;
    }
    if (h) h(data);
  });
  return true;
}

// Unlike Start, this drops a live connection too. The relay-only flag, the TURN servers and the
// message handler carry over to the new one.
Status P2PManager::ResetConnection() {
  std::lock_guard lk(lifecycleMu_);
  dropConnectionLocked();
  return startLocked();
}

void P2PManager::SetRelayOnly(bool on) {
  std::lock_guard lk(lifecycleMu_);
  {
    std::lock_guard c(cfgMu_);
    if (relayOnly_ == on) return;
    relayOnly_ = on;
  }
  std::shared_ptr<webrtc::PeerConnection> pc = PeerConnection();
  // The mark is cleared by any real switch, so it spares a connection once at most. It counts only
  // if the connection it names is still the current one.
  const bool peerOpened = pc && std::exchange(peerOpened_, {}).lock() == pc;
  if (!pc) return;
  if (on) {
    const PeerConnectionState s = pc->ConnectionState();
    if (peerOpened && s != PeerConnectionState::Failed && s != PeerConnectionState::Closed) return;
    // A connection already up on a relay pair is what relay-only builds
    // again; the peer may be sending over it.
    if (s == PeerConnectionState::Connected) {
      // The observed path is brought up to date first, so the choice to keep the connection
      // doesn't rest on an older pair.
      refresh(pc.get());
      const P2PPathState path = path_.State();
      if (path.Phase == "active" && path.Route == "relay") return;
    }
  }
  // Reached on every switch away from relay-only while a connection exists, and on a switch to it
  // when neither exception above applies.
  dropConnectionLocked();
  (void)startLocked();
}

// Sessions are told apart by their ICE user fragment: with "abcd" held, an offer carrying "abcd"
// belongs to the same session, while "wxyz" means the peer started over. If either is empty, as
// before the first offer, there is nothing to compare and the current connection is used.
std::shared_ptr<webrtc::PeerConnection> P2PManager::ConnectionForOffer(const webrtc::SessionDescription& offer) {
  std::lock_guard lk(lifecycleMu_);
  std::shared_ptr<webrtc::PeerConnection> pc = PeerConnection();
  if (!pc) return nullptr;
  const std::string held = ICEUfragOf(pc->RemoteDescription());
  const std::string offered = ICEUfragOf(offer);
  if (held.empty() || offered.empty() || held == offered) return pc;
  const TimePoint now = (opts_.clock ? opts_.clock : Clock::Real())->Now();
  // An offer 400 ms after the last rebuild gets the current connection; one at 1000 ms or later
  // gets a fresh one.
  if (lastPeerOpened_ && now - *lastPeerOpened_ < kPeerSessionGap) return pc;
  // Recorded before the build, so a failed attempt counts toward the limit as well.
  lastPeerOpened_ = now;
  dropConnectionLocked();
  // The old connection is already gone at this point, so a failure leaves the manager without one
  // until it is started again.
  if (!startLocked(true)) return nullptr;
  pc = PeerConnection();
  peerOpened_ = pc;
  return pc;
}

Status P2PManager::ApplyTURNConfig(const common::TURNServerConfig& cfg) {
  std::lock_guard lk(lifecycleMu_);
  common::TURNServerConfig next = common::NormalizeTURNServerConfig(cfg);
  {
    std::lock_guard c(cfgMu_);
    // Both sides are normalized, so a configuration that differs only in form doesn't disturb the
    // connection.
    if (common::EqualTURNServerConfig(next, turn_)) return Ok();
    turn_ = std::move(next);
  }
  auto pc = PeerConnection();
  // With no connection the servers are just stored, and the next start reads them.
  if (!pc) return Ok();
  const PeerConnectionState s = pc->ConnectionState();
  if (s == PeerConnectionState::Connecting || s == PeerConnectionState::Connected) return Ok();
  dropConnectionLocked();
  return startLocked();
}

// Here pc_ stays in place while the connection closes, so events raised by the close still count
// as current, unlike in dropConnectionLocked. The status returned is that of the close; with no
// connection it is Ok.
Status P2PManager::Close() {
  std::lock_guard lk(lifecycleMu_);
  std::shared_ptr<webrtc::PeerConnection> pc = PeerConnection();
  Status st = pc ? pc->Close() : Ok();
  closePunchPool();
  {
    std::unique_lock f(fieldMu_);
    if (pc_ == pc) pc_.reset();
    dc_.reset();
  }
  return st;
}

// Takes the locks in the same order as writeConn, the shared one and then connMu_, so the two
// can't deadlock. The swap waits for a write in progress to end.
void P2PManager::SetConn(std::shared_ptr<SignalTextConn> conn) {
  std::unique_lock<std::mutex> shared;
  if (opts_.writeMu) shared = std::unique_lock(*opts_.writeMu);
  std::lock_guard lk(connMu_);
  conn_ = std::move(conn);
}

Status P2PManager::CreateDataChannel() {
  auto pc = PeerConnection();
  if (!pc) return Fail(ErrPeerConnectionNotInitialized);
  auto dc = pc->CreateDataChannel(std::string(kFileTransferChannel));
  if (!dc) return Fail(dc.error());
  // The connection may have been replaced since it was read above. The new channel then belongs to
  // the old connection and is closed instead of being kept.
  if (!setupDataChannel(pc.get(), *dc)) {
    (*dc)->Close();
    return Fail(ErrPeerConnectionChanged);
  }
  refresh(pc.get());
  return Ok();
}

bool P2PManager::IsReady() const {
  auto [pc, dc] = current();
  return pc && dc && pc->ConnectionState() == PeerConnectionState::Connected &&
         dc->State() == webrtc::DataChannelState::Open;
}

Status P2PManager::Send(std::span<const uint8_t> data) {
  if (!IsReady()) return Fail(ErrP2PNotReady);
  auto dc = DataChannel();
  // The readiness check and this read take the lock separately, so the channel can vanish in
  // between.
  if (!dc) return Fail(ErrP2PNotReady);
  return dc->Send(data);
}

// Index 3 with the two bytes "hi" becomes {"idx":3,"data":"aGk="}. Base64 turns each 3 bytes into
// 4 characters, so the message is about a third larger than the data.
Status P2PManager::SendChunk(int64_t index, std::span<const uint8_t> data) {
  if (!IsReady()) return Fail(ErrP2PNotReady);
  JsonWriter w;
  w.BeginObject().Field("idx", index).Field("data", Base64Encode(ByteView(data.data(), data.size()))).EndObject();
  auto text = w.Finish();
  if (!text) return Fail(text.error());
  auto dc = DataChannel();
  if (!dc) return Fail(ErrP2PNotReady);
  return dc->Send(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text->data()), text->size()));
}

// The caller shares ownership: the connection stays valid as an object after a replacement, though
// it may be closed by then.
std::shared_ptr<webrtc::PeerConnection> P2PManager::PeerConnection() const {
  std::shared_lock lk(fieldMu_);
  return pc_;
}

std::shared_ptr<webrtc::DataChannel> P2PManager::DataChannel() const {
  std::shared_lock lk(fieldMu_);
  return dc_;
}

P2PManager::MessageHandler P2PManager::OnMessage() const {
  std::shared_lock lk(fieldMu_);
  return onMessage_;
}

void P2PManager::SetOnMessage(MessageHandler h) {
  std::unique_lock lk(fieldMu_);
  onMessage_ = std::move(h);
}

// Takes cfgMu_ rather than lifecycleMu_, so reading the flag doesn't wait for a rebuild in
// progress.
bool P2PManager::RelayOnly() const {
  std::lock_guard lk(cfgMu_);
  return relayOnly_;
}

common::TURNServerConfig P2PManager::TURNConfig() const {
  std::lock_guard lk(cfgMu_);
  return turn_;
}

// Without a connection nothing is refreshed and the state last observed is returned.
P2PPathState P2PManager::RefreshPathState() {
  if (auto pc = PeerConnection()) refresh(pc.get());
  return path_.State();
}

Status P2PManager::SendOffer() {
  return SendOffer([this](const common::SignalMessage& m) { return writeConn(m); });
}

// Sets the local description and then writes the offer, holding back candidates found in between
// so that the peer sees the offer first. The write runs on the calling thread, while the held
// candidates go through writer_.
Status P2PManager::SendOffer(const std::function<Status(const common::SignalMessage&)>& write) {
  auto pc = PeerConnection();
  if (!pc) return Fail(ErrPeerConnectionNotInitialized);
  auto offer = pc->CreateOffer();
  if (!offer) return Fail(offer.error());
  {
    // Set before SetLocalDescription, which starts gathering and can produce candidates at once.
    std::lock_guard lk(candMu_);
    offerPending_ = true;
  }
  Status st = pc->SetLocalDescription(*offer);
  if (st) {
    st = write(common::SignalMessage{"offer", groupKey_, clientID_,
                                     common::JsonValue(nlohmann::json(webrtc::SessionDescriptionToJson(*offer)))});
  }
  std::vector<common::SignalMessage> held;
  {
    // Runs after a failure too, or later candidates would be held without end. Clearing the flag
    // and taking the list under one lock means no candidate is added to a list that nobody will
    // empty.
    std::lock_guard lk(candMu_);
    offerPending_ = false;
    held = std::exchange(heldCandidates_, {});
  }
  std::weak_ptr<P2PManager> weak = weak_from_this();
  for (auto& m : held) {
    writer_->Post([weak, m = std::move(m)] {
      if (auto self = weak.lock()) (void)self->writeConn(m);
    });
  }
  return st;
}

void P2PManager::queueCandidate(const webrtc::PeerConnection*, const webrtc::IceCandidateInit& c) {
  std::string text = SerializeICECandidatePayload(c);
  if (text.empty()) return;
  common::SignalMessage msg{"candidate", groupKey_, clientID_, common::JsonValue(nlohmann::json(std::move(text)))};
  {
    std::lock_guard lk(candMu_);
    // While an offer is pending, candidates beyond 256 are dropped, which bounds memory if the
    // write stalls.
    if (offerPending_) {
      if (heldCandidates_.size() < kMaxQueuedSignals) heldCandidates_.push_back(std::move(msg));
      return;
    }
  }
  std::weak_ptr<P2PManager> weak = weak_from_this();
  // A write error is dropped: other candidates may still connect.
  writer_->Post([weak, msg = std::move(msg)] {
    if (auto self = weak.lock()) (void)self->writeConn(msg);
  });
}

Status P2PManager::SendSignal(const common::SignalMessage& msg) { return writeConn(msg); }

// A signalWriter replaces everything below, including the choice of addressee and both locks.
// Otherwise an empty target reaches the encoder only when signalTarget is unset, which addresses
// the whole room.
Status P2PManager::writeConn(const common::SignalMessage& msg) {
  if (opts_.signalWriter) return opts_.signalWriter(msg);
  std::string target;
  if (opts_.signalTarget) {
    target = opts_.signalTarget();
    // Late candidates of a session whose task ended still go to its peer;
    // a signal is never sent to the whole room.
    std::lock_guard lk(peerMu_);
    // If signalTarget first names "b" and later returns nothing, the later signals still go to
    // "b".
    if (target.empty()) target = signalPeer_;
    else signalPeer_ = target;
    if (target.empty()) return Fail(ErrP2PNoSignalPeer);
  }
  // Encoded before the locks are taken, so other writers on the socket wait only for the write
  // itself.
  auto text = common::EncodeSignalMessageTo(msg, target);
  if (!text) return Fail(text.error());
  std::unique_lock<std::mutex> shared;
  if (opts_.writeMu) shared = std::unique_lock(*opts_.writeMu);
  // Needed even with the shared lock held, because connMu_ is what guards conn_ when no shared
  // lock was given.
  std::lock_guard lk(connMu_);
  if (!conn_) return Fail(ErrP2PNilConn);
  return conn_->WriteText(*text);
}

}  // namespace pelorvane::core
