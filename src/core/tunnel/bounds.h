// The largest tunnel relay block, and the frame bounds that follow from it.
// Every frame body is checked against its type's bound before anything is
// allocated for it; a larger one ends the connection.
#pragma once

#include <cstdint>

namespace pelorvane::core::tunnel {

// Relay blocks: a fixed header followed by at most one block of file bytes,
// sealed or not.
inline constexpr uint64_t kRelayBlockHeaderSize = 56;
inline constexpr uint64_t kMaxRelayBlockSize = 2 * 1024 * 1024;
inline constexpr uint64_t kMinRelayBlockSize = 64 * 1024;

// A sealed block's payload is its file bytes with a nonce before and a tag after.
inline constexpr uint64_t kRelayBlockSealOverhead = 12 + 16;

// A (2,0) data frame carries one relay block.
inline constexpr uint64_t kMaxDataBody = kRelayBlockHeaderSize + kRelayBlockSealOverhead + kMaxRelayBlockSize;
// A (2,1) relay data frame: the 8-byte target tunnel id, then one relay block.
inline constexpr uint64_t kMaxRelayDataBody = 8 + kMaxDataBody;
// The payload a probe moves through a node.
inline constexpr uint64_t kMaxProbePayload = 1024 * 1024;
// Handshake requests and replies, and every frame of a type the reader does
// not expect.
inline constexpr uint64_t kMaxHandshakeBody = 64 * 1024;

}  // namespace pelorvane::core::tunnel
