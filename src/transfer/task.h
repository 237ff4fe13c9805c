// The transfer task: one file moving between this client and one peer of the
// room, in either direction. Every route writes it (under the App's lock),
// the page reads its JSON form, and copyTransferSnapshot is the only way a
// task leaves the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "common/adaptive_path.h"
#include "common/signal_message.h"
#include "common/transport_plugin_capability.h"
#include "common/transport_plugin_payload.h"
#include "core/relay/relay_plan.h"
#include "transfer/connection_diagnostics.h"
#include "transfer/route_history.h"
#include "transfer/transport_path.h"

namespace pelorvane::online {
// The online policy session of a task (owned by the online routes).
struct OnlinePolicySession;
}  // namespace pelorvane::online

namespace pelorvane::transfer {

namespace task_status {
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kTransferring = "transferring";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kTerminated = "terminated";
inline constexpr std::string_view kTerminatedByPeer = "terminated_by_peer";
}  // namespace task_status

// The transport modes of the ladder, and the labels that name them in
// `Transport` where they differ.
namespace mode {
inline constexpr std::string_view kDirectP2P = "DirectP2P";
inline constexpr std::string_view kPeerRelay = "PeerRelay";
inline constexpr std::string_view kServerRelay = "ServerRelay";
inline constexpr std::string_view kServerSTUNRelay = "ServerSTUNRelay";
inline constexpr std::string_view kPGRelay = "PGRelay";
inline constexpr std::string_view kPeerRelayLabel = "PeerRelayClientSTUN";
}  // namespace mode

// "completed", "failed", "terminated" or "terminated_by_peer": a task never
// leaves these.
bool IsEndedStatus(std::string_view status);

using online::OnlinePolicySession;

// A database multi-relay plan queued on a download.
struct OnlinePGRelayPlan {
  int64_t blockSize = 0;
  int64_t totalBlocks = 0;
  std::vector<core::relaypath::RelayBlockAssignment> assignments;
};

// One reading of an online channel's rate.
struct OnlineTransportRate {
  int64_t bytesPerSecond = 0;
  int64_t lastDataAtUnixMs = 0;
  bool operator==(const OnlineTransportRate&) const = default;
};

// The rate readings of an online channel as the page sees them.
struct OnlineTransportRates {
  std::string taskId;
  uint64_t sequence = 0;
  std::string direction;
  bool dual = false;
  bool closed = false;  // left out when false
  std::optional<OnlineTransportRate> local, previous, peer;  // left out when absent
  bool operator==(const OnlineTransportRates&) const = default;
};
std::string OnlineTransportRatesJson(const OnlineTransportRates& r);

struct TransferTask;

// The frozen completion report of a task (built by the report code).
struct TransferCompletionNotice;

// The live rate state of an online route (owned by the online routes).
// Both members are called with the App's lock held.
class OnlineTransportRateState {
 public:
  virtual ~OnlineTransportRateState() = default;
  // True while the state still belongs to the active, unfinished task of the
  // current room and its route is alive.
  virtual bool CurrentLocked(const TransferTask& task, std::string_view room) const = 0;
  int64_t recordedBytes = 0;
  WallTime recordedAt{};
};

// The adaptive stage's hold on a task (owned by the adaptive stage).
class AdaptiveTaskState {
 public:
  virtual ~AdaptiveTaskState() = default;
  virtual void Cancel() = 0;
};

// A plugin failure time that a task wrote: the time before it and the time
// it recorded (restored when the task is cancelled).
struct PluginFailureWrite {
  std::optional<WallTime> previous;
  WallTime recorded{};
};

// The pending capability refresh of a task.
struct PluginCapabilityRefresh {
  std::string id;
  std::shared_ptr<Signal> done;
  bool ended = false;
  Context ctx;
  std::optional<TimePoint> deadline;
};

struct TransferTask {
  std::string ID;         // "id"
  std::string Status;     // "status"
  std::string Error;      // "error"
  std::string Transport;  // "transport"
  std::string OfferID;    // "offerId"
  std::string PeerID;     // "peerId", left out when empty
  std::string FileName;   // "fileName"
  int64_t FileSize = 0;   // "fileSize"
  std::string Direction;  // "direction": "download" or "upload"
  double Progress = 0;    // "progress": at most 99.9 until "completed"
  std::string Path;       // not sent: the offered file, or the installed download
  double PeakSpeed = 0, AvgSpeed = 0, ValleySpeed = 0;  // MiB/s
  double Duration = 0;                                    // seconds
  std::shared_ptr<const TransportPathState> TransportPath;  // left out when absent
  std::optional<pelorvane::transfer::OnlineTransportRates> OnlineTransportRates;  // left out when absent
  std::string RelayNodeID;  // left out when empty
  bool RelayRecommended = false;
  std::vector<std::string> RelayCandidates;         // left out when empty
  std::map<std::string, std::string> RelayGrants;  // left out when empty
  std::string QOSClass;                             // left out when empty
  std::string FileMD5;                              // left out when empty
  int64_t ResumeBytes = 0;
  bool FallbackToPG = false;
  int64_t LatencyMS = 0;
  std::vector<common::TransportPluginCapability> PluginCapabilities;  // not sent
  bool NetworkProbeWaiting = false;       // left out when false
  int64_t NetworkProbeDeadlineUnixMs = 0;  // left out when 0

  // ---- not sent to the page ----
  // Start-up probe.
  bool startupProbeRequested = false;
  bool startupProbePeerChecked = false;     // the peer wait is over
  std::string startupProbeNegotiationID;    // 32 lowercase hex characters
  std::shared_ptr<Chan<common::SignalMessage>> startupProbeSignals;
  // Plugin transfers.
  std::string pluginFileNegotiationID;  // negotiation of the plugin file now running
  std::string pluginFileSessionID;
  std::string pluginFilePluginID;
  std::string pluginFileNodeID;
  std::function<void(pelorvane::Error)> pluginFileCancel;
  std::optional<common::TransportPluginPayload> pluginPendingRetry;
  std::string pluginLatestCapabilitiesID;
  std::vector<std::string> pluginSeenCapabilitiesIDs;  // at most 16
  bool pluginCapabilitiesOverflow = false;
  CancelFunc pluginTaskCancel;
  std::map<std::string, PluginFailureWrite> pluginFailureWrites;
  std::optional<PluginCapabilityRefresh> pluginCapabilityRefresh;
  // Adaptive stage.
  int adaptiveVersion = 0;
  bool adaptiveDisabled = false;
  std::shared_ptr<Chan<common::AdaptivePathPayload>> adaptiveSignals;
  std::shared_ptr<AdaptiveTaskState> adaptiveState;
  std::set<std::string> adaptivePastSessions;
  bool adaptiveReplying = false;  // a reply to a hello while disabled is being written
  // Task runner: closed when the runner that took the task ends.
  std::shared_ptr<Signal> queueDone;
  // Phase log.
  std::optional<TaskConnectionLog> connectionDiagnostics;
  // Progress observer.
  uint64_t fileProgressGeneration = 0;
  int64_t fileObservedBytes = 0;
  WallTime fileObservedAt{};
  WallTime fileProgressEmittedAt{};
  // Online routes.
  std::shared_ptr<OnlineTransportRateState> onlineTransportRate;
  std::shared_ptr<OnlinePolicySession> onlinePolicy;
  std::optional<OnlinePGRelayPlan> pgRelayPlan;
  // Routes that carried the confirmed bytes, and the report frozen at the end.
  TaskRouteState routes;
  std::shared_ptr<const TransferCompletionNotice> completionNotice;
};

// A detached copy for the page or for keeping after the task is gone: its
// own rate readings, phase log and path; the live handles dropped. Null in,
// null out.
std::shared_ptr<TransferTask> copyTransferSnapshot(const TransferTask* task);
TransferTask copyTransferSnapshot(const TransferTask& task);

// The task as the page receives it.
std::string TransferTaskJson(const TransferTask& task);

// The confirmed bytes of a byte count b: the larger of ResumeBytes and b,
// at most FileSize when that is above 0, never below 0.
int64_t ConfirmedBytes(const TransferTask& task, int64_t b);
// Progress from a byte count: 100 once "completed"; otherwise, with a known
// size, the confirmed share in percent, at most 99.9. Without a size the
// progress stays as it is.
double ProgressFromBytes(const TransferTask& task, int64_t b);

}  // namespace pelorvane::transfer
