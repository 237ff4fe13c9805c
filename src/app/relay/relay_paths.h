// The relay data paths' tables as the App keeps them: the leases and tokens
// of the server's tunnel assignments, the per-task relay keys, the room's
// relay peers with their probe and answer history, and the tunnels dialled
// for a task's tunnel relay. What it needs of the rest of the App is
// RelayPathsHost and the App fields named in RelayPathsState.
//
// Locks: the App's mu_ (RelayPathsState::mu) guards every table here and the
// App fields of RelayPathsState; there is no lock of its own, so the App's
// order (app.h) stands: mu is taken last, after any App lock. mu is never
// held across network I/O, a socket write, a tunnel close or a log line, nor
// across a host call other than clock, configuredPeerTunnelAllowedLocked and
// relayListenerLocked (which expect it held).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "app/signalling/signal_services.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "common/json_value.h"
#include "core/relay/peer_relay_table.h"
#include "core/relay/relay_task_keys.h"
#include "core/relay/relay_tunnel_lease.h"
#include "core/relay/relay_tunnel_table.h"
#include "core/relay/tunnel_relay_transfer.h"

namespace pelorvane::config {
struct AppConfig;
}

namespace pelorvane::core::tunnel {
struct HandshakeReq;
class RelayTunnel;
}  // namespace pelorvane::core::tunnel

namespace pelorvane::common {
struct P2PAdvertisePayload;
struct RelayProbeAssignPayload;
struct RelayTunnelAssignPayload;
}  // namespace pelorvane::common

namespace pelorvane::app {

// What the relay data paths use of the App.
class RelayPathsHost {
 public:
  virtual ~RelayPathsHost() = default;
  // The App's life context (ends at its destruction) and clock.
  virtual const Context& lifeContext() const = 0;
  virtual std::shared_ptr<Clock> clock() const = 0;
  virtual std::shared_ptr<const config::AppConfig> appConfig() const = 0;
  virtual std::string clientID() const = 0;
  virtual std::string currentGroup() const = 0;
  virtual void writeLog(std::string_view line) = 0;
  virtual void stdErr(std::string_view line) = 0;
  virtual void emitEvent(std::string_view name, std::string_view payloadJson) = 0;
  // The room socket and its one writer.
  virtual std::shared_ptr<SignalConn> currentSocket() = 0;
  virtual Status writeWS(std::string_view messageJson) = 0;
  virtual Status sendRoomMessage(std::string_view type, const nlohmann::json& payload) = 0;
  // The App's background tasks; false when one cannot start.
  virtual bool spawnBackground(std::string name, std::function<void()> fn) = 0;
  virtual bool spawnRoomTask(std::string name, std::function<void()> fn) = 0;
  virtual bool isTaskTerminated() = 0;
  // Whether a tunnel of the id (a task id or a peer-relay attempt key) may be
  // kept; the Locked form with mu held.
  virtual bool configuredPeerTunnelAllowedLocked(std::string_view id) const = 0;
  virtual bool configuredPeerTunnelAllowed(std::string_view id) const = 0;
  // The relay contribution's listener: running, and its address; mu held.
  virtual std::pair<bool, std::string> relayListenerLocked() const = 0;
  // The receiver of the peer-relay mode (relay/app_tunnel_relay_download.cpp).
  virtual void runTunnelRelayDownload(const std::string& taskID) = 0;
};

// The App's fields that other subsystems read or write under its mu_ too;
// every one of them is used here only with mu held.
struct RelayPathsState {
  std::shared_mutex& mu;
  const std::string& clientID;
  const std::string& currentGroup;
  const std::shared_ptr<TransferTask>& activeTask;
};

class RelayPaths {
 public:
  RelayPaths(std::unique_ptr<RelayPathsHost> host, RelayPathsState state);
  RelayPaths(const RelayPaths&) = delete;
  RelayPaths& operator=(const RelayPaths&) = delete;

  // ---- relay tunnel tokens and leases (app_relay_leases.cpp) ----
  // The relay listener's token check: the token's own checks, then a live
  // lease under it from this client's assignment for its task.
  bool validateRelayTunnelToken(std::string_view token);
  // The token's checks, and the tunnel and its peer are the lease's own: the
  // lease's task as the key of the registration, or none.
  std::optional<std::string> admitRelayTunnel(const core::tunnel::HandshakeReq& req);
  void recordRelayTunnelLease(const common::RelayTunnelAssignPayload& assign);
  void rotateRelayTunnelLease(std::string_view taskID, std::string_view relayClientID, std::string_view token,
                              int64_t expireTs);
  std::optional<std::set<int64_t>> relayLeaseAllowedBlocks(std::string_view taskID);
  // Asks the server every interval to refresh the task's relay tokens until
  // the task ends or the returned stop (which waits for it) is called.
  std::function<void()> startRelayTokenRefreshTicker(std::string_view taskID, Duration interval);
  void sendRelayTokenRefresh(const std::string& taskID);

  // ---- per-task relay keys (app_relay_keys.cpp) ----
  // This end's public key for the task (64 hex digits); empty when none can be made.
  std::string ensureRelayTaskCrypto(std::string_view taskID);
  // The task's block key once the other end's public key is known; empty
  // when there is none (a bad key is logged).
  Bytes rememberPeerPubKeyAndDerive(std::string_view taskID, std::string_view pubKeyHex);
  Bytes relayTaskEncryptionKey(std::string_view taskID);
  void dropRelayTaskCrypto(std::string_view taskID);

  // ---- peer relay table and relay reports (app_relay_peers.cpp) ----
  void upsertP2PPeer(std::string_view sender, const common::P2PAdvertisePayload& adv);
  size_t relayPeerCount() const;
  std::vector<common::P2PAdvertisePayload> relayPeersByScore() const;
  void recordRelayProbeResult(std::string_view clientID, bool success);
  bool hasFreshRelayProbe(std::string_view clientID, Duration maxAge) const;
  void noteRelayAcceptance(std::string_view clientID, std::string_view taskID);
  void noteRelayRejection(std::string_view clientID, std::string_view taskID, std::string_view reason);
  bool relayAcceptedSince(std::string_view clientID, std::string_view taskID, WallTime since) const;
  std::optional<std::string> relayRejectedSince(std::string_view clientID, std::string_view taskID,
                                                WallTime since) const;
  void sendP2PRelayAccept(std::string_view target, const common::JsonValue& request);
  // Whether this client accepted requester's relay request for the task.
  bool relayRequestGranted(std::string_view requester, std::string_view taskID) const;
  void sendP2PReject(std::string_view target, std::string_view taskID, std::string_view reason);
  void reportContribution(int64_t bytes, std::string_view role);
  void reportRelayExecution(std::string_view taskID, std::string_view transport, bool success, int64_t durationMs,
                            std::string_view errorReason, double speed);
  // With mu held: whether the member advertised itself as a relay.
  bool isRelayPeerLocked(std::string_view clientID) const;

  // ---- tunnel relay assignments (app_relay_tunnels.cpp) ----
  // `leftBefore` is relayTunnelsLeft_ when the tunnel was asked for: a tunnel
  // dialled across a leave is closed, not kept (false).
  bool setRelayTunnel(std::shared_ptr<core::tunnel::RelayTunnel> t, uint64_t localID,
                      const common::RelayTunnelAssignPayload& assign, uint64_t leftBefore);
  void noteRelayTunnelReady(std::string_view taskID, uint64_t tunnelID);
  std::vector<core::TunnelRelayEndpoint> tunnelRelayEndpoints(std::string_view taskID, bool readyOnly) const;
  int64_t relayTunnelBlockSize(std::string_view taskID) const;
  // Forgets the task's tunnels, ready marks and receive mark, then closes its tunnels.
  void clearRelayTunnels(std::string_view taskID);
  void clearTunnelRelayReceiveMark(std::string_view taskID);
  void maybeStartTunnelRelayReceive(std::string_view taskID);
  void handleRelayTunnelAssign(const common::RelayTunnelAssignPayload& assign, uint64_t localID);
  void handleRelayTunnelRelayAssign(const common::RelayTunnelAssignPayload& assign);
  void handleRelayProbeAssign(const common::RelayProbeAssignPayload& assign);

  // With mu held for writing, as the room is left: the leases and relay
  // peers go and the tunnel table is emptied; its tunnels are returned for
  // the caller to close once mu is released.
  std::vector<core::relaypath::TunnelRef> leaveRoomLocked();

 private:
  friend struct TransferTestAccess;

  template <typename... Args>
  void writeLogf(fmt::format_string<Args...> f, Args&&... args) {
    host_->writeLog(fmt::format(f, std::forward<Args>(args)...));
  }
  void writeLog(std::string_view line) { host_->writeLog(line); }

  std::unique_ptr<RelayPathsHost> host_;
  RelayPathsState app_;
  std::shared_ptr<Clock> clock_;  // the host's
  std::shared_mutex& mu_;         // app_.mu
  core::relaypath::RelayTunnelLeaseTable relayTunnelLeases_;  // under mu_; emptied when the room is left
  core::relaypath::RelayTaskKeyTable relayTaskCrypto_;        // under mu_; not tied to the room
  core::relaypath::PeerRelayTable relayPeers_;                // under mu_; emptied when the room is left
  core::relaypath::RelayTunnelTable relayTunnels_;            // under mu_; emptied when the room is left
  uint64_t relayTunnelsLeft_ = 0;  // under mu_; counts the times the table was emptied on leaving
};

}  // namespace pelorvane::app
