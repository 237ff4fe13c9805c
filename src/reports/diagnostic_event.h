// One event of the client diagnostics reporter.
#pragma once

#include <cstdint>
#include <string>

namespace pelorvane::reports {

struct ClientDiagnosticEvent {
  std::string eventID;
  std::string taskID;
  std::string offerID;
  std::string stage;
  int attempt = 0;
  std::string actor;
  int64_t durationMs = 0;
  std::string code;
  int64_t observedAtUnixMs = 0;
  // The route at the time (left out of the JSON when empty or 0).
  std::string engine, route, protocol, iceProtocol, relayProtocol, nodeID;
  int64_t confirmedBytes = 0;
  bool operator==(const ClientDiagnosticEvent&) const = default;
};

}  // namespace pelorvane::reports
