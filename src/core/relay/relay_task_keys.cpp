#include "core/relay/relay_task_keys.h"

#include <algorithm>

#include "base/utf8.h"
#include "core/relay/block_crypto.h"

namespace pelorvane::core::relaypath {

Result<X25519PublicKey> DecodeRelayPublicKey(std::string_view hex) {
  const std::string_view t = utf8::TrimSpace(hex);
  // A text too long for a key is refused before it is decoded.
  if (t.size() > 2 * kX25519KeySize && t.size() % 2 == 0)
    return Failf("peer public key must be {} bytes, got {}", kX25519KeySize, t.size() / 2);
  auto raw = HexDecode(t);
  if (!raw) return Fail(raw.error());
  if (raw->size() != kX25519KeySize)
    return Failf("peer public key must be {} bytes, got {}", kX25519KeySize, raw->size());
  X25519PublicKey out;
  std::copy(raw->begin(), raw->end(), out.begin());
  return out;
}

void RelayTaskKeyTable::erase(std::map<std::string, Entry, std::less<>>::iterator it) {
  byAge_.erase(it->second.seq);
  entries_.erase(it);
}

Result<std::string> RelayTaskKeyTable::Ensure(std::string_view taskID) {
  const std::string_view id = utf8::TrimSpace(taskID);
  if (id.empty()) return std::string();
  if (auto it = entries_.find(id); it != entries_.end()) return HexEncode(it->second.pub);
  auto pair = GenerateX25519Keypair();
  if (!pair) return Fail(pair.error());
  if (entries_.size() >= capacity_) erase(entries_.find(byAge_.begin()->second));
  Entry e;
  e.priv = std::move(pair->private_key);
  e.pub = pair->public_key;
  e.seq = nextSeq_++;
  byAge_.emplace(e.seq, std::string(id));
  auto [it, _] = entries_.emplace(std::string(id), std::move(e));
  return HexEncode(it->second.pub);
}

Result<std::optional<SecretBytes>> RelayTaskKeyTable::Derive(std::string_view taskID, const X25519PublicKey& peer) {
  auto it = entries_.find(taskID);
  if (it == entries_.end() || it->second.priv.empty()) return std::optional<SecretBytes>();
  Entry& e = it->second;
  if (!e.shared.empty() && e.peerPub && *e.peerPub == peer) return std::optional<SecretBytes>(e.shared);
  auto key = DeriveSharedKey(e.priv, peer);
  if (!key) return Fail(key.error());
  e.peerPub = peer;
  e.shared = std::move(*key);
  return std::optional<SecretBytes>(e.shared);
}

std::optional<SecretBytes> RelayTaskKeyTable::Key(std::string_view taskID) const {
  auto it = entries_.find(utf8::TrimSpace(taskID));
  if (it == entries_.end() || it->second.shared.empty()) return std::nullopt;
  return it->second.shared;
}

void RelayTaskKeyTable::Drop(std::string_view taskID) {
  if (auto it = entries_.find(utf8::TrimSpace(taskID)); it != entries_.end()) erase(it);
}

}  // namespace pelorvane::core::relaypath
