// What the signalling read loop, the offers and the download requests hand
// to the subsystems that own a message kind or a step of a transfer. Each
// subsystem overrides its own section; the defaults do nothing (a kind whose
// owner is not built is dropped) and answer "none" / false.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "common/json_value.h"
#include "common/relay_payloads.h"
#include "common/signal_message.h"
#include "common/signal_payloads.h"
#include "common/transport_plugin_capability.h"
#include "core/plugins/private_relay_context.h"
#include "core/relay/relay_plan.h"

namespace pelorvane::online {
struct OnlinePolicySession;
}  // namespace pelorvane::online
namespace pelorvane::transfer {
struct TransferTask;
}  // namespace pelorvane::transfer

namespace pelorvane::app {

class SignalConn;
using transfer::TransferTask;

// A session description as the WebRTC kinds carry it: {"type","sdp"}.
struct SessionDescription {
  std::string type;
  std::string sdp;
};

struct ICECandidateInit {
  std::string candidate;
  std::string sdpMid;
  int64_t sdpMLineIndex = 0;
  std::string usernameFragment;
};

// The room's current WebRTC peer connection.
class PeerConnectionHandle {
 public:
  virtual ~PeerConnectionHandle() = default;
  virtual Status SetRemoteDescription(const SessionDescription& desc) = 0;
  virtual Result<SessionDescription> CreateAnswer() = 0;
  virtual Status SetLocalDescription(const SessionDescription& desc) = 0;
  virtual Status AddICECandidate(const ICECandidateInit& candidate) = 0;
};

// One block of a multi-relay plan.
using core::relaypath::RelayBlockAssignment;

// The online policy session of a task (owned by the online routes).
using online::OnlinePolicySession;

// The plugin manager's context key of a private relay admission scope (a
// common::RelayAdmissionRequest with task, offer, peer and session ids).
using core::kRelayAdmissionScopeKey;

class SignalServices {
 public:
  virtual ~SignalServices() = default;

  // ---- room connection and member list ----
  // True when the message added a member new to the list.
  virtual bool ApplyMemberSignal(const std::shared_ptr<SignalConn>&, const common::SignalMessage&) { return false; }
  virtual bool ApplySignalConfigFromConnection(const std::shared_ptr<SignalConn>&, std::string_view /*groupKey*/,
                                               const common::SignalConfigPayload&) {
    return false;
  }
  // Read loop exit: drops the sealed database session of the socket when current.
  virtual void ForgetPTCPConnection(const std::shared_ptr<SignalConn>&) {}
  virtual void SendP2PAdvertise(bool /*force*/) {}

  // ---- direct connectivity ----
  // None before the room's manager started one or after it closed it.
  virtual std::shared_ptr<PeerConnectionHandle> PeerConnection() { return nullptr; }
  virtual Result<ICECandidateInit> ParseICECandidatePayload(const common::JsonValue&) {
    return Fail("ICE candidates not handled in this build");
  }
  virtual void SendNATProfileIfPunching() {}
  virtual void RetryPunchPeerProfile() {}
  virtual void AllowTaskPunchCandidate(std::string_view /*sender*/, const ICECandidateInit&) {}
  virtual void HandleNATProfileExchange(const common::SignalMessage&) {}
  // Waits for the start-up probe when the task asks for it, sends the
  // "file_req" and starts the task runner.
  virtual void BeginDownloadAfterStartupProbe(const std::shared_ptr<TransferTask>&) {}

  // ---- relay data paths ----
  virtual void RunRelayForward(std::string /*taskID*/, std::string /*targetFile*/, int64_t /*fileSize*/,
                               std::vector<RelayBlockAssignment>) {}
  virtual void HandleRelayReassign(common::RelayReassignPayload) {}

  // ---- online routes ----
  // False when the online file policy refuses the plan.
  virtual bool QueueOnlinePGRelayPlan(std::string_view /*taskID*/, std::string_view /*targetFile*/,
                                      int64_t /*fileSize*/, int64_t /*blockSize*/, int64_t /*totalBlocks*/,
                                      const std::vector<RelayBlockAssignment>&) {
    return false;
  }
  // False: the payload is no control message (an ordinary file request);
  // true: it was consumed (handled or dropped).
  virtual bool HandleOnlinePolicyControl(const common::SignalMessage&, const common::JsonValue& /*payload*/) {
    return false;
  }
  virtual void HandleFileRouteReply(const std::shared_ptr<SignalConn>&, const common::SignalMessage&) {}
  // Called with the App lock held: must not block or take the App lock.
  virtual std::shared_ptr<OnlinePolicySession> NewOnlinePolicyDownloadLocked(int64_t /*policyVersion*/) {
    return nullptr;
  }
  virtual std::shared_ptr<OnlinePolicySession> NewOnlinePolicyUploadLocked(const common::JsonValue& /*payload*/) {
    return nullptr;
  }

  // ---- adaptive transport and transport plugins ----
  virtual void HandleAdaptivePathSignal(const common::SignalMessage&) {}
  virtual void HandleTransportPluginSignal(const common::SignalMessage&) {}
  // The re-encoded payload of a server "transport_plugin_config"; an error
  // when the catalog does not decode.
  virtual Status ApplyTransportPluginCatalog(std::string_view /*catalogJson*/) { return Ok(); }
  virtual void SetComponentWarmupConnection(const std::shared_ptr<SignalConn>&, bool /*active*/) {}
  // This client's plugin capabilities as offered to peers.
  virtual std::vector<common::TransportPluginCapability> TransportPluginCapabilities() { return {}; }
  // The capabilities a request payload advertises (may be called with the
  // App lock held: must not block or take it).
  virtual std::vector<common::TransportPluginCapability> ParseTransportPluginAdvertisement(
      const common::JsonValue& /*payload*/) {
    return {};
  }

  // ---- relay contribution ----
  virtual void UpsertP2PPeer(std::string_view /*sender*/, const common::P2PAdvertisePayload&) {}
  virtual void NoteRelayAcceptance(std::string_view /*peer*/, std::string_view /*taskID*/) {}
  virtual void NoteRelayRejection(std::string_view /*peer*/, std::string_view /*taskID*/, std::string_view /*reason*/) {}
  virtual bool CanActAsRelay() { return false; }
  virtual void SendP2PRelayAccept(std::string_view /*requester*/, const common::JsonValue& /*relayPayload*/) {}
  virtual void SendP2PReject(std::string_view /*target*/, std::string_view /*taskID*/, std::string_view /*reason*/) {}
  // True when this client accepted requester's relay request for the task;
  // a relay plan naming this client as a relay is taken only then.
  virtual bool RelayRequestAccepted(std::string_view /*requester*/, std::string_view /*taskID*/) { return false; }
  virtual void HandleRelayProbeAssign(common::RelayProbeAssignPayload) {}
  virtual void RememberPeerPubKeyAndDerive(std::string_view /*taskID*/, std::string_view /*pubKeyHex*/) {}
  virtual void HandleRelayTunnelRelayAssign(common::RelayTunnelAssignPayload) {}
  virtual void HandleRelayTunnelAssign(common::RelayTunnelAssignPayload, uint64_t /*tunnelID*/) {}
  virtual void NoteRelayTunnelReady(std::string_view /*taskID*/, uint64_t /*tunnelID*/) {}
  virtual void MaybeStartTunnelRelayReceive(std::string_view /*taskID*/) {}
  virtual void RotateRelayTunnelLease(std::string_view /*taskID*/, std::string_view /*relayClientID*/,
                                      std::string_view /*token*/, int64_t /*expireTs*/) {}

  // ---- transfer tasks ----
  // msg is null for a termination asked for by the local user.
  virtual void TerminateTransferTask(const common::SignalMessage* /*msg*/) {}
  virtual void HandleTaskCapabilityRefresh(const common::SignalMessage&, const common::JsonValue& /*payload*/) {}
  // The task runner; started on a background task of its own.
  virtual void ProcessQueue() {}

  // ---- offline rooms ----
  virtual void ReceiveOfflineChallenge(const std::shared_ptr<SignalConn>&, const common::SignalMessage&) {}
};

}  // namespace pelorvane::app
