/*
 * Builds and reads the JSON payloads that transfers exchange with their peers. The two builders
 * that list this client's plugins fill a JSON object, pass it to AppendTransportPluginLists and
 * wrap the result in a common::JsonValue. Termination records are built as structs first and
 * become JSON in a separate step. One atomic counter, which numbers removal events, is the only
 * state kept between calls.
 */
#include "transfer/task_messages.h"

#include <nlohmann/json.hpp>

#include <atomic>

#include "base/encoding.h"
#include "base/json.h"
#include "common/record_json.h"
#include "core/relay/relay_plan.h"

namespace pelorvane::transfer {

using nlohmann::json;

namespace {

// Holds the last number handed out, so zero means that none has been.
std::atomic<uint64_t> removedSequence{0};

// A missing member and one of another type both read as an empty string; get<std::string> on a
// number would throw instead.
std::string textMember(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json capabilityJson(const common::TransportPluginCapability& c) {
  json j = {{"id", c.id}, {"protocol_version", c.protocol_version}};
  if (!c.node_ids.empty()) j["node_ids"] = c.node_ids;
  return j;
}

// Node ids rule an entry out even when its id is one of the three.
bool basicCapability(const common::TransportPluginCapability& c) {
  return c.node_ids.empty() &&
         (c.id == common::kPluginEtcat || c.id == common::kPluginTailcat || c.id == common::kCapabilityDirect);
}

}  // namespace

std::optional<CapabilityRefreshMessage> ParseCapabilityRefresh(const json& payload) {
  if (!payload.is_object() || !payload.contains("capability_refresh")) return std::nullopt;
  CapabilityRefreshMessage m;
  m.kind = textMember(payload, "capability_refresh");
  m.id = textMember(payload, "capability_refresh_id");
  m.targetClientID = textMember(payload, "target_client_id");
  m.taskID = textMember(payload, "task_id");
  m.offerID = textMember(payload, "offer_id");
  // From here on an early return hands back the message with valid still false, so a caller can
  // tell a malformed refresh from a plain download request.
  if (m.kind != "request" && m.kind != "response") return m;
  if (m.id.size() != 32) return m;
  // Two hex digits make one byte, so the 32 characters checked above must decode to 16; a non-hex
  // character fails here.
  auto bytes = HexDecode(m.id);
  m.valid = bytes && bytes->size() == 16;
  return m;
}

void AppendTransportPluginLists(json& payload, const std::vector<common::TransportPluginCapability>& own) {
  json basic = json::array(), full = json::array();
  for (const auto& c : own) {
    full.push_back(capabilityJson(c));
    if (basicCapability(c)) basic.push_back(capabilityJson(c));
  }
  // Compared before the move below empties basic. With "direct" and a "tailcat" that has node ids,
  // full holds 2 and basic 1, so both lists are sent; with "direct" alone it is 1 and 1, and the
  // extended key is left out.
  const bool extended = full.size() > basic.size();
  payload["transport_plugins"] = std::move(basic);
  if (extended) payload["transport_plugins_extended"] = std::move(full);
}

common::JsonValue CapabilityRefreshPayload(std::string_view kind, std::string_view id, std::string_view target,
                                           std::string_view taskID, std::string_view offerID,
                                           const std::vector<common::TransportPluginCapability>& own) {
  json p = {{"capability_refresh", kind}, {"capability_refresh_id", id}, {"target_client_id", target},
            {"task_id", taskID},          {"offer_id", offerID},        {"relay_candidates", json::array()}};
  AppendTransportPluginLists(p, own);
  return common::JsonValue(std::move(p));
}

common::JsonValue DownloadRequestPayload(std::string_view offerID, std::string_view taskID, std::string_view owner,
                                         bool startupProbeGate, int adaptiveVersion,
                                         const std::vector<common::TransportPluginCapability>& own) {
  // The offer goes under "offerId" here but under "offer_id" in a refresh. There is no
  // "capability_refresh" member, and that is what makes ParseCapabilityRefresh return nullopt for
  // this payload.
  json p = {{"offerId", offerID},
            {"task_id", taskID},
            {"target_client_id", owner},
            {"qos", "default"},
            {"startup_probe_gate", startupProbeGate},
            {"adaptive_version", adaptiveVersion}};
  AppendTransportPluginLists(p, own);
  return common::JsonValue(std::move(p));
}

common::TaskTerminationPayload TerminationNotice(std::string_view taskID, std::string_view offerID,
                                                 std::string_view target, std::string_view notificationID) {
  common::TaskTerminationPayload p;
  p.task_id = std::string(taskID);
  p.offer_id = std::string(offerID);
  p.target_client_id = std::string(target);
  p.reason = "user_cancelled";
  p.notification_id = std::string(notificationID);
  return p;
}

// Repeats the notice's three ids so that its sender can match the answer, and turns the direction
// round by addressing it to that sender.
common::TaskTerminationPayload TerminationAck(const common::TaskTerminationPayload& notice, std::string_view sender) {
  common::TaskTerminationPayload p;
  p.task_id = notice.task_id;
  p.offer_id = notice.offer_id;
  p.target_client_id = std::string(sender);
  p.notification_id = notice.notification_id;
  p.ack = true;
  return p;
}

// Goes through text to reach a JsonValue; a failure to encode or to parse gives a
// default-constructed value, not an error.
common::JsonValue TerminationPayloadJson(const common::TaskTerminationPayload& p) {
  auto text = common::EncodeJson(p);
  if (!text) return common::JsonValue();
  auto v = common::JsonValue::FromText(*text);
  return v ? *v : common::JsonValue();
}

// fetch_add returns the value before the addition, hence the + 1; concurrent callers get different
// numbers.
uint64_t NextTaskRemovedSequence() { return removedSequence.fetch_add(1) + 1; }

std::string TaskRemovedEventJson(const TaskRemovedEvent& e) {
  JsonWriter w;
  w.BeginObject()
      .Field("taskId", e.TaskID)
      .Field("offerId", e.OfferID)
      .Field("direction", e.Direction)
      .Field("reason", e.Reason)
      .Field("sequence", static_cast<unsigned long long>(e.Sequence))
      .EndObject();
  return w.str();
}

// The direction is this side's: in a download the peer is the sender, so the text names the
// sender. A local end is tested first and ignores the direction.
std::string_view TerminationStatusText(bool local, std::string_view direction) {
  if (local) return "任务已终止";
  if (direction == "download") return "发送端主动终止";
  if (direction == "upload") return "接收端主动终止";
  return "对方主动终止";
}

common::JsonValue P2PRelayRequestPayload(const common::P2PAdvertisePayload& relay, const PeerRelayRequest& req) {
  return core::relaypath::BuildP2PRelayRequestMessage(
             "", "", req.taskID, req.offerID,
             {relay, req.requestClientID, req.requestDirection, req.relayGrant, req.qosClass, req.requestNAT})
      .payload;
}

}  // namespace pelorvane::transfer
