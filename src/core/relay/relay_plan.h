// Planning a file's way through several relays: blocks assigned to relays by
// weight, the plan from the relay peers' advertisements, their ranking, the
// two negotiation messages, the bounded wait for a peer's decision and the
// admission counter of concurrent relay forwards.
//
// core/relay: relays as a route: block crypto and the tunnel block codec,
// multi-relay planning and engines, tunnel-relay transfers and the relay
// contribution policy.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "common/signal_message.h"
#include "common/signal_payloads.h"

namespace pelorvane::core::relaypath {

inline constexpr int64_t kRelayPlanBlockSize = 2 * 1024 * 1024;
inline constexpr int64_t kRelayPlanMinBlockSize = 64 * 1024;

// One block of a relayed file.
struct RelayBlockAssignment {
  int64_t BlockIndex = 0;
  int64_t Offset = 0;
  int64_t Size = 0;
  std::string RelayClientID;

  bool operator==(const RelayBlockAssignment&) const = default;
};

// A relay offered to the planner; a throughput <= 0 weighs 0.1.
struct RelayTunnelInfo {
  std::string RelayClientID;
  double ThroughputMBps = 0;
};

// The first blocks go one to each relay in list order, every later one to
// the relay with the smallest (load + size) / throughput, the earlier relay
// winning ties. Empty when there is nothing to plan or no named relay.
std::vector<RelayBlockAssignment> BuildRelayAssignments(int64_t fileSize, int64_t blockSize,
                                                        const std::vector<RelayTunnelInfo>& relays);

struct RelayPlan {
  std::vector<RelayBlockAssignment> assignments;
  std::map<std::string, int64_t> distribution;  // relay client id -> blocks
  int64_t blockSize = 0;                        // the block size used
};

// A file smaller than one block per peer is spread over all of them in
// blocks of at least 64 KiB; each peer weighs max(floor, relay score / 10).
RelayPlan BuildRelayPlanFromPeersWithBlockSize(int64_t fileSize, int64_t blockSize,
                                               const std::vector<common::P2PAdvertisePayload>& peers,
                                               double throughputFloor);

// The "assignments" of a "relay_plan": objects only, numbers truncated,
// entries with a negative index or offset or no size dropped.
std::vector<RelayBlockAssignment> RelayAssignmentsFromPayload(const nlohmann::json& value);

// Peers able to relay, other than ourselves, best score first, newer
// advertisement first among equal scores.
std::vector<common::P2PAdvertisePayload> RelayPeersByScore(
    const std::map<std::string, common::P2PAdvertisePayload>& peers, std::string_view ownClientID);

// "relay_request" to the server.
common::SignalMessage BuildRelayRequestMessageWithPubKey(std::string_view groupKey, std::string_view senderID,
                                                         std::string_view receiverID, std::string_view taskID,
                                                         int64_t fileSize, std::string_view senderPubKey);

// What a "p2p_relay" asks of the target relay peer besides its advertisement.
struct P2PRelayRequest {
  common::P2PAdvertisePayload target;
  std::string requestClientID;
  std::string requestDirection;
  std::string relayGrant;
  std::string qosClass;
  std::string requestNAT;
};
common::SignalMessage BuildP2PRelayRequestMessage(std::string_view groupKey, std::string_view senderID,
                                                  std::string_view taskID, std::string_view offerID,
                                                  const P2PRelayRequest& request);

// (reason, rejected)
using RelayRejectionTest = std::function<std::pair<std::string, bool>()>;
using RelayAcceptanceTest = std::function<bool()>;

struct RelayDecision {
  bool accepted = false;
  std::string reason;  // "timeout", the rejection's reason or "rejected"
};

// Polls the tests until one decides or the time-out (1.5 s when <= 0) ends;
// the poll interval is 100 ms when <= 0. Time and sleeps are on clock (the
// real clock when none).
RelayDecision WaitRelayDecision(Duration timeout, Duration poll, const RelayRejectionTest& rejected,
                                const RelayAcceptanceTest& accepted, std::shared_ptr<Clock> clock = nullptr);

Error BuildRelayAttemptsExhaustedError(const std::vector<std::string>& attempts);

// Admits one more concurrent relay forward when the counter is below the
// budget (always when the budget is <= 0). The release lowers the counter
// once, however often it is called.
struct RelaySlot {
  bool acquired = false;
  std::function<void()> release;  // empty when not acquired
};
RelaySlot AcquireSlot(std::atomic<int64_t>& counter, int64_t budget);

}  // namespace pelorvane::core::relaypath
