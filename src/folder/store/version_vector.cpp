#include "folder/store/version_vector.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace pelorvane::folder {

Vector Vector::setOrInsert(std::string_view id, uint64_t v) const {
  Vector out = *this;
  auto it = std::lower_bound(out.Counters.begin(), out.Counters.end(), id,
                             [](const Counter& c, std::string_view k) { return c.ID < k; });
  if (it != out.Counters.end() && it->ID == id) {
    if (v > it->Value) it->Value = v;
  } else {
    out.Counters.insert(it, Counter{std::string(id), v});
  }
  return out;
}

std::string Vector::MarshalJSON() const {
  auto sorted = Counters;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Counter& a, const Counter& b) { return a.ID < b.ID; });
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& c : sorted) {
    nlohmann::ordered_json o;
    o["id"] = c.ID;
    o["v"] = c.Value;
    arr.push_back(std::move(o));
  }
  return arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status Vector::UnmarshalJSON(std::string_view text) {
  if (text.size() > kMaxVectorJSON) return Failf("Vector.UnmarshalJSON: {} bytes exceed the limit", text.size());
  auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return Fail("Vector.UnmarshalJSON: invalid JSON");
  std::vector<Counter> out;
  if (j.is_null()) {
    Counters.clear();
    return Ok();
  }
  if (!j.is_array()) return Fail("Vector.UnmarshalJSON: not an array");
  for (const auto& e : j) {
    if (!e.is_object()) return Fail("Vector.UnmarshalJSON: counter is not an object");
    Counter c;
    if (auto it = e.find("id"); it != e.end() && !it->is_null()) {
      if (!it->is_string()) return Fail("Vector.UnmarshalJSON: id is not a string");
      c.ID = it->get<std::string>();
    }
    if (auto it = e.find("v"); it != e.end() && !it->is_null()) {
      if (!it->is_number_unsigned()) return Fail("Vector.UnmarshalJSON: v is not an unsigned integer");
      c.Value = it->get<uint64_t>();
    }
    out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(), [](const Counter& a, const Counter& b) { return a.ID < b.ID; });
  for (size_t i = 1; i < out.size(); i++) {
    if (out[i].ID == out[i - 1].ID) {
      nlohmann::json q = out[i].ID;
      return Failf("Vector.UnmarshalJSON: duplicate ID {}", q.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
  }
  Counters = std::move(out);
  return Ok();
}

}  // namespace pelorvane::folder
