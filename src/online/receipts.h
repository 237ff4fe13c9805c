// Control messages this client sent, kept for a while so that a repeated
// question of the peer can be answered after this side's stage has ended.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "online/control.h"

namespace pelorvane::online {

inline constexpr size_t kMaxReceipts = 128;
inline constexpr Duration kReceiptLifetime = std::chrono::seconds(300);

struct OnlinePolicyReceipt {
  std::string group;  // room key
  std::string peer;   // the peer's client id
  OnlinePolicyControl message;
  TimePoint expires{};
};

// The key a received message looks its receipt up under: the session id,
// or for "route-query" "route:" and the route attempt.
std::string ReceiptLookupKey(const OnlinePolicyControl& incoming);
// The key of a stage's final "route-state".
std::string RouteReceiptKey(std::string_view attemptID);

// True when stored answers incoming: the same session, task, offer, size
// and MD5, and one of the pairs (incoming, stored): ("pg-complete",
// "pg-committed"), ("pg-committed", "pg-confirmed"), ("pg-failed",
// "pg-closed"), ("route-query", "route-state" of the same attempt, channel
// and stage index).
bool ReceiptAnswers(const OnlinePolicyControl& incoming, const OnlinePolicyControl& stored);

// At most kMaxReceipts receipts, each living kReceiptLifetime.
class ReceiptStore {
 public:
  // Drops the expired ones, makes room when full, stores under key
  // (replacing one there) with expiry now + kReceiptLifetime.
  void Remember(const std::string& key, std::string group, std::string peer, OnlinePolicyControl message,
                TimePoint now);
  // The stored message that answers incoming from sender in group, if any.
  std::optional<OnlinePolicyControl> Replay(const OnlinePolicyControl& incoming, std::string_view group,
                                            std::string_view sender, TimePoint now) const;
  size_t Size() const { return receipts_.size(); }

 private:
  std::map<std::string, OnlinePolicyReceipt> receipts_;
};

}  // namespace pelorvane::online
