// Keys of a mesh node: the X25519 node key that names the node on the relay,
// the discovery key each node carries in its address, and the 32-byte
// pre-shared key of a listening node.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/error.h"

namespace pelorvane::core::mesh {

inline constexpr size_t kKeySize = 32;
using KeyBytes = std::array<uint8_t, kKeySize>;

extern const Error ErrBadKey;  // "invalid mesh key"

// A public key of 32 bytes; the zero key names no one.
struct PublicKey {
  KeyBytes bytes{};
  bool IsZero() const;
  friend bool operator==(const PublicKey&, const PublicKey&) = default;
  friend auto operator<=>(const PublicKey&, const PublicKey&) = default;
};

// The node key's public half: "nodekey:" + 64 lower-case hex.
struct NodePublic : PublicKey {
  std::string Text() const;
};
// A discovery key's public half: "discokey:" + 64 lower-case hex.
struct DiscoPublic : PublicKey {
  std::string Text() const;
};

Result<NodePublic> ParseNodePublic(std::string_view text);
Result<DiscoPublic> ParseDiscoPublic(std::string_view text);

// An X25519 private key with its public key. Text(): "privkey:" + 64
// lower-case hex (a secret: never logged).
class NodePrivate {
 public:
  static Result<NodePrivate> Generate();
  // "privkey:" + 64 lower-case hex; the zero key is refused.
  static Result<NodePrivate> Parse(std::string_view text);
  std::string Text() const;
  const NodePublic& Public() const { return public_; }
  ByteView Secret() const { return secret_.view(); }

 private:
  SecretBytes secret_;
  NodePublic public_;
};

// A discovery key pair, made fresh per node.
struct DiscoKey {
  SecretBytes secret;
  DiscoPublic Public;
  static Result<DiscoKey> Generate();
};

// The 32 bytes of a listening node's pre-shared key.
struct PreSharedKey {
  KeyBytes bytes{};
  bool IsZero() const;
  static Result<PreSharedKey> Generate();
  friend bool operator==(const PreSharedKey&, const PreSharedKey&) = default;
};

}  // namespace pelorvane::core::mesh
