// The relay contribution's part of the signalling and transfer services:
// the relay verdict, the tunnel leases and the per-task relay keys.
#include "app/app.h"
#include "app/transfer/transfer_signalling.h"

namespace pelorvane::app {

// Carries the relay verdict, tunnel leases and per-task relay keys from the services to the App.
// The verdict comes from relayContribution(), the rest from relayPaths(). A missing App reads as
// unable to relay, and key or lease queries then return empty values.
bool TransferSignalServices::CanActAsRelay() {
  App* a = app_.load();
  return a && a->relayContribution().canActAsRelay();
}

void TransferSignalServices::RememberPeerPubKeyAndDerive(std::string_view taskID, std::string_view pubKeyHex) {
  // The result is dropped on purpose, so the caller gets no sign of whether a key was derived.
  if (App* a = app_.load()) (void)a->relayPaths().rememberPeerPubKeyAndDerive(taskID, pubKeyHex);
}

void TransferSignalServices::RotateRelayTunnelLease(std::string_view taskID, std::string_view relayClientID,
                                                    std::string_view token, int64_t expireTs) {
  if (App* a = app_.load()) a->relayPaths().rotateRelayTunnelLease(taskID, relayClientID, token, expireTs);
}

void AppTransferServices::RecordRelayTunnelLease(const common::RelayTunnelAssignPayload& assign) {
  if (App* a = app_.load()) a->relayPaths().recordRelayTunnelLease(assign);
}

// No value and an empty set are different answers: the first gives no block list, the second a
// list that holds no block.
std::optional<std::set<int64_t>> AppTransferServices::RelayLeaseAllowedBlocks(std::string_view taskID) {
  App* a = app_.load();
  return a ? a->relayPaths().relayLeaseAllowedBlocks(taskID) : std::nullopt;
}

std::function<void()> AppTransferServices::StartRelayTokenRefreshTicker(std::string_view taskID, Duration interval) {
  App* a = app_.load();
  return a ? a->relayPaths().startRelayTokenRefreshTicker(taskID, interval)
           : TransferServices::StartRelayTokenRefreshTicker(taskID, interval);
}

std::string AppTransferServices::EnsureRelayTaskCrypto(std::string_view taskID) {
  App* a = app_.load();
  return a ? a->relayPaths().ensureRelayTaskCrypto(taskID) : std::string();
}

void AppTransferServices::DropRelayTaskCrypto(std::string_view taskID) {
  if (App* a = app_.load()) a->relayPaths().dropRelayTaskCrypto(taskID);
}

// Empty Bytes mean there is no key; check the size before using the result for encryption.
Bytes AppTransferServices::RelayTaskEncryptionKey(std::string_view taskID) {
  App* a = app_.load();
  return a ? a->relayPaths().relayTaskEncryptionKey(taskID) : Bytes();
}

}  // namespace pelorvane::app
