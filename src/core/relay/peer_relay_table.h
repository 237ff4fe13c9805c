// The room's relay offers: each member's last advertisement, how earlier
// relay requests to it went (probe history with a block after repeated
// failures), and the accept and reject answers a waiting sender looks for.
// Not locked: the App guards it with its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "common/signal_payloads.h"

namespace pelorvane::core::relaypath {

// Entries each table keeps at most; the oldest goes first.
inline constexpr size_t kPeerRelayTableLimit = 1024;
inline constexpr Duration kDefaultFreshProbeAge = std::chrono::seconds(30);

struct RelayProbeState {
  WallTime VerifiedAt{};    // last successful probe; zero when none
  int FailCount = 0;        // failures since the last success
  WallTime BlockedUntil{};  // zero when never blocked
  bool operator==(const RelayProbeState&) const = default;
};

struct RelayAcceptInfo {
  WallTime At{};
};
struct RelayRejectInfo {
  WallTime At{};
  std::string Reason;
};

// The client id, then "|" and the task id when there is one.
std::string RelayDecisionKey(std::string_view clientID, std::string_view taskID);

// Relay-capable members of peers other than self, best first: score
// descending, then newer advertisement; blocked members dropped; then fewer
// failures, then later verification. Every step is stable.
std::vector<common::P2PAdvertisePayload> RankRelayPeers(std::vector<common::P2PAdvertisePayload> peers,
                                                        const std::map<std::string, RelayProbeState>& states,
                                                        std::string_view self, WallTime now);

// A map with at most kPeerRelayTableLimit keys; a new key past the limit
// pushes out the one written longest ago. O(log n) per change.
template <class V>
class BoundedTable {
 public:
  explicit BoundedTable(size_t limit = kPeerRelayTableLimit) : limit_(limit) {}
  void Put(const std::string& key, V value) {
    auto it = items_.find(key);
    if (it != items_.end()) {
      // A rewrite counts as new.
      order_.erase(it->second.seq);
      it->second.value = std::move(value);
      it->second.seq = next_++;
      order_.emplace(it->second.seq, key);
      return;
    }
    if (items_.size() >= limit_ && !order_.empty()) {
      items_.erase(order_.begin()->second);
      order_.erase(order_.begin());
    }
    const uint64_t seq = next_++;
    items_.emplace(key, Item{std::move(value), seq});
    order_.emplace(seq, key);
  }
  const V* Find(std::string_view key) const {
    auto it = items_.find(key);
    return it == items_.end() ? nullptr : &it->second.value;
  }
  size_t Size() const { return items_.size(); }
  void Clear() {
    items_.clear();
    order_.clear();
  }
  template <class F>
  void ForEach(F f) const {
    for (const auto& [k, item] : items_) f(k, item.value);
  }

 private:
  struct Item {
    V value;
    uint64_t seq;
  };
  size_t limit_;
  uint64_t next_ = 0;
  std::map<std::string, Item, std::less<>> items_;
  std::map<uint64_t, std::string> order_;
};

class PeerRelayTable {
 public:
  // Stores adv under sender; an empty sender or self is ignored.
  void Upsert(std::string_view sender, std::string_view self, common::P2PAdvertisePayload adv);
  size_t RelayPeerCount() const;
  std::vector<common::P2PAdvertisePayload> Peers() const;
  std::map<std::string, RelayProbeState> ProbeStates() const;
  const common::P2PAdvertisePayload* Peer(std::string_view clientID) const { return peers_.Find(clientID); }

  // Success clears count and block; failure number threshold (and every
  // one after it) blocks the member for block.
  void RecordProbe(std::string_view clientID, bool success, WallTime now, int threshold, Duration block);
  // Verified within maxAge (30 s when 0 or less) and not blocked now.
  bool HasFreshProbe(std::string_view clientID, Duration maxAge, WallTime now) const;

  void NoteAcceptance(std::string_view clientID, std::string_view taskID, WallTime now);
  void NoteRejection(std::string_view clientID, std::string_view taskID, std::string_view reason, WallTime now);
  // An answer recorded at or after since.
  bool AcceptedSince(std::string_view clientID, std::string_view taskID, WallTime since) const;
  std::optional<std::string> RejectedSince(std::string_view clientID, std::string_view taskID,
                                           WallTime since) const;

  // The relay requests this client accepted, by requester and task.
  void NoteGranted(std::string_view requester, std::string_view taskID, WallTime now);
  bool Granted(std::string_view requester, std::string_view taskID) const;

  size_t DecisionEntries() const { return accepts_.Size() + rejects_.Size() + granted_.Size(); }
  void Clear();

 private:
  BoundedTable<common::P2PAdvertisePayload> peers_;
  BoundedTable<RelayProbeState> probes_;
  BoundedTable<RelayAcceptInfo> accepts_;
  BoundedTable<RelayRejectInfo> rejects_;
  BoundedTable<RelayAcceptInfo> granted_;
};

}  // namespace pelorvane::core::relaypath
