// A version vector as peers and stored rows write it. No crash; a read
// vector is sorted with each id once, writes back to itself, and compares
// equal to itself and consistently with its reverse.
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
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Two vectors split at the first line feed.
  auto nl = text.find('\n');
  Vector a, b;
  auto sa = a.UnmarshalJSON(text.substr(0, nl));
  if (!sa) return 0;
  for (size_t i = 1; i < a.Counters.size(); i++) FUZZ_CHECK(a.Counters[i - 1].ID < a.Counters[i].ID);
  Vector back;
  FUZZ_CHECK(back.UnmarshalJSON(a.MarshalJSON()).has_value() && back == a);
  FUZZ_CHECK(a.Compare(a) == Ordering::Equal);
  if (nl == std::string_view::npos || !b.UnmarshalJSON(text.substr(nl + 1))) return 0;
  const Ordering ab = a.Compare(b);
  const Ordering ba = b.Compare(a);
  const bool concurrent = ab == Ordering::ConcurrentGreater || ab == Ordering::ConcurrentLesser;
  FUZZ_CHECK(concurrent ? (ba == Ordering::ConcurrentGreater || ba == Ordering::ConcurrentLesser) : ba == reversed(ab));
  const Vector m = a.Merge(b);
  FUZZ_CHECK(m.GreaterEqual(a) && m.GreaterEqual(b));
  for (size_t i = 1; i < m.Counters.size(); i++) FUZZ_CHECK(m.Counters[i - 1].ID < m.Counters[i].ID);
  return 0;
}
