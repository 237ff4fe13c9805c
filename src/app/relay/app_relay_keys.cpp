// The per-task keys of relayed blocks: this end's key pair for a task, the
// block key agreed with the other end's public key, and their end.
#include <mutex>

#include "app/relay/relay_paths.h"
#include "base/log_text.h"
#include "base/utf8.h"

namespace pelorvane::app {

namespace {

// An absent key becomes empty Bytes, so callers test the length instead of an optional.
Bytes copyOf(const std::optional<SecretBytes>& key) {
  if (!key) return {};
  return Bytes(key->data(), key->data() + key->size());
}

}  // namespace

// Only Ensure runs under mu_; the log line is written after the lock is released. A failure is
// returned as an empty string.
std::string RelayPaths::ensureRelayTaskCrypto(std::string_view taskID) {
  Result<std::string> pub;
  {
    std::unique_lock lk(mu_);
    pub = relayTaskCrypto_.Ensure(taskID);
  }
  if (pub) return std::move(*pub);
  writeLogf("ECDH keygen failed for task={} err={} (falling back to plaintext)", LogText(taskID), pub.error());
  return {};
}

// A blank key returns empty without a log line, while a key that fails to decode or derive is
// logged first. Decoding touches no shared state, so it runs before the lock.
Bytes RelayPaths::rememberPeerPubKeyAndDerive(std::string_view taskID, std::string_view pubKeyHex) {
  if (utf8::TrimSpace(pubKeyHex).empty()) return {};
  auto peer = core::relaypath::DecodeRelayPublicKey(pubKeyHex);
  if (!peer) {
    writeLogf("relay peer pubkey decode failed for task={} err={}", LogText(taskID), peer.error());
    return {};
  }
  Result<std::optional<SecretBytes>> key;
  {
    std::unique_lock lk(mu_);
    key = relayTaskCrypto_.Derive(taskID, *peer);
  }
  if (!key) {
    writeLogf("relay shared-key derive failed for task={} err={}", LogText(taskID), key.error());
    return {};
  }
  // Derive can succeed and still hold no key; that also ends as empty Bytes, but unlogged.
  return copyOf(*key);
}

// The copy is made while the shared lock is still held, because lk is released only after the
// return value is built.
Bytes RelayPaths::relayTaskEncryptionKey(std::string_view taskID) {
  std::shared_lock lk(mu_);
  return copyOf(relayTaskCrypto_.Key(taskID));
}

void RelayPaths::dropRelayTaskCrypto(std::string_view taskID) {
  std::unique_lock lk(mu_);
  relayTaskCrypto_.Drop(taskID);
}

}  // namespace pelorvane::app
