/*
 * Passes signalling events and transfer steps on to the App, or to the plugin transfers, direct
 * room and reports reached through it. Until Bind has stored the App, void calls do nothing and
 * the others give a neutral answer or a failure, so calls may arrive while the client is still
 * being built. A forwarding call loads the pointer once, so the test and the use see the same
 * value. No lock is taken at this level; the App code called does its own locking or, in the
 * Locked case, relies on the caller's.
 */
#include "app/transfer/transfer_signalling.h"

#include "app/app.h"

namespace pelorvane::app {

void TransferSignalServices::TerminateTransferTask(const common::SignalMessage* msg) {
  if (App* a = app_.load()) a->terminateTransferTask(msg);
}

void TransferSignalServices::HandleTaskCapabilityRefresh(const common::SignalMessage& msg,
                                                         const common::JsonValue& payload) {
  if (App* a = app_.load()) a->handleTaskCapabilityRefresh(msg, payload);
}

void TransferSignalServices::ProcessQueue() {
  if (App* a = app_.load()) a->processQueue();
}

void TransferSignalServices::BeginDownloadAfterStartupProbe(const std::shared_ptr<TransferTask>& task) {
  if (App* a = app_.load()) a->beginDownloadAfterStartupProbe(task);
}

void TransferSignalServices::HandleTransportPluginSignal(const common::SignalMessage& msg) {
  if (App* a = app_.load()) a->pluginTransfers().handleTransportPluginSignal(msg);
}

std::vector<common::TransportPluginCapability> TransferSignalServices::TransportPluginCapabilities() {
  App* a = app_.load();
  return a ? a->pluginTransfers().transportPluginCapabilities() : std::vector<common::TransportPluginCapability>{};
}

std::vector<common::TransportPluginCapability> TransferSignalServices::ParseTransportPluginAdvertisement(
    const common::JsonValue& payload) {
  // Works without a bound App, since parsing depends on the payload alone.
  return common::ParseTransportPluginAdvertisement(payload);
}

void TransferSignalServices::RunRelayForward(std::string taskID, std::string targetFile, int64_t fileSize,
                                             std::vector<RelayBlockAssignment> assignments) {
  // The call runs on the caller's thread and returns when the App's forward returns; nothing is
  // started in the background here.
  if (App* a = app_.load()) a->runRelayForward(taskID, targetFile, fileSize, assignments);
}

void TransferSignalServices::HandleRelayReassign(common::RelayReassignPayload payload) {
  if (App* a = app_.load()) a->handleRelayReassign(payload);
}

Status AppTransferServices::AwaitTransferStartupProbe(const TaskRef& task) {
  App* a = app_.load();
  // Without an App the gate is open: Ok lets the task go on instead of failing or waiting for a
  // probe.
  return a ? a->awaitTransferStartupProbe(task) : Ok();
}

Status AppTransferServices::ExecuteDirectP2PTransfer(const TaskRef& task, Duration handshake) {
  App* a = app_.load();
  return a ? a->roomDirect().executeDirectP2PTransfer(task, handshake) : Fail("direct transfer not available in this build");
}

Status AppTransferServices::ExecutePeerRelayTransfer(const TaskRef& task) {
  App* a = app_.load();
  // The qualified name calls the base version directly. An unqualified call would dispatch back to
  // this override and recurse without end.
  return a ? a->executePeerRelayTransfer(task) : TransferServices::ExecutePeerRelayTransfer(task);
}

Status AppTransferServices::ExecuteServerSTUNRelayTransfer(const TaskRef& task, Duration handshake) {
  App* a = app_.load();
  return a ? a->executeServerSTUNRelayTransfer(task, handshake)
           : TransferServices::ExecuteServerSTUNRelayTransfer(task, handshake);
}

Status AppTransferServices::ExecutePGRelayTransfer(const TaskRef& task) {
  App* a = app_.load();
  return a ? a->executePGRelayTransfer(task) : TransferServices::ExecutePGRelayTransfer(task);
}

bool AppTransferServices::CanNegotiateServerPlugins(const TaskRef& task) {
  App* a = app_.load();
  return a && a->pluginTransfers().canNegotiateServerPlugins(task);
}

StageResult AppTransferServices::TryTransportPluginTransfer(const TaskRef& task) {
  App* a = app_.load();
  // An empty result has handled false, which tells the caller that no attempt was made and its own
  // course still stands.
  return a ? a->pluginTransfers().tryTransportPluginTransfer(task) : StageResult{};
}

void AppTransferServices::PrepareTransportPluginsForFile(const Context& ctx, const TaskRef& task) {
  if (App* a = app_.load()) a->pluginTransfers().prepareTransportPluginsForFile(ctx, task);
}

std::function<void(Error)> AppTransferServices::AcceptTransportPluginRetryLocked(
    transfer::TransferTask& task, const common::TransportPluginPayload& retry) {
  App* a = app_.load();
  // Runs under the App's lock, so the plugin code called must not take it again. Null means there
  // is no running file to cancel.
  return a ? a->pluginTransfers().acceptTransportPluginRetryLocked(task, retry) : nullptr;
}

common::TURNServerConfig AppTransferServices::CurrentTURNConfig() {
  App* a = app_.load();
  return a ? a->roomDirect().currentTURNConfig() : common::TURNServerConfig{};
}

Result<std::shared_ptr<core::PGManager>> AppTransferServices::OpenRelayPGManager() {
  App* a = app_.load();
  // The fallback is a failed Result, so a caller must check it before using the manager.
  return a ? a->openRelayPGManager() : TransferServices::OpenRelayPGManager();
}

void AppTransferServices::CaptureTaskDiagnostics(std::string_view taskID) {
  if (App* a = app_.load()) a->reports().CaptureTaskDiagnostics(taskID);
}

void AppTransferServices::RecordClientDiagnosticSnapshot(const transfer::TransferTask& snapshot) {
  // The snapshot is passed by reference, so it has to stay alive until the reports call returns.
  if (App* a = app_.load()) a->reports().RecordTaskDiagnosticSnapshot(snapshot);
}

void AppTransferServices::QueueClientDiagnosticEvent(std::string_view room, const ClientDiagnosticEvent& e) {
  if (App* a = app_.load()) a->reports().QueueClientDiagnosticEvent(room, e);
}

void AppTransferServices::NotifyTransferComplete(const transfer::TransferTask& snapshot, std::string_view,
                                                 std::string_view) {
  // The peer ID and NAT type are left unnamed and dropped; the reports get the snapshot alone.
  if (App* a = app_.load()) a->reports().NotifyTransferComplete(snapshot);
}

}  // namespace pelorvane::app
