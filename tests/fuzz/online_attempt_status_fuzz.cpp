// The transfer service's attempt status replies and the headers its waits
// read (Retry-After, X-Transfer-Progress): any input decodes or is refused
// without crashing, and the waits stay within their bounds.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "online/https_parts.h"

using namespace pelorvane;
using namespace pelorvane::online;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto st = DecodeOnlineAttemptStatus(text);
  if (size > kOnlineCloudReplyMaxBytes) FUZZ_CHECK(!st);
  Duration d = OnlineCloudRetryDelay(text);
  FUZZ_CHECK(d >= std::chrono::seconds(1) && d <= std::chrono::seconds(15));
  (void)OnlineTransferProgress(text);
  (void)ValidOnlineBucketHost(text);
  return 0;
}
