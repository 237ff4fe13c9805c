// The block assignments of a relay plan from another client's payload:
// never crashes, and keeps only entries a receiver can use.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "core/relay/relay_plan.h"
#include "fuzz_check.h"

using namespace pelorvane;
using namespace pelorvane::core::relaypath;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = ParseJson(std::string_view(reinterpret_cast<const char*>(data), size), 1 << 20);
  if (!v) return 0;
  const nlohmann::json* list = &*v;
  if (v->is_object() && v->contains("assignments")) list = &(*v)["assignments"];
  auto plan = RelayAssignmentsFromPayload(*list);
  FUZZ_CHECK(plan.size() <= (list->is_array() ? list->size() : 0));
  for (const auto& a : plan) FUZZ_CHECK(a.BlockIndex >= 0 && a.Offset >= 0 && a.Size > 0);
  return 0;
}
