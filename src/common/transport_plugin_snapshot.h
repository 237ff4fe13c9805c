// The status of one transport plugin as the page, the "transport_plugin_status"
// message and the diagnostics show it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace pelorvane::common {

// JSON keys in field order; a time never set (WallTime{}) is written as the
// zero time "0001-01-01T00:00:00Z".
struct TransportPluginSnapshot {
  std::string ID;                 // "id"
  bool Enabled = false;           // "enabled"
  std::string Version;            // "version"
  int64_t ProtocolVersion = 0;    // "protocolVersion"
  std::string State;              // "state"
  std::string Stage;              // "stage"
  std::string Error;              // "error", left out when empty
  std::string RelayID;            // "relayId", left out when empty
  std::string RelayRegion;        // "relayRegion", left out when empty
  std::string RelaySource;        // "relaySource", left out when empty
  std::string ActualPath;         // "actualPath", left out when empty
  std::string ActualRelay;        // "actualRelay", left out when empty
  std::string ActualPathSource;   // "actualPathSource", left out when empty
  WallTime ObservedAt{};          // "observedAt"
  uint64_t ObservedRxBytes = 0;   // "observedRxBytes"
  uint64_t ObservedTxBytes = 0;   // "observedTxBytes"
  int64_t ActiveSessions = 0;     // "activeSessions"
  std::vector<std::string> ActiveVersions;  // "activeVersions", left out when empty
  bool Selected = false;          // "selected"
  int64_t HandshakeMs = 0;        // "handshakeMs"
  double GoodputMbps = 0;         // "goodputMbps"
  double ProbeGoodputMbps = 0;    // "probeGoodputMbps"
  WallTime ProbeAt{};             // "probeAt"
  bool ProbeSuccess = false;      // "probeSuccess"
  std::string Runtime;            // "runtime", left out when empty
  int64_t ControlAPI = 0;         // "controlApi", left out when 0
  uint64_t DesiredRevision = 0;   // "desiredRevision", left out when 0
  uint64_t AppliedRevision = 0;   // "appliedRevision", left out when 0
  bool LocalDisabled = false;     // "localDisabled"
  std::string NodeID;             // "nodeId", left out when empty

  bool operator==(const TransportPluginSnapshot&) const = default;
};

// One snapshot as a JSON object, and a list as a JSON array.
Result<std::string> EncodeTransportPluginSnapshot(const TransportPluginSnapshot& s);
Result<std::string> EncodeTransportPluginSnapshots(const std::vector<TransportPluginSnapshot>& list);

}  // namespace pelorvane::common
