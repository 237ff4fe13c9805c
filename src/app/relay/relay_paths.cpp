// The relay data paths' construction and what the room's leave and the
// request line ask of its tables.
#include "app/relay/relay_paths.h"

namespace pelorvane::app {

RelayPaths::RelayPaths(std::unique_ptr<RelayPathsHost> host, RelayPathsState state)
    : host_(std::move(host)), app_(state), clock_(host_->clock()), mu_(app_.mu) {}

bool RelayPaths::isRelayPeerLocked(std::string_view clientID) const { return relayPeers_.Peer(clientID) != nullptr; }

std::vector<core::relaypath::TunnelRef> RelayPaths::leaveRoomLocked() {
  relayTunnelLeases_.Clear();
  relayPeers_.Clear();
  std::vector<core::relaypath::TunnelRef> tunnels = relayTunnels_.TakeAll();
  relayTunnelsLeft_++;
  return tunnels;
}

}  // namespace pelorvane::app
