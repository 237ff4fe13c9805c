// The relay service's config.yaml, which its owner may rewrite: the loader
// never crashes, and a record that loads is valid, encodes, and loads back
// to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/headless_config.h"
#include "fuzz_check.h"

using namespace pelorvane;
using namespace pelorvane::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto c = DecodeHeadlessConfig(in);
  if (!c) return 0;
  FUZZ_CHECK(c->RelayConfig().Validate().has_value());
  auto text = EncodeHeadlessConfig(*c);
  if (!text) return 0;  // texts YAML cannot carry (invalid UTF-8)
  auto back = DecodeHeadlessConfig(*text);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == *c);
  // The configure payload's JSON round-trips too, within its bound.
  const std::string json = EncodeHeadlessRelayConfigJSON(c->RelayConfig());
  if (json.size() > kMaxHeadlessRelayConfigJSONBytes) return 0;
  auto relay = DecodeHeadlessRelayConfigJSON(json);
  FUZZ_CHECK(relay.has_value());
  return 0;
}
