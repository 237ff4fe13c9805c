// The relay service release metadata: the decoder never crashes, both as
// the Base64 text itself and as the JSON inside it, and what it accepts
// follows every rule and encodes back to the same record. The same input
// as a download's declared length reads back as its own digits.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "core/relayservice/service_payload.h"
#include "fuzz_check.h"

using namespace pelorvane;
using namespace pelorvane::core::relayservice;

namespace {
constexpr std::string_view kVersion = "1.2.3";
constexpr std::string_view kTable =
    "pelorvane-service.exe:7f83b1657ff1fc53b92dc18148a1d65dfc2d4b1fa3d677284addd200126d9069";

void check(std::string_view text) {
  auto meta = servicePayloadDownloadMetadata(text, kVersion, kTable);
  if (!meta) return;
  FUZZ_CHECK(validateServicePayloadMetadata(*meta).has_value());
  FUZZ_CHECK(meta->Version == kVersion);
  FUZZ_CHECK(meta->SHA256 == pinnedServicePayloadDigest(kTable));
  auto again = encodeServicePayloadMetadata(*meta);
  FUZZ_CHECK(again.has_value());
  auto back = servicePayloadDownloadMetadata(*again, kVersion, kTable);
  FUZZ_CHECK(back.has_value() && *back == *meta);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  check(in);
  check(Base64Encode(ByteView(data, size)));
  if (auto n = parseServicePayloadContentLength(in)) {
    FUZZ_CHECK(*n >= 0);
    const size_t zeros = std::min(in.find_first_not_of('0'), in.size() - 1);
    FUZZ_CHECK(std::to_string(*n) == in.substr(zeros));
  }
  return 0;
}
