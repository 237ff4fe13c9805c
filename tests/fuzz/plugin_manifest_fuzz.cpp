// The plugin manifest decoder on outside bytes: no crash; what it accepts
// has at most two entries, each "etcat" or "tailcat" once.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/plugins/transport_plugin_manifest.h"
#include "fuzz_check.h"

using namespace pelorvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > core::kMaxTransportPluginManifestBytes + 1) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = core::DecodeTransportPluginManifest(text);
  if (!got) return 0;
  FUZZ_CHECK(got->size() <= core::kMaxTransportPluginManifestEntries);
  std::set<std::string> ids;
  for (const auto& c : *got) {
    FUZZ_CHECK(c.ID == "etcat" || c.ID == "tailcat");
    FUZZ_CHECK(ids.insert(c.ID).second);
  }
  return 0;
}
