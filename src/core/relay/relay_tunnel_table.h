// This client's open tunnel ends per task (one per assigned relay), the
// tunnel ids reported ready, and the mark of a started tunnel receive. Not
// locked: the App guards it with its own lock. Nothing here closes a
// tunnel: what leaves the table is handed back for the caller to close
// outside its lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "common/relay_payloads.h"
#include "core/relay/tunnel_relay_transfer.h"

namespace pelorvane::core::relaypath {

using TunnelRef = std::shared_ptr<tunnel::RelayTunnel>;

// Ready marks kept at most over all tasks; the oldest goes first.
inline constexpr size_t kRelayTunnelReadyLimit = 1024;

struct RelayTunnelState {
  common::RelayTunnelAssignPayload Assign;
  TunnelRef Tunnel;
  uint64_t LocalTunnelID = 0;
  uint64_t PeerTunnelID = 0;
  WallTime ReadyAt{};
};

// relay_client_id trimmed, else relay_addr trimmed, else
// "<sender_tunnel_id>:<recv_tunnel_id>".
std::string RelayTunnelKey(const common::RelayTunnelAssignPayload& a);
// The other end's tunnel id: recv_tunnel_id, or sender_tunnel_id when the
// local id is recv_tunnel_id.
uint64_t PeerTunnelIDFor(const common::RelayTunnelAssignPayload& a, uint64_t localID);

class RelayTunnelTable {
 public:
  // Stores (or replaces) the task's state under the assignment's key; the
  // tunnel it superseded (when another one) is returned. With a tunnel and
  // an empty task or key nothing is stored and the given tunnel comes back.
  // Without a tunnel the key's state is removed.
  std::vector<TunnelRef> Set(std::string_view taskID, TunnelRef t, uint64_t localID,
                             const common::RelayTunnelAssignPayload& a, WallTime now);
  void NoteReady(std::string_view taskID, uint64_t tunnelID, WallTime now);
  bool IsReady(std::string_view taskID, uint64_t tunnelID) const;
  // weight: the throughput weight of a relay client id.
  std::vector<TunnelRelayEndpoint> Endpoints(std::string_view taskID, bool readyOnly,
                                             const std::function<double(std::string_view)>& weight) const;
  // The block size of the task's assignments; 0 when none names one.
  int64_t BlockSize(std::string_view taskID) const;
  size_t TunnelCount(std::string_view taskID) const;
  // Sets the receive mark; false when it was set already.
  bool MarkReceiver(std::string_view taskID);
  void ClearReceiver(std::string_view taskID);
  // Forgets the task's tunnels, ready marks and receive mark.
  std::vector<TunnelRef> Take(std::string_view taskID);
  // Forgets everything.
  std::vector<TunnelRef> TakeAll();
  size_t ReadyEntries() const { return readyOrder_.size(); }

 private:
  void dropReady(std::string_view taskID);
  std::map<std::string, std::map<std::string, RelayTunnelState>, std::less<>> tunnels_;
  struct ReadyMark {
    WallTime at;
    uint64_t seq;
  };
  std::map<std::string, std::map<uint64_t, ReadyMark>, std::less<>> ready_;
  std::map<uint64_t, std::pair<std::string, uint64_t>> readyOrder_;
  uint64_t nextSeq_ = 0;
  std::set<std::string, std::less<>> receivers_;
};

}  // namespace pelorvane::core::relaypath
