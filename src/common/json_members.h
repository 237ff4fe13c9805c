// Reading members of generic JSON payloads the way the signalling handlers
// do: a wrong type reads as absent, never as a failure.
#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace pelorvane::common {

// nullptr when obj is no object or has no such member.
inline const nlohmann::json* jsonMember(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The member's text, empty when it is missing or not a text.
inline std::string jsonText(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = jsonMember(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// A whole or floating-point number as an integer (a fraction cut off);
// anything else, or a value outside 64 bits, is 0.
inline int64_t jsonWholeNumber(const nlohmann::json* v) {
  if (!v || !v->is_number()) return 0;
  if (v->is_number_float()) {
    double d = v->get<double>();
    return (std::isfinite(d) && d > -9.2e18 && d < 9.2e18) ? int64_t(d) : 0;
  }
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    return u > uint64_t(std::numeric_limits<int64_t>::max()) ? 0 : int64_t(u);
  }
  return v->get<int64_t>();
}

}  // namespace pelorvane::common
