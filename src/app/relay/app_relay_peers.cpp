// The room's relay offers: the members' advertisements ranked for a
// transfer that needs a relay, the probe history of each, the answers to
// relay requests, and the reports of relay work to the server.
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/relay/relay_paths.h"
#include "app/relay/relay_messages.h"
#include "app/json_members.h"
#include "common/record_json.h"
#include "common/relay_payloads.h"
#include "common/signal_message.h"
#include "config/app_config.h"

namespace pelorvane::app {

namespace relaypath = core::relaypath;

// Keeps what the room's members say about relaying, and answers peer requests and reports finished
// relay work. Advertisements, probe results and answers are written to relayPeers_ under an
// exclusive lock, and the ranking and the queries read them back under a shared one. The clock is
// read before the lock is taken, and messages go out after it is released. Replies and reports are
// dropped without a word when there is no socket or no current room.
void RelayPaths::upsertP2PPeer(std::string_view sender, const common::P2PAdvertisePayload& adv) {
  std::unique_lock lk(mu_);
  relayPeers_.Upsert(sender, app_.clientID, adv);
}

size_t RelayPaths::relayPeerCount() const {
  std::shared_lock lk(mu_);
  return relayPeers_.RelayPeerCount();
}

// Copies the peers, the probe states and this client's id under one shared lock so that they
// belong to the same moment, then ranks the copies with the lock released, so a long ranking does
// not hold up writers.
std::vector<common::P2PAdvertisePayload> RelayPaths::relayPeersByScore() const {
  const WallTime now = clock_->WallNow();
  std::vector<common::P2PAdvertisePayload> peers;
  std::map<std::string, relaypath::RelayProbeState> states;
  std::string self;
  {
    std::shared_lock lk(mu_);
    peers = relayPeers_.Peers();
    states = relayPeers_.ProbeStates();
    self = app_.clientID;
  }
  return relaypath::RankRelayPeers(std::move(peers), states, self, now);
}

void RelayPaths::recordRelayProbeResult(std::string_view clientID, bool success) {
  // The config is fetched before mu_ is taken because appConfig is not among the host calls
  // allowed under the lock. Holding the shared pointer makes both settings come from the same
  // config.
  const auto cfg = host_->appConfig();
  const int threshold = config::GetRelayProbeFailThreshold(cfg.get());
  const Duration block = std::chrono::seconds(config::GetRelayProbeBlockSeconds(cfg.get()));
  const WallTime now = clock_->WallNow();
  std::unique_lock lk(mu_);
  relayPeers_.RecordProbe(clientID, success, now, threshold, block);
}

bool RelayPaths::hasFreshRelayProbe(std::string_view clientID, Duration maxAge) const {
  const WallTime now = clock_->WallNow();
  std::shared_lock lk(mu_);
  return relayPeers_.HasFreshProbe(clientID, maxAge, now);
}

void RelayPaths::noteRelayAcceptance(std::string_view clientID, std::string_view taskID) {
  const WallTime now = clock_->WallNow();
  std::unique_lock lk(mu_);
  relayPeers_.NoteAcceptance(clientID, taskID, now);
}

void RelayPaths::noteRelayRejection(std::string_view clientID, std::string_view taskID, std::string_view reason) {
  const WallTime now = clock_->WallNow();
  std::unique_lock lk(mu_);
  relayPeers_.NoteRejection(clientID, taskID, reason, now);
}

bool RelayPaths::relayAcceptedSince(std::string_view clientID, std::string_view taskID, WallTime since) const {
  std::shared_lock lk(mu_);
  return relayPeers_.AcceptedSince(clientID, taskID, since);
}

std::optional<std::string> RelayPaths::relayRejectedSince(std::string_view clientID, std::string_view taskID,
                                                          WallTime since) const {
  std::shared_lock lk(mu_);
  return relayPeers_.RejectedSince(clientID, taskID, since);
}

// The grant is recorded before the reply is sent, so relayRequestGranted already knows of it when
// the requester acts on the answer. A failed send is only logged and does not take the grant back.
void RelayPaths::sendP2PRelayAccept(std::string_view target, const common::JsonValue& request) {
  const std::string room = host_->currentGroup();
  if (!host_->currentSocket() || room.empty()) return;
  nlohmann::json p = {{"target_client_id", std::string(target)}, {"ack", "accepted"}};
  if (request.IsObject()) {
    // The ids are copied as the JSON values they came as, so a number stays a number. One that is
    // missing or null is left out of the reply instead of being sent as null.
    for (const char* k : {"task_id", "offer_id"})
      if (const nlohmann::json* v = jsonMember(*request, k); v && !v->is_null()) p[k] = *v;
  }
  {
    // The plan of this request may name this client as a relay from now on.
    const WallTime now = clock_->WallNow();
    std::unique_lock lk(mu_);
    // A request that is not a JSON object is noted with an empty task id.
    relayPeers_.NoteGranted(target, request.IsObject() ? jsonText(*request, "task_id") : std::string(), now);
  }
  // The block above has ended by now, since mu_ must not be held across a socket write.
  if (Status st = host_->sendRoomMessage("p2p_relay", p); !st)
    host_->stdErr(fmt::format("Failed to send p2p relay accept: {}", st.error()));
}

bool RelayPaths::relayRequestGranted(std::string_view requester, std::string_view taskID) const {
  std::shared_lock lk(mu_);
  return relayPeers_.Granted(requester, taskID);
}

// Unlike an accept, a rejection sent from here leaves nothing in relayPeers_. The task id is added
// only when there is one, so the receiver never sees an empty string in its place.
void RelayPaths::sendP2PReject(std::string_view target, std::string_view taskID, std::string_view reason) {
  const std::string room = host_->currentGroup();
  if (!host_->currentSocket() || room.empty()) return;
  nlohmann::json p = {{"target_client_id", std::string(target)}, {"reason", std::string(reason)}};
  if (!taskID.empty()) p["task_id"] = std::string(taskID);
  if (Status st = host_->sendRoomMessage("p2p_reject", p); !st)
    host_->stdErr(fmt::format("Failed to send p2p reject: {}", st.error()));
}

void RelayPaths::reportContribution(int64_t bytes, std::string_view role) {
  // A count of zero or less, or a report without a role, has nothing to credit and ends here
  // before the host is asked for anything.
  if (bytes <= 0 || role.empty()) return;
  const std::string room = host_->currentGroup();
  if (!host_->currentSocket() || room.empty()) return;
  common::ContributionPayload c;
  c.bytes = bytes;
  c.role = std::string(role);
  c.at = clock_->UnixSeconds();
  auto text = RelayRecordMessage("contribution", room, host_->clientID(), c);
  // An encoding error is turned into a Status, so it ends in the same log line as a failed write.
  Status st = text ? host_->writeWS(*text) : Status(Fail(text.error()));
  if (!st) writeLogf("report contribution failed: {}", st.error());
}

// Sends two records of the same run: a contribution with the role relay_exec, then a relay_result.
// They are independent, so the second still goes out when the first fails.
void RelayPaths::reportRelayExecution(std::string_view taskID, std::string_view transport, bool success,
                                      int64_t durationMs, std::string_view errorReason, double speed) {
  // Room and client id are read once, so both messages name the same ones even if the room changes
  // between them.
  const std::string room = host_->currentGroup();
  if (!host_->currentSocket() || room.empty()) return;
  const std::string self = host_->clientID();
  common::ContributionPayload c;
  c.role = "relay_exec";
  c.at = clock_->UnixSeconds();
  c.task_id = std::string(taskID);
  c.transport = std::string(transport);
  c.duration_ms = durationMs;
  c.success = success;
  c.error_reason = std::string(errorReason);
  c.avg_speed = speed;
  auto text = RelayRecordMessage("contribution", room, self, c);
  Status st = text ? host_->writeWS(*text) : Status(Fail(text.error()));
  if (!st) writeLogf("report relay execution failed: {}", st.error());

  common::RelayResultPayload r;
  r.task_id = std::string(taskID);
  r.relay_client_id = self;
  r.role = "relay";
  r.result = success ? "success" : "failed";
  r.error_reason = std::string(errorReason);
  r.transfer_ms = durationMs;
  r.avg_speed_mbps = speed;
  r.transport = std::string(transport);
  // The flag follows the transport alone, not the outcome: a failed run over pg_relay gives result
  // "failed" and fallback_to_pg true, and a successful one over tunnel_tcp gives "success" and
  // false.
  r.fallback_to_pg = transport == "pg_relay";
  text = RelayRecordMessage("relay_result", room, self, r);
  st = text ? host_->writeWS(*text) : Status(Fail(text.error()));
  if (!st) writeLogf("report relay result failed: {}", st.error());
}

}  // namespace pelorvane::app
