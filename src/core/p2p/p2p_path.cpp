/*
 * Condenses the selected ICE pair, connection state and channel state into one path description
 * and reports it when it differs from the last. Install sets the observed connection and has to
 * come first, since Refresh ignores others. Refresh gathers the inputs and DeriveP2PPath computes
 * the path from them alone; publish then numbers and stores it. The handler runs with refreshMu_
 * held but not mu_, so it may call State but not Refresh or Install.
 */
#include "core/p2p/p2p_path.h"

#include <atomic>

#include "base/utf8.h"

namespace pelorvane::core {

using webrtc::CandidateType;
using webrtc::PeerConnectionState;

uint64_t NextP2PPathGeneration() {
  static std::atomic<uint64_t> counter{0};
  return ++counter;
}

std::string SelectedLocalRelayProtocol(const webrtc::CandidatePairInfo& pair) {
  if (pair.local.type != CandidateType::Relay) return "";
  std::string p;
  for (char c : pair.local.relayProtocol) p.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  // "TLS" becomes "tls", while an unlisted protocol such as "sctp" becomes "".
  return p == "udp" || p == "tcp" || p == "tls" ? p : "";
}

namespace {

std::string typeName(CandidateType t) {
  switch (t) {
    case CandidateType::Host:
      return "host";
    case CandidateType::ServerReflexive:
      return "srflx";
    case CandidateType::PeerReflexive:
      return "prflx";
    case CandidateType::Relay:
      return "relay";
  }
  return "unknown";
}

std::string phaseOf(PeerConnectionState s) {
  switch (s) {
    case PeerConnectionState::Disconnected:
      return "disconnected";
    case PeerConnectionState::Failed:
      return "failed";
    case PeerConnectionState::Closed:
      return "closed";
    default:
      return "connecting";
  }
}

}  // namespace

P2PPathState DeriveP2PPath(const std::optional<webrtc::CandidatePairInfo>& pair, PeerConnectionState state,
                           bool channelOpen, const std::string& relayProtocol) {
  P2PPathState out;
  out.Phase = phaseOf(state);
  out.Route = "unknown";
  if (!pair) return out;
  const auto& l = pair->local;
  const auto& r = pair->remote;
  out.LocalCandidateType = typeName(l.type);
  out.RemoteCandidateType = typeName(r.type);
  // Left empty when the two ends disagree or use another protocol.
  if ((l.protocol == "udp" || l.protocol == "tcp") && l.protocol == r.protocol) out.ICEProtocol = l.protocol;
  const bool localRelay = l.type == CandidateType::Relay;
  const bool remoteRelay = r.type == CandidateType::Relay;
  // A local relay reached over TLS with UDP candidates gives ICEProtocol "udp" but Protocol "tls".
  // With only a remote relay, Protocol stays empty, because the peer's link to its relay is not
  // known here.
  if (!localRelay && !remoteRelay) {
    out.Protocol = out.ICEProtocol;
  } else if (localRelay && (relayProtocol == "udp" || relayProtocol == "tcp" || relayProtocol == "tls")) {
    out.Protocol = relayProtocol;
    out.RelayProtocol = relayProtocol;
  }
  // Connected without an open channel still reads "connecting" with route "unknown", as phaseOf
  // has no case for it.
  if (state == PeerConnectionState::Connected && channelOpen) {
    out.Phase = "active";
    out.Route = localRelay || remoteRelay ? "relay" : "p2p";
  }
  out.Source = "ice-selected-pair";
  return out;
}

void P2PPathObserver::SetHandler(Handler h) {
  std::lock_guard lk(mu_);
  handler_ = std::move(h);
}

P2PPathState P2PPathObserver::State() const {
  std::lock_guard lk(mu_);
  return state_;
}

void P2PPathObserver::Install(const std::shared_ptr<webrtc::PeerConnection>& pc,
                              const std::function<Current()>& current) {
  {
    std::lock_guard lk(mu_);
    pc_ = pc.get();
    state_ = P2PPathState{};
    state_.Generation = NextP2PPathGeneration();
  }
  Refresh(pc.get(), current);
}

void P2PPathObserver::Refresh(const webrtc::PeerConnection* pc, const std::function<Current()>& current) {
  if (!pc) return;
  // Taken before the inputs are read, so a slower thread cannot publish an older snapshot after a
  // newer one.
  std::lock_guard refresh(refreshMu_);
  Current now = current();
  if (now.pc.get() != pc) return;
  auto pair = now.pc->SelectedCandidatePair();
  const std::string relay = pair ? SelectedLocalRelayProtocol(*pair) : "";
  const bool open = now.dc && now.dc->State() == webrtc::DataChannelState::Open;
  publish(pc, DeriveP2PPath(pair, now.pc->ConnectionState(), open, relay));
}

void P2PPathObserver::publish(const webrtc::PeerConnection* pc, P2PPathState derived) {
  Handler h;
  {
    std::lock_guard lk(mu_);
    // Install changes pc_ without refreshMu_, so the connection may have been replaced since
    // Refresh checked it.
    if (pc != pc_) return;
    // Copied before the comparison so that only the path itself can make the states differ.
    derived.Generation = state_.Generation;
    derived.Revision = state_.Revision;
    if (derived == state_) return;
    ++derived.Revision;
    state_ = derived;
    h = handler_;
  }
  if (h) h(derived);
}

}  // namespace pelorvane::core
