// The payload of "adaptive_path" messages and the one gate every received
// payload passes: bounded, strictly decoded, structurally validated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "common/json_value.h"
#include "common/record_json.h"
#include "common/signal_payloads.h"
#include "common/transport_plugin_capability.h"

namespace pelorvane::common {

inline constexpr size_t kMaxAdaptivePathBytes = 32768;
inline constexpr uint64_t kMaxAdaptiveEpoch = 9007199254740991ULL;  // 2^53 - 1

extern const Error ErrAdaptiveTooLarge;  // "adaptive signaling exceeds limits"
extern const Error ErrAdaptiveInvalid;   // "invalid adaptive signaling"

// Fields from path_id on are left out when empty.
struct AdaptivePathPayload {
  int64_t version = 0;
  std::string phase;
  std::string target_client;
  std::string task_id;
  std::string offer_id;
  std::string session_id;
  std::string path_id;
  std::string kind;
  std::string node_id;
  uint64_t epoch = 0;
  std::string nonce;
  std::string description;
  std::string candidate;
  std::vector<std::string> nodes;
  std::vector<TransportPluginCapability> capabilities;
  std::optional<TransportPluginCandidate> endpoint;
  int64_t offset = 0;
  int64_t quality_ms = 0;
  std::optional<NATProfilePayload> profile;

  bool operator==(const AdaptivePathPayload&) const = default;

  // Fails with "invalid adaptive signaling" when any rule is broken.
  Status Validate() const;
};

// True for the task-level phases "hello", "accept", "complete", "fallback".
bool IsAdaptiveTaskPhase(std::string_view phase);
// True for the nine path phases.
bool IsAdaptivePathPhase(std::string_view phase);

// Fails with "adaptive signaling exceeds limits" above 32 KiB of compact
// JSON, else with "invalid adaptive signaling" for an unknown key, a wrong
// type or a broken rule.
Result<AdaptivePathPayload> ParseAdaptivePathPayload(const JsonValue& payload);

}  // namespace pelorvane::common
