/*
 * Keeps this service a member of one signalling room from a background task while relaying is on.
 * Apply decides whether a membership is wanted and starts the task; run dials, publishes the
 * connection in conn_ and sits in readLoop until a read fails, then waits and dials again.
 * Incoming messages become leases in relay_, answers to relay requests, or a fresh advertisement.
 * The member task and its callers share cfg_, conn_ and cancel_ under mu_, which is released
 * before network calls and before the task is joined.
 */
#include "service_room.h"

#include <nlohmann/json.hpp>

#include "base/log_text.h"
#include "base/websocket_client.h"
#include "common/record_json.h"
#include "common/relay_payloads.h"
#include "common/signal_message.h"
#include "core/netinfo/network_profile.h"
#include "core/netinfo/public_ip.h"
#include "core/relay/relay_runtime.h"
#include "core/signal/signal_dial.h"
#include "service_relay.h"

namespace pelorvane::service {

using namespace std::chrono_literals;

namespace {

// Used after a failed dial and after a lost connection alike, with no growing back-off.
constexpr Duration kRejoinDelay = 3s;

// A difference in these fields forces a rejoin. Others, such as the bandwidth limits, can change
// while the membership stays up.
bool sameRoom(const config::HeadlessConfig& a, const config::HeadlessConfig& b) {
  return a.GroupKey == b.GroupKey && a.ServerHost == b.ServerHost && a.Env == b.Env &&
         a.RelayEnabled == b.RelayEnabled;
}

}  // namespace

ServiceRoom::ServiceRoom(ServiceRelay& relay, LogFunc log) : relay_(relay), log_(std::move(log)) {}

ServiceRoom::~ServiceRoom() { Stop(); }

// Stop runs between the two locked sections because it takes mu_ itself and the mutex is not
// recursive.
void ServiceRoom::Apply(const config::HeadlessConfig& cfg) {
  const bool wanted = cfg.RelayEnabled && !cfg.GroupKey.empty() && !cfg.ServerHost.empty();
  {
    std::lock_guard lk(mu_);
    if (joined_ && wanted && sameRoom(cfg_, cfg)) {
      // The running task keeps the copy it was started with, but Advertise reads cfg_. A new idle
      // bandwidth therefore goes out with the next advertisement, without a rejoin.
      cfg_ = cfg;
      return;
    }
  }
  Stop();
  if (!wanted) return;
  auto [ctx, cancel] = WithCancel(Context::Background());
  {
    std::lock_guard lk(mu_);
    cfg_ = cfg;
    joined_ = true;
    cancel_ = cancel;
  }
  // The lambda copies ctx and cfg, as the task outlives this call. If the task cannot start,
  // joined_ is taken back so that a later Apply with the same room tries again.
  if (!tasks_.Spawn("room-member", [this, ctx, cfg] { run(ctx, cfg); })) {
    cancel();
    std::lock_guard lk(mu_);
    joined_ = false;
  }
}

void ServiceRoom::Stop() {
  CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    cancel = std::exchange(cancel_, CancelFunc{});
    joined_ = false;
  }
  // Cancelled first: a connection the member task publishes after this is
  // seen below, and none is published once the context ended.
  cancel();
  std::shared_ptr<websocket::Conn> conn;
  {
    // The connection is closed before the join, since the task may be blocked in Read on it. Both
    // happen without mu_: run takes that lock to clear conn_, so joining under it would deadlock.
    std::lock_guard lk(mu_);
    conn = conn_;
  }
  if (conn) conn->Close();
  tasks_.Join();
}

Status ServiceRoom::sendNetworkModel(const std::shared_ptr<websocket::Conn>& conn, const config::HeadlessConfig& cfg) {
  // One snapshot feeds the whole profile, so the slots, bandwidth and address belong to the same
  // moment as the listening flag.
  const auto live = relay_.Live();
  const WallTime now = std::chrono::system_clock::now();
  core::NetworkProfile p = core::BuildNetworkProfile(relay_.ClientID(), "unknown", cfg.ServerHost, "", now);
  core::RelayProfile& r = p.Relay;
  r.CanRelay = live.listening;
  r.ShareBandwidth = live.listening;
  r.ShareBandwidthMbps = live.effectiveBandwidthMbps;
  r.MaxSlots = live.maxSlots;
  r.UsedSlots = live.active;
  r.IdleBandwidthMbps = cfg.RelayIdleBandwidthMbps;
  r.ActiveBandwidthMbps = cfg.RelayActiveBandwidthMbps;
  r.AlwaysRelay = cfg.RelayAlwaysRelay.value_or(false);
  r.WindowStart = cfg.RelayWindowStart;
  r.WindowEnd = cfg.RelayWindowEnd;
  r.RelayListenAddr =
      live.listening ? core::relaypath::RelayAddrFromListenAddr(live.listenAddr, "", core::GetLocalIP()) : "";
  // The network model for the server, the advertisement for the members
  // that pick their relays from it.
  for (const common::SignalMessage& m :
       {core::BuildNetworkModelMessage(cfg.GroupKey, relay_.ClientID(), p, live.listening, now),
        core::BuildP2PAdvertiseMessageAuto(cfg.GroupKey, relay_.ClientID(), relay_.ClientID(), p, live.listening, now)}) {
    auto text = common::EncodeSignalMessage(m);
    if (!text) return Fail(text.error());
    // A failed first write ends the loop, so the members' advertisement is not tried on that
    // connection.
    if (Status st = conn->WriteText(*text); !st) return st;
  }
  return Ok();
}

// Runs on the member task and on the service's own thread. The connection and config are copied
// out under the lock, so a slow write does not hold up Stop or Apply.
void ServiceRoom::Advertise() {
  std::shared_ptr<websocket::Conn> conn;
  config::HeadlessConfig cfg;
  {
    std::lock_guard lk(mu_);
    conn = conn_;
    cfg = cfg_;
  }
  // Skipping is harmless to the state the room ends up with: run advertises after each join, using
  // the cfg_ current by then.
  if (!conn || !connected_.load()) return;
  if (Status st = sendNetworkModel(conn, cfg); !st) log_(fmt::format("relay capacity not sent: {}", st.error()));
}

void ServiceRoom::answerRelayRequest(const std::shared_ptr<websocket::Conn>& conn, const config::HeadlessConfig& cfg,
                                     const std::string& requester, const nlohmann::json& request) {
  // A missing or non-string field reads as empty, so a request without a target fails the
  // comparison below.
  auto text = [&](const char* key) {
    auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Answers ("ack") and requests to other members are no request to this relay.
  if (requester.empty() || requester == relay_.ClientID() || text("target_client_id") != relay_.ClientID() ||
      !text("ack").empty())
    return;
  const std::string taskID = text("task_id");
  // The roles swap in the answer: the requester becomes the target and this relay the sender.
  nlohmann::json p = {{"target_client_id", requester}};
  std::string type = "p2p_relay";
  // An acceptance echoes both ids in their original JSON type, while a rejection carries only a
  // non-empty string task id. A numeric task_id of 7 comes back as 7 when accepted and is left out
  // when rejected.
  if (relay_.Live().listening) {
    p["ack"] = "accepted";
    for (const char* key : {"task_id", "offer_id"})
      if (auto it = request.find(key); it != request.end() && !it->is_null()) p[key] = *it;
  } else {
    type = "p2p_reject";
    p["reason"] = "relay capability unavailable";
    if (!taskID.empty()) p["task_id"] = taskID;
  }
  auto msg = common::EncodeSignalMessage({type, cfg.GroupKey, relay_.ClientID(), common::JsonValue(std::move(p))});
  Status st = msg ? conn->WriteText(*msg) : Status(Fail(msg.error()));
  if (!st) log_(fmt::format("relay request answer not sent: {}", st.error()));
}

// Returns only when a read fails. Binary, unparsable or unrelated messages are skipped, so one bad
// message does not cost the membership.
void ServiceRoom::readLoop(const std::shared_ptr<websocket::Conn>& conn, const config::HeadlessConfig& cfg) {
  for (;;) {
    auto m = conn->Read();
    if (!m) {
      log_(fmt::format("room connection ended: {}", m.error()));
      return;
    }
    if (m->binary) continue;
    auto msg = common::ParseSignalMessage(m->data);
    if (!msg) continue;
    // Assignments come from the server only.
    if (msg->type == "relay_tunnel_assign" && msg->sender_id == "server" && msg->payload.IsObject()) {
      common::RelayTunnelAssignPayload assign;
      if (!common::DecodeJson(*msg->payload, assign)) continue;
      if (assign.relay_client_id != relay_.ClientID() || assign.task_id.empty()) continue;
      // No lease is recorded while the listener is down; the assignment is only logged.
      if (!relay_.Live().listening) {
        log_(fmt::format("relay tunnel relay assign failed: listener unavailable task={}", LogText(assign.task_id)));
        continue;
      }
      relay_.RecordLease(assign);
      log_(fmt::format("relay tunnel relay assign received: task={}", LogText(assign.task_id)));
    } else if (msg->type == "relay_token_refresh" && msg->sender_id == "server" && msg->payload.IsObject()) {
      common::RelayTokenRefreshPayload refresh;
      if (Status st = common::DecodeJson(*msg->payload, refresh); !st) {
        log_(fmt::format("relay token refresh decode failed: {}", st.error()));
        continue;
      }
      // One refresh may list tokens for several relays under a single task id; just the entries
      // naming this relay are applied.
      for (const auto& t : refresh.refreshed_tokens) {
        if (t.relay_client_id != relay_.ClientID()) continue;
        relay_.RotateLease(refresh.task_id, t.relay_token, t.expire_ts);
        log_(fmt::format("relay token refreshed: task={}", LogText(refresh.task_id)));
      }
    } else if (msg->type == "p2p_relay" && msg->payload.IsObject()) {
      answerRelayRequest(conn, cfg, msg->sender_id, *msg->payload);
    } else if (msg->type == "join" && msg->sender_id != relay_.ClientID()) {
      // A new member learns the relay from the model sent after its join.
      Advertise();
    }
  }
}

// cfg is fixed for the life of the task; a change of room comes as a new task after Stop has
// joined this one.
void ServiceRoom::run(const Context& ctx, config::HeadlessConfig cfg) {
  const config::AppConfig app = cfg.ToAppConfig();
  core::SignalDialer dialer;
  while (!ctx.Done()) {
    nlohmann::json payload = {{"natType", "unknown"}, {"ip", ""}, {"relay_service", true}};
    common::SignalMessage join{"join", cfg.GroupKey, relay_.ClientID(), common::JsonValue(std::move(payload))};
    auto dialed = core::DialOnlineRoomSignaling(ctx, &app, cfg.ServerHost, &dialer, nullptr, nullptr, join);
    if (!dialed) {
      log_(fmt::format("room join failed: {}", dialed.error()));
      // A false result means the wait was cut short by cancellation, which ends the task.
      if (!ctx.Sleep(kRejoinDelay)) return;
      continue;
    }
    std::shared_ptr<websocket::Conn> conn(std::move(*dialed));
    {
      std::lock_guard lk(mu_);
      // Checked under the lock because Stop cancels first and reads conn_ afterwards. Either this
      // sees the cancellation, or Stop sees the connection and closes it.
      if (ctx.Done()) return;
      conn_ = conn;
    }
    // Must be set before Advertise, which returns early while the flag is false.
    connected_.store(true);
    log_("room joined");
    Advertise();
    readLoop(conn, cfg);
    connected_.store(false);
    conn->Close();
    {
      std::lock_guard lk(mu_);
      if (conn_ == conn) conn_.reset();
    }
    if (!ctx.Sleep(kRejoinDelay)) return;
  }
}

}  // namespace pelorvane::service
