// Member readers of the online routes' JSON decoders: a missing key or null
// leaves the field as it is; a value of another type fails the whole
// message. For .cpp files that already include <nlohmann/json.hpp>.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace pelorvane::online::json_members {

inline bool readText(const nlohmann::json& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

inline bool readInt(const nlohmann::json& o, std::string_view key, int64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  auto v = AsInt64(*it);
  if (!v) return false;
  out = *v;
  return true;
}

inline bool readUint(const nlohmann::json& o, std::string_view key, uint64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  auto v = AsUint64(*it);
  if (!v) return false;
  out = *v;
  return true;
}

inline bool readBool(const nlohmann::json& o, std::string_view key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// A list of texts; any element of another type fails.
inline bool readTexts(const nlohmann::json& o, std::string_view key, std::vector<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  std::vector<std::string> v;
  v.reserve(it->size());
  for (const auto& e : *it) {
    if (!e.is_string()) return false;
    v.push_back(e.get<std::string>());
  }
  out = std::move(v);
  return true;
}

}  // namespace pelorvane::online::json_members
