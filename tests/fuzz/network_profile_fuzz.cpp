// Network profile file reader: never crashes; whatever it accepts writes back
// and reads back to the same text, with a normalised transport priority.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/netinfo/network_profile.h"
#include "fuzz_check.h"

using namespace pelorvane::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = DecodeNetworkProfile(text);
  if (!p) return 0;
  FUZZ_CHECK(p->TransportPriority == NormalizeTransportPriority(p->TransportPriority));
  const std::string written = EncodeNetworkProfile(*p);
  auto back = DecodeNetworkProfile(written);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(EncodeNetworkProfile(*back) == written);
  return 0;
}
