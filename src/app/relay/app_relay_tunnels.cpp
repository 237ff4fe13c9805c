// Tunnel relay assignments of the server: probing relay candidates, the
// relay's admission of a task's tunnels, the sender's and receiver's dials
// with the table of open tunnels and ready peers, and the receiver's
// tunnel relay download started once.
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/relay/relay_paths.h"
#include "app/relay/relay_messages.h"
#include "base/log_text.h"
#include "base/utf8.h"
#include "common/record_json.h"
#include "common/relay_payloads.h"
#include "common/signal_message.h"
#include "core/tunnel/client.h"
#include "core/tunnel/relay_probe.h"
#include "core/tunnel/relay_tunnel.h"
#include "transfer/task.h"

namespace pelorvane::app {

namespace relaypath = core::relaypath;
namespace tunnel = core::tunnel;

namespace {

using namespace std::chrono_literals;

// Carries out the server's tunnel assignments. A probe assignment is measured and answered; a
// relay records a lease if its listener runs; an end of the transfer dials the relay, stores the
// tunnel, marks it ready, tells the server and may start the download. The tunnel table and the
// leave counter are shared under mu_, while dials, closes and sends happen with it released.
// Because a dial can span a room change, the counter is read before it and compared when the
// tunnel is stored.
constexpr Duration kDefaultProbeTimeout = 1500ms;
// The most a server's probe assignment may make each probe wait.
constexpr int64_t kMaxProbeMs = 30'000;
// Compared with the active task's Transport as plain text, so it must stay equal to the constant
// of the same name in app_tunnel_relay_download.cpp, or the download would never start.
constexpr std::string_view kClientRelayTransport = "PeerRelayClientSTUN";

// Must be called with mu_ released. Empty refs are skipped, and close errors are dropped because
// no table entry depends on the outcome.
void closeAll(const std::vector<relaypath::TunnelRef>& tunnels) {
  for (const auto& t : tunnels)
    if (t) (void)t->Close();
}

}  // namespace

// Takes over the tunnel whatever the answer: true means it is in the table, false that it has been
// closed.
bool RelayPaths::setRelayTunnel(std::shared_ptr<tunnel::RelayTunnel> t, uint64_t localID,
                                const common::RelayTunnelAssignPayload& assign, uint64_t leftBefore) {
  const std::string task(utf8::TrimSpace(assign.task_id));
  const WallTime now = clock_->WallNow();
  std::vector<relaypath::TunnelRef> closing;
  bool kept = false;
  {
    std::unique_lock lk(mu_);
    // Both checks share one exclusive lock with the insert, so the room cannot be left between
    // them. If the dial began at count 3 and a leave made it 4, then 4 differs from 3 and the
    // tunnel is closed instead of being kept for a room that is gone.
    if (relayTunnelsLeft_ != leftBefore || !host_->configuredPeerTunnelAllowedLocked(task)) {
      if (t) closing.push_back(std::move(t));
    } else {
      // Tunnels handed back by Set are closed below, once the lock is gone.
      closing = relayTunnels_.Set(task, std::move(t), localID, assign, now);
      kept = true;
    }
  }
  closeAll(closing);
  return kept;
}

void RelayPaths::noteRelayTunnelReady(std::string_view taskID, uint64_t tunnelID) {
  // Trimmed the same way as in setRelayTunnel, so that both use the same key for a task.
  const std::string task(utf8::TrimSpace(taskID));
  if (task.empty() || tunnelID == 0) return;
  const WallTime now = clock_->WallNow();
  std::unique_lock lk(mu_);
  // Asked again here because the lock was released after the tunnel was stored, and the task may
  // have stopped being allowed since.
  if (!host_->configuredPeerTunnelAllowedLocked(task)) return;
  relayTunnels_.NoteReady(task, tunnelID, now);
}

std::vector<core::TunnelRelayEndpoint> RelayPaths::tunnelRelayEndpoints(std::string_view taskID, bool readyOnly) const {
  std::shared_lock lk(mu_);
  // The callback reads relayPeers_ without locking, relying on the shared lock taken above; taking
  // mu_ again inside it would be wrong.
  return relayTunnels_.Endpoints(taskID, readyOnly, [this](std::string_view relay) {
    const common::P2PAdvertisePayload* p = relay.empty() ? nullptr : relayPeers_.Peer(relay);
    // The advertised score becomes a weight of a tenth of its value: 25 gives 2.5. A relay without
    // an id, one not in the peer table, or one with a score of zero or less counts as 1.0.
    return p && p->relay_score > 0 ? double(p->relay_score) / 10 : 1.0;
  });
}

int64_t RelayPaths::relayTunnelBlockSize(std::string_view taskID) const {
  std::shared_lock lk(mu_);
  return relayTunnels_.BlockSize(taskID);
}

void RelayPaths::clearRelayTunnels(std::string_view taskID) {
  std::vector<relaypath::TunnelRef> closing;
  {
    std::unique_lock lk(mu_);
    closing = relayTunnels_.Take(taskID);
  }
  closeAll(closing);
}

// Once the mark is gone, the next ready tunnel of the task can start a receive again.
void RelayPaths::clearTunnelRelayReceiveMark(std::string_view taskID) {
  std::unique_lock lk(mu_);
  relayTunnels_.ClearReceiver(taskID);
}

// Runs after each tunnel that gets ready, so it is called several times for a task with several
// tunnels. The mark set here lets one call through, which is why the lock is exclusive although
// most of the block only reads.
void RelayPaths::maybeStartTunnelRelayReceive(std::string_view taskID) {
  const std::string task(utf8::TrimSpace(taskID));
  if (task.empty()) return;
  {
    std::unique_lock lk(mu_);
    // A running receive changes the task's Transport to another value, so tunnels that come up
    // later also stop at this test.
    if (!app_.activeTask || app_.activeTask->ID != task || app_.activeTask->Direction != "download" ||
        app_.activeTask->Transport != kClientRelayTransport || relayTunnels_.TunnelCount(task) == 0)
      return;
    if (!relayTunnels_.MarkReceiver(task)) return;
  }
  // The id is captured by value because the task outlives this call. If it cannot be started, the
  // mark is taken back; otherwise no later tunnel could try again.
  if (!host_->spawnRoomTask("tunnel-relay-receive", [this, task] { host_->runTunnelRelayDownload(task); }))
    clearTunnelRelayReceiveMark(task);
}

void RelayPaths::handleRelayProbeAssign(const common::RelayProbeAssignPayload& assign) {
  if (assign.task_id.empty() || assign.probe_id.empty()) {
    writeLog("relay probe assign ignored: missing task or probe id");
    return;
  }
  tunnel::RelayProbeOptions opts;
  // Zero or a negative timeout gives the default of 1500 ms, 800 stays 800, and 60000 is cut to
  // 30000.
  opts.Timeout = assign.probe_timeout_ms > 0
                     ? Duration(std::chrono::milliseconds(std::min<int64_t>(assign.probe_timeout_ms, kMaxProbeMs)))
                     : kDefaultProbeTimeout;
  opts.ProbeBytes = assign.probe_bytes;
  const std::string self = host_->clientID();
  common::RelayProbeResultPayload r;
  r.task_id = assign.task_id;
  r.probe_id = assign.probe_id;
  r.group_key = assign.group_key;
  r.client_id = self;
  r.role = assign.role;
  r.results = tunnel::ProbeRelayCandidates(Context::Background(), assign.candidates, opts);
  r.at = clock_->UnixSeconds();
  // Only a receiver adds its public key, which the other end needs to derive the task's block key.
  // The text is empty when no key can be made.
  if (assign.role == "receiver") r.pubkey = ensureRelayTaskCrypto(assign.task_id);
  auto text = RelayRecordMessage("relay_probe_result", assign.group_key, self, r);
  Status st = text ? host_->writeWS(*text) : Status(Fail(text.error()));
  if (!st) {
    writeLogf("relay probe result send failed: {}", st.error());
    return;
  }
  writeLogf("relay probe result sent: task={} probe={} role={} candidates={}", LogText(r.task_id),
            LogText(r.probe_id), LogText(r.role), r.results.size());
  // Reached only after the result was sent. The event payload is a JSON array of arguments, so the
  // single record is put in brackets.
  if (auto enc = common::EncodeJson(r)) host_->emitEvent("relay_probe_result", "[" + *enc + "]");
}

void RelayPaths::handleRelayTunnelRelayAssign(const common::RelayTunnelAssignPayload& assign) {
  if (assign.task_id.empty()) {
    writeLog("relay tunnel relay assign ignored: missing task id");
    return;
  }
  bool running = false;
  std::string listen;
  {
    std::shared_lock lk(mu_);
    // Both values come from one lock, so the address belongs to the listener that was found
    // running. The lock ends before the lease is recorded, because the lease table is guarded by
    // the same mu_.
    std::tie(running, listen) = host_->relayListenerLocked();
  }
  if (running) {
    recordRelayTunnelLease(assign);
    writeLogf("relay tunnel relay assign received: task={} blocks={} listen={}", LogText(assign.task_id),
              assign.blocks.size(), listen);
    // The page gets the assignment without its tokens.
    common::RelayTunnelAssignPayload shown = assign;
    shown.relay_token.clear();
    // Tokens sit on the assignment itself and on each of its entries, so both places are emptied.
    // Only the copy changes; the lease was recorded from the original.
    for (auto& a : shown.assignments) a.relay_token.clear();
    if (auto enc = common::EncodeJson(shown)) host_->emitEvent("relay_tunnel_assign", "[" + *enc + "]");
    return;
  }
  writeLogf("relay tunnel relay assign failed: listener unavailable task={} relay={}", LogText(assign.task_id),
            LogText(assign.relay_client_id));
  const nlohmann::json p = {{"task_id", assign.task_id},
                            {"relay_client_id", assign.relay_client_id},
                            {"reason", "relay listener unavailable"}};
  // The failure goes out under the assignment's group key, not the current room, so it reaches the
  // group that asked.
  common::SignalMessage m{"relay_tunnel_failed", assign.group_key, host_->clientID(), common::JsonValue(p)};
  auto text = common::EncodeSignalMessage(m);
  if (Status st = text ? host_->writeWS(*text) : Status(Fail(text.error())); !st)
    writeLogf("relay tunnel failed send failed: {}", st.error());
}

void RelayPaths::handleRelayTunnelAssign(const common::RelayTunnelAssignPayload& assign, uint64_t localID) {
  if (!host_->configuredPeerTunnelAllowed(assign.task_id)) return;
  if (localID == 0) {
    writeLogf("relay tunnel assign ignored: local tunnel id is zero, task={}", LogText(assign.task_id));
    return;
  }
  uint64_t leftBefore = 0;
  {
    std::shared_lock lk(mu_);
    // Must be read before the dial: read afterwards, it would already include a leave that
    // happened during the dial, and the stale tunnel would pass.
    leftBefore = relayTunnelsLeft_;
  }
  const std::string self = host_->clientID();
  tunnel::HandshakeReq req;
  req.client_id = self;
  req.tunnel_id = localID;
  req.peer_tunnel = relaypath::PeerTunnelIDFor(assign, localID);
  req.token = assign.relay_token;
  req.task_id = assign.task_id;
  auto dialed = tunnel::DialRelayNode(assign.relay_addr, req);
  if (!dialed) {
    writeLogf("relay tunnel dial failed: task={} addr={} err={}", LogText(assign.task_id), LogText(assign.relay_addr),
              dialed.error());
    const nlohmann::json p = {{"task_id", assign.task_id},
                              {"relay_client_id", assign.relay_client_id},
                              {"error", dialed.error().Message()}};
    // A failed dial is reported to the room, while a tunnel dropped further down is only logged.
    if (Status st = host_->sendRoomMessage("relay_tunnel_failed", p); !st)
      writeLogf("relay tunnel failed send failed: {}", st.error());
    return;
  }
  if (!setRelayTunnel(*dialed, localID, assign, leftBefore)) {
    writeLogf("relay tunnel dropped: task={} the room was left or the task is not allowed", LogText(assign.task_id));
    return;
  }
  // Marked before the server is told, so the tunnel already counts as ready here when the other
  // end reacts.
  noteRelayTunnelReady(assign.task_id, localID);
  writeLogf("relay tunnel ready: task={} relay={} tunnel={}", LogText(assign.task_id), LogText(assign.relay_addr),
            localID);
  common::RelayTunnelReadyPayload ready{assign.task_id, self, localID};
  auto text = RelayRecordMessage("relay_tunnel_ready", host_->currentGroup(), self, ready);
  if (Status st = text ? host_->writeWS(*text) : Status(Fail(text.error())); !st)
    writeLogf("relay tunnel ready ack send failed: {}", st.error());
  // Tried even if the ready message could not be sent, since the tunnel itself is up.
  maybeStartTunnelRelayReceive(assign.task_id);
}

}  // namespace pelorvane::app
