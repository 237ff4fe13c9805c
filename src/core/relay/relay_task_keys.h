// The per-task keys of relayed blocks: each end makes an X25519 key pair
// for the task and publishes its public key (64 lower-case hex digits);
// once the other end's key arrives both hold SHA-256 of the shared secret.
// Not thread-safe: the owner holds its lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"

namespace pelorvane::core::relaypath {

// Tasks with key material kept at most; past that the oldest is forgotten.
inline constexpr size_t kMaxRelayTaskKeys = 4096;

// A peer's public key from its hexadecimal text (trimmed, either letter
// case): exactly 32 bytes.
Result<X25519PublicKey> DecodeRelayPublicKey(std::string_view hex);

class RelayTaskKeyTable {
 public:
  explicit RelayTaskKeyTable(size_t capacity = kMaxRelayTaskKeys) : capacity_(capacity ? capacity : 1) {}

  // The task's public key in hexadecimal (the task id trimmed), made on
  // first use and kept until dropped; the key generation's error otherwise
  // (nothing is stored). An empty id gives an empty text.
  Result<std::string> Ensure(std::string_view taskID);
  // The shared key with the peer's public key, for the task id as given:
  // none when the task has no key pair; the same key again for the same
  // peer key; an error (the entry unchanged) when the agreement fails.
  Result<std::optional<SecretBytes>> Derive(std::string_view taskID, const X25519PublicKey& peer);
  // A copy of the task's shared key (the task id trimmed); none before one
  // was derived.
  std::optional<SecretBytes> Key(std::string_view taskID) const;
  void Drop(std::string_view taskID);
  size_t Size() const { return entries_.size(); }

 private:
  struct Entry {
    SecretBytes priv;
    X25519PublicKey pub{};
    std::optional<X25519PublicKey> peerPub;
    SecretBytes shared;
    uint64_t seq = 0;
  };
  void erase(std::map<std::string, Entry, std::less<>>::iterator it);

  size_t capacity_;
  uint64_t nextSeq_ = 0;
  std::map<std::string, Entry, std::less<>> entries_;
  std::map<uint64_t, std::string> byAge_;  // seq -> task
};

}  // namespace pelorvane::core::relaypath
