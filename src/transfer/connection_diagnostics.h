// The phase log of a task: where its connection stands, in fixed user texts.
// Routes report stages into it; the log also derives phases from the task's
// status, byte counts, probe flag and path. Every function that takes a task
// expects the App's lock held exclusively by the caller.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace pelorvane::transfer {

struct TransferTask;

inline constexpr size_t kMaxConnectionEvents = 64;

struct TaskConnectionEvent {
  WallTime at{};
  std::string phase;
  int value = 0;  // attempt number, or the wait in whole seconds
};

struct TaskConnectionLog {
  std::string phase;
  WallTime phaseStartedAt{};
  WallTime updatedAt{};
  WallTime lastFileProgress{};
  WallTime retryAt{};  // zero: no try due
  int attempt = 0;
  int64_t confirmedBytes = 0;
  uint64_t sequence = 0;
  std::deque<TaskConnectionEvent> events;  // oldest first
};

// What the page receives; times in Unix milliseconds (0 for none).
struct TaskConnectionDiagnostics {
  std::string TaskID;
  uint64_t Sequence = 0;
  int64_t ObservedAtUnixMs = 0;
  int64_t UpdatedAtUnixMs = 0;
  std::string Phase;
  int64_t PhaseStartedAtUnixMs = 0;
  int64_t RetryAtUnixMs = 0;
  int64_t LastProgressAtUnixMs = 0;
  int Attempt = 0;
  int64_t FileBytes = 0;
  int64_t ProcessedBytes = 0;
  std::string PhaseText;
  std::string ActivityText;
  std::vector<std::string> SafeLines;
  bool Ended = false;
};
std::string TaskConnectionDiagnosticsJson(const TaskConnectionDiagnostics& d);

// One process-wide, strictly growing sequence shared by every task.
uint64_t NextDiagnosticsSequence();

// The user text of a phase ("开始第 3 次尝试"); unknown phases give
// "等待传输开始".
std::string ConnectionProductText(std::string_view phase, int value);
// The headline a snapshot shows for the log's current phase at now.
std::string ConnectionPhaseText(const TaskConnectionLog& log, WallTime now);
// "[YYYY-MM-DD HH:MM:SS] text" in local time.
std::string SafeLine(WallTime at, std::string_view text);
int64_t UnixMs(WallTime t);

// Creates the log on first use and applies the derivations (terminal phase,
// confirmed bytes, probe wait, an active path).
TaskConnectionLog& TaskConnectionStateLocked(TransferTask& task, WallTime now);

// Records one reported stage ("retrying" becomes "resuming" once bytes are
// confirmed; a wait above 0 sets the next try). Returns the stored phase.
std::string RecordConnectionStage(TransferTask& task, std::string_view phase, int value, Duration wait,
                                  WallTime now);

TaskConnectionDiagnostics ConnectionSnapshotLocked(TransferTask& task, WallTime now);
// The answer for a task that is neither active nor the last one.
TaskConnectionDiagnostics EndedConnectionSnapshot(std::string_view taskID, WallTime now);

}  // namespace pelorvane::transfer
