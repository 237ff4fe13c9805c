// The peer relay table, the relay reports, the tunnel assignments and the
// relay forward limits as the signalling and transfer services hand them on.
#include "app/app.h"
#include "app/transfer/transfer_signalling.h"
#include "core/relay/multi_relay_transfer.h"

namespace pelorvane::app {

// Forwards relay calls from the signalling and transfer services to the App, which holds the relay
// state. Each method loads the atomic app_ pointer once into a local, so the null test and the
// call see the same App. Peer, verdict, probe, tunnel and report calls go to relayPaths(), and the
// forward limits come from relayContribution(). Without an App, commands do nothing and queries
// give a neutral answer or the default of TransferServices. The loaded pointer is raw and owns
// nothing, so the App has to outlive a call already under way.
void TransferSignalServices::UpsertP2PPeer(std::string_view sender, const common::P2PAdvertisePayload& adv) {
  if (App* a = app_.load()) a->relayPaths().upsertP2PPeer(sender, adv);
}

void TransferSignalServices::NoteRelayAcceptance(std::string_view peer, std::string_view taskID) {
  if (App* a = app_.load()) a->relayPaths().noteRelayAcceptance(peer, taskID);
}

void TransferSignalServices::NoteRelayRejection(std::string_view peer, std::string_view taskID,
                                                std::string_view reason) {
  if (App* a = app_.load()) a->relayPaths().noteRelayRejection(peer, taskID, reason);
}

void TransferSignalServices::SendP2PRelayAccept(std::string_view requester, const common::JsonValue& relayPayload) {
  if (App* a = app_.load()) a->relayPaths().sendP2PRelayAccept(requester, relayPayload);
}

// Looks from the relay's side: the first argument is who asked, and the answer comes from
// relayRequestGranted. RelayAcceptedSince takes the relay instead, so the two are not
// interchangeable. False also covers having no App.
bool TransferSignalServices::RelayRequestAccepted(std::string_view requester, std::string_view taskID) {
  App* a = app_.load();
  return a && a->relayPaths().relayRequestGranted(requester, taskID);
}

void TransferSignalServices::SendP2PReject(std::string_view target, std::string_view taskID,
                                           std::string_view reason) {
  if (App* a = app_.load()) a->relayPaths().sendP2PReject(target, taskID, reason);
}

void TransferSignalServices::HandleRelayProbeAssign(common::RelayProbeAssignPayload assign) {
  if (App* a = app_.load()) a->relayPaths().handleRelayProbeAssign(assign);
}

// Takes the same payload type as HandleRelayTunnelAssign but ends in a different relayPaths()
// handler, and carries no tunnelID.
void TransferSignalServices::HandleRelayTunnelRelayAssign(common::RelayTunnelAssignPayload assign) {
  if (App* a = app_.load()) a->relayPaths().handleRelayTunnelRelayAssign(assign);
}

void TransferSignalServices::HandleRelayTunnelAssign(common::RelayTunnelAssignPayload assign, uint64_t tunnelID) {
  if (App* a = app_.load()) a->relayPaths().handleRelayTunnelAssign(assign, tunnelID);
}

void TransferSignalServices::NoteRelayTunnelReady(std::string_view taskID, uint64_t tunnelID) {
  if (App* a = app_.load()) a->relayPaths().noteRelayTunnelReady(taskID, tunnelID);
}

void TransferSignalServices::MaybeStartTunnelRelayReceive(std::string_view taskID) {
  if (App* a = app_.load()) a->relayPaths().maybeStartTunnelRelayReceive(taskID);
}

// Zero can mean that no App is set as well as a count of zero, so it does not show that relaying
// is up.
size_t AppTransferServices::RelayPeerCount() {
  App* a = app_.load();
  return a ? a->relayPaths().relayPeerCount() : 0;
}

std::vector<common::P2PAdvertisePayload> AppTransferServices::RelayPeersByScore() {
  App* a = app_.load();
  return a ? a->relayPaths().relayPeersByScore() : std::vector<common::P2PAdvertisePayload>{};
}

bool AppTransferServices::HasFreshRelayProbe(std::string_view clientID, Duration maxAge) {
  App* a = app_.load();
  return a && a->relayPaths().hasFreshRelayProbe(clientID, maxAge);
}

void AppTransferServices::RecordRelayProbeResult(std::string_view clientID, bool success) {
  if (App* a = app_.load()) a->relayPaths().recordRelayProbeResult(clientID, success);
}

// Puts its question to the same relayPaths() that NoteRelayAcceptance reports to, with since
// handed on as the time bound. Without an App it is false, as if no acceptance had come.
bool AppTransferServices::RelayAcceptedSince(std::string_view relay, std::string_view taskID, WallTime since) {
  App* a = app_.load();
  return a && a->relayPaths().relayAcceptedSince(relay, taskID, since);
}

// The optional separates no rejection from a rejection whose text is empty, so test has_value()
// and not the string's length.
std::optional<std::string> AppTransferServices::RelayRejectedSince(std::string_view relay, std::string_view taskID,
                                                                   WallTime since) {
  App* a = app_.load();
  return a ? a->relayPaths().relayRejectedSince(relay, taskID, since) : std::nullopt;
}

void AppTransferServices::ReportRelayExecution(std::string_view taskID, std::string_view label, bool success,
                                               int64_t durationMs, std::string_view errorText, double speed) {
  if (App* a = app_.load()) a->relayPaths().reportRelayExecution(taskID, label, success, durationMs, errorText, speed);
}

// Goes to relayPaths() in spite of its name; relayContribution() serves the forward limits below.
void AppTransferServices::ReportContribution(int64_t bytes, std::string_view role) {
  if (App* a = app_.load()) a->relayPaths().reportContribution(bytes, role);
}

// The key is handed on unchanged, here and in the block size and clear calls below; nothing in
// this layer maps it to or from a taskID.
std::vector<core::TunnelRelayEndpoint> AppTransferServices::TunnelRelayEndpoints(std::string_view key,
                                                                                 bool readyOnly) {
  App* a = app_.load();
  return a ? a->relayPaths().tunnelRelayEndpoints(key, readyOnly) : std::vector<core::TunnelRelayEndpoint>{};
}

// Returns 0 without an App, so check the value before dividing by it or stepping through blocks
// with it.
int64_t AppTransferServices::TunnelRelayBlockSize(std::string_view key) {
  App* a = app_.load();
  return a ? a->relayPaths().relayTunnelBlockSize(key) : 0;
}

void AppTransferServices::ClearRelayTunnels(std::string_view key) {
  if (App* a = app_.load()) a->relayPaths().clearRelayTunnels(key);
}

void AppTransferServices::ClearTunnelRelayReceiveMark(std::string_view taskID) {
  if (App* a = app_.load()) a->relayPaths().clearTunnelRelayReceiveMark(taskID);
}

void AppTransferServices::RefreshRelayForwardLimiter() {
  if (App* a = app_.load()) a->relayContribution().refreshRelayForwardLimiter();
}

// The qualified call in the fallback picks the TransferServices version directly, so it cannot
// dispatch back into this method.
int64_t AppTransferServices::RelayForwardConcurrentBudget() {
  App* a = app_.load();
  return a ? a->relayContribution().relayForwardConcurrentBudget() : TransferServices::RelayForwardConcurrentBudget();
}

// Null without an App, so a caller has to test the pointer before it uses the limiter.
std::shared_ptr<core::RelayRateLimiter> AppTransferServices::RelayForwardSharedLimiter() {
  App* a = app_.load();
  return a ? core::relayRateLimiterOf(a->relayContribution().relayForwardSharedLimiter()) : nullptr;
}

int64_t AppTransferServices::RelayForwardLimitBytesPerSecond() {
  App* a = app_.load();
  return a ? a->relayContribution().relayForwardLimitBytesPerSecond() : 0;
}

// Falls back to the TransferServices timeout and not to zero, unlike the byte limit above, so a
// missing App does not turn into a zero wait.
Duration AppTransferServices::RelayForwardIdleTimeout() {
  App* a = app_.load();
  return a ? a->relayContribution().relayForwardIdleTimeout() : TransferServices::RelayForwardIdleTimeout();
}

}  // namespace pelorvane::app
