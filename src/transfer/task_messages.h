// The signalling payloads that transfer tasks write and read themselves:
// the capability refresh carried by "file_req", the termination records, and
// a peer relay request.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_value.h"
#include "common/signal_payloads.h"
#include "common/transport_plugin_capability.h"

namespace pelorvane::transfer {

// ---- capability refresh ----

struct CapabilityRefreshMessage {
  bool valid = false;  // kind "request" or "response" and a 16-byte hex id
  std::string kind;
  std::string id;
  std::string targetClientID;
  std::string taskID;
  std::string offerID;
};

// nullopt when the payload has no "capability_refresh" member (a plain
// download request); otherwise the message, valid or not.
std::optional<CapabilityRefreshMessage> ParseCapabilityRefresh(const nlohmann::json& payload);

// "transport_plugins": the entries without node ids whose id is "etcat",
// "tailcat" or "direct"; "transport_plugins_extended": the full list, only
// when it is longer.
void AppendTransportPluginLists(nlohmann::json& payload, const std::vector<common::TransportPluginCapability>& own);

common::JsonValue CapabilityRefreshPayload(std::string_view kind, std::string_view id, std::string_view target,
                                           std::string_view taskID, std::string_view offerID,
                                           const std::vector<common::TransportPluginCapability>& own);

// The first "file_req" of a download, addressed to the offer's owner.
common::JsonValue DownloadRequestPayload(std::string_view offerID, std::string_view taskID, std::string_view owner,
                                         bool startupProbeGate, int adaptiveVersion,
                                         const std::vector<common::TransportPluginCapability>& own);

// ---- termination ----

// A termination notice for a task (reason "user_cancelled").
common::TaskTerminationPayload TerminationNotice(std::string_view taskID, std::string_view offerID,
                                                 std::string_view target, std::string_view notificationID);
// The acknowledgement of a received notice from sender.
common::TaskTerminationPayload TerminationAck(const common::TaskTerminationPayload& notice, std::string_view sender);

// The payload as a "task_term" message carries it.
common::JsonValue TerminationPayloadJson(const common::TaskTerminationPayload& p);

// The payload of "task_removed".
struct TaskRemovedEvent {
  std::string TaskID;
  std::string OfferID;
  std::string Direction;
  std::string Reason = "local_termination";
  uint64_t Sequence = 0;
};
// The next value of the process-wide removal counter (the first is 1).
uint64_t NextTaskRemovedSequence();
std::string TaskRemovedEventJson(const TaskRemovedEvent& e);

// The status line after a termination: local, or by the ended task's direction.
std::string_view TerminationStatusText(bool local, std::string_view direction);

// ---- peer relay ----

struct PeerRelayRequest {
  std::string taskID;
  std::string offerID;
  std::string requestClientID;
  std::string requestDirection;
  std::string relayGrant;
  std::string qosClass;
  std::string requestNAT;
};
// The "p2p_relay" payload asking the advertised relay to carry a task, in
// the order the relay peers write it, the texts of the grant, class and NATs
// trimmed.
common::JsonValue P2PRelayRequestPayload(const common::P2PAdvertisePayload& relay, const PeerRelayRequest& req);

}  // namespace pelorvane::transfer
