// The observed transport path of one peer connection: direct or through a
// TURN relay, over which protocols, between which candidate types, in which
// phase. Every change is published once, to one handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/webrtc/ice_agent.h"
#include "core/webrtc/peer_connection.h"
#include "common/p2p_path_state.h"

namespace pelorvane::core {

using common::P2PPathState;

// The next connection generation of the process (the first is 1).
uint64_t NextP2PPathGeneration();

// The local relay candidate's protocol to its TURN server: "udp", "tcp" or
// "tls" (lower-cased), else "".
std::string SelectedLocalRelayProtocol(const webrtc::CandidatePairInfo& pair);

// The path for a selected pair (none: not selected yet), the connection's
// state, whether its channel is open and the relay protocol; generation and
// revision are left 0.
P2PPathState DeriveP2PPath(const std::optional<webrtc::CandidatePairInfo>& pair, webrtc::PeerConnectionState state,
                           bool channelOpen, const std::string& relayProtocol);

class P2PPathObserver {
 public:
  using Handler = std::function<void(const P2PPathState&)>;
  // What is current now: the connection and its channel (either may be absent).
  struct Current {
    std::shared_ptr<webrtc::PeerConnection> pc;
    std::shared_ptr<webrtc::DataChannel> dc;
  };

  void SetHandler(Handler h);
  P2PPathState State() const;
  // A new connection: a fresh generation, revision 0, then one recompute
  // (so its first published state has revision 1).
  void Install(const std::shared_ptr<webrtc::PeerConnection>& pc, const std::function<Current()>& current);
  // Recomputes for pc; nothing unless pc is the observed and current one.
  void Refresh(const webrtc::PeerConnection* pc, const std::function<Current()>& current);

 private:
  void publish(const webrtc::PeerConnection* pc, P2PPathState derived);
  std::mutex refreshMu_;  // a whole recompute, handler call included
  mutable std::mutex mu_;
  const webrtc::PeerConnection* pc_ = nullptr;  // identity only
  P2PPathState state_;
  Handler handler_;
};

}  // namespace pelorvane::core
