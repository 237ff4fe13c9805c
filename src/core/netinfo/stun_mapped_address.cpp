#include "core/netinfo/stun_mapped_address.h"

#include <string>

namespace pelorvane::core {

using webrtc::IpAddress;
using webrtc::SocketAddress;

namespace {

constexpr uint8_t kCookie[4] = {0x21, 0x12, 0xA4, 0x42};

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

Result<SocketAddress> readAddress(std::span<const uint8_t> attrs, uint16_t wanted, std::string_view name, bool xored) {
  size_t off = 0;
  while (attrs.size() - off >= 4) {
    uint16_t type = get16(attrs.data() + off);
    size_t len = get16(attrs.data() + off + 2);
    if (len > attrs.size() - off - 4) break;
    if (type == wanted) {
      const uint8_t* v = attrs.data() + off + 4;
      if (len < 8) return Failf("{} too short", name);
      if (v[1] != 1) return Fail("only IPv4 supported");
      uint16_t port = get16(v + 2);
      std::array<uint8_t, 4> ip{v[4], v[5], v[6], v[7]};
      if (xored) {
        port ^= 0x2112;
        for (int i = 0; i < 4; i++) ip[i] ^= kCookie[i];
      }
      return SocketAddress{IpAddress::V4(ip), port};
    }
    size_t skip = 4 + ((len + 3) & ~size_t(3));
    if (skip > attrs.size() - off) break;
    off += skip;
  }
  return Failf("{} not found", name);
}

}  // namespace

Result<SocketAddress> ParseXORMappedAddress(std::span<const uint8_t> attributes) {
  return readAddress(attributes, kAttrXorMappedAddress, "XOR-MAPPED-ADDRESS", true);
}

Result<SocketAddress> ParseMappedAddress(std::span<const uint8_t> attributes) {
  return readAddress(attributes, kAttrMappedAddress, "MAPPED-ADDRESS", false);
}

Result<SocketAddress> ParseOtherAddress(std::span<const uint8_t> attributes) {
  return readAddress(attributes, kAttrOtherAddress, "OTHER-ADDRESS", false);
}

}  // namespace pelorvane::core
