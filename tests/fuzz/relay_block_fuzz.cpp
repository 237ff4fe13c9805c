// Relayed blocks from other people's clients: the tunnel block header and
// the trailer-and-seal form. Neither decoder may crash or read past its
// input; what decodes encodes back to the same bytes, and sealing any input
// (either form) opens to that input again.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/crypto.h"
#include "core/relay/block_crypto.h"
#include "core/relay/tunnel_block.h"
#include "fuzz_check.h"

using namespace pelorvane;
using namespace pelorvane::core::relaypath;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const ByteView in(data + 1, size - 1);
  static const Bytes key(kBlockKeySize, 0x5a);

  if (data[0] % 2 == 0) {
    auto b = DecodeTunnelRelayBlock(in);
    if (b) {
      FUZZ_CHECK(b->payload.size() <= in.size() - kTunnelBlockHeaderSize);
      Bytes again = EncodeTunnelRelayBlock(b->index, b->offset, b->total, b->payload);
      FUZZ_CHECK(std::memcmp(again.data(), in.data(), again.size()) == 0);
    }
    // The in-place form decodes the same and points into the input.
    auto v = DecodeTunnelRelayBlockView(in);
    FUZZ_CHECK(bool(v) == bool(b));
    if (v) {
      FUZZ_CHECK(v->payload.data() == in.data() + kTunnelBlockHeaderSize);
      FUZZ_CHECK(v->index == b->index && v->offset == b->offset && v->total == b->total);
      FUZZ_CHECK(v->payload.size() == b->payload.size());
    }
    // The sealed form opens in place or is refused; what opens lies inside
    // the input, 28 bytes shorter than the sealed payload.
    static auto gcm = AesGcm::New(key);
    Bytes copy = in.ToBytes();
    auto opened = OpenTunnelRelayBlockInPlace(*gcm, std::span<uint8_t>(copy));
    if (opened) {
      FUZZ_CHECK(v && opened->payload.size() + kSealedTunnelBlockOverhead == v->payload.size());
      FUZZ_CHECK(opened->payload.data() == copy.data() + kSealedTunnelBlockPlainAt);
    }
    // Sealing the input opens to it again.
    if (in.size() <= 4096) {
      auto sealed = SealTunnelRelayBlock(key, 3, 4096, 9, in);
      FUZZ_CHECK(sealed.has_value());
      auto back = OpenTunnelRelayBlockInPlace(*gcm, std::span<uint8_t>(*sealed));
      FUZZ_CHECK(back.has_value() && back->payload.ToBytes() == in.ToBytes() && back->offset == 4096);
    }
    return 0;
  }

  auto body = UnwrapAndVerifyBlock(in);
  if (body) {
    FUZZ_CHECK(body->size() + kBlockTrailerSize == in.size());
    auto plain = DecryptBlock(key, *body);
    if (plain) FUZZ_CHECK(plain->size() + kSealOverhead == body->size());
  } else {
    FUZZ_CHECK(errors::Is(body.error(), ErrBlockTooShortForHash) || errors::Is(body.error(), ErrBlockHashMismatch));
  }
  auto sealed = EncryptBlock(key, in);
  FUZZ_CHECK(sealed.has_value());
  Bytes stored = WrapBlockWithHash(*sealed);
  auto back = UnwrapAndVerifyBlock(stored);
  FUZZ_CHECK(back.has_value());
  auto opened = DecryptBlock(key, *back);
  FUZZ_CHECK(opened.has_value() && *opened == in.ToBytes());
  return 0;
}
