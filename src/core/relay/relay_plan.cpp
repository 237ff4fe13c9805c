/*
 * Plans how a file is split over relays and supports the negotiation around it.
 * BuildRelayPlanFromPeersWithBlockSize settles the block size, turns advertisements into weights
 * and lets BuildRelayAssignments hand out the blocks. The message builders share messageOf,
 * WaitRelayDecision polls tests supplied by the caller, and AcquireSlot limits concurrent forwards
 * through a counter the caller owns. Apart from that counter, no state is kept between calls.
 */
#include "core/relay/relay_plan.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "base/context.h"
#include "base/json.h"
#include "base/utf8.h"
#include "common/json_members.h"

namespace pelorvane::core::relaypath {

using utf8::TrimSpace;

namespace {

// Finishes w, so the caller must have closed its object first. Text that cannot be obtained or
// parsed becomes a null or default payload, not an error.
common::SignalMessage messageOf(std::string type, std::string_view groupKey, std::string_view senderID,
                                JsonWriter& w) {
  // The writers below only write texts and integers, which cannot fail.
  auto text = w.Finish();
  auto payload = common::JsonValue::FromText(text ? *text : "null");
  return {std::move(type), std::string(groupKey), std::string(senderID),
          payload ? *payload : common::JsonValue()};
}

}  // namespace

std::vector<RelayBlockAssignment> BuildRelayAssignments(int64_t fileSize, int64_t blockSize,
                                                        const std::vector<RelayTunnelInfo>& relays) {
  std::vector<RelayBlockAssignment> out;
  if (fileSize <= 0 || blockSize <= 0) return out;
  struct Relay {
    const std::string* id;
    double weight;
    size_t load;  // index into loads, shared by relays of one id
  };
  std::vector<Relay> kept;
  std::vector<double> loads;
  std::map<std::string_view, size_t> loadOf;
  for (const auto& r : relays) {
    if (r.RelayClientID.empty()) continue;
    // A repeated id gets the index of its first load, so two tunnels of one relay fill a common
    // load while each keeps its own weight.
    auto [it, fresh] = loadOf.emplace(r.RelayClientID, loads.size());
    if (fresh) loads.push_back(0);
    kept.push_back({&r.RelayClientID, r.ThroughputMBps <= 0 ? 0.1 : r.ThroughputMBps, it->second});
  }
  if (kept.empty()) return out;
  // Rounds up without forming fileSize + blockSize, which could overflow. A 5 MiB file in 2 MiB
  // blocks gives 3 blocks, the last of 1 MiB.
  const int64_t blocks = (fileSize - 1) / blockSize + 1;
  out.reserve(size_t(blocks));
  for (int64_t j = 0; j < blocks; j++) {
    const int64_t offset = blockSize * j;
    const int64_t size = std::min(fileSize - offset, blockSize);
    size_t pick = 0;
    // The first round goes by position, so even a slow relay gets a block when there are enough.
    if (j < int64_t(kept.size())) {
      pick = size_t(j);
    } else {
      double best = (double(size) + loads[kept[0].load]) / kept[0].weight;
      for (size_t i = 1; i < kept.size(); i++) {
        double v = (double(size) + loads[kept[i].load]) / kept[i].weight;
        // The strict comparison keeps the earlier relay on a tie. With weights 2 and 1 and blocks
        // of 100, A and B take one each, then A takes three: its third compares 400 / 2 with 200 /
        // 1, a tie. The sixth block goes to B, 200 against 250.
        if (v < best) best = v, pick = i;
      }
    }
    loads[kept[pick].load] += double(size);
    out.push_back({j, offset, size, *kept[pick].id});
  }
  return out;
}

RelayPlan BuildRelayPlanFromPeersWithBlockSize(int64_t fileSize, int64_t blockSize,
                                               const std::vector<common::P2PAdvertisePayload>& peers,
                                               double throughputFloor) {
  const int64_t n = int64_t(peers.size());
  // blockSize * n overflowing means the file is smaller than that product.
  const auto smallFile = [&] {
    return blockSize > std::numeric_limits<int64_t>::max() / n || fileSize < blockSize * n;
  };
  // n >= 2 must be tested before smallFile, which divides by n.
  if (blockSize > 0 && fileSize > 0 && n >= 2 && smallFile()) {
    const int64_t share = (fileSize - 1) / n + 1;
    // A 1 MiB file over 4 peers at 2 MiB blocks drops to 256 KiB, one block each. A 100 KiB file
    // stops at the 64 KiB minimum and makes two blocks, so two peers get none. The outer min keeps
    // the size from growing past the one requested.
    blockSize = std::min(blockSize, std::max(kRelayPlanMinBlockSize, share));
  }
  if (throughputFloor <= 0) throughputFloor = 0.5;
  std::vector<RelayTunnelInfo> relays;
  relays.reserve(peers.size());
  // Score 80 weighs 8; score 3 would weigh 0.3 and is raised to the default floor of 0.5.
  for (const auto& p : peers) relays.push_back({p.client_id, std::max(throughputFloor, double(p.relay_score) / 10)});
  RelayPlan plan;
  plan.assignments = BuildRelayAssignments(fileSize, blockSize, relays);
  // Relays that received no block have no entry in distribution.
  for (const auto& a : plan.assignments) plan.distribution[a.RelayClientID]++;
  plan.blockSize = blockSize;
  return plan;
}

// A bad entry is skipped without rejecting the rest, so a position in the result need not equal
// its BlockIndex.
std::vector<RelayBlockAssignment> RelayAssignmentsFromPayload(const nlohmann::json& value) {
  std::vector<RelayBlockAssignment> out;
  if (!value.is_array()) return out;
  for (const auto& e : value) {
    if (!e.is_object()) continue;
    RelayBlockAssignment a;
    a.BlockIndex = common::jsonWholeNumber(common::jsonMember(e, "block_index"));
    a.Offset = common::jsonWholeNumber(common::jsonMember(e, "offset"));
    a.Size = common::jsonWholeNumber(common::jsonMember(e, "size"));
    a.RelayClientID = common::jsonText(e, "relay_client_id");
    if (a.BlockIndex < 0 || a.Offset < 0 || a.Size <= 0) continue;
    out.push_back(std::move(a));
  }
  return out;
}

// Same order as the first sort in RankRelayPeers, but without probe history or blocks. Full ties
// keep the map's key order.
std::vector<common::P2PAdvertisePayload> RelayPeersByScore(
    const std::map<std::string, common::P2PAdvertisePayload>& peers, std::string_view ownClientID) {
  std::vector<common::P2PAdvertisePayload> out;
  for (const auto& [id, p] : peers) {
    if (p.can_relay && !p.client_id.empty() && p.client_id != ownClientID) out.push_back(p);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (a.relay_score != b.relay_score) return a.relay_score > b.relay_score;
    return a.advertise_at > b.advertise_at;
  });
  return out;
}

// Ids are trimmed in the payload, while the envelope carries groupKey and senderID as given. A
// blank group key or public key is left out altogether.
common::SignalMessage BuildRelayRequestMessageWithPubKey(std::string_view groupKey, std::string_view senderID,
                                                         std::string_view receiverID, std::string_view taskID,
                                                         int64_t fileSize, std::string_view senderPubKey) {
  JsonWriter w;
  w.BeginObject()
      .Field("task_id", TrimSpace(taskID))
      .Field("sender_id", TrimSpace(senderID))
      .Field("receiver_id", TrimSpace(receiverID));
  if (auto g = TrimSpace(groupKey); !g.empty()) w.Field("group_key", g);
  w.Key("file_size").Int(fileSize);
  if (auto k = TrimSpace(senderPubKey); !k.empty()) w.Field("sender_pubkey", k);
  w.EndObject();
  return messageOf("relay_request", groupKey, senderID, w);
}

// Unlike in relay_request, blank values are still written, so the payload has the same set of
// fields each time.
common::SignalMessage BuildP2PRelayRequestMessage(std::string_view groupKey, std::string_view senderID,
                                                  std::string_view taskID, std::string_view offerID,
                                                  const P2PRelayRequest& r) {
  JsonWriter w;
  w.BeginObject()
      .Field("target_client_id", r.target.client_id)
      .Field("target_peer_id", r.target.peer_id)
      .Key("relay_score")
      .Int(r.target.relay_score)
      .Field("task_id", taskID)
      .Field("offer_id", offerID)
      .Field("request_client_id", r.requestClientID)
      .Field("request_direction", r.requestDirection)
      .Field("relay_grant", TrimSpace(r.relayGrant))
      .Field("qos_class", TrimSpace(r.qosClass))
      .Field("request_nat", TrimSpace(r.requestNAT))
      .Field("relay_nat", TrimSpace(r.target.nat_type))
      .EndObject();
  return messageOf("p2p_relay", groupKey, senderID, w);
}

RelayDecision WaitRelayDecision(Duration timeout, Duration poll, const RelayRejectionTest& rejected,
                                const RelayAcceptanceTest& accepted, std::shared_ptr<Clock> clock) {
  if (!clock) clock = Clock::Real();
  if (timeout <= Duration::zero()) timeout = std::chrono::milliseconds(1500);
  if (poll <= Duration::zero()) poll = std::chrono::milliseconds(100);
  const TimePoint deadline = clock->Now() + timeout;
  // Sleeps run on the same clock as the deadline, so a substituted clock governs both.
  const Context sleeper = Context::WithClock(clock);
  while (clock->Now() < deadline) {
    // Rejection is asked first and wins when both tests would answer in the same round. Either
    // test may be an empty function and is then skipped.
    if (rejected) {
      auto [reason, no] = rejected();
      if (no) return {false, reason.empty() ? "rejected" : std::move(reason)};
    }
    if (accepted && accepted()) return {true, ""};
    // The sleep is not shortened to the time left, so the call can end about one poll interval
    // after the deadline.
    sleeper.Sleep(poll);
  }
  return {false, "timeout"};
}

Error BuildRelayAttemptsExhaustedError(const std::vector<std::string>& attempts) {
  if (attempts.empty()) return Error::New("peer relay negotiation failed without candidate attempts");
  std::string joined;
  for (const auto& a : attempts) {
    if (!joined.empty()) joined += "; ";
    joined += a;
  }
  // Attempts "a" and "b" end the message with "a; b".
  return Error::New("peer relay attempts exhausted: " + joined);
}

RelaySlot AcquireSlot(std::atomic<int64_t>& counter, int64_t budget) {
  if (budget > 0) {
    // A failed exchange reloads cur, so the budget is tested again before the next try. A separate
    // load and add would let two threads both take the last slot.
    int64_t cur = counter.load();
    do {
      if (cur >= budget) return {};
    } while (!counter.compare_exchange_weak(cur, cur + 1));
  } else {
    // Unlimited forwards are counted too, so that their release has something to subtract.
    counter.fetch_add(1);
  }
  // The flag is shared because std::function can be copied; all copies of one release together
  // lower the counter once.
  auto once = std::make_shared<std::atomic<bool>>(false);
  // The counter is captured by reference and must outlive each copy of release. RelaySlot does not
  // release itself, so the holder has to call it.
  return {true, [&counter, once] {
            if (!once->exchange(true)) counter.fetch_sub(1);
          }};
}

}  // namespace pelorvane::core::relaypath
