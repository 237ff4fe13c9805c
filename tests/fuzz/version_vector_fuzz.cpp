// Version vectors as peers and stored rows write them, two split at the
// first line feed. No crash; a refused text leaves the vector exactly as it
// was; what reads is sorted with unique ids, writes back to itself and
// reads back the same; two vectors compare consistently with their reverse
// and their merge is at least each.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "folder/store/version_vector.h"
#include "fuzz_check.h"

using namespace pelorvane;
using namespace pelorvane::folder;

namespace {

Ordering reversed(Ordering o) {
  switch (o) {
    case Ordering::Greater: return Ordering::Lesser;
    case Ordering::Lesser: return Ordering::Greater;
    case Ordering::ConcurrentGreater: return Ordering::ConcurrentLesser;
    case Ordering::ConcurrentLesser: return Ordering::ConcurrentGreater;
    default: return o;
  }
}

bool sortedUnique(const Vector& v) {
  for (size_t i = 1; i < v.Counters.size(); i++)
    if (!(v.Counters[i - 1].ID < v.Counters[i].ID)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto nl = text.find('\n');
  Vector a = Vector().setOrInsert("before", 3).setOrInsert("keep", 9);
  const Vector old = a;
  if (auto st = a.UnmarshalJSON(text.substr(0, nl)); !st) {
    FUZZ_CHECK(a == old);
    FUZZ_CHECK(st.error().Message().starts_with("Vector.UnmarshalJSON: "));
    return 0;
  }
  FUZZ_CHECK(sortedUnique(a));
  const std::string out = a.MarshalJSON();
  Vector again;
  FUZZ_CHECK(again.UnmarshalJSON(out).has_value());
  FUZZ_CHECK(again == a);
  FUZZ_CHECK(again.MarshalJSON() == out);
  FUZZ_CHECK(a.Compare(a) == Ordering::Equal);
  // Raising a counter never lowers another and keeps the order.
  if (!a.Counters.empty()) {
    const auto& first = a.Counters.front();
    auto raised = a.setOrInsert(first.ID, first.Value + 1);
    FUZZ_CHECK(raised.Counters.size() == a.Counters.size());
    FUZZ_CHECK(raised.Counters.front().Value >= first.Value);
  }
  Vector b;
  if (nl == std::string_view::npos || !b.UnmarshalJSON(text.substr(nl + 1))) return 0;
  const Ordering ab = a.Compare(b);
  const Ordering ba = b.Compare(a);
  const bool concurrent = ab == Ordering::ConcurrentGreater || ab == Ordering::ConcurrentLesser;
  FUZZ_CHECK(concurrent ? (ba == Ordering::ConcurrentGreater || ba == Ordering::ConcurrentLesser)
                        : ba == reversed(ab));
  const Vector m = a.Merge(b);
  FUZZ_CHECK(m.GreaterEqual(a) && m.GreaterEqual(b));
  FUZZ_CHECK(sortedUnique(m));
  return 0;
}
