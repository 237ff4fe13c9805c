// Connection-string bounding: never crashes, and bounding what it returned
// once more changes nothing (the time-out it wrote is read back as fitting).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "core/pgrelay/pg_dsn.h"
#include "fuzz_check.h"

using namespace pelorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  auto clock = std::make_shared<FakeClock>();
  // The first byte picks the time left: 1 ms to about 25 s.
  auto [ctx, cancel] = WithTimeout(Context::WithClock(clock), std::chrono::milliseconds(1 + data[0] * 100));
  std::string_view dsn(reinterpret_cast<const char*>(data + 1), size - 1);
  auto once = core::boundedPGConnectDSN(ctx, dsn);
  if (once) {
    auto twice = core::boundedPGConnectDSN(ctx, *once);
    FUZZ_CHECK(twice.has_value());
    FUZZ_CHECK(*twice == *once);
  }
  (void)core::pgKeywordConnectTimeout(dsn);
  cancel();
  return 0;
}
