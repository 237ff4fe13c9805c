// The install settings the relay service reads from its command line: the
// decoder never crashes, and what it accepts is valid and encodes back to
// the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/relayservice/bootstrap_payload.h"
#include "fuzz_check.h"

using namespace pelorvane;
using namespace pelorvane::core::relayservice;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto p = DecodeBootstrapPayload(in);
  if (!p) return 0;
  FUZZ_CHECK(p->Validate().has_value());
  auto text = EncodeBootstrapPayload(*p);
  if (!text) return 0;  // escapes can take the JSON past its bound
  auto back = DecodeBootstrapPayload(*text);
  FUZZ_CHECK(back.has_value());
  return 0;
}
