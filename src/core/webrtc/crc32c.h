// CRC-32C (Castagnoli), the checksum of SCTP packets, with the processor's
// CRC instruction where there is one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace pelorvane::core::webrtc {

// True when Crc32c runs on the processor's CRC instruction.
bool Crc32cInHardware();

// Continues crc (start with 0xffffffff) over data; finish with ~.
uint32_t Crc32cUpdate(uint32_t crc, std::span<const uint8_t> data);

// The checksum of an SCTP packet, its checksum field (bytes 8-11) counted as
// zero, in the byte order it goes into that field. The packet holds at
// least the 12-byte common header.
uint32_t SctpChecksum(std::span<const uint8_t> packet);

// Writes SctpChecksum into the packet's checksum field.
void SetSctpChecksum(std::span<uint8_t> packet);

// True when the packet's checksum field holds SctpChecksum.
bool SctpChecksumValid(std::span<const uint8_t> packet);

}  // namespace pelorvane::core::webrtc
