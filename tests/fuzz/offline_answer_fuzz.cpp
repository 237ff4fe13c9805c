// Answers of the offline-room API: result bodies and 507 bodies never crash
// the readers, and a 507 always reads as one of its two texts.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "auth/auth_errors.h"
#include "auth/offline_query.h"
#include "fuzz_check.h"

using namespace pelorvane;
using namespace pelorvane::auth;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto result = DecodeOfflineResult(in);
  if (!result) FUZZ_CHECK(result.error().Same(ErrOfflineUnavailable));
  Error full = OfflineStorageFullError(in);
  FUZZ_CHECK(full.Same(ErrOfflineRoomLimit) || full.Same(ErrOfflineFull));
  const size_t q = in.find('?');
  (void)ValidOfflineQuery("/api/pv/offline/requests", q == std::string_view::npos ? in : in.substr(q + 1));
  return 0;
}
