/*
 * Maps plugin IDs to their descriptors behind a shared mutex. Registration and removal hold it
 * exclusively, lookups and listings share it. Readers get copies, so nothing they hold points into
 * the map once the lock is released.
 */
#include "core/plugins/transport_plugin_registry.h"

#include <mutex>

#include "common/transport_plugin_capability.h"

namespace pelorvane::core {

const Error ErrTransportPluginRuntimeUnsupported = Error::New("unsupported transport plugin runtime");
const Error ErrTransportPluginRuntimeReplaced = Error::New("transport plugin runtime cannot be replaced");
const Error ErrTransportPluginRegistryFull = Error::New("transport plugin registry is full");

Status TransportPluginRegistry::Register(const TransportPluginDescriptor& d) {
  if (!common::ValidTransportPluginID(d.ID) || d.ControlAPI != 1 || d.WireProtocol != 1 ||
      !registrableTransportPluginRuntime(d.Runtime))
    return Fail(ErrTransportPluginRuntimeUnsupported);
  // The checks above need only the argument and run unlocked. Search and insertion share one
  // exclusive lock, so two callers cannot both find the ID absent.
  std::unique_lock lk(mu_);
  if (auto it = byID_.find(d.ID); it != byID_.end()) {
    if (it->second == d) return Ok();
    return Fail(ErrTransportPluginRuntimeReplaced);
  }
  // Tested after the search, so repeating a known descriptor succeeds even with 34 IDs present; a
  // 35th ID fails.
  if (byID_.size() >= kMaxTransportPluginDescriptors) return Fail(ErrTransportPluginRegistryFull);
  byID_.emplace(d.ID, d);
  return Ok();
}

std::optional<TransportPluginDescriptor> TransportPluginRegistry::Lookup(std::string_view id) const {
  std::shared_lock lk(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) return std::nullopt;
  return it->second;
}

std::vector<TransportPluginDescriptor> TransportPluginRegistry::Descriptors() const {
  std::shared_lock lk(mu_);
  std::vector<TransportPluginDescriptor> out;
  out.reserve(byID_.size());
  for (const auto& [id, d] : byID_) out.push_back(d);
  return out;
}

// An absent ID is no error. Once removed, the ID can be registered again with a different
// descriptor.
void TransportPluginRegistry::Remove(std::string_view id) {
  std::unique_lock lk(mu_);
  if (auto it = byID_.find(id); it != byID_.end()) byID_.erase(it);
}

}  // namespace pelorvane::core
