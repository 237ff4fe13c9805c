// The plugin state file: the server the catalog came from, the last accepted
// catalog, the user's local enable choices and the stop revisions already
// carried out. Written as compact JSON through a temporary file in the same
// folder, flushed and renamed; read once, bounded, without following links.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "common/transport_plugin_catalog.h"
#include "platform/file_trust.h"

namespace pelorvane::core {

extern const Error ErrPluginStateUnsafe;           // "transport plugin saved configuration is unsafe"
extern const Error ErrPluginStateUnreadable;       // "transport plugin saved configuration cannot be read"
extern const Error ErrPluginStateInvalid;          // "invalid transport plugin saved configuration"
extern const Error ErrPluginStatePreferenceInvalid;// "invalid local transport plugin preference"
extern const Error ErrPluginStateStopHistory;      // "invalid transport plugin stop history"
extern const Error ErrPluginStateDirUnsafe;        // "transport plugin state directory is unsafe"
extern const Error ErrPluginStateLimits;           // "transport plugin saved configuration exceeds limits"
extern const Error ErrPluginStateNotSaved;         // "transport plugin state cannot be saved"

inline constexpr size_t kMaxTransportPluginStateBytes = 524288;
inline constexpr size_t kMaxTransportPluginStateEntries = 1024;
inline constexpr std::string_view kTransportPluginStateTempPrefix = ".plugin-state-";

struct TransportPluginSavedState {
  std::string server;
  std::optional<common::TransportPluginCatalog> catalog;
  std::map<std::string, bool, std::less<>> local_enabled;
  std::map<std::string, uint64_t, std::less<>> last_stop;
};

// The compact text, keys "server", "catalog" (left out when none),
// "local_enabled", "last_stop" in this order. Fails with
// ErrPluginStateLimits above 512 KiB or 1,024 entries in a map.
Result<std::string> EncodeTransportPluginSavedState(const TransportPluginSavedState& state);

// Decodes and checks the text: ErrPluginStateInvalid (bad JSON, too long,
// maps too large, catalog invalid), ErrPluginStatePreferenceInvalid,
// ErrPluginStateStopHistory. Unknown keys are ignored.
Result<TransportPluginSavedState> DecodeTransportPluginSavedState(std::string_view bytes);

// Reads the file without following links; nullopt when it does not exist.
Result<std::optional<TransportPluginSavedState>> ReadTransportPluginSavedState(platform::FileTrust& trust,
                                                                              const std::filesystem::path& path);

// Consulted before each step of a save ("create", "write", "sync",
// "rename"); an error makes that step fail. For tests of failing disks.
using PluginStateFault = std::function<Status(std::string_view step)>;

// Writes the state: trusted folder (made when missing), limits, temporary
// ".plugin-state-<random>" file, flush, rename. The temporary file never
// stays behind.
Status WriteTransportPluginSavedState(platform::FileTrust& trust, const std::filesystem::path& path,
                                      const TransportPluginSavedState& state, const PluginStateFault& fault = {});

}  // namespace pelorvane::core
