// The service's relay: the project's tunnel relay node and its listener,
// with the slots and bandwidth of the configuration, the relay window and
// pause, and the token check against the leases the room assigned.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/task.h"
#include "config/headless_config.h"
#include "core/relay/relay_tunnel_lease.h"
#include "core/relayservice/pipe_client.h"

namespace pelorvane::core::tunnel {
class RelayListener;
class RelayNode;
}  // namespace pelorvane::core::tunnel

namespace pelorvane::service {

class ServiceRelay {
 public:
  using LogFunc = std::function<void(std::string_view)>;
  // listenAddress: where the relay listener binds (":0" picks a port on every interface).
  ServiceRelay(std::string clientID, std::string listenAddress, LogFunc log);
  ~ServiceRelay();

  // Takes the relay keys of cfg and starts, restarts or stops the listener.
  void Apply(const config::HeadlessConfig& cfg);
  // Paused until the Unix second (0: not paused).
  void SetPausedUntil(int64_t unix);
  // Looks again at the window and the pause (called every few seconds).
  void Tick();
  void Stop();

  // A lease the room assigned to this relay.
  void RecordLease(const common::RelayTunnelAssignPayload& assign);
  // A refreshed token of a task's lease.
  void RotateLease(std::string_view taskID, std::string_view token, int64_t expireTs);
  bool ValidateToken(std::string_view token);
  // ValidateToken, and the tunnel and its peer are the lease's own two: the
  // lease's task (the key its tunnels register under), or none.
  std::optional<std::string> AdmitTunnel(std::string_view token, uint64_t tunnelID, uint64_t peerTunnelID);

  core::relayservice::HeadlessRelayLiveStatus Live() const;
  core::relayservice::HeadlessRelayStats Stats() const;
  const std::string& ClientID() const { return clientID_; }

 private:
  bool wantedLocked(int64_t now) const;
  void reconcile();

  const std::string clientID_;
  const std::string listenAddress_;
  LogFunc log_;
  std::shared_ptr<Clock> clock_ = Clock::Real();

  std::mutex runMu_;  // one reconcile at a time (held across the listener's start and close)
  mutable std::mutex mu_;
  config::HeadlessRelayConfig cfg_;
  int64_t pausedUntil_ = 0;
  std::shared_ptr<core::tunnel::RelayListener> listener_;
  std::shared_ptr<core::tunnel::RelayNode> node_;
  int64_t listenRate_ = 0;
  int64_t listenSlots_ = 0;
  std::string listenAddr_;
  int64_t forwardedBytesBase_ = 0;  // of nodes already closed
  int64_t forwardedSessionsBase_ = 0;
  core::relaypath::RelayTunnelLeaseTable leases_;
  std::atomic<bool> stopping_{false};
  TaskGroup tasks_;
};

}  // namespace pelorvane::service
