// The Content-Range check: never crashes; an accepted header continues at
// the offset, ends at the total and writes back to itself.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "core/updater/content_range.h"
#include "fuzz_check.h"

using namespace pelorvane::core::updater;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int64_t offset = 0;
  if (size >= 4) {
    uint32_t raw = 0;
    std::memcpy(&raw, data, 4);
    offset = raw;
    data += 4;
    size -= 4;
  }
  std::string_view header(reinterpret_cast<const char*>(data), size);
  auto total = recoveryContentRange(header, offset);
  if (!total) return 0;
  FUZZ_CHECK(offset < *total && *total <= kMaxPackageBytes);
  FUZZ_CHECK(header == fmt::format("bytes {}-{}/{}", offset, *total - 1, *total));
  return 0;
}
