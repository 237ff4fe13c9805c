// The bandwidth history file and its RFC 3339 times: no input crashes; what
// is accepted writes back and reads back to the same samples.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/time_format.h"
#include "core/netinfo/bandwidth_history.h"
#include "fuzz_check.h"

using namespace pelorvane;
using namespace pelorvane::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = ParseRFC3339(text)) {
    auto again = ParseRFC3339(FormatRFC3339(*t));
    FUZZ_CHECK(again && *again == *t);
  }
  auto h = DecodeBandwidthHistory(text);
  if (!h) {
    FUZZ_CHECK(!h.error().Message().empty());
    return 0;
  }
  auto back = DecodeBandwidthHistory(EncodeBandwidthHistory(*h));
  FUZZ_CHECK(back && back->Samples.size() == h->Samples.size());
  for (size_t i = 0; i < h->Samples.size(); ++i) {
    const auto &a = h->Samples[i], &b = back->Samples[i];
    FUZZ_CHECK(a.Direction == b.Direction && a.Source == b.Source && a.At == b.At);
  }
  return 0;
}
