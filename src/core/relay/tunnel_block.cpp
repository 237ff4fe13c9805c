#include "core/relay/tunnel_block.h"

#include <cstring>

#include "base/crypto.h"
#include "core/relay/block_crypto.h"

namespace pelorvane::core::relaypath {

const Error ErrTunnelBlockTooShort = Error::New("tunnel relay block too short");
const Error ErrTunnelBlockMagic = Error::New("invalid tunnel relay block magic");
const Error ErrTunnelBlockLength = Error::New("invalid tunnel relay block length");

namespace {

constexpr uint8_t kMagic[4] = {'P', 'V', 'R', '2'};

void putLE(uint8_t* p, uint64_t v, int width) {
  for (int i = 0; i < width; i++) p[i] = uint8_t(v >> (8 * i));
}
uint64_t getLE(const uint8_t* p, int width) {
  uint64_t v = 0;
  for (int i = width - 1; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

}  // namespace

void PutTunnelRelayBlockHeader(uint8_t* p, uint32_t index, uint64_t offset, uint32_t total, ByteView payload) {
  std::memcpy(p, kMagic, 4);
  putLE(p + 4, index, 4);
  putLE(p + 8, offset, 8);
  putLE(p + 16, total, 4);
  putLE(p + 20, payload.size(), 4);
  Sha256Digest d = Sha256(payload);
  std::memcpy(p + 24, d.data(), d.size());
}

void EncodeTunnelRelayBlockInto(Bytes& out, uint32_t index, uint64_t offset, uint32_t total, ByteView payload) {
  const size_t n = payload.size();
  out.resize(kTunnelBlockHeaderSize + n);
  if (n) std::memcpy(out.data() + kTunnelBlockHeaderSize, payload.data(), n);
  PutTunnelRelayBlockHeader(out.data(), index, offset, total, ByteView(out.data() + kTunnelBlockHeaderSize, n));
}

Bytes EncodeTunnelRelayBlock(uint32_t index, uint64_t offset, uint32_t total, ByteView payload) {
  Bytes out;
  EncodeTunnelRelayBlockInto(out, index, offset, total, payload);
  return out;
}

Result<TunnelBlockView> DecodeTunnelRelayBlockView(ByteView data) {
  if (data.size() < kTunnelBlockHeaderSize) return Fail(ErrTunnelBlockTooShort);
  const uint8_t* p = data.data();
  if (std::memcmp(p, kMagic, 4) != 0) return Fail(ErrTunnelBlockMagic);
  const uint64_t length = getLE(p + 20, 4);
  if (length > data.size() - kTunnelBlockHeaderSize) return Fail(ErrTunnelBlockLength);
  ByteView payload(p + kTunnelBlockHeaderSize, size_t(length));
  Sha256Digest d = Sha256(payload);
  if (std::memcmp(d.data(), p + 24, d.size()) != 0) return Fail(ErrBlockHashMismatch);
  TunnelBlockView b;
  b.index = uint32_t(getLE(p + 4, 4));
  b.offset = getLE(p + 8, 8);
  b.total = uint32_t(getLE(p + 16, 4));
  b.payload = payload;
  return b;
}

Result<TunnelBlock> DecodeTunnelRelayBlock(ByteView data) {
  auto v = DecodeTunnelRelayBlockView(data);
  if (!v) return Fail(v.error());
  return TunnelBlock{v->index, v->offset, v->total, v->payload.ToBytes()};
}

}  // namespace pelorvane::core::relaypath
