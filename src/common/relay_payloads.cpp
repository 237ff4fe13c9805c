/*
 * Ties the members of the relay records to their JSON keys, one table per record, from which the
 * macro generates writeValue, readValue and the EncodeJson/DecodeJson instantiations. Table order
 * is output order. F writes its member even when empty, so an empty "candidates" list still
 * appears as [], while Opt drops a zero value. The optional "success" is dropped only when unset:
 * a held false is written. Records nested in others, such as RelayBlockRangePayload inside
 * RelayAssignmentPayload, come first, so that their overloads are already declared when the
 * enclosing table is instantiated. A member missing from its table is neither written nor read.
 */
#include "common/relay_payloads.h"

#include "common/record_codec.h"

namespace pelorvane::common {

// The table is a function-local static, built on first use and then shared by reading and writing;
// keys are held as string views, so they must be literals or otherwise outlive it. With task_id
// "t1" and the rest at defaults the text is {"task_id":"t1"}; an empty task_id is still written as
// "". A zero file_size or at is therefore indistinguishable from an absent one to the reader.
// Decoding touches only members whose keys are present, so start from a fresh record or old values
// remain. A failed decode can leave the record partly filled, because reading continues after the
// first error.
PV_RECORD_CODEC(RelayExhaustedPayload,  //
                F("task_id", &RelayExhaustedPayload::task_id), Opt("group_key", &RelayExhaustedPayload::group_key),
                Opt("sender_id", &RelayExhaustedPayload::sender_id),
                Opt("receiver_id", &RelayExhaustedPayload::receiver_id),
                Opt("file_name", &RelayExhaustedPayload::file_name), Opt("file_size", &RelayExhaustedPayload::file_size),
                Opt("reason", &RelayExhaustedPayload::reason), Opt("at", &RelayExhaustedPayload::at))

PV_RECORD_CODEC(RelayProbeCandidatePayload,  //
                F("relay_client_id", &RelayProbeCandidatePayload::relay_client_id),
                F("relay_addr", &RelayProbeCandidatePayload::relay_addr),
                Opt("relay_type", &RelayProbeCandidatePayload::relay_type),
                Opt("pair_tier", &RelayProbeCandidatePayload::pair_tier),
                Opt("candidate_score", &RelayProbeCandidatePayload::candidate_score),
                Opt("history_score", &RelayProbeCandidatePayload::history_score),
                Opt("isp", &RelayProbeCandidatePayload::isp), Opt("city", &RelayProbeCandidatePayload::city),
                Opt("province", &RelayProbeCandidatePayload::province),
                Opt("country", &RelayProbeCandidatePayload::country),
                Opt("max_slots", &RelayProbeCandidatePayload::max_slots),
                Opt("used_slots", &RelayProbeCandidatePayload::used_slots),
                Opt("share_bandwidth_mbps", &RelayProbeCandidatePayload::share_bandwidth_mbps))

PV_RECORD_CODEC(RelayProbeResultItemPayload,  //
                F("relay_client_id", &RelayProbeResultItemPayload::relay_client_id),
                Opt("relay_addr", &RelayProbeResultItemPayload::relay_addr),
                F("reachable", &RelayProbeResultItemPayload::reachable),
                Opt("connect_ms", &RelayProbeResultItemPayload::connect_ms),
                Opt("rtt_ms", &RelayProbeResultItemPayload::rtt_ms),
                Opt("throughput_mbps", &RelayProbeResultItemPayload::throughput_mbps),
                Opt("probe_bytes", &RelayProbeResultItemPayload::probe_bytes),
                Opt("probe_ms", &RelayProbeResultItemPayload::probe_ms),
                Opt("error_reason", &RelayProbeResultItemPayload::error_reason),
                Opt("pair_tier", &RelayProbeResultItemPayload::pair_tier),
                Opt("candidate_score", &RelayProbeResultItemPayload::candidate_score))

PV_RECORD_CODEC(RelayProbeAssignPayload,  //
                F("task_id", &RelayProbeAssignPayload::task_id), F("probe_id", &RelayProbeAssignPayload::probe_id),
                Opt("group_key", &RelayProbeAssignPayload::group_key),
                F("sender_id", &RelayProbeAssignPayload::sender_id),
                F("receiver_id", &RelayProbeAssignPayload::receiver_id), F("role", &RelayProbeAssignPayload::role),
                Opt("file_size", &RelayProbeAssignPayload::file_size),
                Opt("probe_timeout_ms", &RelayProbeAssignPayload::probe_timeout_ms),
                Opt("probe_bytes", &RelayProbeAssignPayload::probe_bytes),
                F("expire_ts", &RelayProbeAssignPayload::expire_ts),
                F("candidates", &RelayProbeAssignPayload::candidates))

PV_RECORD_CODEC(RelayBlockRangePayload,  //
                F("block_index", &RelayBlockRangePayload::block_index), F("offset", &RelayBlockRangePayload::offset),
                F("size", &RelayBlockRangePayload::size), Opt("hash", &RelayBlockRangePayload::hash))

PV_RECORD_CODEC(RelayScoreBreakdownPayload,  //
                Opt("candidate_score", &RelayScoreBreakdownPayload::candidate_score),
                Opt("sender_probe_ms", &RelayScoreBreakdownPayload::sender_probe_ms),
                Opt("receiver_probe_ms", &RelayScoreBreakdownPayload::receiver_probe_ms),
                Opt("sender_mbps", &RelayScoreBreakdownPayload::sender_mbps),
                Opt("receiver_mbps", &RelayScoreBreakdownPayload::receiver_mbps),
                Opt("history_score", &RelayScoreBreakdownPayload::history_score),
                Opt("slot_penalty", &RelayScoreBreakdownPayload::slot_penalty),
                Opt("final_score", &RelayScoreBreakdownPayload::final_score))

PV_RECORD_CODEC(RelayAssignmentPayload,  //
                Opt("assignment_id", &RelayAssignmentPayload::assignment_id),
                F("relay_client_id", &RelayAssignmentPayload::relay_client_id),
                F("relay_addr", &RelayAssignmentPayload::relay_addr),
                F("relay_token", &RelayAssignmentPayload::relay_token),
                F("sender_tunnel_id", &RelayAssignmentPayload::sender_tunnel_id),
                F("recv_tunnel_id", &RelayAssignmentPayload::recv_tunnel_id),
                Opt("blocks", &RelayAssignmentPayload::blocks), F("score", &RelayAssignmentPayload::score))

PV_RECORD_CODEC(RelayReassignPayload,  //
                F("task_id", &RelayReassignPayload::task_id), Opt("group_key", &RelayReassignPayload::group_key),
                F("sender_id", &RelayReassignPayload::sender_id), F("receiver_id", &RelayReassignPayload::receiver_id),
                Opt("target_role", &RelayReassignPayload::target_role),
                Opt("file_name", &RelayReassignPayload::file_name), Opt("file_size", &RelayReassignPayload::file_size),
                Opt("block_size", &RelayReassignPayload::block_size), Opt("expire_ts", &RelayReassignPayload::expire_ts),
                Opt("missing_blocks", &RelayReassignPayload::missing_blocks),
                Opt("assignments", &RelayReassignPayload::assignments), Opt("reason", &RelayReassignPayload::reason))

PV_RECORD_CODEC(RelayMissingBlocksPayload,  //
                F("task_id", &RelayMissingBlocksPayload::task_id),
                Opt("group_key", &RelayMissingBlocksPayload::group_key),
                Opt("file_name", &RelayMissingBlocksPayload::file_name),
                Opt("reporter_id", &RelayMissingBlocksPayload::reporter_id),
                F("missing_blocks", &RelayMissingBlocksPayload::missing_blocks),
                Opt("reason", &RelayMissingBlocksPayload::reason), Opt("at", &RelayMissingBlocksPayload::at))

PV_RECORD_CODEC(RelayTokenRefreshItemPayload,  //
                F("relay_client_id", &RelayTokenRefreshItemPayload::relay_client_id),
                F("relay_token", &RelayTokenRefreshItemPayload::relay_token),
                F("expire_ts", &RelayTokenRefreshItemPayload::expire_ts))

PV_RECORD_CODEC(RelayTokenRefreshPayload,  //
                F("task_id", &RelayTokenRefreshPayload::task_id),
                Opt("group_key", &RelayTokenRefreshPayload::group_key),
                Opt("sender_id", &RelayTokenRefreshPayload::sender_id),
                Opt("receiver_id", &RelayTokenRefreshPayload::receiver_id),
                Opt("target_role", &RelayTokenRefreshPayload::target_role),
                Opt("refreshed_tokens", &RelayTokenRefreshPayload::refreshed_tokens),
                Opt("issued_at", &RelayTokenRefreshPayload::issued_at),
                Opt("reason", &RelayTokenRefreshPayload::reason))

PV_RECORD_CODEC(RelayTunnelAssignPayload,  //
                F("task_id", &RelayTunnelAssignPayload::task_id),
                Opt("group_key", &RelayTunnelAssignPayload::group_key),
                F("sender_id", &RelayTunnelAssignPayload::sender_id),
                F("receiver_id", &RelayTunnelAssignPayload::receiver_id),
                Opt("target_role", &RelayTunnelAssignPayload::target_role),
                Opt("file_size", &RelayTunnelAssignPayload::file_size),
                Opt("block_size", &RelayTunnelAssignPayload::block_size),
                F("expire_ts", &RelayTunnelAssignPayload::expire_ts),
                Opt("relay_client_id", &RelayTunnelAssignPayload::relay_client_id),
                Opt("relay_addr", &RelayTunnelAssignPayload::relay_addr),
                Opt("relay_token", &RelayTunnelAssignPayload::relay_token),
                Opt("sender_tunnel_id", &RelayTunnelAssignPayload::sender_tunnel_id),
                Opt("recv_tunnel_id", &RelayTunnelAssignPayload::recv_tunnel_id),
                Opt("blocks", &RelayTunnelAssignPayload::blocks),
                Opt("assignments", &RelayTunnelAssignPayload::assignments),
                Opt("sender_pubkey", &RelayTunnelAssignPayload::sender_pubkey),
                Opt("receiver_pubkey", &RelayTunnelAssignPayload::receiver_pubkey))

PV_RECORD_CODEC(RelayPlanPayload,  //
                F("task_id", &RelayPlanPayload::task_id), F("offer_id", &RelayPlanPayload::offer_id),
                Opt("target_client_id", &RelayPlanPayload::target_client_id),
                Opt("target_file", &RelayPlanPayload::target_file), Opt("file_size", &RelayPlanPayload::file_size),
                F("block_size", &RelayPlanPayload::block_size), F("total_blocks", &RelayPlanPayload::total_blocks),
                F("relays", &RelayPlanPayload::relays), F("distribution", &RelayPlanPayload::distribution),
                Opt("assignments", &RelayPlanPayload::assignments))

PV_RECORD_CODEC(RelayProbeResultPayload,  //
                F("task_id", &RelayProbeResultPayload::task_id), F("probe_id", &RelayProbeResultPayload::probe_id),
                Opt("group_key", &RelayProbeResultPayload::group_key),
                F("client_id", &RelayProbeResultPayload::client_id), F("role", &RelayProbeResultPayload::role),
                Opt("at", &RelayProbeResultPayload::at), F("results", &RelayProbeResultPayload::results),
                Opt("pubkey", &RelayProbeResultPayload::pubkey))

PV_RECORD_CODEC(RelayTunnelReadyPayload,  //
                F("task_id", &RelayTunnelReadyPayload::task_id), F("client_id", &RelayTunnelReadyPayload::client_id),
                F("tunnel_id", &RelayTunnelReadyPayload::tunnel_id))

PV_RECORD_CODEC(ContributionPayload,  //
                F("bytes", &ContributionPayload::bytes), F("role", &ContributionPayload::role),
                F("at", &ContributionPayload::at), Opt("task_id", &ContributionPayload::task_id),
                Opt("transport", &ContributionPayload::transport),
                Opt("duration_ms", &ContributionPayload::duration_ms), Opt("success", &ContributionPayload::success),
                Opt("error_reason", &ContributionPayload::error_reason),
                Opt("avg_speed", &ContributionPayload::avg_speed))

PV_RECORD_CODEC(RelayResultPayload,  //
                F("task_id", &RelayResultPayload::task_id), F("relay_client_id", &RelayResultPayload::relay_client_id),
                F("role", &RelayResultPayload::role), F("result", &RelayResultPayload::result),
                Opt("error_reason", &RelayResultPayload::error_reason),
                F("latency_ms", &RelayResultPayload::latency_ms), F("transfer_ms", &RelayResultPayload::transfer_ms),
                F("bytes_relayed", &RelayResultPayload::bytes_relayed),
                F("avg_speed_mbps", &RelayResultPayload::avg_speed_mbps),
                F("transport", &RelayResultPayload::transport),
                F("fallback_to_pg", &RelayResultPayload::fallback_to_pg))

}  // namespace pelorvane::common
