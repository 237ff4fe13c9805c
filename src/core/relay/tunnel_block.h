// One block of a file sent through tunnel relays, as the payload of one
// relay-data frame: a 56-byte little-endian header ("PVR2", block index,
// file offset, total blocks, payload length, SHA-256 of the payload), then
// the payload.
#pragma once

#include <cstdint>
#include <span>

#include "base/encoding.h"
#include "base/error.h"

namespace pelorvane {
class AesGcm;
}

namespace pelorvane::core::relaypath {

inline constexpr size_t kTunnelBlockHeaderSize = 56;

extern const Error ErrTunnelBlockTooShort;  // "tunnel relay block too short"
extern const Error ErrTunnelBlockMagic;     // "invalid tunnel relay block magic"
extern const Error ErrTunnelBlockLength;    // "invalid tunnel relay block length"
extern const Error ErrTunnelBlockSealed;    // "tunnel relay block authentication failed"
// A payload not matching its digest fails with ErrBlockHashMismatch.

struct TunnelBlock {
  uint32_t index = 0;
  uint64_t offset = 0;
  uint32_t total = 0;
  Bytes payload;
};

// A decoded block whose payload points into the bytes it was decoded from.
struct TunnelBlockView {
  uint32_t index = 0;
  uint64_t offset = 0;
  uint32_t total = 0;
  ByteView payload;
};

// Header and payload in a new buffer.
Bytes EncodeTunnelRelayBlock(uint32_t index, uint64_t offset, uint32_t total, ByteView payload);
// The same into out (resized, its capacity reused across blocks).
void EncodeTunnelRelayBlockInto(Bytes& out, uint32_t index, uint64_t offset, uint32_t total, ByteView payload);
// The 56 header bytes for payload, written at out (the payload may already
// sit right after them).
void PutTunnelRelayBlockHeader(uint8_t* out, uint32_t index, uint64_t offset, uint32_t total, ByteView payload);
// Bytes beyond the payload length are ignored; the payload is copied.
Result<TunnelBlock> DecodeTunnelRelayBlock(ByteView data);
// The same checks; the payload stays in data, which must outlive the view.
Result<TunnelBlockView> DecodeTunnelRelayBlockView(ByteView data);

// Sealed blocks carry the same header over nonce || ciphertext || tag of
// the file bytes (AES-256-GCM under the task's block key, the header's
// magic, index, offset and total as associated data): the relay sees no
// file byte, and a block moved to another place fails to open.
inline constexpr size_t kSealedTunnelBlockOverhead = 12 + 16;
// Where the plaintext sits in a frame that SealTunnelRelayBlockInPlace seals.
inline constexpr size_t kSealedTunnelBlockPlainAt = kTunnelBlockHeaderSize + 12;

// frame is header and nonce room, the plaintext at kSealedTunnelBlockPlainAt
// and 16 bytes of tag room after it: the plaintext is sealed where it is and
// the header written for the sealed payload.
Status SealTunnelRelayBlockInPlace(AesGcm& gcm, std::span<uint8_t> frame, uint32_t index, uint64_t offset,
                                   uint32_t total);
// A new sealed block of plaintext under key.
Result<Bytes> SealTunnelRelayBlock(ByteView key, uint32_t index, uint64_t offset, uint32_t total, ByteView plaintext);
// Checks the header and digest of a sealed block in data, then opens its
// payload in place: the view's payload is the plaintext, inside data. A
// block that does not open fails with ErrTunnelBlockSealed.
Result<TunnelBlockView> OpenTunnelRelayBlockInPlace(AesGcm& gcm, std::span<uint8_t> data);

}  // namespace pelorvane::core::relaypath
