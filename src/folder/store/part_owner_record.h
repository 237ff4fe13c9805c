// The owner record of a part file: compact JSON with the keys "final",
// "identity", "size", "mtime", "closed" in that order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelorvane::folder {

inline constexpr size_t kMaxPartOwnerRecord = 8192;

struct partOwnerRecord {
  std::string final;     // the target's native name, '\' separators
  std::string identity;  // "%x:%x:%x" of the part
  int64_t size = 0;
  int64_t mtime = 0;  // Unix nanoseconds
  bool closed = false;
};

Result<std::string> encodePartOwnerRecord(const partOwnerRecord& r);
// Nothing for a record over 8,192 bytes, not an object, or with a key of
// the wrong type; unknown keys are ignored, a missing or null key keeps its
// zero value.
std::optional<partOwnerRecord> parsePartOwnerRecord(std::string_view text);

}  // namespace pelorvane::folder
