// The transfer task as the shared room and task state sees it. The transfer
// subsystem owns the full record and extends this one.
#pragma once

#include <cstdint>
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
  std::string FileName;   // "fileName"
  int64_t FileSize = 0;   // "fileSize": expected size in bytes
  std::string Direction;  // "direction": "download" for a receiver
  std::string Path;       // final path of the installed file (not sent to the page)
};

}  // namespace pelorvane::app
