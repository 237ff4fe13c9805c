// What a client offers of its transport plugins, where a listening plugin
// session is reached, and the plugin-id check shared by the validators.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record_json.h"

namespace pelorvane::common {

inline constexpr std::string_view kCapabilityDirect = "direct";
inline constexpr std::string_view kPluginEtcat = "etcat";
inline constexpr std::string_view kPluginTailcat = "tailcat";
inline constexpr size_t kMaxTransportNodes = 8;

struct TransportPluginCapability {
  std::string id;
  int64_t protocol_version = 0;
  std::vector<std::string> node_ids;

  bool operator==(const TransportPluginCapability&) const = default;
};

struct TransportPluginCandidate {
  std::string id;
  std::string node_id;
  std::string address;
  int64_t port = 0;

  bool operator==(const TransportPluginCandidate&) const = default;
};

// ^[a-z][a-z0-9-]{0,47}$ and none of "direct", "pg", "p2p".
bool ValidTransportPluginID(std::string_view id);

// At most 8 entries, none twice; a non-empty list only for "etcat" and
// "tailcat", and then every entry a valid plugin id.
bool validTransportNodes(std::string_view pluginID, const std::vector<std::string>& nodes);

// Every entry a valid plugin ID or "direct", protocol 1, no ID twice, and
// valid nodes.
bool validTransportCapabilities(const std::vector<TransportPluginCapability>& caps);

}  // namespace pelorvane::common
