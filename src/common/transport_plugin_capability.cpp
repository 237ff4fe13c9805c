/*
 * Checks the list of plugins a client offers and maps that record and the candidate record to JSON
 * fields. validTransportCapabilities walks the list and passes each entry's nodes to
 * validTransportNodes, and both lean on ValidTransportPluginID for names. The checks read only
 * their arguments and answer with a bare bool, so a caller can't tell which entry failed.
 */
#include "common/transport_plugin_capability.h"

#include <algorithm>

#include "common/record_codec.h"

namespace pelorvane::common {

PV_RECORD_CODEC(TransportPluginCapability,  //
                F("id", &TransportPluginCapability::id),
                F("protocol_version", &TransportPluginCapability::protocol_version),
                Opt("node_ids", &TransportPluginCapability::node_ids))

PV_RECORD_CODEC(TransportPluginCandidate,  //
                F("id", &TransportPluginCandidate::id), Opt("node_id", &TransportPluginCandidate::node_id),
                Opt("address", &TransportPluginCandidate::address), Opt("port", &TransportPluginCandidate::port))

bool ValidTransportPluginID(std::string_view id) {
  // The empty test must come first, because id[0] is read right after it.
  if (id.empty() || id.size() > 48 || id[0] < 'a' || id[0] > 'z') return false;
  bool syntax = std::all_of(id.begin() + 1, id.end(),
                            [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
  // "direct" is refused here although its syntax is fine; validTransportCapabilities admits it by
  // a separate comparison.
  return syntax && id != "direct" && id != "pg" && id != "p2p";
}

bool validTransportNodes(std::string_view pluginID, const std::vector<std::string>& nodes) {
  if (nodes.empty()) return true;
  if (nodes.size() > kMaxTransportNodes) return false;
  if (pluginID != kPluginEtcat && pluginID != kPluginTailcat) return false;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!ValidTransportPluginID(nodes[i])) return false;
    // Searches only the entries before i, so an entry never matches itself.
    if (std::find(nodes.begin(), nodes.begin() + i, nodes[i]) != nodes.begin() + i) return false;
  }
  return true;
}

bool validTransportCapabilities(const std::vector<TransportPluginCapability>& caps) {
  for (size_t i = 0; i < caps.size(); ++i) {
    const auto& c = caps[i];
    if (c.id != kCapabilityDirect && !ValidTransportPluginID(c.id)) return false;
    if (c.protocol_version != 1) return false;
    bool dup = std::any_of(caps.begin(), caps.begin() + i,
                           [&](const TransportPluginCapability& e) { return e.id == c.id; });
    if (dup || !validTransportNodes(c.id, c.node_ids)) return false;
  }
  return true;
}

}  // namespace pelorvane::common
