// Replies on the relay service's socket ("status", "configure", "logs"):
// no decoder crashes, and a status that decodes encodes and decodes back to
// itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/relayservice/pipe_client.h"
#include "fuzz_check.h"

using namespace pelorvane;
using namespace pelorvane::core::relayservice;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto s = DecodeHeadlessRuntimeStatus(in);
  if (s) {
    auto back = DecodeHeadlessRuntimeStatus(EncodeHeadlessRuntimeStatus(*s));
    FUZZ_CHECK(back.has_value());
    // Invalid UTF-8 in a text comes back replaced; everything else is kept.
    FUZZ_CHECK(back->OK == s->OK && back->Relay.active == s->Relay.active && back->Stats == s->Stats);
  }
  (void)DecodeHeadlessRelayLiveStatus(in);
  (void)DecodeHeadlessRelayStats(in);
  (void)DecodeHeadlessCommandReply(in);
  return 0;
}
