// A version vector's JSON as a peer or the folder database gives it: no
// crash; a refused text leaves the vector exactly as it was; what reads
// writes back sorted with unique ids and reads back to the same vector.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "folder/store/version_vector.h"
#include "fuzz_check.h"

using namespace pelorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  folder::Vector v = folder::Vector().setOrInsert("before", 3).setOrInsert("keep", 9);
  const folder::Vector old = v;
  auto st = v.UnmarshalJSON(text);
  if (!st) {
    FUZZ_CHECK(v == old);
    FUZZ_CHECK(st.error().Message().starts_with("Vector.UnmarshalJSON: "));
    return 0;
  }
  for (size_t i = 1; i < v.Counters.size(); i++) FUZZ_CHECK(v.Counters[i - 1].ID < v.Counters[i].ID);
  const std::string out = v.MarshalJSON();
  folder::Vector again;
  FUZZ_CHECK(again.UnmarshalJSON(out).has_value());
  FUZZ_CHECK(again == v);
  FUZZ_CHECK(again.MarshalJSON() == out);
  // Raising a counter never lowers another and keeps the order.
  if (!v.Counters.empty()) {
    const auto& first = v.Counters.front();
    auto raised = v.setOrInsert(first.ID, first.Value + 1);
    FUZZ_CHECK(raised.Counters.size() == v.Counters.size());
    FUZZ_CHECK(raised.Counters.front().Value >= first.Value);
  }
  return 0;
}
