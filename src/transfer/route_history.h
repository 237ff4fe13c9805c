// The routes that carried a task's confirmed bytes: one piece of evidence per
// observed path, in order, kept on the task under the App's lock, and the
// route report that the task's completion report carries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace pelorvane::transfer {

struct TransferTask;

inline constexpr size_t kMaxRouteHistory = 32;

struct TransferRouteEvidence {
  std::string engine = "unknown";
  std::string route = "unknown";
  std::string protocol = "unknown";
  std::string iceProtocol = "unknown";
  std::string relayProtocol = "unknown";
  std::string nodeID;
  std::string source = "unknown";
  int64_t observedAtUnixMs = 0;
  int64_t confirmedBytes = 0;
  uint64_t generation = 0;
  bool operator==(const TransferRouteEvidence&) const = default;
};

struct TransferRouteReport {
  int version = 1;
  std::string outcome = "ended";
  TransferRouteEvidence final;
  std::vector<TransferRouteEvidence> paths;
  bool truncated = false;
};

// The route fields of a task (touched only under the App's lock).
struct TaskRouteState {
  std::vector<TransferRouteEvidence> history;  // at most kMaxRouteHistory
  TransferRouteEvidence final;
  WallTime proofAt{};
  uint64_t sampleGeneration = 0;
  int64_t sampleBytes = 0;
  bool truncated = false;
};

// Takes a route sample when the task's observed file progress advanced
// since the last sample.
void RecordTaskRouteEvidenceLocked(TransferTask& task);
// Records the task's current path as observed at `at`; nothing when the path
// is not an active "p2p" or "relay" path of this task with a known source.
void RecordObservedRouteLocked(TransferTask& task, WallTime at);
// The report of the routes; a terminated transfer's outcome is its
// connection phase at now.
TransferRouteReport TaskRouteReportLocked(TransferTask& task, WallTime now);

// The engine behind a task's `Transport` label.
std::string RouteEngine(std::string_view transport);

}  // namespace pelorvane::transfer

namespace pelorvane {
class JsonWriter;
namespace transfer {
// JSON of the evidence and of the report (keys as the server reads them).
void WriteRouteEvidence(JsonWriter& w, const TransferRouteEvidence& e);
void WriteRouteReport(JsonWriter& w, const TransferRouteReport& r);
}  // namespace transfer
}  // namespace pelorvane
