// The product server's answers (version check, notices, contribution rank)
// and the product service's reply to "logs N": no input crashes, and what is
// accepted converts to the page's JSON.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/connection_log.h"
#include "app/server_requests.h"
#include "fuzz_check.h"

using namespace pelorvane::app;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto v = DecodeVersionInfo(in)) FUZZ_CHECK(ToJson(*v).is_object());
  if (auto n = DecodeNotices(in)) {
    for (const auto& notice : *n) FUZZ_CHECK(ToJson(notice).is_object());
  }
  if (auto r = DecodeContributionRank(in)) FUZZ_CHECK(ToJson(*r).is_object());
  (void)ReadProductConnectionLogs(40, [&](std::string_view, pelorvane::Duration) -> pelorvane::Result<std::string> {
    return std::string(in);
  });
  return 0;
}
