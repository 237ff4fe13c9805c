// The three parsers of plugin negotiation on one generic value: none may
// crash or accept what breaks its bounds; an accepted payload writes and
// reads back unchanged, an accepted list intersects with itself to itself.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "common/transport_plugin_payload.h"
#include "fuzz_check.h"

using namespace pelorvane;
using namespace pelorvane::common;

namespace {

void checkList(const std::vector<TransportPluginCapability>& caps) {
  FUZZ_CHECK(caps.size() <= kMaxTransportPluginEntries);
  for (const auto& c : caps) FUZZ_CHECK(c.protocol_version == 1 && validTransportNodes(c.id, c.node_ids));
  FUZZ_CHECK(intersectTransportPluginCapabilities(caps, caps) == caps);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = ParseJson(text, 1 << 16);
  if (!parsed) return 0;
  JsonValue value(*parsed);

  if (auto p = ParseTransportPluginPayload(value)) {
    FUZZ_CHECK(p->version == 1 && p->negotiation_id.size() == 32);
    FUZZ_CHECK(p->capabilities.size() <= 16 && p->candidates.size() <= 16);
    FUZZ_CHECK(p->wait_seconds >= 0 && p->wait_seconds <= 90);
    checkList(p->capabilities);
    auto encoded = EncodeJson(*p);
    FUZZ_CHECK(encoded.has_value());
    auto again = JsonValue::FromText(*encoded);
    FUZZ_CHECK(again.has_value());
    auto back = ParseTransportPluginPayload(*again);
    FUZZ_CHECK(back.has_value() && *back == *p);
  }
  checkList(ParseTransportPluginCapabilities(value));
  checkList(ParseTransportPluginAdvertisement(value));
  // The same value as a capability list inside an advertisement.
  if (value->is_array()) {
    nlohmann::json ad = {{"transport_plugins_extended", *parsed}};
    checkList(ParseTransportPluginAdvertisement(JsonValue(ad)));
  }
  return 0;
}
