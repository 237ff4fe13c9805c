// Relay tunnel tokens as the relay node checks them: the server's
// "task|relay|expiry[|issued]|signature" text, its HMAC-SHA-256 signature,
// the issued-time window of strict mode and the environment settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pelorvane::core::relaypath {

inline constexpr std::string_view kRelayTokenSecretVar = "PELORVANE_RELAY_TOKEN_SECRET";
inline constexpr std::string_view kRelayTokenStrictVar = "PELORVANE_RELAY_TOKEN_TOTP_STRICT";
inline constexpr std::string_view kRelayTokenWindowVar = "PELORVANE_RELAY_TOKEN_TOTP_WINDOW_SECONDS";

// Longest token text looked at; a longer one is refused before it is cut.
inline constexpr size_t kMaxRelayTokenBytes = 4096;
inline constexpr int64_t kDefaultRelayTokenWindowSeconds = 90;
inline constexpr int64_t kMaxRelayTokenWindowSeconds = 600;
// How far in the future a token's issued time may lie in strict mode.
inline constexpr int64_t kRelayTokenFutureSkewSeconds = 30;

// Reads one environment variable (null: unset); std::getenv when empty.
using RelayTokenEnvLookup = std::function<const char*(const char*)>;

// The environment's token settings, read afresh at each call.
struct RelayTokenSettings {
  std::string secret;  // trimmed; empty: signatures are not verified
  bool strict = false;
  std::chrono::seconds window{kDefaultRelayTokenWindowSeconds};
};

// "true" in any letter case (trimmed).
bool RelayTokenStrictMode(const RelayTokenEnvLookup& getenv = nullptr);
// A positive whole number of seconds capped at 600; otherwise 90.
std::chrono::seconds RelayTokenStrictWindow(const RelayTokenEnvLookup& getenv = nullptr);
RelayTokenSettings ReadRelayTokenSettings(const RelayTokenEnvLookup& getenv = nullptr);

// Whether the last field of the trimmed token is the lower-case hex
// HMAC-SHA-256, keyed with the trimmed secret, of the text before it; false
// for an empty secret or a token of other than 4 or 5 fields.
bool VerifyRelayTunnelTokenSignature(std::string_view token, std::string_view secret);

// What a token that passed its own checks claims: the lease to look for.
struct RelayTokenClaim {
  std::string token;   // trimmed: the lease key
  std::string taskID;  // trimmed
};

// The checks of a presented token that need no lease, in this order: 4 or 5
// fields, a signature, a task, this relay, an expiry not before now, the
// issued-time window (strict mode, 5 fields with an issued time), the
// signature when a secret is set. None when any fails. now is Unix seconds.
std::optional<RelayTokenClaim> CheckRelayTunnelToken(std::string_view token, std::string_view selfID, int64_t now,
                                                     const RelayTokenSettings& settings);

}  // namespace pelorvane::core::relaypath
