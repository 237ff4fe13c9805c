// The download queue (what this device still has to fetch, one row per path
// and peer), the upload queue (a mirror of what it served), and the peer
// devices with their last contact.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "folder/store/local_db.h"
#include "folder/store/scanner.h"
#include "folder/sync/peer_payloads.h"

namespace pelorvane::folder {

inline constexpr int64_t kLargeFileBytes = int64_t{1} << 30;  // priority 1 above this
inline constexpr Duration kPeerOnlineWindow = std::chrono::seconds(90);

inline constexpr std::string_view kStateQueued = "queued";
inline constexpr std::string_view kStateInProgress = "in_progress";
inline constexpr std::string_view kStateDone = "done";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kErrFileBusy = "file_busy";
inline constexpr std::string_view kErrRetryPending = "retry_pending";

struct DownloadEntry {
  int64_t ID = 0;
  std::string RoomID;
  std::string RelPath;
  std::string PeerDeviceID;
  std::string ExpectedSHA256;
  int BlockIndex = 0;
  int64_t Offset = 0;
  int64_t ExpectedSize = 0;
  int64_t FileTotalSize = 0;
  int Priority = 0;
  std::string State;
  int64_t ProgressBytes = 0;
  int64_t DetectedAt = 0;                // Unix ns
  std::optional<int64_t> StartedAt;      // Unix ns
  std::optional<int64_t> FinishedAt;     // Unix ns
  std::string ErrorMsg;
  int Attempts = 0;
};

inline int filePriority(int64_t size) { return size > kLargeFileBytes ? 1 : 0; }

class DownloadQueue {
 public:
  DownloadQueue(std::shared_ptr<LocalDB> db, std::shared_ptr<Clock> clock = nullptr)
      : db_(std::move(db)), clock_(clock ? std::move(clock) : Clock::Real()) {}

  Status RecoverInterrupted(const Context& ctx, const std::string& roomID);
  Status Enqueue(const Context& ctx, std::vector<DownloadEntry> entries);
  Result<std::optional<DownloadEntry>> DequeueOne(const Context& ctx, const std::string& roomID);
  // The next due row of the peer (any peer when empty), now "in_progress".
  Result<std::optional<DownloadEntry>> dequeueForPeer(const Context& ctx, const std::string& roomID,
                                                      const std::string& peer);
  // Up to limit rows of the peer that dequeueForPeer would hand out next, in
  // its order; their state is left as it is.
  Result<std::vector<DownloadEntry>> peekForPeer(const Context& ctx, const std::string& roomID,
                                                 const std::string& peer, int limit);
  Status deferRetry(const Context& ctx, int64_t id, Duration delay, bool busy);
  Status MarkDone(const Context& ctx, int64_t id);
  Status MarkFailed(const Context& ctx, int64_t id, const std::string& message);
  Status UpdateProgress(const Context& ctx, int64_t id, int64_t bytes);
  Result<std::map<std::string, int>> CountByState(const Context& ctx, const std::string& roomID);
  Result<int64_t> CleanupDone(const Context& ctx, const std::string& roomID, int64_t cutoffNs);

  LocalDB& db() const { return *db_; }
  Clock& clock() const { return *clock_; }

 private:
  std::shared_ptr<LocalDB> db_;
  std::shared_ptr<Clock> clock_;
};

class UploadQueue {
 public:
  explicit UploadQueue(std::shared_ptr<LocalDB> db) : db_(std::move(db)) {}
  Result<int64_t> CleanupDone(const Context& ctx, const std::string& roomID, int64_t cutoffNs);

 private:
  std::shared_ptr<LocalDB> db_;
};

// Queues the peer's version of a regular, live file unless this device's
// live entry already has that digest.
Status DiffAndEnqueueDownload(const Context& ctx, LocalDB* db, DownloadQueue& q, const std::string& roomID,
                              const std::string& peer, const FileInfo& entry);

// The room's download rows, then its upload rows.
Result<std::vector<QueueItem>> ListQueueItems(const Context& ctx, LocalDB* db, const std::string& roomID);
// A "failed" row back to "queued" with no attempts; deleting one.
Status RetryQueueItem(const Context& ctx, LocalDB* db, int64_t id, const std::string& direction);
Status ClearQueueItem(const Context& ctx, LocalDB* db, int64_t id, const std::string& direction);
// "up" -> upload_queue, "down" -> download_queue.
Result<std::string> queueTable(const std::string& direction);

// Records that the peer was seen; empty names keep the stored ones.
Status UpsertPeerOnline(const Context& ctx, LocalDB* db, const std::string& roomID, const std::string& peer,
                        const std::string& displayName, const std::string& hostName, WallTime seen);
// True when the peer's last contact is at most 90 seconds old.
Result<bool> PeerOnline(const Context& ctx, LocalDB* db, const std::string& roomID, const std::string& peer,
                        WallTime now);

}  // namespace pelorvane::folder
