// The plugin catalog decoder on outside bytes: no crash, nothing past its
// bounds; a valid catalog writes and reads back unchanged, its schema-1 view
// is valid too, and verifying its releases and relays never crashes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/encoding.h"
#include "common/record_json.h"
#include "common/transport_plugin_catalog.h"
#include "fuzz_check.h"

using namespace pelorvane;
using namespace pelorvane::common;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = DecodeTransportPluginCatalog(text);
  if (!decoded) return 0;
  const TransportPluginCatalog& c = decoded->catalog;
  if (decoded->error) return 0;
  FUZZ_CHECK(c.schema_version == 1 || c.schema_version == 2);
  FUZZ_CHECK(c.revision <= kMaxTransportPluginCatalogRevision);
  FUZZ_CHECK(c.plugins.size() <= kMaxTransportPluginPolicies);

  auto encoded = EncodeJson(c);
  FUZZ_CHECK(encoded.has_value());
  auto again = DecodeTransportPluginCatalog(*encoded);
  FUZZ_CHECK(again.has_value() && !again->error && again->catalog == c);

  FUZZ_CHECK(c.ForSchema(2) == c);
  FUZZ_CHECK(c.ForSchema(1).Validate().has_value());

  // The first test key of RFC 8032 under the id "test-key".
  static const TransportPluginTrustKeys keys = [] {
    auto pub = HexDecode("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    return TransportPluginTrustKeys{{"test-key", std::vector<uint8_t>(pub->begin(), pub->end())}};
  }();
  for (const auto& p : c.plugins) {
    for (const auto& r : p.releases) (void)r.Verify(keys, 1700000000);
    if (p.release) (void)p.release->Verify(keys, 1700000000);
    for (const auto& r : p.relays) (void)r.Verify(keys, 1700000000);
    if (p.relay) (void)p.relay->Verify(keys, 1700000000);
  }
  return 0;
}
