/*
 * Builds and parses the frames that carry file blocks through tunnel relays, either plain or
 * sealed with AES-GCM. Encoding puts the payload behind the header and then fills the header in,
 * since the digest there needs the final payload bytes. Sealing encrypts the plaintext where it
 * lies and hands nonce, ciphertext and tag to the same header writer. Opening runs the plain
 * decoder first, then decrypts inside the caller's buffer. No state is kept between calls; the
 * cipher object belongs to the caller.
 */
#include "core/relay/tunnel_block.h"

#include <array>
#include <cstring>

#include "base/crypto.h"
#include "core/relay/block_crypto.h"
#include "core/tunnel/bounds.h"

namespace pelorvane::core::relaypath {

const Error ErrTunnelBlockTooShort = Error::New("tunnel relay block too short");
const Error ErrTunnelBlockMagic = Error::New("invalid tunnel relay block magic");
const Error ErrTunnelBlockLength = Error::New("invalid tunnel relay block length");
const Error ErrTunnelBlockSealed = Error::New("tunnel relay block authentication failed");

namespace {

constexpr uint8_t kMagic[4] = {'P', 'V', 'R', '2'};

void putLE(uint8_t* p, uint64_t v, int width) {
  for (int i = 0; i < width; i++) p[i] = uint8_t(v >> (8 * i));
}
uint64_t getLE(const uint8_t* p, int width) {
  uint64_t v = 0;
  // Runs from the highest byte down, so bytes 01 02 with width 2 give 0x0201, or 513.
  for (int i = width - 1; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;
// The header spells this overhead out as a sum and the tunnel bounds hold their own copy; a change
// to only one stops the build.
static_assert(kSealedTunnelBlockOverhead == kNonce + kTag);
static_assert(kSealedTunnelBlockOverhead == tunnel::kRelayBlockSealOverhead);

// Magic, index, offset and total: what the seal binds the block to.
std::array<uint8_t, 20> sealedAAD(uint32_t index, uint64_t offset, uint32_t total) {
  // Same layout as the first 20 header bytes. The digest cannot be bound as well, because it is
  // taken over the ciphertext and tag that sealing produces.
  std::array<uint8_t, 20> a{};
  std::memcpy(a.data(), kMagic, 4);
  putLE(a.data() + 4, index, 4);
  putLE(a.data() + 8, offset, 8);
  putLE(a.data() + 16, total, 4);
  return a;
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
  // payload must not point into out, since the resize above can move the buffer. An empty payload
  // may have a null pointer, which memcpy must not get.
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
  // The size check above keeps this subtraction from wrapping. With 100 bytes of data, a length up
  // to 44 passes.
  if (length > data.size() - kTunnelBlockHeaderSize) return Fail(ErrTunnelBlockLength);
  ByteView payload(p + kTunnelBlockHeaderSize, size_t(length));
  Sha256Digest d = Sha256(payload);
  // The digest covers the payload alone. Index, offset and total are returned as sent, for the
  // receiver to check against its file.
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

Status SealTunnelRelayBlockInPlace(AesGcm& gcm, std::span<uint8_t> frame, uint32_t index, uint64_t offset,
                                   uint32_t total) {
  if (frame.size() < kTunnelBlockHeaderSize + kSealedTunnelBlockOverhead) return Fail(ErrTunnelBlockTooShort);
  uint8_t* nonce = frame.data() + kTunnelBlockHeaderSize;
  // The plaintext length follows from the frame size: 1084 bytes hold 1000 of plaintext, and the
  // minimum of 84 holds none.
  const size_t n = frame.size() - kSealedTunnelBlockPlainAt - kTag;
  // A fresh nonce for each seal: GCM loses its protection when one repeats under the same key.
  if (auto st = RandomFill(std::span<uint8_t>(nonce, kNonce)); !st) return st;
  const auto aad = sealedAAD(index, offset, total);
  std::span<uint8_t> data(frame.data() + kSealedTunnelBlockPlainAt, n);
  std::span<uint8_t> tag(frame.data() + kSealedTunnelBlockPlainAt + n, kTag);
  if (auto st = gcm.SealInPlace(ByteView(nonce, kNonce), data, tag, ByteView(aad.data(), aad.size())); !st) return st;
  // Must come after sealing, as the digest covers the finished nonce, ciphertext and tag.
  PutTunnelRelayBlockHeader(frame.data(), index, offset, total,
                            ByteView(nonce, frame.size() - kTunnelBlockHeaderSize));
  return Ok();
}

Result<Bytes> SealTunnelRelayBlock(ByteView key, uint32_t index, uint64_t offset, uint32_t total, ByteView plaintext) {
  auto gcm = AesGcm::New(key);
  if (!gcm) return Fail(gcm.error());
  Bytes out(kTunnelBlockHeaderSize + kSealedTunnelBlockOverhead + plaintext.size());
  if (!plaintext.empty()) std::memcpy(out.data() + kSealedTunnelBlockPlainAt, plaintext.data(), plaintext.size());
  if (auto st = SealTunnelRelayBlockInPlace(*gcm, std::span<uint8_t>(out), index, offset, total); !st) return Fail(st.error());
  return out;
}

Result<TunnelBlockView> OpenTunnelRelayBlockInPlace(AesGcm& gcm, std::span<uint8_t> data) {
  auto v = DecodeTunnelRelayBlockView(ByteView(data.data(), data.size()));
  if (!v) return Fail(v.error());
  // Keeps the subtraction for n below from wrapping.
  if (v->payload.size() < kSealedTunnelBlockOverhead) return Fail(ErrTunnelBlockSealed);
  // The payload lies in data.
  uint8_t* payload = data.data() + kTunnelBlockHeaderSize;
  const size_t n = v->payload.size() - kSealedTunnelBlockOverhead;
  const auto aad = sealedAAD(v->index, v->offset, v->total);
  if (auto st = gcm.OpenInPlace(ByteView(payload, kNonce), std::span<uint8_t>(payload + kNonce, n),
                                ByteView(payload + kNonce + n, kTag), ByteView(aad.data(), aad.size()));
      !st) {
    return Fail(ErrTunnelBlockSealed);
  }
  // The plaintext has now replaced the ciphertext, so a non-empty block no longer matches its
  // header digest and cannot be opened from this buffer again.
  v->payload = ByteView(payload + kNonce, n);
  return v;
}

}  // namespace pelorvane::core::relaypath
