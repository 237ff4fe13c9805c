// A small zip writer for tests: any entry name, Unix mode, declared size,
// checksum and creator, stored or deflated, so hostile archives can be made
// byte for byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pelorvane::testing {

struct ZipTestEntry {
  std::string name;
  std::string data;
  // Unix mode in the external attributes (type bits included).
  uint32_t mode = 0100644;
  // The uncompressed size and CRC-32 written in the headers (the true ones
  // when unset).
  std::optional<uint32_t> declaredSize;
  std::optional<uint32_t> crc;
  bool deflate = false;
  uint8_t creator = 3;  // 3: Unix, 0: MS-DOS
};

std::string MakeZip(const std::vector<ZipTestEntry>& entries);

}  // namespace pelorvane::testing
