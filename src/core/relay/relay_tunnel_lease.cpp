#include "core/relay/relay_tunnel_lease.h"

#include "base/utf8.h"

namespace pelorvane::core::relaypath {

int64_t RelayLeaseEnd(int64_t expireTs, int64_t now) {
  if (expireTs > 0) return expireTs;
  return now > INT64_MAX - kDefaultRelayLeaseSeconds ? INT64_MAX : now + kDefaultRelayLeaseSeconds;
}

void RelayTunnelLeaseTable::erase(std::map<std::string, RelayTunnelLease, std::less<>>::iterator it) {
  const RelayTunnelLease& l = it->second;
  byEnd_.erase({l.ExpiresAt, it->first});
  if (auto o = byOwner_.find({l.TaskID, l.RelayClientID}); o != byOwner_.end()) {
    o->second.erase(it->first);
    if (o->second.empty()) byOwner_.erase(o);
  }
  leases_.erase(it);
}

void RelayTunnelLeaseTable::purge(int64_t now) {
  while (!byEnd_.empty() && byEnd_.begin()->first <= now) erase(leases_.find(byEnd_.begin()->second));
}

void RelayTunnelLeaseTable::store(RelayTunnelLease lease) {
  if (auto old = leases_.find(lease.RelayToken); old != leases_.end()) {
    erase(old);
  } else if (leases_.size() >= capacity_) {
    erase(leases_.find(byEnd_.begin()->second));
  }
  const std::string token = lease.RelayToken;
  byEnd_.emplace(lease.ExpiresAt, token);
  byOwner_[{lease.TaskID, lease.RelayClientID}].insert(token);
  leases_.emplace(token, std::move(lease));
}

void RelayTunnelLeaseTable::Record(const common::RelayTunnelAssignPayload& a, int64_t now) {
  if (utf8::TrimSpace(a.relay_token).empty()) return;
  RelayTunnelLease l;
  l.TaskID = a.task_id;
  l.RelayClientID = a.relay_client_id;
  l.RelayToken = a.relay_token;
  l.ExpireTs = a.expire_ts;
  l.Blocks.reserve(a.blocks.size());
  for (const auto& b : a.blocks) l.Blocks.push_back(b.block_index);
  l.SenderTunnelID = a.sender_tunnel_id;
  l.RecvTunnelID = a.recv_tunnel_id;
  l.ExpiresAt = RelayLeaseEnd(a.expire_ts, now);
  purge(now);
  store(std::move(l));
}

void RelayTunnelLeaseTable::Rotate(std::string_view taskID, std::string_view relayClientID, std::string_view token,
                                   int64_t expireTs, int64_t now) {
  if (utf8::TrimSpace(token).empty()) return;
  const std::string task(utf8::TrimSpace(taskID)), relay(utf8::TrimSpace(relayClientID));
  const int64_t end = RelayLeaseEnd(expireTs, now);
  purge(now);
  RelayTunnelLease l;
  if (auto o = byOwner_.find({task, relay}); o != byOwner_.end()) {
    auto it = leases_.find(*o->second.begin());
    l = it->second;  // erase reads the stored lease
    erase(it);
  } else {
    l.TaskID = task;
    l.RelayClientID = relay;
  }
  l.RelayToken = std::string(token);
  l.ExpireTs = expireTs;
  l.ExpiresAt = end;
  store(std::move(l));
}

bool RelayTunnelLeaseTable::Admits(std::string_view token, std::string_view taskID, std::string_view relayClientID,
                                   int64_t now) {
  purge(now);
  auto it = leases_.find(token);
  if (it == leases_.end()) return false;
  const RelayTunnelLease& l = it->second;
  return l.TaskID == taskID && l.RelayClientID == relayClientID && l.ExpiresAt > now;
}

bool RelayTunnelLeaseTable::AdmitsTunnel(std::string_view token, std::string_view taskID,
                                         std::string_view relayClientID, uint64_t tunnelID, uint64_t peerTunnelID,
                                         int64_t now) {
  if (!Admits(token, taskID, relayClientID, now)) return false;
  const RelayTunnelLease& l = leases_.find(token)->second;
  if (l.SenderTunnelID == 0 || l.RecvTunnelID == 0 || l.SenderTunnelID == l.RecvTunnelID) return false;
  return (tunnelID == l.SenderTunnelID && peerTunnelID == l.RecvTunnelID) ||
         (tunnelID == l.RecvTunnelID && peerTunnelID == l.SenderTunnelID);
}

std::optional<std::set<int64_t>> RelayTunnelLeaseTable::AllowedBlocks(std::string_view taskID,
                                                                      std::string_view relayClientID, int64_t now) {
  purge(now);
  auto o = byOwner_.find({std::string(taskID), std::string(relayClientID)});
  if (o == byOwner_.end()) return std::nullopt;
  std::set<int64_t> out;
  for (const std::string& token : o->second) {
    const RelayTunnelLease& l = leases_.find(token)->second;
    out.insert(l.Blocks.begin(), l.Blocks.end());
  }
  if (out.empty()) return std::nullopt;
  return out;
}

void RelayTunnelLeaseTable::Clear() {
  leases_.clear();
  byEnd_.clear();
  byOwner_.clear();
}

const RelayTunnelLease* RelayTunnelLeaseTable::Find(std::string_view token) const {
  auto it = leases_.find(token);
  return it == leases_.end() ? nullptr : &it->second;
}

}  // namespace pelorvane::core::relaypath
