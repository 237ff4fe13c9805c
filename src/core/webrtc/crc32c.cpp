/*
 * Computes CRC-32C by table or by the SSE4.2 instruction, as the processor allows, and builds the
 * SCTP packet checksum on it. Both routes take and return the running value without the final
 * inversion, so a checksum can be carried across separate pieces of data. Setting and checking
 * both go through SctpChecksum, so they agree on the byte order.
 */
#include "core/webrtc/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace pelorvane::core::webrtc {
namespace {

constexpr uint32_t kPoly = 0x82f63b78;  // reflected Castagnoli polynomial

// Entry i is the CRC of the single byte i, shifted out low bit first from a zero start. For i =
// 128, seven shifts bring the set bit to the bottom and the eighth leaves kPoly itself.
constexpr std::array<uint32_t, 256> makeTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ ((c & 1) ? kPoly : 0);
    t[i] = c;
  }
  return t;
}
constexpr auto kTable = makeTable();

uint32_t softwareUpdate(uint32_t crc, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) crc = kTable[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t hardwareUpdate(uint32_t crc, const uint8_t* p, size_t n) {
  uint64_t c = crc;
  while (n >= 8) {
    uint64_t w;
    // The copy allows p to be unaligned.
    std::memcpy(&w, p, 8);
    c = _mm_crc32_u64(c, w);
    p += 8;
    n -= 8;
  }
  // The upper half is zero after the 64-bit instruction, so the cast loses nothing.
  uint32_t c32 = static_cast<uint32_t>(c);
  while (n--) c32 = _mm_crc32_u8(c32, *p++);
  return c32;
}
const bool kHardware = __builtin_cpu_supports("sse4.2");
#else
const bool kHardware = false;
#endif

uint32_t update(uint32_t crc, const uint8_t* p, size_t n) {
#if defined(__x86_64__)
  if (kHardware) return hardwareUpdate(crc, p, n);
#endif
  return softwareUpdate(crc, p, n);
}

// The field's bytes: the finished CRC, least significant byte first.
uint32_t asField(uint32_t crc) {
  uint32_t v = ~crc;
  uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  uint32_t field;
  std::memcpy(&field, b, 4);
  return field;
}

constexpr size_t kField = 8;

}  // namespace

bool Crc32cInHardware() { return kHardware; }

uint32_t Crc32cUpdate(uint32_t crc, std::span<const uint8_t> data) { return update(crc, data.data(), data.size()); }

uint32_t SctpChecksum(std::span<const uint8_t> packet) {
  static constexpr uint8_t zero[4] = {};
  uint32_t crc = update(0xffffffff, packet.data(), kField);
  // Four zero bytes stand in for the stored field, so a packet gives the same result before and
  // after its checksum is written. A bare 12-byte header leaves 12 - 8 - 4 = 0 bytes for the last
  // piece.
  crc = update(crc, zero, 4);
  crc = update(crc, packet.data() + kField + 4, packet.size() - kField - 4);
  return asField(crc);
}

void SetSctpChecksum(std::span<uint8_t> packet) {
  uint32_t field = SctpChecksum(packet);
  std::memcpy(packet.data() + kField, &field, 4);
}

bool SctpChecksumValid(std::span<const uint8_t> packet) {
  uint32_t field;
  std::memcpy(&field, packet.data() + kField, 4);
  return field == SctpChecksum(packet);
}

}  // namespace pelorvane::core::webrtc
