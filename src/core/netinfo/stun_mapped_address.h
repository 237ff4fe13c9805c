// Readers of the address attributes in a Binding answer of NAT type
// detection: they walk the attribute bytes after the 20-byte header and
// decode the first attribute of their type (IPv4 only).
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "core/webrtc/socket_address.h"

namespace pelorvane::core {

inline constexpr uint16_t kAttrMappedAddress = 0x0001;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr uint16_t kAttrOtherAddress = 0x802C;  // RFC 5780

// Errors: "XOR-MAPPED-ADDRESS too short", "only IPv4 supported",
// "XOR-MAPPED-ADDRESS not found" (and the same for MAPPED-ADDRESS and
// OTHER-ADDRESS). The walk stops at an attribute that runs past the end.
Result<webrtc::SocketAddress> ParseXORMappedAddress(std::span<const uint8_t> attributes);
Result<webrtc::SocketAddress> ParseMappedAddress(std::span<const uint8_t> attributes);
Result<webrtc::SocketAddress> ParseOtherAddress(std::span<const uint8_t> attributes);

}  // namespace pelorvane::core
