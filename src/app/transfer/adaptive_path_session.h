// What one path of an adaptive run is built from: its own WebRTC session
// (direct and turn paths) or a plugin listener and stream (plugin paths),
// reached through the stage's host so that a test can hand in loopback
// doubles.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "common/p2p_path_state.h"
#include "common/signal_payloads.h"
#include "common/transport_plugin_capability.h"
#include "common/transport_plugin_snapshot.h"
#include "core/pluginwire/plugin_wire.h"
#include "core/webrtc/sdp.h"

namespace pelorvane::app {

using AdaptiveObservation = std::function<std::optional<common::TransportPluginSnapshot>()>;

// The WebRTC session of a "direct" or "turn" path. Every call may come from
// the stage loop or the path's set-up task; Close from any thread.
class AdaptivePathLink {
 public:
  virtual ~AdaptivePathLink() = default;
  virtual Status Start() = 0;
  // Receiver: opens the data channel, then sends the offer.
  virtual Status Offer() = 0;
  virtual bool IsReady() = 0;
  virtual common::P2PPathState RefreshPathState() = 0;
  virtual bool HasPeerConnection() = 0;
  virtual bool HasRemoteDescription() = 0;
  virtual Status SetRemoteDescription(const core::webrtc::SessionDescription& d) = 0;
  virtual Status AddCandidate(const core::webrtc::IceCandidateInit& c) = 0;
  // A real candidate of the peer: proof of its address for hole punching.
  virtual void AllowPunchCandidate(const core::webrtc::IceCandidateInit& c) = 0;
  // Creates the answer and sets it as the local description.
  virtual Result<core::webrtc::SessionDescription> Answer() = 0;
  // The data channel as a byte stream.
  virtual Result<std::unique_ptr<core::pluginwire::TransportPluginConn>> Stream(const Context& ctx) = 0;
  // Hole punching on the path's own sockets.
  virtual bool PunchEnabled() = 0;
  // The own NAT profile for this session, sent as is; none on failure or
  // without both ICE user fragments.
  virtual std::optional<common::NATProfilePayload> ProbeProfile(const Context& ctx) = 0;
  // The local and the remote ICE user fragment.
  virtual std::pair<std::string, std::string> Fragments() = 0;
  virtual void ApplyPunchPlan(const Context& ctx, const common::NATProfilePayload& peer) = 0;
  // Closes the session and, for a turn path, its relay lease.
  virtual void Close() = 0;
};

// What the host needs to build a path's WebRTC session.
struct AdaptiveLinkRequest {
  Context ctx;  // the path's set-up context; the session lives within it
  std::string pathID, kind, node;
  // The session's outgoing "offer", "answer" and "candidate" texts.
  std::function<Status(std::string_view type, const std::string& text)> signal;
  // Each observed path state of the session.
  std::function<void(const common::P2PPathState&)> onPathState;
};

// A listening plugin session on the receiver.
class AdaptivePathListener {
 public:
  virtual ~AdaptivePathListener() = default;
  virtual common::TransportPluginCandidate Endpoint() = 0;
  virtual Result<std::unique_ptr<core::pluginwire::TransportPluginConn>> Accept(const Context& ctx) = 0;
  virtual AdaptiveObservation Observation() = 0;
  virtual void Close() = 0;
};

// A dialled plugin stream on the sender.
struct AdaptivePathStream {
  std::unique_ptr<core::pluginwire::TransportPluginConn> conn;
  AdaptiveObservation observation;
};

// One file run on a path's wire: boundary gets every committed offset of
// the sender (the first is the resume offset); observe runs on progress.
struct AdaptiveFileRun {
  std::shared_ptr<core::pluginwire::TransportPluginWire> wire;
  std::string pluginID, transport;
  std::function<Status(int64_t)> boundary;
  std::function<void()> observe;
};

// Where an active path's observed route goes.
struct AdaptiveRouteObservation {
  common::P2PPathState state;
  std::string node;
};

}  // namespace pelorvane::app
