// The relay's leases: per relay token, the server's assignment of a task's
// sender and receiver to this relay, until it ends. A tunnel is admitted
// only under a live lease, and a task's leases name the blocks this relay
// may forward. Times are Unix seconds; every operation first drops the
// leases that ended. Not thread-safe: the owner holds its lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/relay_payloads.h"

namespace pelorvane::core::relaypath {

// Leases kept at most; past that a new one replaces the one ending first.
inline constexpr size_t kMaxRelayTunnelLeases = 4096;
// How long a lease lasts when the server gives no expiry.
inline constexpr int64_t kDefaultRelayLeaseSeconds = 300;

struct RelayTunnelLease {
  std::string TaskID;
  std::string RelayClientID;
  std::string RelayToken;
  int64_t ExpireTs = 0;         // as the server sent it
  std::vector<int64_t> Blocks;  // block indexes of the assignment
  // The two tunnels of the assignment: the only ids its token registers.
  uint64_t SenderTunnelID = 0;
  uint64_t RecvTunnelID = 0;
  int64_t ExpiresAt = 0;        // the lease is live while now is before it
};

// The end of a lease recorded now: the server's expiry when positive, else
// 300 seconds on.
int64_t RelayLeaseEnd(int64_t expireTs, int64_t now);

class RelayTunnelLeaseTable {
 public:
  explicit RelayTunnelLeaseTable(size_t capacity = kMaxRelayTunnelLeases) : capacity_(capacity ? capacity : 1) {}

  // Stores the assignment's lease under its token as received (replacing
  // one under that token); nothing for a blank token.
  void Record(const common::RelayTunnelAssignPayload& assign, int64_t now);
  // A refreshed token: the first lease of the task and relay (both trimmed)
  // moves to the new token and expiry, keeping its blocks; without one a
  // lease without blocks is made. Nothing for a blank token.
  void Rotate(std::string_view taskID, std::string_view relayClientID, std::string_view token, int64_t expireTs,
              int64_t now);
  // Whether a live lease is stored under token for the task and relay.
  bool Admits(std::string_view token, std::string_view taskID, std::string_view relayClientID, int64_t now);
  // Admits, and the tunnel and its declared peer are the lease's own two
  // tunnels (one each, both known).
  bool AdmitsTunnel(std::string_view token, std::string_view taskID, std::string_view relayClientID,
                    uint64_t tunnelID, uint64_t peerTunnelID, int64_t now);
  // The union of the block indexes of the task's leases for the relay (the
  // task compared exactly); none when empty.
  std::optional<std::set<int64_t>> AllowedBlocks(std::string_view taskID, std::string_view relayClientID,
                                                 int64_t now);
  void Clear();
  size_t Size() const { return leases_.size(); }
  // The lease under a token, as stored (no purge).
  const RelayTunnelLease* Find(std::string_view token) const;

 private:
  using Owner = std::pair<std::string, std::string>;  // task, relay
  void purge(int64_t now);
  void erase(std::map<std::string, RelayTunnelLease, std::less<>>::iterator it);
  void store(RelayTunnelLease lease);

  size_t capacity_;
  std::map<std::string, RelayTunnelLease, std::less<>> leases_;  // by token
  std::set<std::pair<int64_t, std::string>> byEnd_;              // (ExpiresAt, token)
  std::map<Owner, std::set<std::string>> byOwner_;               // tokens of a task and relay
};

}  // namespace pelorvane::core::relaypath
