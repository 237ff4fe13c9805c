// Full ICE agent (one data stream, one component): gathers host,
// server-reflexive and relay candidates on the sockets of a provider, trickles
// them out, checks pairs in both roles, nominates, keeps consent, and carries
// the datagrams of the layer above (DTLS) over the selected pair.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "core/webrtc/ice_candidate.h"
#include "core/webrtc/packet_socket.h"
#include "core/webrtc/socket_address.h"
#include "core/webrtc/stream_conn.h"

namespace pelorvane::core::webrtc {

enum class IceRole { Controlling, Controlled };
enum class IceTransportPolicy { All, Relay };
enum class IceConnectionState { New, Checking, Connected, Completed, Disconnected, Failed, Closed };
enum class IceGatheringState { New, Gathering, Complete };

// "new", "checking", "connected", "completed", "disconnected", "failed", "closed".
std::string_view IceConnectionStateName(IceConnectionState s);
// "all", "relay"; parsing accepts exactly these.
std::string_view IceTransportPolicyName(IceTransportPolicy p);
std::optional<IceTransportPolicy> ParseIceTransportPolicy(std::string_view text);

extern const Error ErrAgentClosed;         // "ice agent closed"
extern const Error ErrNoSelectedPair;      // "ice agent has no selected pair"
extern const Error ErrCandidateUfrag;      // "ice candidate ufrag does not match"

// One entry of the ICE server list: "stun:", "turn:" and "turns:" URLs
// (RFC 7064 / 7065); user name and credential apply to TURN.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

struct IceCredentials {
  std::string ufrag;
  std::string pwd;
  friend bool operator==(const IceCredentials&, const IceCredentials&) = default;
};

// Decides, for every datagram the agent is about to write to one of its
// sockets, whether it may leave. false is a silent drop, never an agent error.
using AdmissionHook =
    std::function<bool(const PacketSocket& socket, const SocketAddress& to, std::span<const uint8_t> datagram)>;

// Resolves a server host name; IP literals never reach it.
using HostResolver = std::function<Result<std::vector<IpAddress>>(const Context& ctx, const std::string& host)>;

struct IceTimings {
  Duration checkInterval = std::chrono::milliseconds(50);     // pacing of ordinary checks
  Duration checkTimeout = std::chrono::milliseconds(5000);    // a check without answer fails
  Duration nominationDelay = std::chrono::milliseconds(300);  // wait for better pairs before nominating
  // Consent checks on the selected pair, one every 0.8 .. 1.2 intervals;
  // each is sent again (RTO from consentRto, doubling) until answered or one
  // interval old.
  Duration consentInterval = std::chrono::seconds(5);
  Duration consentRto = std::chrono::milliseconds(500);
  // Disconnected once a whole consent check went unanswered and nothing was
  // heard for this long; back to connected on the next answer.
  Duration disconnectedAfter = std::chrono::seconds(5);
  Duration consentTimeout = std::chrono::seconds(30);  // no consent answer: failed
  Duration gatherTimeout = std::chrono::seconds(10);          // servers not answering by then are dropped
  Duration turnRequestTimeout = std::chrono::seconds(5);
  // New checks per second when many pairs wait (a punch pool's rate); 0:
  // one per check interval.
  int64_t checksPerSecond = 0;
};

struct IceAgentConfig {
  std::vector<IceServer> iceServers;
  IceTransportPolicy policy = IceTransportPolicy::All;
  IceRole role = IceRole::Controlling;
  // Host sockets. Absent: one UDP socket per usable interface, owned and
  // closed by the agent. A supplied provider's sockets stay the caller's.
  std::shared_ptr<SocketProvider> sockets;
  // Host candidates on loopback addresses are offered only when set.
  bool includeLoopback = false;
  AdmissionHook admit;
  std::shared_ptr<Clock> clock;        // absent: Clock::Real()
  std::shared_ptr<Dialer> dialer;      // TCP/TLS to TURN servers; absent: NetDialer
  HostResolver resolver;               // absent: the system resolver
  IceCredentials localCredentials;     // empty: random (ufrag 4+ chars, pwd 22+ chars)
  uint64_t tieBreaker = 0;             // 0: random
  IceTimings timings;
};

// The selected pair with what was observed on it.
struct CandidatePairInfo {
  IceCandidate local;   // local.relayProtocol is set for relay candidates
  IceCandidate remote;
  SocketAddress localBase;  // the socket address the pair sends from (or the relayed address)
  bool nominated = false;
  uint64_t priority = 0;
  uint64_t bytesSent = 0;
  uint64_t bytesReceived = 0;
  uint64_t packetsSent = 0;
  uint64_t packetsReceived = 0;
  uint64_t requestsSent = 0;
  uint64_t responsesReceived = 0;
  uint64_t requestsReceived = 0;
  std::optional<Duration> currentRoundTripTime;
  std::optional<TimePoint> lastConsent;  // last authenticated answer from the remote
};

class IceAgent {
 public:
  using CandidateHandler = std::function<void(const std::optional<IceCandidate>&)>;  // nullopt: end of candidates
  using StateHandler = std::function<void(IceConnectionState)>;
  using PairHandler = std::function<void(const CandidatePairInfo&)>;
  using ReceiveHandler = std::function<void(std::span<const uint8_t>)>;

  static Result<std::shared_ptr<IceAgent>> Create(IceAgentConfig config);
  ~IceAgent();
  IceAgent(const IceAgent&) = delete;
  IceAgent& operator=(const IceAgent&) = delete;

  IceCredentials LocalCredentials() const;
  // Empty until SetRemoteCredentials.
  IceCredentials RemoteCredentials() const;
  IceRole Role() const;  // may change once on a role conflict
  IceConnectionState State() const;
  IceGatheringState GatheringState() const;

  // Handlers run on the agent's own thread, one at a time, never under an
  // agent lock; they may be replaced or cleared at any time, also from inside
  // a handler. Set them before GatherCandidates/Start to miss nothing.
  void OnCandidate(CandidateHandler h);
  void OnStateChange(StateHandler h);
  void OnSelectedPairChange(PairHandler h);
  // Non-STUN datagrams (DTLS, first byte 20..63) from validated remote addresses.
  // Datagrams that arrive before a handler is set are held (a few) and replayed.
  // Unlike the others, this handler may also run on a socket read thread, at
  // the same time as other handlers (still never under an agent lock).
  void OnReceive(ReceiveHandler h);

  // Gathers on every socket and server; each candidate goes to the candidate
  // handler as found, followed by the end-of-candidates notice.
  Status GatherCandidates();
  std::vector<IceCandidate> LocalCandidates() const;

  Status SetRemoteCredentials(const IceCredentials& remote);
  // A remote candidate; `ufrag` (or the candidate's own ufrag) names the
  // remote generation it belongs to and must match the remote credentials
  // once they are known. Non-UDP candidates and host names that are not IP
  // literals are accepted and ignored.
  Status AddRemoteCandidate(const IceCandidate& candidate, std::string_view ufrag = {});
  // Candidate text; an empty text is the remote end-of-candidates notice.
  Status AddRemoteCandidate(std::string_view candidateText, std::string_view ufrag = {});
  void AddRemoteEndOfCandidates();

  // Starts connectivity checks (they run once remote credentials are known).
  Status Start();

  // Sends one datagram over the selected pair.
  Status Send(std::span<const uint8_t> datagram);
  // Several datagrams over the selected pair, in order.
  Status SendMany(std::span<const std::span<const uint8_t>> datagrams);

  std::optional<CandidatePairInfo> SelectedPair() const;

  // Stops checks, releases TURN allocations, closes the agent's own sockets;
  // the state becomes closed. Idempotent.
  void Close();

  struct Impl;

 private:
  explicit IceAgent(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelorvane::core::webrtc
