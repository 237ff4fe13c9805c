/*
 * Keeps what is known about relay peers (advertisements, probe outcomes and request answers) and
 * ranks candidates from it. Peers and ProbeStates hand out copies in the shapes RankRelayPeers
 * takes, so ranking works on a snapshot and leaves the tables alone. Times come in as arguments;
 * nothing here reads a clock. Each table evicts on its own, so a missing entry means either that
 * nothing was recorded or that newer keys pushed it out.
 */
#include "core/relay/peer_relay_table.h"

#include <algorithm>

namespace pelorvane::core::relaypath {

// "n1" with task "t9" gives "n1|t9", while an empty task gives plain "n1". An answer noted without
// a task is therefore not found by a lookup that names one, and the reverse.
std::string RelayDecisionKey(std::string_view clientID, std::string_view taskID) {
  std::string key(clientID);
  if (!taskID.empty()) {
    key += '|';
    key += taskID;
  }
  return key;
}

std::vector<common::P2PAdvertisePayload> RankRelayPeers(std::vector<common::P2PAdvertisePayload> peers,
                                                        const std::map<std::string, RelayProbeState>& states,
                                                        std::string_view self, WallTime now) {
  std::erase_if(peers, [&](const common::P2PAdvertisePayload& p) {
    return !p.can_relay || p.client_id.empty() || p.client_id == self;
  });
  // This order survives only as the tie-break of the second sort below, which is why both sorts
  // must be stable.
  std::stable_sort(peers.begin(), peers.end(), [](const auto& a, const auto& b) {
    if (a.relay_score != b.relay_score) return a.relay_score > b.relay_score;
    return a.advertise_at > b.advertise_at;
  });
  // A peer without probe history counts as zero failures and no verification: ahead of peers with
  // failures, behind those verified with none.
  auto stateOf = [&](const std::string& id) {
    auto it = states.find(id);
    return it == states.end() ? RelayProbeState{} : it->second;
  };
  // A block ending exactly at now has already expired, so that peer stays in.
  std::erase_if(peers, [&](const common::P2PAdvertisePayload& p) {
    const RelayProbeState s = stateOf(p.client_id);
    return s.BlockedUntil != WallTime{} && s.BlockedUntil > now;
  });
  // Failures outweigh score: a peer with score 90 and one failure ranks behind one with score 20
  // and none.
  std::stable_sort(peers.begin(), peers.end(), [&](const auto& a, const auto& b) {
    const RelayProbeState x = stateOf(a.client_id), y = stateOf(b.client_id);
    if (x.FailCount != y.FailCount) return x.FailCount < y.FailCount;
    return x.VerifiedAt > y.VerifiedAt;
  });
  return peers;
}

void PeerRelayTable::Upsert(std::string_view sender, std::string_view self, common::P2PAdvertisePayload adv) {
  if (sender.empty() || sender == self) return;
  peers_.Put(std::string(sender), std::move(adv));
}

// Counts stored offers without looking at the probes, so a blocked peer is included.
size_t PeerRelayTable::RelayPeerCount() const {
  size_t n = 0;
  peers_.ForEach([&](const std::string&, const common::P2PAdvertisePayload& p) { n += p.can_relay ? 1 : 0; });
  return n;
}

// The copies come out in order of sender id, which settles the ties RankRelayPeers leaves.
std::vector<common::P2PAdvertisePayload> PeerRelayTable::Peers() const {
  std::vector<common::P2PAdvertisePayload> out;
  out.reserve(peers_.Size());
  peers_.ForEach([&](const std::string&, const common::P2PAdvertisePayload& p) { out.push_back(p); });
  return out;
}

std::map<std::string, RelayProbeState> PeerRelayTable::ProbeStates() const {
  std::map<std::string, RelayProbeState> out;
  probes_.ForEach([&](const std::string& k, const RelayProbeState& s) { out.emplace(k, s); });
  return out;
}

void PeerRelayTable::RecordProbe(std::string_view clientID, bool success, WallTime now, int threshold,
                                 Duration block) {
  if (clientID.empty()) return;
  const RelayProbeState* old = probes_.Find(clientID);
  // The state is copied, changed and written back through Put, so a probe also renews the entry's
  // place in the eviction order.
  RelayProbeState s = old ? *old : RelayProbeState{};
  if (success) {
    s.VerifiedAt = now;
    s.FailCount = 0;
    s.BlockedUntil = WallTime{};
  } else {
    s.FailCount++;
    // With threshold 3, failures one and two only raise the count and the third sets the block.
    // The count outlasts the block, so a fourth failure blocks again at once.
    if (s.FailCount >= threshold) s.BlockedUntil = now + block;
  }
  probes_.Put(std::string(clientID), s);
}

bool PeerRelayTable::HasFreshProbe(std::string_view clientID, Duration maxAge, WallTime now) const {
  if (clientID.empty()) return false;
  const RelayProbeState* s = probes_.Find(clientID);
  if (!s) return false;
  // A failure leaves VerifiedAt as it was, so a recently verified peer can still be blocked and
  // needs this test.
  if (s->BlockedUntil > now) return false;
  if (s->VerifiedAt == WallTime{}) return false;
  if (maxAge <= Duration::zero()) maxAge = kDefaultFreshProbeAge;
  return now - s->VerifiedAt <= maxAge;
}

void PeerRelayTable::NoteAcceptance(std::string_view clientID, std::string_view taskID, WallTime now) {
  if (clientID.empty()) return;
  accepts_.Put(RelayDecisionKey(clientID, taskID), RelayAcceptInfo{now});
}

// Acceptances and rejections live in separate tables and do not erase each other; the since
// argument of the lookups separates a current answer from an older one.
void PeerRelayTable::NoteRejection(std::string_view clientID, std::string_view taskID, std::string_view reason,
                                   WallTime now) {
  if (clientID.empty()) return;
  rejects_.Put(RelayDecisionKey(clientID, taskID), RelayRejectInfo{now, std::string(reason)});
}

bool PeerRelayTable::AcceptedSince(std::string_view clientID, std::string_view taskID, WallTime since) const {
  if (clientID.empty()) return false;
  const RelayAcceptInfo* a = accepts_.Find(RelayDecisionKey(clientID, taskID));
  return a && a->At >= since;
}

std::optional<std::string> PeerRelayTable::RejectedSince(std::string_view clientID, std::string_view taskID,
                                                         WallTime since) const {
  if (clientID.empty()) return std::nullopt;
  const RelayRejectInfo* r = rejects_.Find(RelayDecisionKey(clientID, taskID));
  if (!r || r->At < since) return std::nullopt;
  // The reason may be empty, so callers must test whether the optional holds a value, not whether
  // the text has content.
  return r->Reason;
}

void PeerRelayTable::NoteGranted(std::string_view requester, std::string_view taskID, WallTime now) {
  if (requester.empty()) return;
  granted_.Put(RelayDecisionKey(requester, taskID), RelayAcceptInfo{now});
}

// Grants are looked up without a time limit: one stands until Clear or until newer keys push it
// out.
bool PeerRelayTable::Granted(std::string_view requester, std::string_view taskID) const {
  return !requester.empty() && granted_.Find(RelayDecisionKey(requester, taskID)) != nullptr;
}

// Probe blocks and grants go together with the offers, and pointers obtained from Peer are invalid
// afterwards.
void PeerRelayTable::Clear() {
  granted_.Clear();
  peers_.Clear();
  probes_.Clear();
  accepts_.Clear();
  rejects_.Clear();
}

}  // namespace pelorvane::core::relaypath
