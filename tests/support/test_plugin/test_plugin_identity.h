// The session identity that pv-test-plugin and the tests that start it use
// unless told otherwise.
#pragma once

#include <cstdint>

#include "core/pluginwire/plugin_wire.h"

namespace pelorvane::testing {

inline core::pluginwire::TransportPluginIdentity TestPluginIdentity(int64_t size) {
  return {"0123456789abcdef0123456789abcdef", "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff",
          "task-1", "offer-1", size};
}

}  // namespace pelorvane::testing
