// The client diagnostics reporter: derives events from the current
// transfer's snapshots (phase, attempt and route changes), queues them (at
// most 64, oldest dropped) for the current room and hands out what one
// "client_diagnostics" message carries (the snapshot and up to 16 events).
// The loop sends every 5 s and sooner on a wake-up, never twice within a
// second.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "common/transfer_window.h"
#include "reports/diagnostic_event.h"
#include "transfer/route_history.h"

namespace pelorvane::reports {

inline constexpr size_t kMaxQueuedEvents = 64;
inline constexpr size_t kMaxEventsPerMessage = 16;
inline constexpr Duration kDiagnosticsTick = std::chrono::seconds(5);
inline constexpr Duration kDiagnosticsMinGap = std::chrono::seconds(1);
inline constexpr int64_t kMaxPhaseDurationMs = 86400000;

struct ClientDiagnosticsSnapshot {
  std::string clientVersion;
  uint64_t sequence = 0;
  int64_t observedAtUnixMs = 0;
  std::string nat = "unknown";
  std::string reachability = "unknown";
  int64_t natObservedAtUnixMs = 0;
  std::string taskID, offerID, direction;
  std::string phase = "idle";
  std::string engine = "unknown", route = "unknown", protocol = "unknown", iceProtocol = "unknown",
              relayProtocol = "unknown";
  std::string nodeID;
  uint64_t generation = 0;
  std::string source = "unknown";
  int64_t pathObservedAtUnixMs = 0;
  int64_t confirmedBytes = 0;
  int64_t observedBytes = 0;
  int64_t fileSize = 0;
  double speedMbps = 0;
  int attempt = 0;
  int64_t windowChunks = 0, windowBytes = 0, inFlightBytes = 0, ackWaitMs = 0, commitMs = 0;
};

// The window figures of a transfer wire (defined below the routes).
using common::DiagnosticWire;
using common::TransferWindowStats;

inline constexpr Duration kStallAfter = std::chrono::seconds(15);
inline constexpr Duration kFreshEvidence = std::chrono::seconds(20);

// The route of an event, from a snapshot or from route evidence.
template <class From>
void SetEventRoute(ClientDiagnosticEvent& e, const From& from) {
  e.engine = from.engine;
  e.route = from.route;
  e.protocol = from.protocol;
  e.iceProtocol = from.iceProtocol;
  e.relayProtocol = from.relayProtocol;
  e.nodeID = from.nodeID;
}

// The snapshot of a task (the idle default for none); the caller holds the
// App's lock. Route fields come from the task's last route evidence only
// while it is fresh: the task runs on an active path of that generation
// and the proof is at most 20 s old.
ClientDiagnosticsSnapshot ClientTaskSnapshotLocked(transfer::TransferTask* task, WallTime now);
// The final route of an ended task with its confirmed bytes, if it has one.
std::optional<transfer::TransferRouteEvidence> EndedTaskEvidenceLocked(const transfer::TransferTask* task);

// The actor and code of an event stage.
std::pair<std::string, std::string> DiagnosticStageActorCode(std::string_view stage);
// A short reason code for a failed file transfer.
std::string DiagnosticFileErrorCode(const Error& err);

std::string ClientDiagnosticEventJson(const ClientDiagnosticEvent& e);
// {"version":1,"snapshot":{...},"events":[...]} (events left out when none).
std::string ClientDiagnosticsPayloadJson(const ClientDiagnosticsSnapshot& s,
                                         const std::vector<ClientDiagnosticEvent>& events);

class ClientDiagnosticsReporter {
 public:
  explicit ClientDiagnosticsReporter(std::shared_ptr<Clock> clock = nullptr);
  ~ClientDiagnosticsReporter();

  // Stores the snapshot as the last one of the room and derives at most one
  // event from it (the route of `evidence` when given). The caller has
  // checked that room is the current room. True when an event was added.
  bool RecordSnapshot(std::string_view room, WallTime now, const transfer::TransferRouteEvidence* evidence,
                      const ClientDiagnosticsSnapshot& s);
  // Gives the event its identifier and queues it for the room.
  void QueueEvent(std::string_view room, ClientDiagnosticEvent e);

  struct Message {
    std::string room;
    ClientDiagnosticsSnapshot snapshot;
    std::vector<ClientDiagnosticEvent> events;
  };
  // The next message for the room: its sequence, the speed since the last
  // message about the task, the oldest events.
  Message Prepare(std::string_view room, ClientDiagnosticsSnapshot s, WallTime now);
  // The message went out: its events leave the queue if they still head it.
  void Sent(const Message& m);

  size_t QueuedEvents();

  // Runs the loop once per reporter until ctx ends: step is one send step.
  void Start(const Context& ctx, std::function<void(const Context&)> step);
  // Asks for a send soon (dropped when one is pending or before Start).
  void Wake();

 private:
  void resetForRoomLocked(std::string_view room);
  void queueLocked(ClientDiagnosticEvent e);
  void loop(const Context& ctx, const std::function<void(const Context&)>& step);

  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool wake_ = false;
  bool tick_ = false;
  std::deque<ClientDiagnosticEvent> events_;
  uint64_t sequence_ = 0;
  uint64_t eventID_ = 0;
  std::string group_;
  std::optional<ClientDiagnosticsSnapshot> last_;
  WallTime phaseAt_{};
  std::string sampleTask_;
  int64_t sampleBytes_ = 0;
  WallTime sampleAt_{};
  std::shared_ptr<Timer> ticker_;
  CancelFunc stop_;
  std::thread thread_;
};

}  // namespace pelorvane::reports
