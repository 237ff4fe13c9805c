#include "core/webrtc/crc32c.h"

#include <gtest/gtest.h>
#include <usrsctp.h>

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

TEST(Crc32c, SctpChecksumAgreesWithUsrsctpAtEveryLengthAndAlignment) {
  std::mt19937 rng(47);
  std::vector<uint8_t> buf(4096 + 8);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t len : {12u, 13u, 16u, 17u, 23u, 100u, 1187u, 1200u, 1201u, 4096u}) {
      std::span<uint8_t> packet(buf.data() + offset, len);
      std::vector<uint8_t> zeroed(packet.begin(), packet.end());
      std::memset(zeroed.data() + 8, 0, 4);
      uint32_t want = usrsctp_crc32c(zeroed.data(), zeroed.size());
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
