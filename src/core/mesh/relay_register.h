// Registration of a node key at a mesh relay with proof that the node holds
// the key's private half.
//
// On every connection the relay first sends a Challenge: a fresh X25519 key
// of its own (32 bytes) and a random nonce (32 bytes). The node answers with
// Register: its node key (32 bytes) and a proof (32 bytes),
//   HKDF-SHA256(ikm = X25519(node secret, relay key), salt = nonce,
//               info = "pelorvane mesh register v1" || node key || relay key)
// which the relay recomputes as X25519(its secret, node key). A node that
// knows only another node's public key cannot make it; a proof of another
// connection does not fit this one's challenge.
#pragma once

#include <optional>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/error.h"
#include "core/mesh/node_key.h"

namespace pelorvane::core::mesh {

inline constexpr size_t kChallengePayloadSize = 2 * kKeySize;
inline constexpr size_t kRegisterPayloadSize = 2 * kKeySize;

struct RegisterChallenge {
  PublicKey relayKey;  // the relay's key of this connection
  KeyBytes nonce{};
};

// What the relay keeps of the challenge it sent on one connection.
struct IssuedChallenge {
  RegisterChallenge challenge;
  SecretBytes secret;  // the private half of challenge.relayKey
};

struct RegisterRequest {
  PublicKey node;
  KeyBytes proof{};
};

// A fresh challenge for one connection.
Result<IssuedChallenge> NewRegisterChallenge();
Bytes EncodeChallengePayload(const RegisterChallenge& c);
// Exactly 64 bytes, neither half zero.
Result<RegisterChallenge> DecodeChallengePayload(ByteView payload);

// The node's answer to a challenge with its key pair.
Result<RegisterRequest> AnswerRegisterChallenge(const NodePrivate& node, const RegisterChallenge& c);
Bytes EncodeRegisterPayload(const RegisterRequest& r);
// Exactly 64 bytes, a non-zero node key.
Result<RegisterRequest> DecodeRegisterPayload(ByteView payload);

// The relay's check: true only when the proof was made with the private
// half of the request's node key for this challenge.
bool VerifyRegisterProof(const IssuedChallenge& issued, const RegisterRequest& r);

}  // namespace pelorvane::core::mesh
