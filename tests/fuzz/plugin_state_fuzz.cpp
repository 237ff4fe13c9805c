// The plugin state file decoder on outside bytes: no crash, nothing past its
// bounds; a state that decodes writes and reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/plugins/plugin_state.h"
#include "fuzz_check.h"

using namespace pelorvane;
using namespace pelorvane::core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto st = DecodeTransportPluginSavedState(text);
  if (!st) return 0;
  FUZZ_CHECK(st->local_enabled.size() <= kMaxTransportPluginStateEntries);
  FUZZ_CHECK(st->last_stop.size() <= kMaxTransportPluginStateEntries);
  for (const auto& [id, rev] : st->last_stop) FUZZ_CHECK(st->catalog && rev <= st->catalog->revision);

  auto encoded = EncodeTransportPluginSavedState(*st);
  if (!encoded) return 0;  // a catalog's normal form may be longer than its input
  auto again = DecodeTransportPluginSavedState(*encoded);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->server == st->server && again->catalog == st->catalog &&
             again->local_enabled == st->local_enabled && again->last_stop == st->last_stop);
  auto twice = EncodeTransportPluginSavedState(*again);
  FUZZ_CHECK(twice.has_value() && *twice == *encoded);
  return 0;
}
