// The project's own WebRTC stack for data channels, one layer per protocol,
// each built on the one below: datagram sockets (packet_socket), STUN and
// TURN clients, the ICE agent, DTLS (OpenSSL's handshake, our own record
// path after it), the SCTP association, SDP, and the data channels with
// their establishment protocol. PeerConnection composes them. The folder
// needs only src/base.
//
// A WebRTC peer connection for data channels: offer/answer, trickled ICE
// candidates, and the transport chain ICE -> DTLS -> SCTP -> data channels.
// Wire-compatible with standard peers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/webrtc/data_channel.h"
#include "core/webrtc/ice_agent.h"
#include "core/webrtc/sdp.h"

namespace pelorvane::core::webrtc {

// Closed: by Close, or at once when the far end ends the session (DTLS
// close_notify, SCTP ABORT or SHUTDOWN). Failed: ICE or DTLS failed, or the
// association was lost.
enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };
// "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view PeerConnectionStateName(PeerConnectionState s);

extern const Error ErrPeerConnectionClosed;  // "peer connection closed"
extern const Error ErrSignalingState;        // "peer connection: wrong signaling state"

struct PeerConnectionConfig {
  std::vector<IceServer> iceServers;
  IceTransportPolicy policy = IceTransportPolicy::All;
  // Host sockets for ICE (a punch pool, a test's sockets); absent: the agent's own.
  std::shared_ptr<SocketProvider> sockets;
  bool includeLoopback = false;
  std::shared_ptr<Dialer> dialer;  // TCP/TLS to TURN servers
  HostResolver resolver;
  AdmissionHook admit;
  std::shared_ptr<Clock> clock;
  IceTimings iceTimings;
  // How long the DTLS handshake may take before the connection fails.
  Duration dtlsHandshakeTimeout = std::chrono::seconds(30);
  // What we announce as a=max-message-size, and the cap on what we send.
  size_t maxMessageSize = 256 << 10;
  // Largest message taken from the far end.
  size_t maxReceiveMessageSize = 16 << 20;
  // The SCTP receive window. The association keeps real time whatever the
  // clock above (its timers are the transport's own).
  size_t receiveBuffer = 4 << 20;
};

class PeerConnection {
 public:
  static Result<std::shared_ptr<PeerConnection>> Create(PeerConnectionConfig config);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Descriptions in their {"type","sdp"} form.
  Result<SessionDescription> CreateOffer();
  // Needs a remote offer.
  Result<SessionDescription> CreateAnswer();
  // Applying the local description starts gathering; candidates follow one
  // by one through the candidate handler (trickle).
  Status SetLocalDescription(const SessionDescription& d);
  Status SetRemoteDescription(const SessionDescription& d);
  std::optional<SessionDescription> LocalDescription() const;
  std::optional<SessionDescription> RemoteDescription() const;
  // An empty candidate text is the far end's end-of-candidates notice.
  // Candidates that come before the remote description are held.
  Status AddIceCandidate(const IceCandidateInit& c);

  // The channel opens once the connection is up.
  Result<std::shared_ptr<DataChannel>> CreateDataChannel(std::string label, DataChannelInit init = {});

  PeerConnectionState ConnectionState() const;
  IceConnectionState IceState() const;
  std::optional<CandidatePairInfo> SelectedCandidatePair() const;
  // This end's DTLS role once the descriptions settled it.
  std::optional<DtlsRole> Role() const;
  std::string LocalFingerprint() const;

  // Handlers run on the stack's threads, never under its locks, one at a
  // time per kind; they may call back into the connection (also Close).
  // nullopt: end of local candidates.
  void OnIceCandidate(std::function<void(const std::optional<IceCandidateInit>&)> h);
  void OnConnectionStateChange(std::function<void(PeerConnectionState)> h);
  void OnDataChannel(std::function<void(std::shared_ptr<DataChannel>)> h);
  void OnSelectedCandidatePairChange(std::function<void(const CandidatePairInfo&)> h);

  // Closes channels, SCTP, DTLS and ICE; the state becomes closed. Idempotent.
  Status Close();

  struct Impl;

 private:
  explicit PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelorvane::core::webrtc
