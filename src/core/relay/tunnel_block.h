// One block of a file sent through tunnel relays, as the payload of one
// relay-data frame: a 56-byte little-endian header ("PVR2", block index,
// file offset, total blocks, payload length, SHA-256 of the payload), then
// the payload.
#pragma once

#include <cstdint>

#include "base/encoding.h"
#include "base/error.h"

namespace pelorvane::core::relaypath {

inline constexpr size_t kTunnelBlockHeaderSize = 56;

extern const Error ErrTunnelBlockTooShort;  // "tunnel relay block too short"
extern const Error ErrTunnelBlockMagic;     // "invalid tunnel relay block magic"
extern const Error ErrTunnelBlockLength;    // "invalid tunnel relay block length"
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

}  // namespace pelorvane::core::relaypath
