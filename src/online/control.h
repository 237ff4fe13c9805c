// The peer control message of the online routes: the whole payload of a
// "file_req" signal that carries "online_policy_control". It carries the
// policy negotiation ("hello", "ready"), the stage coordination
// ("route-query", "route-state") and the database stage phases ("pg-...").
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "common/transfer_policy.h"

namespace pelorvane::online {

// Phases.
inline constexpr std::string_view kPhaseHello = "hello";
inline constexpr std::string_view kPhaseReady = "ready";
inline constexpr std::string_view kPhaseRouteQuery = "route-query";
inline constexpr std::string_view kPhaseRouteState = "route-state";
inline constexpr std::string_view kPhasePGReady = "pg-ready";
inline constexpr std::string_view kPhasePGProgress = "pg-progress";
inline constexpr std::string_view kPhasePGCommitted = "pg-committed";
inline constexpr std::string_view kPhasePGConfirmed = "pg-confirmed";
inline constexpr std::string_view kPhasePGComplete = "pg-complete";
inline constexpr std::string_view kPhasePGClosed = "pg-closed";
inline constexpr std::string_view kPhasePGFailed = "pg-failed";

// The payload key whose presence marks a "file_req" as a control message.
inline constexpr std::string_view kControlKey = "online_policy_control";

// Largest control message accepted, as re-encoded compact JSON.
inline constexpr size_t kMaxControlBytes = 16384;

extern const Error ErrControlTooLarge;  // "online policy control too large"
extern const Error ErrControlInvalid;   // "invalid online policy control"

// A transport rate sample of a stage message.
struct RateSample {
  uint64_t sequence = 0;
  int64_t bytesPerSecond = 0;
  bool operator==(const RateSample&) const = default;
};

// The fields in wire order; the comment says when a field is left out.
struct OnlinePolicyControl {
  std::string phase;           // "online_policy_control"
  std::string sessionID;       // "online_session_id"
  std::string taskID;          // "task_id"
  std::string offerID;         // "offer_id"
  std::string targetClientID;  // "target_client_id"
  int64_t fileSize = 0;        // "file_size"
  std::string fileMD5;         // "file_md5"
  std::string policyDigest;    // "policy_digest", left out when empty
  int64_t bytes = 0;           // "bytes", left out when 0
  std::optional<common::TransferPolicy> transferPolicy;  // "transfer_policy", left out when none
  std::string resourceIdentity;                          // "resource_identity", left out when empty
  std::string routeAttempt;                              // "route_attempt", left out when empty
  std::string routeChannel;                              // "route_channel", left out when empty
  int64_t routeStage = 0;                                // "route_stage", left out when 0
  std::string routeState;                                // "route_state", left out when empty
  std::string routeOutcome;                              // "route_outcome", left out when empty
  bool routeAvailable = false;                           // "route_available", left out when false
  std::optional<int64_t> peerRelayResume;                // "peer_relay_resume", left out when absent
  int64_t fileRouteVersion = 0;                          // "file_route_version", left out when 0
  std::optional<RateSample> rate;                        // "rate", left out when absent

  bool operator==(const OnlinePolicyControl&) const = default;
};

// True for 32 characters that are hexadecimal digits of either case (a
// session, request or attempt identifier). Matching stays byte for byte.
bool ValidOnlineSession(std::string_view id);

// One of the eleven phases.
bool IsControlPhase(std::string_view phase);

// Compact JSON text in wire order.
Result<std::string> EncodeControl(const OnlinePolicyControl& c);

// A received payload object: re-encoded first and refused above
// kMaxControlBytes (ErrControlTooLarge); a member of the wrong type, a
// missing phase, an invalid session identifier, a phase outside the list,
// or a route phase without a valid "route_attempt" is ErrControlInvalid.
Result<OnlinePolicyControl> DecodeControl(const nlohmann::json& payload);

// The same for compact JSON text (at most kMaxControlBytes are parsed).
Result<OnlinePolicyControl> DecodeControlText(std::string_view text);

}  // namespace pelorvane::online
