// What a room's WebRTC peer session puts on the wire and how it configures
// the stack: the "offer"/"answer"/"candidate" payloads (JSON texts inside the
// envelope), the ICE server list for a relay-only flag and TURN servers, and
// TURN servers from the environment.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "common/json_value.h"
#include "common/signal_payloads.h"
#include "core/webrtc/ice_agent.h"
#include "core/webrtc/sdp.h"

namespace pelorvane::core {

// The STUN URLs of the peer session when no setting replaces them.
std::vector<std::string> DefaultPeerSTUNURLs();

struct WebRTCConfiguration {
  std::vector<webrtc::IceServer> iceServers;
  webrtc::IceTransportPolicy policy = webrtc::IceTransportPolicy::All;
};

// Reads one environment variable ("" when unset); tests pass their own.
using EnvLookup = std::function<std::string(std::string_view name)>;
EnvLookup ProcessEnv();

// PELORVANE_TURN_{URLS,USERNAME,CREDENTIAL}, each empty value falling back by
// itself to TURN_*; URLs split at ',', ';', CR and LF; normalised.
common::TURNServerConfig LoadTURNConfigFromEnv(const EnvLookup& env);

// First entry: the STUN URLs (left out when there are none); then the TURN
// servers of turn (or, when that is not configured, of the environment)
// when configured. Policy relay when relayOnly.
WebRTCConfiguration BuildWebRTCConfigurationWithPolicy(bool relayOnly, const common::TURNServerConfig& turn,
                                                       const std::vector<std::string>& stunURLs,
                                                       const EnvLookup& env);

// A remote candidate: a JSON text holding the candidate object, or the
// object itself. Anything else: "unsupported ICE candidate payload type %T".
Result<webrtc::IceCandidateInit> ParseICECandidatePayload(const common::JsonValue& payload);
// The candidate object as JSON text ("" when it cannot be written).
std::string SerializeICECandidatePayload(const webrtc::IceCandidateInit& c);

// A description payload: a JSON text {"type","sdp"}.
Result<webrtc::SessionDescription> ParseSessionDescriptionPayload(const common::JsonValue& payload);

}  // namespace pelorvane::core
