// What the transfer tasks use of the subsystems that are built later: the
// transfer modes and stages, the relay ranking, the client diagnostics
// capture, the completion report, the plugin manager's status. The defaults
// answer "not handled", "unavailable" or nothing, so that the tasks' own
// rules run without them. Methods named ...Locked are called with the App's
// lock held and must neither block nor take it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/encoding.h"
#include "common/relay_payloads.h"
#include "common/signal_payloads.h"
#include "common/transport_plugin_payload.h"
#include "core/plugins/transport_plugin_host.h"
#include "core/relay/tunnel_relay_transfer.h"
#include "reports/diagnostic_event.h"
#include "transfer/task.h"
#include "transfer/transport_path.h"

namespace pelorvane::core {
class PGManager;
class RelayRateLimiter;
}  // namespace pelorvane::core

namespace pelorvane::app {

using TaskRef = std::shared_ptr<transfer::TransferTask>;

// A stage that may take a whole attempt: handled, with its result.
struct StageResult {
  bool handled = false;
  Status result;
};

using ClientDiagnosticEvent = reports::ClientDiagnosticEvent;

class TransferServices {
 public:
  virtual ~TransferServices() = default;

  // ---- transfer modes ----
  virtual Status ExecuteDirectP2PTransfer(const TaskRef&, Duration /*handshake*/) {
    return Fail("direct transfer not available in this build");
  }
  virtual Status ExecutePeerRelayTransfer(const TaskRef&) { return Fail("peer relay not available in this build"); }
  virtual Status ExecuteServerSTUNRelayTransfer(const TaskRef&, Duration /*handshake*/) {
    return Fail("server relay not available in this build");
  }
  virtual Status ExecutePGRelayTransfer(const TaskRef&) { return Fail("database relay not available in this build"); }

  // ---- adaptive stage and transport plugins ----
  virtual StageResult TryAdaptiveTransferStage(const Context&, const TaskRef&) { return {}; }
  // The stage restricted to one path family ("pion", "p2p", "server_relay"),
  // under the given session ID.
  virtual StageResult TryAdaptiveTransferStage(const Context&, const TaskRef&, std::string_view /*family*/,
                                               std::string_view /*sessionID*/) {
    return {};
  }
  virtual bool CanTryAdaptiveTransfer(const TaskRef&) { return false; }
  virtual void PrepareTransportPluginsForFile(const Context&, const TaskRef&) {}
  // The local capabilities and the task's peer capabilities share a plugin.
  virtual bool CanNegotiateServerPlugins(const TaskRef&) { return false; }
  // The plugin attempt of the server relay.
  virtual StageResult TryTransportPluginTransfer(const TaskRef&) { return {}; }
  // A peer's "retry" for the active task: the running plugin file's cancel
  // function when the retry names it, else none (it may be kept as pending).
  virtual std::function<void(Error)> AcceptTransportPluginRetryLocked(transfer::TransferTask&,
                                                                       const common::TransportPluginPayload&) {
    return nullptr;
  }

  // ---- direct connectivity ----
  // The start-up probe gate of a task (files above 1 GiB wait).
  virtual Status AwaitTransferStartupProbe(const TaskRef&) { return Ok(); }
  // The TURN configuration last received over signalling.
  virtual common::TURNServerConfig CurrentTURNConfig() { return {}; }

  // ---- relay contribution ----
  virtual size_t RelayPeerCount() { return 0; }
  // Relay-capable peers, best first.
  virtual std::vector<common::P2PAdvertisePayload> RelayPeersByScore() { return {}; }
  virtual bool HasFreshRelayProbe(std::string_view /*clientID*/, Duration /*maxAge*/) { return false; }
  virtual void RecordRelayProbeResult(std::string_view /*clientID*/, bool /*success*/) {}
  virtual bool RelayAcceptedSince(std::string_view /*relay*/, std::string_view /*taskID*/, WallTime) { return false; }
  // The reason of a rejection recorded since then, if any.
  virtual std::optional<std::string> RelayRejectedSince(std::string_view /*relay*/, std::string_view /*taskID*/,
                                                        WallTime) {
    return std::nullopt;
  }
  virtual void RefreshRelayForwardLimiter() {}
  virtual void ReportRelayExecution(std::string_view /*taskID*/, std::string_view /*label*/, bool /*success*/,
                                    int64_t /*durationMs*/, std::string_view /*errorText*/, double /*speed*/) {}
  virtual void DropRelayTaskCrypto(std::string_view /*taskID*/) {}
  // The task's relay public key (64 hexadecimal digits), made on first use;
  // empty when there is none (blocks then travel unencrypted).
  virtual std::string EnsureRelayTaskCrypto(std::string_view /*taskID*/) { return {}; }
  // Refreshes the task's relay tokens every interval until the returned
  // function is called (it waits for the refresh task to end).
  virtual std::function<void()> StartRelayTokenRefreshTicker(std::string_view /*taskID*/, Duration /*interval*/) {
    return [] {};
  }
  // The key's stored relay tunnels that have a tunnel and a peer tunnel id;
  // with readyOnly, only those whose peer tunnel the other side reported ready.
  virtual std::vector<core::TunnelRelayEndpoint> TunnelRelayEndpoints(std::string_view /*key*/, bool /*readyOnly*/) {
    return {};
  }
  // The block size the sender announced with the key's tunnels; 0 when unknown.
  virtual int64_t TunnelRelayBlockSize(std::string_view /*key*/) { return 0; }
  // Forgets the key's relay tunnels, ready peer ids and receive mark, then
  // closes those tunnels.
  virtual void ClearRelayTunnels(std::string_view /*key*/) {}
  // Forgets that a tunnel receive was started for the task.
  virtual void ClearTunnelRelayReceiveMark(std::string_view /*taskID*/) {}
  // Tells the room how many bytes this client moved in a role.
  virtual void ReportContribution(int64_t /*bytes*/, std::string_view /*role*/) {}
  // The relay chunk store, connected; the caller closes it.
  virtual Result<std::shared_ptr<core::PGManager>> OpenRelayPGManager() {
    return Fail("database relay not available in this build");
  }
  virtual bool IsRelayPaused() { return false; }
  // Relay forwards that may run at once: twice the contribution slots, at least 4.
  virtual int64_t RelayForwardConcurrentBudget() { return 4; }
  // The blocks the task's live leases give this client; none when there are none.
  virtual std::optional<std::set<int64_t>> RelayLeaseAllowedBlocks(std::string_view /*taskID*/) {
    return std::nullopt;
  }
  virtual void RecordRelayTunnelLease(const common::RelayTunnelAssignPayload&) {}
  // The one limiter of every relay forward; none when unlimited.
  virtual std::shared_ptr<core::RelayRateLimiter> RelayForwardSharedLimiter() { return nullptr; }
  virtual int64_t RelayForwardLimitBytesPerSecond() { return 0; }
  virtual Duration RelayForwardIdleTimeout() { return std::chrono::seconds(90); }
  // A copy of the task's 32-byte block key; empty when none was derived.
  virtual Bytes RelayTaskEncryptionKey(std::string_view /*taskID*/) { return {}; }

  // ---- client diagnostics and the completion report ----
  // A task's diagnostics changed (after its connection event went out).
  virtual void CaptureTaskDiagnostics(std::string_view /*taskID*/) {}
  // A byte report of a route that counts bytes itself: by default a route
  // sample of the task.
  virtual void RecordTaskRouteEvidenceLocked(transfer::TransferTask& task, WallTime /*now*/) {
    transfer::RecordTaskRouteEvidenceLocked(task);
  }
  // Called after the App froze the task's completion report at its end.
  virtual void FreezeTransferCompletionLocked(transfer::TransferTask&, std::string_view /*peerID*/,
                                              std::string_view /*peerNATType*/) {}
  // The snapshot of a task that was just terminated.
  virtual void RecordClientDiagnosticSnapshot(const transfer::TransferTask&) {}
  virtual void QueueClientDiagnosticEvent(std::string_view /*room*/, const ClientDiagnosticEvent&) {}
  // A task ended (any way): its detached snapshot.
  virtual void NotifyTransferComplete(const transfer::TransferTask&, std::string_view /*peerID*/,
                                      std::string_view /*natType*/) {}
  // A failed transfer for the telemetry error report (the process telemetry
  // by default).
  virtual void TrackTransferError(std::string_view message, std::string_view stack, std::string_view taskID,
                                  std::string_view peerID);

  // ---- transport plugin host ----
  // The App's plugin manager, or none (called under the App's lock).
  virtual std::shared_ptr<core::TransportPluginHost> TransportPluginManagerLocked() { return nullptr; }
};

}  // namespace pelorvane::app
