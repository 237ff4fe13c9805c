// The payload of "transport_plugin" messages (one step of a plugin
// negotiation), the capability lists peers advertise, and the path keys that
// name a plugin or a plugin through one relay node. Pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "common/json_value.h"
#include "common/transport_plugin_capability.h"

namespace pelorvane::common {

inline constexpr size_t kMaxTransportPluginPayloadBytes = 32768;
inline constexpr size_t kMaxTransportPluginCapabilityBytes = 8192;
inline constexpr size_t kMaxTransportPluginEntries = 16;
inline constexpr size_t kMaxTransportCandidateAddressBytes = 8192;
inline constexpr int64_t kMaxStartupProbeWaitSeconds = 90;

// The fixed errors of ParseTransportPluginPayload, in the order it checks.
extern const Error ErrTransportPayloadInvalid;        // "invalid transport negotiation payload"
extern const Error ErrTransportUnsupported;           // "unsupported transport negotiation"
extern const Error ErrStartupProbeWaitInvalid;        // "invalid startup probe wait"
extern const Error ErrSelectedTransportNodeInvalid;   // "invalid selected transport node"
extern const Error ErrTransportSessionParameters;     // "invalid transport session parameters"
extern const Error ErrTransportRetryInvalid;          // "invalid transport retry"
extern const Error ErrSelectedTransportInvalid;       // "invalid selected transport"
extern const Error ErrUnexpectedSessionParameters;    // "unexpected transport session parameters"
extern const Error ErrStartupProbeNotification;       // "invalid startup probe notification"
extern const Error ErrTransportPhaseUnknown;          // "unknown transport negotiation phase"
extern const Error ErrTransportCapabilityInvalid;     // "invalid transport capability"
extern const Error ErrTransportCandidateInvalid;      // "invalid transport candidate"

// Causes with which a running plugin file is cancelled.
extern const Error ErrTransportFileNegotiationSuperseded;  // "transport file negotiation superseded"
extern const Error ErrPeerTransportFileRetry;              // "peer transport file retry"
// A plugin attempt whose path failed while another admitted relay node remains.
extern const Error ErrServerRelayNodeFailed;  // "server relay node failed; retrying another admitted node"

// Keys in this order; the seven after negotiation_id are left out when empty.
struct TransportPluginPayload {
  int64_t version = 0;
  std::string phase;
  std::string target_client_id;
  std::string task_id;
  std::string offer_id;
  std::string negotiation_id;
  std::string session_id;
  std::string nonce;
  std::string selected_id;
  std::string selected_node_id;
  int64_t wait_seconds = 0;
  std::vector<TransportPluginCapability> capabilities;
  std::vector<TransportPluginCandidate> candidates;

  bool operator==(const TransportPluginPayload&) const = default;
};

// The payload checked by phase; on an error the message is to be dropped.
Result<TransportPluginPayload> ParseTransportPluginPayload(const JsonValue& payload);

// A list of capabilities at most 8 KiB of JSON and 16 entries long, every
// entry valid; empty when anything is wrong.
std::vector<TransportPluginCapability> ParseTransportPluginCapabilities(const JsonValue& value);
std::vector<TransportPluginCapability> ParseTransportPluginCapabilities(const nlohmann::json& value);

// The list under "transport_plugins_extended", else under "transport_plugins"
// of a request or refresh payload (an object; anything else gives none).
std::vector<TransportPluginCapability> ParseTransportPluginAdvertisement(const JsonValue& payload);

// What both sides can use: local entries in local order that the peer lists
// with protocol 1; with nodes on either side only the common nodes.
std::vector<TransportPluginCapability> intersectTransportPluginCapabilities(
    const std::vector<TransportPluginCapability>& local, const std::vector<TransportPluginCapability>& peer);

// The plugin ID, or the plugin ID, one NUL byte and the node ID.
std::string TransportPluginPathKey(std::string_view pluginID, std::string_view nodeID);
// The key split at its first NUL byte: plugin ID and node ID (empty without one).
std::pair<std::string, std::string> SplitTransportPluginPathKey(std::string_view key);

}  // namespace pelorvane::common
