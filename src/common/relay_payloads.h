// Relay coordination records: decoded from the server's relay messages and,
// for "relay_plan", written by this client. Read and write them with
// EncodeJson/DecodeJson (record_json.h).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json_value.h"
#include "common/record_json.h"

namespace pelorvane::common {

// "relay_exhausted"
struct RelayExhaustedPayload {
  std::string task_id;
  std::string group_key;
  std::string sender_id;
  std::string receiver_id;
  std::string file_name;
  int64_t file_size = 0;
  std::string reason;
  int64_t at = 0;

  bool operator==(const RelayExhaustedPayload&) const = default;
};

struct RelayProbeCandidatePayload {
  std::string relay_client_id;
  std::string relay_addr;
  std::string relay_type;
  std::string pair_tier;
  double candidate_score = 0;
  double history_score = 0;
  std::string isp;
  std::string city;
  std::string province;
  std::string country;
  int64_t max_slots = 0;
  int64_t used_slots = 0;
  int64_t share_bandwidth_mbps = 0;

  bool operator==(const RelayProbeCandidatePayload&) const = default;
};

// The result of probing one relay candidate.
struct RelayProbeResultItemPayload {
  std::string relay_client_id;
  std::string relay_addr;  // left out when empty, like every field below but "reachable"
  bool reachable = false;
  int64_t connect_ms = 0;
  int64_t rtt_ms = 0;
  double throughput_mbps = 0;
  int64_t probe_bytes = 0;
  int64_t probe_ms = 0;
  std::string error_reason;
  std::string pair_tier;
  double candidate_score = 0;

  bool operator==(const RelayProbeResultItemPayload&) const = default;
};

// "relay_probe_assign"
struct RelayProbeAssignPayload {
  std::string task_id;
  std::string probe_id;
  std::string group_key;
  std::string sender_id;
  std::string receiver_id;
  std::string role;
  int64_t file_size = 0;
  int64_t probe_timeout_ms = 0;
  int64_t probe_bytes = 0;
  int64_t expire_ts = 0;
  std::vector<RelayProbeCandidatePayload> candidates;

  bool operator==(const RelayProbeAssignPayload&) const = default;
};

struct RelayBlockRangePayload {
  int64_t block_index = 0;
  int64_t offset = 0;
  int64_t size = 0;
  std::string hash;

  bool operator==(const RelayBlockRangePayload&) const = default;
};

// Every field is left out when empty.
struct RelayScoreBreakdownPayload {
  double candidate_score = 0;
  int64_t sender_probe_ms = 0;
  int64_t receiver_probe_ms = 0;
  double sender_mbps = 0;
  double receiver_mbps = 0;
  double history_score = 0;
  double slot_penalty = 0;
  double final_score = 0;

  bool operator==(const RelayScoreBreakdownPayload&) const = default;
};

// The relay token is a secret: never log it.
struct RelayAssignmentPayload {
  std::string assignment_id;
  std::string relay_client_id;
  std::string relay_addr;
  std::string relay_token;
  uint64_t sender_tunnel_id = 0;
  uint64_t recv_tunnel_id = 0;
  std::vector<RelayBlockRangePayload> blocks;
  RelayScoreBreakdownPayload score;  // always written

  bool operator==(const RelayAssignmentPayload&) const = default;
};

// "relay_reassign"
struct RelayReassignPayload {
  std::string task_id;
  std::string group_key;
  std::string sender_id;
  std::string receiver_id;
  std::string target_role;
  std::string file_name;
  int64_t file_size = 0;
  int64_t block_size = 0;
  int64_t expire_ts = 0;
  std::vector<int64_t> missing_blocks;
  std::vector<RelayAssignmentPayload> assignments;
  std::string reason;

  bool operator==(const RelayReassignPayload&) const = default;
};

// "relay_missing_blocks", written by a receiver whose relays left blocks
// undelivered; every field but "task_id" and "missing_blocks" is left out
// when empty.
struct RelayMissingBlocksPayload {
  std::string task_id;
  std::string group_key;
  std::string file_name;
  std::string reporter_id;
  std::vector<int64_t> missing_blocks;
  std::string reason;
  int64_t at = 0;  // Unix seconds

  bool operator==(const RelayMissingBlocksPayload&) const = default;
};

struct RelayTokenRefreshItemPayload {
  std::string relay_client_id;
  std::string relay_token;
  int64_t expire_ts = 0;  // Unix seconds

  bool operator==(const RelayTokenRefreshItemPayload&) const = default;
};

// "relay_token_refresh"
struct RelayTokenRefreshPayload {
  std::string task_id;
  std::string group_key;
  std::string sender_id;
  std::string receiver_id;
  std::string target_role;
  std::vector<RelayTokenRefreshItemPayload> refreshed_tokens;
  int64_t issued_at = 0;
  std::string reason;

  bool operator==(const RelayTokenRefreshPayload&) const = default;
};

// "relay_tunnel_assign"
struct RelayTunnelAssignPayload {
  std::string task_id;
  std::string group_key;
  std::string sender_id;
  std::string receiver_id;
  std::string target_role;
  int64_t file_size = 0;
  int64_t block_size = 0;
  int64_t expire_ts = 0;
  std::string relay_client_id;
  std::string relay_addr;
  std::string relay_token;
  uint64_t sender_tunnel_id = 0;
  uint64_t recv_tunnel_id = 0;
  std::vector<RelayBlockRangePayload> blocks;
  std::vector<RelayAssignmentPayload> assignments;
  std::string sender_pubkey;
  std::string receiver_pubkey;

  bool operator==(const RelayTunnelAssignPayload&) const = default;
};

// "relay_plan", written by this client.
struct RelayPlanPayload {
  std::string task_id;
  std::string offer_id;
  std::string target_client_id;
  std::string target_file;
  int64_t file_size = 0;
  int64_t block_size = 0;
  int64_t total_blocks = 0;
  std::vector<std::string> relays;
  std::map<std::string, int64_t> distribution;  // written with its keys sorted
  std::vector<JsonValue> assignments;           // generic objects

  bool operator==(const RelayPlanPayload&) const = default;
};

// "relay_probe_result", written by this client.
struct RelayProbeResultPayload {
  std::string task_id;
  std::string probe_id;
  std::string group_key;  // left out when empty
  std::string client_id;
  std::string role;
  int64_t at = 0;  // Unix seconds; left out when 0
  std::vector<RelayProbeResultItemPayload> results;
  std::string pubkey;  // left out when empty
  bool operator==(const RelayProbeResultPayload&) const = default;
};

// "relay_tunnel_ready"
struct RelayTunnelReadyPayload {
  std::string task_id;
  std::string client_id;
  uint64_t tunnel_id = 0;
  bool operator==(const RelayTunnelReadyPayload&) const = default;
};

// "contribution", written by this client: bytes, role and at always, the
// rest only when set.
struct ContributionPayload {
  int64_t bytes = 0;
  std::string role;
  int64_t at = 0;  // Unix seconds
  std::string task_id;
  std::string transport;
  int64_t duration_ms = 0;
  std::optional<bool> success;
  std::string error_reason;
  double avg_speed = 0;
  bool operator==(const ContributionPayload&) const = default;
};

// "relay_result", written by this client; every field but error_reason is
// always written.
struct RelayResultPayload {
  std::string task_id;
  std::string relay_client_id;
  std::string role;
  std::string result;
  std::string error_reason;
  int64_t latency_ms = 0;
  int64_t transfer_ms = 0;
  int64_t bytes_relayed = 0;
  double avg_speed_mbps = 0;
  std::string transport;
  bool fallback_to_pg = false;
  bool operator==(const RelayResultPayload&) const = default;
};

}  // namespace pelorvane::common
