// The folder scanner: keeps the own rows of one room's index in step with
// the files under its sync root, and remembers busy and failed paths so
// that they are scanned again with back-off.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "folder/store/basic_filesystem.h"
#include "folder/store/version_vector.h"

namespace pelorvane::folder {

class LocalDB;
class Matcher;
namespace sqlite {
class Pool;
class Connection;
}  // namespace sqlite

extern const Error errCaseConflict;  // "case conflict"
extern const Error errFileTooLarge;  // "folder: file exceeds 16 GiB (NFR-040)"

inline constexpr int64_t kMaxIndexedFileSize = 17179869184;  // 16 GiB
inline constexpr const char* kSelfDevice = "self";

struct scanObservation {
  FileMetadata meta;
  TimePoint since;      // scanner clock
  WallTime sinceWall;   // the same instant in calendar time (queue view)
};

struct scanFailure {
  int attempts = 0;  // 1..6
  TimePoint since;
  WallTime sinceWall;
  TimePoint next;
};

struct ScanResult {
  int64_t FilesScanned = 0;
  int64_t FilesAdded = 0;
  int64_t FilesModified = 0;
  int64_t FilesUnchanged = 0;
  int64_t FilesDeleted = 0;
  int64_t FilesDeferred = 0;
  int64_t CaseConflicts = 0;
  int64_t IgnoredEntries = 0;
  int64_t DurationMillis = 0;
};

// The counts together with the scan's error (counts gathered so far).
struct FullScanResult {
  ScanResult counts;
  Error err;
};

// A row of the folder queue view (scan rows have negative ids).
struct QueueItem {
  int64_t ID = 0;
  std::string Direction;
  std::string RelPath;
  int64_t FileSize = 0;
  int64_t ProgressBytes = 0;
  std::string State;
  int Priority = 0;
  int64_t DetectedAt = 0;  // Unix ns
  int64_t CompletedAt = 0;
  std::string ErrorText;
};
std::string QueueItemToJSON(const QueueItem& q);

// Negative, stable id of a scan row: -(low 52 bits of FNV-1a(room, 0, path) + 1).
int64_t scanQueueID(const std::string& roomID, const std::string& relPath);

// Replays the room's install journal (all rows when rel is empty, or the
// one of rel); the sync engine gives the scanner its own.
using InstallRecovery = std::function<Status(const Context& ctx, const std::string& rel)>;

using ObservedSnapshot = std::map<std::string, uint64_t>;

class Scanner {
 public:
  // The scan lock; folder sync takes it too (lock or try-lock).
  std::mutex& scanMu() { return scanMu_; }

  void SetQuietPeriod(Duration d);
  // The clock of quiet periods, deferred entries and retry times.
  void SetClock(std::shared_ptr<Clock> clock);
  // Run before every full scan and before a path is looked at; none: no journal.
  void SetInstallRecovery(InstallRecovery fn);
  // Called, under the scan lock, when a scan ends because the folder's root
  // or layout marker is missing (errSyncFolderMissing); the scan recorded
  // nothing.
  void SetFolderMissingHook(std::function<void()> fn);

  FullScanResult FullScan(const Context& ctx);
  Status ScanPath(const Context& ctx, const std::string& rel);
  Status ScanPathForced(const Context& ctx, const std::string& rel);
  std::vector<std::string> DeferredPaths();

  // Change observation.
  void observeChange(const std::string& rel);
  ObservedSnapshot snapshotObserved(const std::string& rel);
  // Call with the scan lock held.
  void finishObservedScan(const ObservedSnapshot& snap, bool ok);
  // The observation number, the observed, deferred and failed paths; call
  // with the scan lock held.
  struct progressCounts {
    uint64_t observation = 0;
    size_t observed = 0, deferred = 0, failed = 0;
  };
  progressCounts progressCountsLocked();
  uint64_t observationNumber();

  // Retry (recordScanResult runs under the scan lock).
  void recordScanResult(const std::string& rel, const Error& err);
  std::vector<std::string> retryPaths();
  // The scanner's part of the queue view and of the retry button.
  std::vector<QueueItem> DeferredScanItems();
  bool RetryFailedScan(int64_t id);

  // The whole-folder failure, when one is recorded (takes the scan lock).
  std::optional<scanFailure> folderFailure();
  const std::string& roomID() const { return roomID_; }

  // internal (NewScanner)
  Scanner(std::shared_ptr<BasicFilesystem> fs, std::shared_ptr<LocalDB> ldb, std::shared_ptr<const Matcher> ignore,
          std::string roomID, std::string selfDeviceID, std::shared_ptr<localCounter> counter);

 private:
  struct scanState;
  struct hashedFile;
  class hashAhead;
  class writeBatch;
  enum class Outcome { Added, Modified, Unchanged };

  // Opens rel for a stable read and hashes it when it is still what the walk saw.
  hashedFile openAndHash(const Context& ctx, const FileMetadata& meta) const;

  Status fullScanLocked(const Context& ctx, sqlite::Connection& c, ScanResult& res,
                        std::map<std::string, Error>& pathFaults);
  Status scanPathLocked(const Context& ctx, const std::string& rel);
  Status scanSubtree(const Context& ctx, sqlite::Connection& c, const std::string& dir);
  // One walked entry of a scan; seen gets the paths that count as present.
  Status entryStep(const Context& ctx, sqlite::Connection& c, const FileMetadata& meta, ScanResult& res,
                   std::set<std::string>& seen, std::map<std::string, Error>& pathFaults, bool& skipDir);
  // pathFault: the error concerns this file alone (too large, unreadable).
  Result<Outcome> upsertFile(const Context& ctx, sqlite::Connection& c, const FileMetadata& meta, bool& pathFault);
  Result<Outcome> upsertDir(const Context& ctx, sqlite::Connection& c, const FileMetadata& meta);
  Status recordCaseConflict(const Context& ctx, sqlite::Connection& c, const std::string& rel,
                            const std::string& peerDevice);
  // Marks live own rows not in seen (below prefix when not empty: "dir/").
  Result<int64_t> markDeletedNotInSet(const Context& ctx, sqlite::Connection& c, const std::set<std::string>& seen,
                                      const std::string& prefix);
  Status markPathDeleted(const Context& ctx, sqlite::Connection& c, const std::string& rel);
  // Whether rel is not on disk (a failure to look is not "gone").
  bool nameGone(const std::string& rel) const;
  // Whether meta has stayed unchanged for the quiet period: written at least
  // that long ago, or seen with the same size, time and mode that long.
  bool quietNow(const FileMetadata& meta);
  // quietNow, remembering meta as first seen now when it is not quiet.
  bool fileIsQuiet(const FileMetadata& meta);
  Result<std::string> bumpVector(const std::string& stored);
  void remember(const FileMetadata& meta);
  void dropEntries(const std::string& rel);
  // Names the path rules cannot carry; logged once per name.
  bool unsupportedName(const std::string& rel);
  TimePoint now() const { return clock_->Now(); }
  Status recoverInstalls(const Context& ctx, const std::string& rel);
  // Before a write of a scan: opens the scan's batch when one runs.
  Status writing(const Context& ctx);
  // Before a hash of size bytes: ends the batch when the wait could hold
  // the write lock long.
  Status beforeHash(int64_t size);

  std::shared_ptr<BasicFilesystem> fs_;
  std::shared_ptr<LocalDB> ldb_;
  std::shared_ptr<const Matcher> ignore_;
  std::string roomID_;
  std::string selfDeviceID_;
  std::shared_ptr<localCounter> counter_;
  std::mutex scanMu_;
  Duration quietPeriod_{0};
  std::map<std::string, scanObservation> deferred_;
  std::map<std::string, scanFailure> failed_;
  std::map<std::string, bool> forced_;
  std::shared_ptr<Clock> clock_;
  std::mutex observedMu_;
  std::optional<std::map<std::string, uint64_t>> observed_;
  uint64_t observation_ = 0;
  std::set<std::string> loggedNames_;
  // Workers hashing files ahead of a full scan's walk (during a full scan only).
  hashAhead* ahead_ = nullptr;
  // The writes of a full or subtree scan, committed together (during it only).
  writeBatch* batch_ = nullptr;
  InstallRecovery installRecovery_;
  std::function<void()> folderMissing_;
  void noteScanError(const Error& err);
};

Result<std::unique_ptr<Scanner>> NewScanner(std::shared_ptr<BasicFilesystem> fs, std::shared_ptr<LocalDB> ldb,
                                            std::shared_ptr<const Matcher> ignore, const std::string& roomID,
                                            const std::string& selfDeviceID, std::shared_ptr<localCounter> counter);

}  // namespace pelorvane::folder
