/*
 * Keeps sent control messages in a map and gives one back when the peer asks again. Remember files
 * a message under a key chosen by its caller; Replay derives the key from the incoming message
 * with ReceiptLookupKey, so both must use the same scheme. A key match is not enough: group,
 * sender, expiry and ReceiptAnswers must agree too.
 */
#include "online/receipts.h"

#include <algorithm>

namespace pelorvane::online {

std::string ReceiptLookupKey(const OnlinePolicyControl& m) {
  if (m.phase == kPhaseRouteQuery) return RouteReceiptKey(m.routeAttempt);
  return m.sessionID;
}

std::string RouteReceiptKey(std::string_view attemptID) { return "route:" + std::string(attemptID); }

bool ReceiptAnswers(const OnlinePolicyControl& in, const OnlinePolicyControl& st) {
  if (in.sessionID != st.sessionID || in.taskID != st.taskID || in.offerID != st.offerID ||
      in.fileSize != st.fileSize || in.fileMD5 != st.fileMD5)
    return false;
  if (in.phase == kPhasePGComplete) return st.phase == kPhasePGCommitted;
  if (in.phase == kPhasePGCommitted) return st.phase == kPhasePGConfirmed;
  if (in.phase == kPhasePGFailed) return st.phase == kPhasePGClosed;
  if (in.phase == kPhaseRouteQuery) {
    return st.phase == kPhaseRouteState && in.routeAttempt == st.routeAttempt &&
           in.routeChannel == st.routeChannel && in.routeStage == st.routeStage;
  }
  return false;
}

void ReceiptStore::Remember(const std::string& key, std::string group, std::string peer,
                            OnlinePolicyControl message, TimePoint now) {
  // Sweeping first means an expired receipt never costs a live one its place. Replacing an
  // existing key does not grow the map, so it evicts nothing even at 128 entries.
  std::erase_if(receipts_, [&](const auto& e) { return e.second.expires <= now; });
  if (receipts_.size() >= kMaxReceipts && !receipts_.contains(key)) {
    // The one closest to its end goes.
    auto oldest = std::min_element(receipts_.begin(), receipts_.end(), [](const auto& a, const auto& b) {
      return a.second.expires < b.second.expires;
    });
    receipts_.erase(oldest);
  }
  receipts_[key] = {std::move(group), std::move(peer), std::move(message), now + kReceiptLifetime};
}

std::optional<OnlinePolicyControl> ReceiptStore::Replay(const OnlinePolicyControl& incoming, std::string_view group,
                                                        std::string_view sender, TimePoint now) const {
  auto it = receipts_.find(ReceiptLookupKey(incoming));
  if (it == receipts_.end()) return std::nullopt;
  const OnlinePolicyReceipt& r = it->second;
  // Only Remember sweeps, so an expired receipt may still be in the map. One stored at second 10
  // is refused from second 310 on.
  if (r.expires <= now || r.group != group || r.peer != sender || !ReceiptAnswers(incoming, r.message))
    return std::nullopt;
  return r.message;
}

}  // namespace pelorvane::online
