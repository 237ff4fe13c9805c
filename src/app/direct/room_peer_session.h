// The room's peer session as the App sees it: the core manager behind the
// App's interface, its connection as the read loop's handle, and the
// candidate payloads in the read loop's form.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/services.h"
#include "app/signalling/signal_services.h"
#include "core/webrtc/sdp.h"

namespace pelorvane::core {
class P2PManager;
}

namespace pelorvane::app {

// stunURLs replace the default STUN URLs (empty: none).
std::shared_ptr<P2PManager> NewRoomPeerSession(const PeerSessionSettings& settings,
                                               std::vector<std::string> stunURLs);
// The App's interface over a core manager.
std::shared_ptr<P2PManager> RoomPeerSessionOf(std::shared_ptr<core::P2PManager> m);
// The core manager of a session made above (nullptr for any other).
std::shared_ptr<core::P2PManager> CoreManagerOf(const std::shared_ptr<P2PManager>& m);

Result<ICECandidateInit> ParseRoomICECandidatePayload(const common::JsonValue& payload);
// The read loop's candidate in the stack's form (empty media fields left out).
core::webrtc::IceCandidateInit CoreICECandidate(const ICECandidateInit& c);

}  // namespace pelorvane::app
