// One room's WebRTC peer session: a peer connection with the ICE servers and
// policy of its relay-only flag and TURN servers, its one data channel
// ("file-transfer", or whatever channel the far end opens), the local offer
// and trickled candidates as room signals, every message of the current
// channel handed to one callback, and the observed path of the connection.
// Events of a replaced connection or channel are dropped.
//
// core/p2p: the room's peer session over our WebRTC stack: the manager, its hole
// punching, the observed path, the room signals it exchanges and its name
// lookups.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "common/signal_message.h"
#include "common/signal_payloads.h"
#include "core/p2p/p2p_path.h"
#include "core/p2p/p2p_signal.h"
#include "core/punch/nat_class.h"
#include "core/webrtc/peer_connection.h"

namespace pelorvane {
class Executor;
}
namespace pelorvane::core::punch {
class SocketPool;
}

namespace pelorvane::core {

extern const Error ErrPeerConnectionNotInitialized;  // "peer connection not initialized"
extern const Error ErrPeerConnectionChanged;         // "peer connection changed while creating data channel"
extern const Error ErrP2PNotReady;                   // "P2P connection not ready"
extern const Error ErrP2PNilConn;                    // "P2PManager: nil conn"
extern const Error ErrP2PNoSignalPeer;               // "P2PManager: no peer to signal"
extern const Error ErrPunchSessionMismatch;          // "punch ICE session does not match"
extern const Error ErrPunchNoCandidateProof;         // "punch peer address has no ICE candidate proof"
extern const Error ErrPunchProfileNotReady;          // "punch local profile is not ready"
extern const Error ErrPunchPoolUnavailable;          // "punch pool unavailable"

inline constexpr std::string_view kFileTransferChannel = "file-transfer";

// Where the manager's signals go: one JSON text frame each.
class SignalTextConn {
 public:
  virtual ~SignalTextConn() = default;
  virtual Status WriteText(std::string_view text) = 0;
};

struct P2PManagerOptions {
  // Shared with every other writer on the same socket; waited for without limit.
  std::mutex* writeMu = nullptr;
  // When set, every signal goes here instead of the socket.
  std::function<Status(const common::SignalMessage&)> signalWriter;
  // The member the session's signals are addressed to, read before each
  // write (without the write lock). Empty: the member it last named; with
  // none named yet the signal is dropped (ErrP2PNoSignalPeer). Unset: the
  // whole room.
  std::function<std::string()> signalTarget;
  // TCP/TLS to TURN servers in relay-only mode.
  std::shared_ptr<webrtc::Dialer> iceProxyDialer;
  // Name resolution of the stack runs under it (each lookup at most 3 s).
  std::optional<Context> sessionContext;
  // The session's name resolver (the system resolver when unset).
  webrtc::HostResolver sessionResolver;
  std::function<void()> onConnected;
  // The connection got connected or its data channel opened (IsReady may now hold).
  std::function<void()> onReadyChange;
  // Replaces the default STUN URLs (an empty list: no STUN server).
  std::optional<std::vector<std::string>> stunServers;
  // TURN servers when none are configured (the process environment when null).
  EnvLookup env;
  // Host sockets and loopback candidates (tests on loopback).
  std::shared_ptr<webrtc::SocketProvider> sockets;
  bool includeLoopback = false;
  std::shared_ptr<Clock> clock;
  // Where the state change line goes (standard output when null).
  std::function<void(std::string_view)> stdOut;
  // The interface addresses of a punch pool (LocalPunchIPs when null). A
  // connection on caller-given sockets never gets a pool.
  std::function<std::vector<webrtc::IpAddress>()> punchIPs;
};

// The addresses a punch pool binds to: up, not loopback, global or private
// unicast; the default-route source first, IPv4 before IPv6, then by text;
// at most 8.
std::vector<webrtc::IpAddress> LocalPunchIPs();
// The ordering rule of LocalPunchIPs over a given list.
std::vector<webrtc::IpAddress> OrderPunchIPs(std::vector<webrtc::IpAddress> ips,
                                             const std::optional<webrtc::IpAddress>& defaultSource);
// The texts of the addresses in order, joined by "|".
std::string PunchNetworkKey(const std::vector<webrtc::IpAddress>& ips);
// The text after the first "a=ice-ufrag:" line of a description, trimmed.
std::string ICEUfragOf(const std::optional<webrtc::SessionDescription>& d);

struct PunchPlanResult {
  punch::PunchDecision decision;
  int64_t injected = 0;
  Error err;
};

struct PunchSessionInfo {
  std::string localUfrag;
  std::string remoteUfrag;
  uint64_t generation = 0;
};

// The own profile as sent to a peer ("nat_profile_exchange") for an ICE session.
common::NATProfilePayload PunchProfilePayload(const punch::NATProfile& p, const PunchSessionInfo& s,
                                              std::string sender, std::string target);

class P2PManager : public std::enable_shared_from_this<P2PManager> {
 public:
  static std::shared_ptr<P2PManager> Create(std::shared_ptr<SignalTextConn> conn, std::string clientID,
                                            std::string groupKey, std::optional<common::TURNServerConfig> turn,
                                            P2PManagerOptions options = {});
  ~P2PManager();
  P2PManager(const P2PManager&) = delete;
  P2PManager& operator=(const P2PManager&) = delete;

  // Keeps a connection that is not closed; else builds one.
  Status Start();
  Status ResetConnection();
  // A change rebuilds a live connection (its error is dropped), except that
  // a switch to relay-only keeps a connection built for a peer's new session
  // since the last switch: the peer opened it on the rung it is already on,
  // and sends no second offer for it. A connection already up on a relay
  // pair is kept too.
  void SetRelayOnly(bool on);
  // The connection that takes a peer's offer: the current one, unless it
  // holds another session's remote description (the peer started over).
  // Then a fresh connection in the current mode, which also gathers relay
  // candidates and does not punch, takes the offer, at most one a second;
  // a refused one gets the current connection, which turns it down as before.
  std::shared_ptr<webrtc::PeerConnection> ConnectionForOffer(const webrtc::SessionDescription& offer);
  // A new configuration rebuilds a connection that is neither connecting
  // nor connected; a live link keeps going and the next rebuild uses it.
  Status ApplyTURNConfig(const common::TURNServerConfig& cfg);
  // Closes the connection and its punch pool; the manager can be started again.
  Status Close();
  void SetConn(std::shared_ptr<SignalTextConn> conn);

  Status CreateDataChannel();
  bool IsReady() const;
  Status Send(std::span<const uint8_t> data);
  // {"idx":index,"data":<standard Base64>} as one message.
  Status SendChunk(int64_t index, std::span<const uint8_t> data);

  std::shared_ptr<webrtc::PeerConnection> PeerConnection() const;
  std::shared_ptr<webrtc::DataChannel> DataChannel() const;
  using MessageHandler = std::function<void(std::span<const uint8_t>)>;
  MessageHandler OnMessage() const;
  void SetOnMessage(MessageHandler h);

  Status SendOffer();
  // The same, with the "offer" signal handed to write instead of the
  // manager's writer; candidates found meanwhile follow it as usual.
  Status SendOffer(const std::function<Status(const common::SignalMessage&)>& write);
  Status SendSignal(const common::SignalMessage& msg);

  void SetPathStateHandler(P2PPathObserver::Handler h) { path_.SetHandler(std::move(h)); }
  P2PPathState PathState() const { return path_.State(); }
  P2PPathState RefreshPathState();

  bool RelayOnly() const;
  common::TURNServerConfig TURNConfig() const;
  const std::string& ClientID() const { return clientID_; }
  const std::string& GroupKey() const { return groupKey_; }

  // ---- hole punching on the connection's socket pool ----
  // The interface addresses differ from those the pool was built on.
  bool PunchNetworkChanged();
  PunchSessionInfo PunchSession() const;
  // Probes the own NAT profile on the pool and announces the probed socket
  // as a server-reflexive candidate.
  std::pair<punch::NATProfile, Error> PunchProfile(const Context& ctx, const std::vector<std::string>& servers);
  // A real candidate of the peer: proof of its address; false when refused.
  bool AllowPunchCandidate(const webrtc::IceCandidateInit& c);
  PunchPlanResult ApplyPunchPlan(const Context& ctx, const common::NATProfilePayload& peer);
  // Pins the selected pair, keeps its socket and ends the punch window; a
  // pair not nominated yet first waits for its nomination.
  void StopPunch();
  void ClosePunchPool();
  // The pool of the current connection (tests and statistics); none without.
  std::shared_ptr<punch::SocketPool> PunchPool() const;

 private:
  struct PunchState {
    std::mutex mu;  // the punch lock: after lifecycleMu_, before fieldMu_
    std::shared_ptr<punch::SocketPool> pool;
    std::shared_ptr<webrtc::PeerConnection> pc;
    punch::NATProfile profile = punch::UnknownProfile();
    std::set<std::string> remoteIPs;
    std::set<std::string> injected;
    std::string networkKey;
    std::string planKey;
    punch::PunchDecision lastDecision;
    std::function<void()> stopWatcher;
    // A stop asked for while the selected pair was not nominated yet: it
    // runs once a pair is nominated, or when the pin wait ends.
    bool stopOnNomination = false;
    std::shared_ptr<Timer> pinTimer;
  };

  Result<std::shared_ptr<webrtc::PeerConnection>> newPunchPeerConnection(webrtc::PeerConnectionConfig pcc,
                                                                         bool relayOnly);
  void closePunchPool();
  // Pins the selected pair and stops the pool. A pair that is not nominated
  // yet may not be the one the peer sends on, so unless `waited` the stop
  // waits for the nomination (at most kPunchPinWait).
  void stopPunchFor(const std::shared_ptr<webrtc::PeerConnection>& pc,
                    const std::shared_ptr<punch::SocketPool>& pool, bool waited = false);
  void stopPunch(bool now);
  bool awaitPunchNomination(const std::shared_ptr<webrtc::PeerConnection>& pc,
                            const std::shared_ptr<punch::SocketPool>& pool);
  // A nomination (or the end of the pin wait) runs the stop that waited for it.
  void punchPairNominated(const webrtc::PeerConnection* pc);
  std::vector<webrtc::IpAddress> punchIPs() const;

  P2PManager(std::shared_ptr<SignalTextConn> conn, std::string clientID, std::string groupKey,
             std::optional<common::TURNServerConfig> turn, P2PManagerOptions options);
  // A connection for a peer's new session also gathers on the TURN servers
  // and has no punch pool.
  Status startLocked(bool peerSession = false);
  void dropConnectionLocked();
  void installHandlers(const std::shared_ptr<webrtc::PeerConnection>& pc);
  bool setupDataChannel(const webrtc::PeerConnection* pc, const std::shared_ptr<webrtc::DataChannel>& dc);
  P2PPathObserver::Current current() const;
  void refresh(const webrtc::PeerConnection* pc);
  Status writeConn(const common::SignalMessage& msg);
  void queueCandidate(const webrtc::PeerConnection* pc, const webrtc::IceCandidateInit& c);
  void say(std::string_view line) const;

  const std::string clientID_;
  const std::string groupKey_;
  const P2PManagerOptions opts_;

  std::mutex lifecycleMu_;
  mutable PunchState punch_;
  mutable std::shared_mutex fieldMu_;  // the three below
  std::shared_ptr<webrtc::PeerConnection> pc_;
  std::shared_ptr<webrtc::DataChannel> dc_;
  MessageHandler onMessage_;

  // Under lifecycleMu_: the connection built for a peer's new session since
  // the last switch, and when the last such one was built.
  std::weak_ptr<webrtc::PeerConnection> peerOpened_;
  std::optional<TimePoint> lastPeerOpened_;

  mutable std::mutex cfgMu_;  // written under lifecycleMu_, read by accessors
  common::TURNServerConfig turn_;
  bool relayOnly_ = false;

  std::mutex connMu_;  // the socket when no shared write lock is given
  std::shared_ptr<SignalTextConn> conn_;
  std::mutex peerMu_;
  std::string signalPeer_;  // the member signals last named (under peerMu_)

  // Candidates go out in order on a writer of their own, never on the
  // stack's threads; those gathered while the offer is being written wait
  // for it.
  std::mutex candMu_;
  bool offerPending_ = false;
  std::vector<common::SignalMessage> heldCandidates_;
  std::unique_ptr<Executor> writer_;
  // The end-of-window stop procedures.
  std::unique_ptr<Executor> punchTasks_;

  P2PPathObserver path_;
};

}  // namespace pelorvane::core
