// One transport plugin's configuration (also a manifest entry and what an
// installed release yields), its relay nodes, the runtime names and the rules
// for the program versions and listening addresses each runtime accepts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/plugins/transport_plugin_host.h"

namespace pelorvane::core {

inline constexpr std::string_view kEtcatRuntime = "etcat-cli-v1";
inline constexpr std::string_view kTailcatRuntime = "tailcat-cli-v1";
inline constexpr std::string_view kStreamRuntime = "pelorvane-stream-v1";

// One relay node as the plugin host uses it.
struct TransportPluginRelayConfig {
  std::string NodeID;             // "nodeId"
  std::string GatewayURL;         // "gatewayUrl"
  std::string CertificateFile;    // "certificateFile": path of the node's certificate
  std::string DERPAddress;        // "derpAddress", left out when empty
  int64_t TrustExpiresAt = 0;     // not written; Unix seconds, 0 = no limit
  std::string CertificateSHA256;  // not written; hexadecimal

  bool operator==(const TransportPluginRelayConfig&) const = default;
};

// JSON keys in field order where a key is named.
struct TransportPluginConfig {
  std::string ID;          // "id"
  bool Enabled = false;    // "enabled"
  std::string Executable;  // "executable"
  std::string SHA256;      // "sha256"
  std::string Version;     // "version"
  std::optional<TransportPluginRelayConfig> Relay;  // "relay", left out when absent
  std::vector<TransportPluginRelayConfig> Relays;   // not written: the signed node pool
  std::string Runtime;        // "runtime", left out when empty
  int64_t TrustExpiresAt = 0; // not written; Unix seconds, 0 = no limit
  bool Builtin = false;       // not written: the built-in tailcat transport
  uint64_t Generation = 0;    // not written: the record generation it was taken at

  bool operator==(const TransportPluginConfig&) const = default;
};

// Which program interface a plugin ID speaks.
struct TransportPluginDescriptor {
  std::string ID;
  std::string Runtime;
  int64_t ControlAPI = 0;
  int64_t WireProtocol = 0;

  bool operator==(const TransportPluginDescriptor&) const = default;
};

// One of the runtimes a descriptor may name (the built-in one is not).
bool registrableTransportPluginRuntime(std::string_view runtime);

// The runtime a configuration runs under: the built-in one for the built-in
// tailcat, else its Runtime, else the one its plugin ID implies (may be empty).
std::string_view effectiveTransportPluginRuntime(const TransportPluginConfig& cfg);

// The program version is one the configuration's runtime accepts.
bool transportPluginVersionSupported(const TransportPluginConfig& cfg);

// The address an etcat or tailcat program reports for a listening session:
// 24 to 8,192 bytes, "etc2..." for etcat and "tc..." otherwise, of letters,
// digits, "-", "_" and ".".
bool validTransportPluginAddress(std::string_view pluginID, std::string_view address);

// The address a stream-runtime program reports: 24 to 1,024 letters, digits,
// "-" and "_".
bool validStreamRuntimeAddress(std::string_view address);

}  // namespace pelorvane::core
