#include "core/relay/relay_tunnel_table.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace pelorvane::core::relaypath {

std::string RelayTunnelKey(const common::RelayTunnelAssignPayload& a) {
  if (auto id = utf8::TrimSpace(a.relay_client_id); !id.empty()) return std::string(id);
  if (auto addr = utf8::TrimSpace(a.relay_addr); !addr.empty()) return std::string(addr);
  return fmt::format("{}:{}", a.sender_tunnel_id, a.recv_tunnel_id);
}

uint64_t PeerTunnelIDFor(const common::RelayTunnelAssignPayload& a, uint64_t localID) {
  return localID == a.recv_tunnel_id ? a.sender_tunnel_id : a.recv_tunnel_id;
}

std::vector<TunnelRef> RelayTunnelTable::Set(std::string_view taskID, TunnelRef t, uint64_t localID,
                                             const common::RelayTunnelAssignPayload& a, WallTime now) {
  const std::string task(utf8::TrimSpace(taskID));
  const std::string key = RelayTunnelKey(a);
  std::vector<TunnelRef> closing;
  if (task.empty() || key.empty()) {
    if (t) closing.push_back(std::move(t));
    return closing;
  }
  if (!t) {
    auto it = tunnels_.find(task);
    if (it == tunnels_.end()) return closing;
    it->second.erase(key);
    if (it->second.empty()) tunnels_.erase(it);
    return closing;
  }
  auto& inner = tunnels_[task];
  auto old = inner.find(key);
  if (old != inner.end() && old->second.Tunnel && old->second.Tunnel != t) closing.push_back(old->second.Tunnel);
  inner[key] = RelayTunnelState{a, std::move(t), localID, PeerTunnelIDFor(a, localID), now};
  return closing;
}

void RelayTunnelTable::NoteReady(std::string_view taskID, uint64_t tunnelID, WallTime now) {
  const std::string task(utf8::TrimSpace(taskID));
  if (task.empty() || tunnelID == 0) return;
  auto& marks = ready_[task];
  if (auto it = marks.find(tunnelID); it != marks.end()) {
    readyOrder_.erase(it->second.seq);
    marks.erase(it);
  }
  if (readyOrder_.size() >= kRelayTunnelReadyLimit) {
    auto oldest = readyOrder_.begin();
    auto t = ready_.find(oldest->second.first);
    if (t != ready_.end()) {
      t->second.erase(oldest->second.second);
      if (t->second.empty() && t->first != task) ready_.erase(t);
    }
    readyOrder_.erase(oldest);
  }
  const uint64_t seq = nextSeq_++;
  ready_[task][tunnelID] = ReadyMark{now, seq};
  readyOrder_.emplace(seq, std::pair{task, tunnelID});
}

bool RelayTunnelTable::IsReady(std::string_view taskID, uint64_t tunnelID) const {
  auto it = ready_.find(utf8::TrimSpace(taskID));
  return it != ready_.end() && it->second.count(tunnelID) > 0;
}

std::vector<TunnelRelayEndpoint> RelayTunnelTable::Endpoints(
    std::string_view taskID, bool readyOnly, const std::function<double(std::string_view)>& weight) const {
  std::vector<TunnelRelayEndpoint> out;
  auto it = tunnels_.find(taskID);
  if (it == tunnels_.end()) return out;
  for (const auto& [key, st] : it->second) {
    if (!st.Tunnel || st.PeerTunnelID == 0) continue;
    if (readyOnly && !IsReady(taskID, st.PeerTunnelID)) continue;
    out.push_back({key, st.Tunnel, st.PeerTunnelID, weight ? weight(st.Assign.relay_client_id) : 1.0});
  }
  return out;
}

int64_t RelayTunnelTable::BlockSize(std::string_view taskID) const {
  auto it = tunnels_.find(taskID);
  if (it == tunnels_.end()) return 0;
  for (const auto& [key, st] : it->second)
    if (st.Assign.block_size > 0) return st.Assign.block_size;
  return 0;
}

size_t RelayTunnelTable::TunnelCount(std::string_view taskID) const {
  auto it = tunnels_.find(taskID);
  return it == tunnels_.end() ? 0 : it->second.size();
}

bool RelayTunnelTable::MarkReceiver(std::string_view taskID) { return receivers_.emplace(taskID).second; }

void RelayTunnelTable::ClearReceiver(std::string_view taskID) {
  if (auto it = receivers_.find(taskID); it != receivers_.end()) receivers_.erase(it);
}

void RelayTunnelTable::dropReady(std::string_view taskID) {
  auto it = ready_.find(taskID);
  if (it == ready_.end()) return;
  for (const auto& [id, mark] : it->second) readyOrder_.erase(mark.seq);
  ready_.erase(it);
}

std::vector<TunnelRef> RelayTunnelTable::Take(std::string_view taskID) {
  std::vector<TunnelRef> out;
  if (auto it = tunnels_.find(taskID); it != tunnels_.end()) {
    for (auto& [key, st] : it->second)
      if (st.Tunnel) out.push_back(std::move(st.Tunnel));
    tunnels_.erase(it);
  }
  dropReady(taskID);
  ClearReceiver(taskID);
  return out;
}

std::vector<TunnelRef> RelayTunnelTable::TakeAll() {
  std::vector<TunnelRef> out;
  for (auto& [task, inner] : tunnels_)
    for (auto& [key, st] : inner)
      if (st.Tunnel) out.push_back(std::move(st.Tunnel));
  tunnels_.clear();
  ready_.clear();
  readyOrder_.clear();
  receivers_.clear();
  return out;
}

}  // namespace pelorvane::core::relaypath
