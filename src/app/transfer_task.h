// The transfer task as the shared room and task state sees it. The transfer
// subsystem owns the full record and extends this one.
#pragma once

#include <string>
#include <string_view>

namespace pelorvane::app {

namespace task_status {
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kTransferring = "transferring";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kTerminated = "terminated";
inline constexpr std::string_view kTerminatedByPeer = "terminated_by_peer";
}  // namespace task_status

struct TransferTask {
  std::string ID;         // "id"
  std::string Status;     // "status"
  std::string Error;      // "error"
  std::string Transport;  // "transport"
};

}  // namespace pelorvane::app
