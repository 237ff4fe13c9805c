// What an eavesdropper on a relay path must never find: a 64-byte run of the
// file it carried.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

namespace pelorvane::testing {

// Whether any 64-byte run of file lies in seen: every such run holds one
// of the file's 32-byte pieces at a multiple of 32, so those are looked for.
inline bool HoldsARunOf(std::string_view seen, std::string_view file) {
  std::unordered_set<std::string_view> pieces;
  for (size_t i = 0; i + 32 <= file.size(); i += 32) pieces.insert(file.substr(i, 32));
  for (size_t i = 0; i + 32 <= seen.size(); i++) {
    if (pieces.count(seen.substr(i, 32))) return true;
  }
  return false;
}

}  // namespace pelorvane::testing
