// The completion report of a transfer task: one JSON object frozen once at
// the task's end, under the App's lock, and handed to the report outbox.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "reports/diagnostic_event.h"
#include "transfer/task.h"

namespace pelorvane::transfer {

struct TransferCompletionNotice {
  std::string server;  // the server key the report is bound to; empty when the destination is invalid
  std::string body;    // the report's JSON; empty when it could not be written
  std::string group;   // the room key
  reports::ClientDiagnosticEvent event;  // sent when the report cannot be kept
};

}  // namespace pelorvane::transfer

namespace pelorvane::reports {

inline constexpr std::string_view kDefaultServerHost = "127.0.0.1:50010";

// What the report needs of the App, read under its lock.
struct ReportContext {
  std::string clientID;
  std::string natType;
  std::string roomID;
  std::string appVersion;  // "" without a configuration
  std::string serverHost;  // "" without a configuration
  int32_t slowSideCode = 0;
  std::string punchStrategy, localNATClass, remoteNATClass;
};

// "errorReason" of a task error: "" for none, one of the reason codes
// itself, else "transfer_failed".
std::string ReportErrorReason(std::string_view error);

// The report object's JSON.
Result<std::string> BuildTransferReport(transfer::TransferTask& task, const ReportContext& ctx,
                                        std::string_view peerID, std::string_view peerNATType, WallTime now);

// Freezes the task's report once: a task that already has a notice keeps
// it. Null for no task. The caller holds the App's lock.
std::shared_ptr<const transfer::TransferCompletionNotice> FreezeTransferCompletionLocked(
    transfer::TransferTask* task, const ReportContext& ctx, std::string_view peerID, std::string_view peerNATType,
    WallTime now);

}  // namespace pelorvane::reports
