// The local plugin manifest "transport-plugins.json": the manager's local
// configurations and the controller's base configurations, read once at
// start-up from the folder of conf.ini.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/plugins/transport_plugin_config.h"

namespace pelorvane::core {

inline constexpr std::string_view kTransportPluginManifestName = "transport-plugins.json";
inline constexpr size_t kMaxTransportPluginManifestBytes = 16384;
inline constexpr size_t kMaxTransportPluginManifestEntries = 2;

extern const Error ErrTransportPluginManifestLimits;     // "transport plugin manifest exceeds limits"
extern const Error ErrTransportPluginManifestUnreadable; // "transport plugin manifest cannot be read"
extern const Error ErrTransportPluginManifestInvalid;    // "invalid transport plugin manifest"
extern const Error ErrTransportPluginManifestUnknownID;  // "unknown or duplicate transport plugin"

// One JSON object with only "plugins" (at most 2 entries, no unknown key at
// any level, "etcat" and "tailcat" at most once each), blanks after it.
Result<std::vector<TransportPluginConfig>> DecodeTransportPluginManifest(std::string_view bytes);

// A missing file gives no entries. The path must be a regular file of at
// most 16,384 bytes, examined without following links before and after it
// is opened.
Result<std::vector<TransportPluginConfig>> LoadTransportPluginManifest(const std::filesystem::path& path);

}  // namespace pelorvane::core
