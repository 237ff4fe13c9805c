// The transfer task as the shared room and task state sees it. The transfer
// subsystem owns the full record and extends this one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "common/signal_message.h"
#include "common/transport_plugin_capability.h"

namespace pelorvane::app {

namespace task_status {
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kTransferring = "transferring";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kTerminated = "terminated";
inline constexpr std::string_view kTerminatedByPeer = "terminated_by_peer";
}  // namespace task_status

// The online policy session of a task (defined by the online routes).
struct OnlinePolicySession;

struct TransferTask {
  std::string ID;         // "id"
  std::string Status;     // "status"
  std::string Error;      // "error"
  std::string Transport;  // "transport"
  std::string FileName;   // "fileName"
  int64_t FileSize = 0;   // "fileSize": expected size in bytes
  std::string Direction;  // "direction": "download" for a receiver
  std::string Path;       // final path of the installed file (not sent to the page)

  // Set when a download or an upload task is created from an offer.
  std::string OfferID;    // "offerId"
  std::string PeerID;     // "peerId": the offer's owner, or the requester of an upload
  std::string FileMD5;    // "fileMD5"
  double Progress = 0;    // "progress"
  std::vector<common::TransportPluginCapability> PluginCapabilities;
  std::vector<std::string> RelayCandidates;
  std::map<std::string, std::string> RelayGrants;
  std::string QOSClass;
  int64_t ResumeBytes = 0;
  bool startupProbeRequested = false;
  std::shared_ptr<Chan<common::SignalMessage>> startupProbeSignals;
  int adaptiveVersion = 0;
  std::shared_ptr<OnlinePolicySession> onlinePolicy;  // owned by the online routes
};

}  // namespace pelorvane::app
