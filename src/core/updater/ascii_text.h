// Small text helpers of the updater's codecs.
#pragma once

#include <string>
#include <string_view>

namespace pelorvane::core::updater {

inline std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace pelorvane::core::updater
