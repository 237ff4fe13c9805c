/*
 * Runs a relay listener and its node while the configuration, the pause and the time window allow
 * it, and admits tunnels by token and lease. Apply, SetPausedUntil and Tick change or recheck the
 * wanted state and leave the work to reconcile, which compares it with the running listener and
 * starts, replaces or closes it. A task per listener serves it and then holds it while its tunnels
 * drain. runMu_ is taken before mu_, which guards the state shared with the admission callback and
 * the status readers. Stop closes the listener and joins the tasks.
 */
#include "service_relay.h"

#include <thread>

#include "core/relay/relay_contribution_policy.h"
#include "core/relay/relay_runtime.h"
#include "core/relay/relay_tunnel_token.h"
#include "core/tunnel/relay_listener.h"
#include "core/tunnel/relay_node.h"

namespace pelorvane::service {

namespace tunnel = core::tunnel;
namespace relaypath = core::relaypath;

namespace {

// How often a closed listener looks whether its tunnels ended.
constexpr Duration kDrainPoll = std::chrono::milliseconds(200);

}  // namespace

ServiceRelay::ServiceRelay(std::string clientID, std::string listenAddress, LogFunc log)
    : clientID_(std::move(clientID)), listenAddress_(std::move(listenAddress)), log_(std::move(log)) {}

// The tasks and the callbacks capture this, so they are joined before the members go away.
ServiceRelay::~ServiceRelay() { Stop(); }

// The caller holds mu_. A pause ends in its own second: with pausedUntil_ 100 the relay is held
// back at 99 and may run at 100. The window counts only when RelayAlwaysRelay is off.
bool ServiceRelay::wantedLocked(int64_t now) const {
  if (!cfg_.RelayEnabled || cfg_.GroupKey.empty()) return false;
  if (pausedUntil_ > now) return false;
  if (cfg_.RelayAlwaysRelay) return true;
  return core::RelayWindowContains(clock_->WallNow(), cfg_.RelayWindowStart, cfg_.RelayWindowEnd);
}

void ServiceRelay::Apply(const config::HeadlessConfig& cfg) {
  {
    // Released before reconcile, which locks mu_ itself; the mutex is not recursive.
    std::lock_guard lk(mu_);
    cfg_ = cfg.RelayConfig();
  }
  reconcile();
}

void ServiceRelay::SetPausedUntil(int64_t unix) {
  {
    std::lock_guard lk(mu_);
    pausedUntil_ = unix;
  }
  reconcile();
}

void ServiceRelay::Tick() { reconcile(); }

void ServiceRelay::reconcile() {
  std::lock_guard run(runMu_);
  const int64_t now = clock_->UnixSeconds();
  std::shared_ptr<tunnel::RelayListener> old;
  bool wanted = false;
  int64_t rate = 0, slots = 0;
  {
    std::lock_guard lk(mu_);
    wanted = wantedLocked(now);
    // The idle share: the service has no transfer of its own.
    rate = cfg_.RelayIdleBandwidthMbps;
    slots = cfg_.RelayMaxSlots;
    // A running listener stays only if both rate and slots are unchanged. Going from 4 slots to 8
    // falls through, so the old listener is closed and a new one made below.
    if (listener_ && wanted && rate == listenRate_ && slots == listenSlots_) return;
    if (!listener_ && !wanted) return;
    old = std::exchange(listener_, nullptr);
    if (node_) {
      // The node's counts move into the base before it is dropped, under the same lock Stats
      // takes. With 100 in the base and 50 in the node, Stats gives 150 before and after.
      forwardedBytesBase_ += node_->GetStats().ForwardedBytes;
      forwardedSessionsBase_ += node_->GetStats().ForwardedSessions;
    }
    node_.reset();
    listenAddr_.clear();
    listenRate_ = listenSlots_ = 0;
  }
  if (old) {
    // Tunnels already accepted run on until they end.
    (void)old->Close();
    log_("relay listener stopped");
  }
  if (!wanted) return;
  auto node = tunnel::NewRelayNode(rate, int(slots),
                                   {tunnel::WithRelayWriteTimeout(relaypath::kRelayNodeWriteTimeout),
                                    tunnel::WithRelayLog([this](std::string_view l) { log_(l); })});
  // Connections call back into AdmitTunnel, which locks mu_, so the listener is made and closed
  // with only runMu_ held.
  auto made = tunnel::NewRelayListener(listenAddress_, node,
                                       tunnel::TunnelAdmitter([this](const tunnel::HandshakeReq& req) {
                                         return AdmitTunnel(req.token, req.tunnel_id, req.peer_tunnel);
                                       }));
  // The old listener is already gone and listener_ is still null, so the next Tick tries the start
  // again if the relay is still wanted.
  if (!made) {
    log_(fmt::format("relay listener start failed: {}", made.error()));
    return;
  }
  std::shared_ptr<tunnel::RelayListener> ln = std::move(*made);
  // Asked of the listener because ":0" in listenAddress_ does not tell which port was picked.
  const std::string addr = ln->Addr();
  {
    std::lock_guard lk(mu_);
    listener_ = ln;
    node_ = node;
    listenAddr_ = addr;
    listenRate_ = rate;
    listenSlots_ = slots;
  }
  // The accept loop keeps the listener until its tunnels have ended (or the service stops).
  if (!tasks_.Spawn("relay-listener", [this, ln]() mutable {
        if (Status st = ln->Serve(); !st) log_(fmt::format("relay listener stopped: {}", st.error()));
        while (ln->ConnectionTasks() > 0 && !stopping_.load()) std::this_thread::sleep_for(kDrainPoll);
        ln.reset();  // the last holder: its connections end here
      })) {
    (void)ln->Close();
    // Without its task the listener cannot serve, so the state returns to none running and a later
    // reconcile can start afresh. The rate and slots may stay, as they are read only while
    // listener_ is set.
    std::lock_guard lk(mu_);
    if (listener_ == ln) {
      listener_.reset();
      node_.reset();
      listenAddr_.clear();
    }
    return;
  }
  log_(fmt::format("relay listener started: listen={} bw={} max_slots={}", addr, rate, slots));
}

void ServiceRelay::Stop() {
  // Set before the join, so a task waiting for its tunnels leaves at its next poll, within about
  // 200 ms, instead of waiting for them to end.
  stopping_.store(true);
  std::shared_ptr<tunnel::RelayListener> ln;
  {
    std::lock_guard run(runMu_);
    std::lock_guard lk(mu_);
    ln = std::exchange(listener_, nullptr);
    if (node_) {
      forwardedBytesBase_ += node_->GetStats().ForwardedBytes;
      forwardedSessionsBase_ += node_->GetStats().ForwardedSessions;
    }
    node_.reset();
    listenAddr_.clear();
    // A reconcile that was waiting for runMu_ then finds no relay wanted and starts nothing.
    cfg_.RelayEnabled = false;
  }
  // Both locks are released by now, so an admission still in progress can take mu_ and finish
  // while the tasks are joined.
  if (ln) (void)ln->Close();
  tasks_.Join();
}

void ServiceRelay::RecordLease(const common::RelayTunnelAssignPayload& assign) {
  const int64_t now = clock_->UnixSeconds();
  std::lock_guard lk(mu_);
  leases_.Record(assign, now);
}

void ServiceRelay::RotateLease(std::string_view taskID, std::string_view token, int64_t expireTs) {
  const int64_t now = clock_->UnixSeconds();
  std::lock_guard lk(mu_);
  leases_.Rotate(taskID, clientID_, token, expireTs, now);
}

// The token is checked on its own first, without the lock. A token that passes is still refused
// during a pause or when no recorded lease admits it.
bool ServiceRelay::ValidateToken(std::string_view token) {
  const relaypath::RelayTokenSettings settings = relaypath::ReadRelayTokenSettings();
  const int64_t now = clock_->UnixSeconds();
  auto claim = relaypath::CheckRelayTunnelToken(token, clientID_, now, settings);
  if (!claim) return false;
  std::lock_guard lk(mu_);
  if (pausedUntil_ > now) return false;
  return leases_.Admits(claim->token, claim->taskID, clientID_, now);
}

std::optional<std::string> ServiceRelay::AdmitTunnel(std::string_view token, uint64_t tunnelID, uint64_t peerTunnelID) {
  const relaypath::RelayTokenSettings settings = relaypath::ReadRelayTokenSettings();
  const int64_t now = clock_->UnixSeconds();
  auto claim = relaypath::CheckRelayTunnelToken(token, clientID_, now, settings);
  if (!claim) return std::nullopt;
  std::lock_guard lk(mu_);
  if (pausedUntil_ > now) return std::nullopt;
  if (!leases_.AdmitsTunnel(claim->token, claim->taskID, clientID_, tunnelID, peerTunnelID, now)) return std::nullopt;
  return claim->taskID;
}

core::relayservice::HeadlessRelayLiveStatus ServiceRelay::Live() const {
  const int64_t now = clock_->UnixSeconds();
  std::lock_guard lk(mu_);
  core::relayservice::HeadlessRelayLiveStatus s;
  s.enabled = cfg_.RelayEnabled;
  s.delegatedToService = true;
  s.listening = listener_ != nullptr;
  // Counts the slots of the current node only, and is 0 when no listener runs.
  s.active = node_ ? node_->UsedSlots() : 0;
  s.maxSlots = cfg_.RelayMaxSlots;
  s.effectiveBandwidthMbps = listener_ ? listenRate_ : 0;
  s.encrypted = true;
  s.listenAddr = listenAddr_;
  s.paused = pausedUntil_ > now;
  // A pause that has run out reads as 0, though pausedUntil_ keeps its old value: 100 is reported
  // at second 99 and 0 at 100.
  s.pausedUntilUnix = s.paused ? pausedUntil_ : 0;
  return s;
}

core::relayservice::HeadlessRelayStats ServiceRelay::Stats() const {
  const int64_t now = clock_->UnixSeconds();
  std::lock_guard lk(mu_);
  core::relayservice::HeadlessRelayStats s;
  s.forwardedBytesSession = forwardedBytesBase_ + (node_ ? node_->GetStats().ForwardedBytes : 0);
  // Forwards that moved at least one byte, as the in-process relay counts them.
  s.forwardedSessionsSession = forwardedSessionsBase_ + (node_ ? node_->GetStats().ForwardedSessions : 0);
  s.isPaused = pausedUntil_ > now;
  s.pausedUntilUnix = s.isPaused ? pausedUntil_ : 0;
  return s;
}

}  // namespace pelorvane::service
