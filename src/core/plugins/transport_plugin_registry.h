// The runtime registry: which program interface each plugin ID speaks, at
// most 34 IDs. Its lock is taken inside the manager's lock, never around it.
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/plugins/transport_plugin_config.h"

namespace pelorvane::core {

inline constexpr size_t kMaxTransportPluginDescriptors = 34;

extern const Error ErrTransportPluginRuntimeUnsupported;  // "unsupported transport plugin runtime"
extern const Error ErrTransportPluginRuntimeReplaced;     // "transport plugin runtime cannot be replaced"
extern const Error ErrTransportPluginRegistryFull;        // "transport plugin registry is full"

class TransportPluginRegistry {
 public:
  // A valid plugin ID, control interface 1, wire protocol 1 and a registrable
  // runtime; an ID already present only with the identical descriptor.
  Status Register(const TransportPluginDescriptor& d);
  std::optional<TransportPluginDescriptor> Lookup(std::string_view id) const;
  // Sorted by ID.
  std::vector<TransportPluginDescriptor> Descriptors() const;
  // Forgets the ID's descriptor (a retired plugin).
  void Remove(std::string_view id);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, TransportPluginDescriptor, std::less<>> byID_;
};

}  // namespace pelorvane::core
