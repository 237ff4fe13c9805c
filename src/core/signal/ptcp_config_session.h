// The client's half of the sealed database configuration for one signalling
// socket: a one-time X25519 key offered in the join, and the one opening of
// the envelope the server seals to that key, the room and the client id.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "common/signal_message.h"
#include "common/signal_payloads.h"

namespace pelorvane::core {

// HKDF info and first element of the additional data.
inline constexpr std::string_view kPTCPConfigLabel = "pelorvane/ptcp-config/v1";
// The join payload member carrying the offered public key.
inline constexpr std::string_view kPTCPConfigKeyMember = "ptcp_config_key_v1";

// Compact JSON array [label, room key, client id], escaped as every payload
// is ("<", ">", "&" as \u003c \u003e \u0026).
std::string PTCPConfigAdditionalData(std::string_view roomKey, std::string_view clientID);

// One session belongs to one dialled socket. Thread-safe.
class PTCPConfigSession {
 public:
  PTCPConfigSession() = default;
  PTCPConfigSession(const PTCPConfigSession&) = delete;
  PTCPConfigSession& operator=(const PTCPConfigSession&) = delete;

  // Forgets the key and the origin (a dial starts with a clean session).
  void Reset();
  // Records the verified https origin ("https://" + host[:port] as written).
  void SetOrigin(std::string origin);
  std::string VerifiedHTTPSOrigin() const;

  // Adds a fresh public key as `ptcp_config_key_v1` to a copy of the join's
  // payload and keeps the private key, replacing any earlier one. The join
  // is returned unchanged unless it is a "join" with a room key, a sender id
  // and an absent or object payload, or when no key pair can be made.
  common::SignalMessage offer(const common::SignalMessage& join);

  // The DSN, or an empty text for every failure. Succeeds at most once: the
  // private key is dropped after the first opening; after a failure it stays.
  std::string Open(const common::PTCPConfigEnvelope* envelope, std::string_view roomKey,
                   std::string_view clientID);
  std::string Open(const std::optional<common::PTCPConfigEnvelope>& envelope, std::string_view roomKey,
                   std::string_view clientID) {
    return Open(envelope ? &*envelope : nullptr, roomKey, clientID);
  }

  // True while an offered key waits for its envelope.
  bool HasKey() const;

 private:
  mutable std::mutex mu_;
  std::optional<SecretBytes> privateKey_;
  std::string origin_;
};

// The session's origin; empty for no session.
std::string VerifiedHTTPSOrigin(const PTCPConfigSession* session);

}  // namespace pelorvane::core
