// The room's history of file transfers with its peers: files received
// ("down") and files served block by block ("up"), with the keys that fold
// repeated events into one row, the upload queue mirror, and retention.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "folder/store/local_db.h"
#include "folder/sync/peer_payloads.h"
#include "folder/sync/queues.h"

namespace pelorvane::folder {

inline constexpr std::string_view kResultSent = "sent";
inline constexpr std::string_view kResultReceived = "received";
inline constexpr std::string_view kResultFailed = "failed";
inline constexpr std::string_view kResultPartial = "partial";
inline constexpr int kHistoryKeepRows = 500;
inline constexpr Duration kHistoryKeepAge = std::chrono::hours(24 * 7);

struct TransferHistoryItem {
  int64_t ID = 0;                     // "id"
  std::string Direction;              // "direction"
  std::string RelPath;                // "rel_path"
  int64_t FileSize = 0;               // "file_size"
  int64_t StartedAtMS = 0;            // "started_at_ms", 0 without a start
  int64_t CompletedAtMS = 0;          // "completed_at_ms"
  std::optional<int64_t> DurationMS;  // "duration_ms", null when unknown
  std::string Result;                 // "result"
  int64_t QueueID = 0;                // "queue_id"
  std::string PeerDeviceID;           // "peer_device_id"
};
std::string TransferHistoryItemToJSON(const TransferHistoryItem& it);

// The history identity the install journal keeps beside a received entry.
struct pendingTransferIdentity {
  std::string TransferKey;   // "history_transfer_key", left out when empty
  int64_t QueueID = 0;       // "history_queue_id", left out when 0
  std::string PeerDeviceID;  // "history_peer_device_id", left out when empty
};
// The identity's keys as members to add to a journal object.
void appendPendingIdentity(JsonWriter& w, const pendingTransferIdentity& id);
// The identity inside a journal row's JSON (other keys ignored).
Result<pendingTransferIdentity> parsePendingIdentity(std::string_view fileInfoJSON);

// sha256 of the compact array [peer, transfer_id, rel_path, file_sha256].
std::string uploadHistoryKey(std::string_view peer, const RequestPayload& req);
// "recovered:" + sha256 of the entry's JSON form.
std::string recoveredTransferKey(const FileInfo& f);

// The engine's part of the history: one per room, holding historyMu.
class TransferHistory {
 public:
  TransferHistory(std::shared_ptr<LocalDB> db, std::string roomID, std::string selfDeviceID,
                  std::shared_ptr<Clock> clock = nullptr);

  // sha256 of [own device id, room id, row id, detected_at, rel_path, expected sha256].
  std::string downloadTransferID(const DownloadEntry& row) const;
  Status beginDownloadHistory(const Context& ctx, const DownloadEntry& row, bool resuming);
  // result "partial" or "failed"; errors are dropped.
  void endDownloadHistory(const Context& ctx, const DownloadEntry& row, std::string_view result);

  // The size of the live own file the request names.
  Result<int64_t> beginUploadHistory(const Context& ctx, const std::string& peer, const RequestPayload& req);
  Status recordUploadHistory(const Context& ctx, const std::string& peer, int64_t fileSize, int64_t blockLen,
                             const RequestPayload& req);
  void failUploadHistory(const Context& ctx, const std::string& peer, const RequestPayload& req);
  // Closes the open uploads of a peer (all peers when empty) as "partial".
  Status closeUploadHistory(const Context& ctx, const std::string& peer);
  // Prunes the history at the first call and then at every
  // kCleanupEvery-th: a pruning reads the whole table, and the history's
  // list shows its newest kHistoryKeepRows rows whatever lies beyond them.
  void cleanupTransferHistory(const Context& ctx);
  static constexpr uint64_t kCleanupEvery = 32;

  // Brings the upload queue row of the requested file up to date from its
  // history entry; never fails. Takes historyMu.
  void recordUploadActivity(const Context& ctx, const std::string& peer, const RequestPayload& req);

  std::mutex& historyMu() { return historyMu_; }

 private:
  void recordUploadActivityLocked(const Context& ctx, const std::string& peer, const RequestPayload& req);
  int64_t nowMs() const { return clock_->UnixMilli(); }

  std::shared_ptr<LocalDB> db_;
  std::string roomID_;
  std::string selfDeviceID_;
  std::shared_ptr<Clock> clock_;
  std::mutex historyMu_;
  std::atomic<uint64_t> cleanups_{0};
};

// Inside the transaction that records a downloaded file: marks its history
// row "received", or inserts one under the journal's identity (or a
// recovered key).
Status completeReceiveHistory(const Context& ctx, sqlite::Connection& tx, const std::string& roomID,
                              const FileInfo& installed, int64_t nowMs);

// Deletes finished rows completed more than 7 days ago and all but the
// newest 500 finished rows of the database; open rows stay.
Status CleanupTransferHistory(const Context& ctx, LocalDB* db, WallTime now);
// The room's finished rows of the last 7 days, newest first, at most 500.
Result<std::vector<TransferHistoryItem>> ListTransferHistory(const Context& ctx, LocalDB* db,
                                                             const std::string& roomID, WallTime now);

// Served ranges: sorted [start, end) pairs, touching ones joined.
using ByteRanges = std::vector<std::pair<int64_t, int64_t>>;
// Most separate ranges one upload row keeps; a block that would leave more
// is refused like a range outside the file.
inline constexpr size_t kMaxSentRanges = 4096;
Result<ByteRanges> parseRanges(std::string_view json);
std::string rangesJSON(const ByteRanges& r);
ByteRanges addRange(ByteRanges r, int64_t start, int64_t end);

}  // namespace pelorvane::folder
