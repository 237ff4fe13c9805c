// The signalling services of a client with transfer tasks: the room
// connection's part, plus the task kinds and steps the read loop and the
// download requests hand over. Bind the App once it is built.
#pragma once

#include <atomic>

#include "app/services.h"
#include "app/signalling/room_signalling.h"
#include "app/transfer/transfer_services.h"

namespace pelorvane::app {

// Does not own the App. A call that has loaded the pointer goes on using it, so the App must
// outlive calls in progress.
class TransferSignalServices : public RoomSignalServices {
 public:
  // The base is bound first, so once this class sees the App the room part has been given it too.
  // Both hold their own binding, and setting one alone would leave half of the services without an
  // App.
  void Bind(App* app) {
    RoomSignalServices::Bind(app);
    app_.store(app);
  }

  // The message pointer is handed on untested, so a null one reaches the App as it is.
  void TerminateTransferTask(const common::SignalMessage* msg) override;
  void HandleTaskCapabilityRefresh(const common::SignalMessage& msg, const common::JsonValue& payload) override;
  void ProcessQueue() override;
  void BeginDownloadAfterStartupProbe(const std::shared_ptr<TransferTask>& task) override;
  void HandleTransportPluginSignal(const common::SignalMessage& msg) override;
  // The plugin host's catalogs and warm-up (plugins/plugin_signal_services.cpp).
  Status ApplyTransportPluginCatalog(std::string_view catalogJson) override;
  void SetComponentWarmupConnection(const std::shared_ptr<SignalConn>& conn, bool connected) override;
  void HandleAdaptivePathSignal(const common::SignalMessage& msg) override;
  std::vector<common::TransportPluginCapability> TransportPluginCapabilities() override;
  std::vector<common::TransportPluginCapability> ParseTransportPluginAdvertisement(
      const common::JsonValue& payload) override;
  // Taken by value, so the call owns its strings and assignments and a caller may start it on
  // another thread without keeping its own alive.
  void RunRelayForward(std::string taskID, std::string targetFile, int64_t fileSize,
                       std::vector<RelayBlockAssignment> assignments) override;
  void HandleRelayReassign(common::RelayReassignPayload payload) override;

  // Online policy sessions (online/online_signalling.cpp).
  bool QueueOnlinePGRelayPlan(std::string_view taskID, std::string_view targetFile, int64_t fileSize,
                              int64_t blockSize, int64_t totalBlocks,
                              const std::vector<RelayBlockAssignment>& assignments) override;
  bool HandleOnlinePolicyControl(const common::SignalMessage& msg, const common::JsonValue& payload) override;
  void HandleFileRouteReply(const std::shared_ptr<SignalConn>& socket, const common::SignalMessage& msg) override;
  // Called with the App's lock held, as the suffix says, so the implementation must neither block
  // nor lock again.
  std::shared_ptr<OnlinePolicySession> NewOnlinePolicyDownloadLocked(int64_t policyVersion) override;
  std::shared_ptr<OnlinePolicySession> NewOnlinePolicyUploadLocked(const common::JsonValue& payload) override;

  // Relay contribution (relay/relay_signalling.cpp).
  bool CanActAsRelay() override;
  void RememberPeerPubKeyAndDerive(std::string_view taskID, std::string_view pubKeyHex) override;
  void RotateRelayTunnelLease(std::string_view taskID, std::string_view relayClientID, std::string_view token,
                              int64_t expireTs) override;
  // The peer relay table and the tunnel assignments (relay/relay_services.cpp).
  void UpsertP2PPeer(std::string_view sender, const common::P2PAdvertisePayload& adv) override;
  void NoteRelayAcceptance(std::string_view peer, std::string_view taskID) override;
  void NoteRelayRejection(std::string_view peer, std::string_view taskID, std::string_view reason) override;
  void SendP2PRelayAccept(std::string_view requester, const common::JsonValue& relayPayload) override;
  bool RelayRequestAccepted(std::string_view requester, std::string_view taskID) override;
  void SendP2PReject(std::string_view target, std::string_view taskID, std::string_view reason) override;
  void HandleRelayProbeAssign(common::RelayProbeAssignPayload assign) override;
  void HandleRelayTunnelRelayAssign(common::RelayTunnelAssignPayload assign) override;
  void HandleRelayTunnelAssign(common::RelayTunnelAssignPayload assign, uint64_t tunnelID) override;
  void NoteRelayTunnelReady(std::string_view taskID, uint64_t tunnelID) override;
  void MaybeStartTunnelRelayReceive(std::string_view taskID) override;

 private:
  // Null until Bind. It is atomic because signalling threads may read it while Bind stores it.
  std::atomic<App*> app_{nullptr};
};

// The transfer steps the App itself carries: the start-up probe gate, the
// client diagnostics and the completion reports. Bind the App once it is built.
class AppTransferServices : public TransferServices {
 public:
  // Separate from the binding of the signalling services: a client using both objects has to bind
  // both. Storing null puts the forwarded steps back to their unbound answers.
  void Bind(App* app) { app_.store(app); }
  Status AwaitTransferStartupProbe(const TaskRef& task) override;
  // The handshake limit is passed through unchanged; it is not applied at this level.
  Status ExecuteDirectP2PTransfer(const TaskRef& task, Duration handshake) override;
  Status ExecutePeerRelayTransfer(const TaskRef& task) override;
  Status ExecuteServerSTUNRelayTransfer(const TaskRef& task, Duration handshake) override;
  Status ExecutePGRelayTransfer(const TaskRef& task) override;
  common::TURNServerConfig CurrentTURNConfig() override;
  // False before Bind, so server plugins are not negotiated until the App is there.
  bool CanNegotiateServerPlugins(const TaskRef& task) override;
  // activateTaskPluginPath calls this twice under the App's lock and compares the pointers to
  // notice a replaced manager. It must therefore return the same object while the manager is
  // unchanged, and must not take the lock.
  std::shared_ptr<core::TransportPluginHost> TransportPluginManagerLocked() override;
  StageResult TryTransportPluginTransfer(const TaskRef& task) override;
  void PrepareTransportPluginsForFile(const Context& ctx, const TaskRef& task) override;
  // The returned function may be empty, and calling an empty std::function throws, so test it
  // first.
  std::function<void(Error)> AcceptTransportPluginRetryLocked(transfer::TransferTask& task,
                                                               const common::TransportPluginPayload& retry) override;
  // The adaptive stage (transfer/adaptive_app.cpp).
  StageResult TryAdaptiveTransferStage(const Context& ctx, const TaskRef& task) override;
  // Both overloads are overridden together, because overriding one would hide the other from calls
  // made through this type.
  StageResult TryAdaptiveTransferStage(const Context& ctx, const TaskRef& task, std::string_view family,
                                       std::string_view sessionID) override;
  bool CanTryAdaptiveTransfer(const TaskRef& task) override;
  Result<std::shared_ptr<core::PGManager>> OpenRelayPGManager() override;
  void CaptureTaskDiagnostics(std::string_view taskID) override;
  void RecordClientDiagnosticSnapshot(const transfer::TransferTask& snapshot) override;
  void QueueClientDiagnosticEvent(std::string_view room, const ClientDiagnosticEvent& e) override;
  // The last two arguments serve the interface; the implementation reports from the snapshot
  // alone.
  void NotifyTransferComplete(const transfer::TransferTask& snapshot, std::string_view peerID,
                              std::string_view natType) override;

  // Relay tunnel leases and per-task relay keys (relay/relay_signalling.cpp).
  void RecordRelayTunnelLease(const common::RelayTunnelAssignPayload& assign) override;
  // No value and an empty set are different answers: the first means no live leases, the second
  // would allow no block. Test the optional before looking up a block.
  std::optional<std::set<int64_t>> RelayLeaseAllowedBlocks(std::string_view taskID) override;
  // The returned function waits for the refresh task, so calling it while holding a lock that the
  // refresh needs would deadlock. Keep it and call it when the transfer ends, or the refresh goes
  // on.
  std::function<void()> StartRelayTokenRefreshTicker(std::string_view taskID, Duration interval) override;
  std::string EnsureRelayTaskCrypto(std::string_view taskID) override;
  void DropRelayTaskCrypto(std::string_view taskID) override;
  // The caller gets its own copy, which stays usable after DropRelayTaskCrypto. Check for empty
  // before encrypting with it.
  Bytes RelayTaskEncryptionKey(std::string_view taskID) override;
  // The peer relay table, relay reports, tunnels and forward limits
  // (relay/relay_services.cpp).
  size_t RelayPeerCount() override;
  std::vector<common::P2PAdvertisePayload> RelayPeersByScore() override;
  bool HasFreshRelayProbe(std::string_view clientID, Duration maxAge) override;
  void RecordRelayProbeResult(std::string_view clientID, bool success) override;
  // Take the time before sending the request; then an acceptance left from an earlier attempt at
  // the same task does not count.
  bool RelayAcceptedSince(std::string_view relay, std::string_view taskID, WallTime since) override;
  // A rejection can carry an empty reason, so test whether there is a value and not whether the
  // text is empty.
  std::optional<std::string> RelayRejectedSince(std::string_view relay, std::string_view taskID,
                                                WallTime since) override;
  void ReportRelayExecution(std::string_view taskID, std::string_view label, bool success, int64_t durationMs,
                            std::string_view errorText, double speed) override;
  void ReportContribution(int64_t bytes, std::string_view role) override;
  std::vector<core::TunnelRelayEndpoint> TunnelRelayEndpoints(std::string_view key, bool readyOnly) override;
  // 0 stands for unknown, so test it before dividing a file size by it.
  int64_t TunnelRelayBlockSize(std::string_view key) override;
  // Entries are forgotten before the tunnels close, so a lookup made meanwhile does not hand out a
  // tunnel that is being closed.
  void ClearRelayTunnels(std::string_view key) override;
  void ClearTunnelRelayReceiveMark(std::string_view taskID) override;
  void RefreshRelayForwardLimiter() override;
  // With 1 contribution slot, twice the slots is 2 and the floor raises it to 4; with 3 slots the
  // budget is 6.
  int64_t RelayForwardConcurrentBudget() override;
  // Shared so that parallel forwards draw on one rate instead of getting the full limit apiece.
  // Null means unlimited, so callers test it before use.
  std::shared_ptr<core::RelayRateLimiter> RelayForwardSharedLimiter() override;
  int64_t RelayForwardLimitBytesPerSecond() override;
  Duration RelayForwardIdleTimeout() override;

 private:
  std::atomic<App*> app_{nullptr};
};

}  // namespace pelorvane::app
