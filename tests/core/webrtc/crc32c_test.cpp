#include "core/webrtc/crc32c.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

namespace pelorvane::core::webrtc {
namespace {

TEST(Crc32c, MatchesTheCheckValue) {
  std::string_view s = "123456789";
  auto crc = ~Crc32cUpdate(0xffffffff, std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  EXPECT_EQ(crc, 0xe3069283u);
}

// CRC-32C one bit at a time, as the standard defines it.
uint32_t bitwiseCrc32c(std::span<const uint8_t> d) {
  uint32_t crc = 0xffffffff;
  for (uint8_t b : d) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ ((crc & 1) ? 0x82f63b78u : 0);
  }
  return ~crc;
}

TEST(Crc32c, SctpChecksumAgreesWithTheBitwiseDefinitionAtEveryLengthAndAlignment) {
  std::mt19937 rng(47);
  std::vector<uint8_t> buf(4096 + 8);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t len : {12u, 13u, 16u, 17u, 23u, 100u, 1187u, 1200u, 1201u, 4096u}) {
      std::span<uint8_t> packet(buf.data() + offset, len);
      std::array<uint8_t, 4096> copy{};
      std::copy(packet.begin(), packet.end(), copy.begin());
      copy[8] = copy[9] = copy[10] = copy[11] = 0;
      std::span<const uint8_t> zeroed(copy.data(), len);
      // The field holds the CRC least significant byte first.
      uint32_t crc = bitwiseCrc32c(zeroed);
      uint8_t field[4] = {uint8_t(crc), uint8_t(crc >> 8), uint8_t(crc >> 16), uint8_t(crc >> 24)};
      uint32_t want;
      std::memcpy(&want, field, 4);
      EXPECT_EQ(SctpChecksum(packet), want) << "length " << len << " offset " << offset;
      SetSctpChecksum(packet);
      EXPECT_TRUE(SctpChecksumValid(packet));
      packet[len - 1] ^= 0x01;  // any changed bit is caught
      EXPECT_FALSE(SctpChecksumValid(packet));
      packet[len - 1] ^= 0x01;
      packet[9] ^= 0x80;  // and so is a changed checksum
      EXPECT_FALSE(SctpChecksumValid(packet));
    }
  }
}

}  // namespace
}  // namespace pelorvane::core::webrtc
