// Conflict records of a room (one per path), and the copies that keep a
// local version beside the peer's under a derived name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "folder/store/basic_filesystem.h"
#include "folder/store/local_db.h"

namespace pelorvane::folder {

inline constexpr std::string_view kConflictVersionConcurrent = "version_concurrent";
inline constexpr std::string_view kConflictCase = "case_conflict";
inline constexpr std::string_view kConflictOpen = "open";
inline constexpr std::string_view kConflictResolving = "resolving";
inline constexpr std::string_view kConflictFailed = "failed";

using ConflictResolveAction = std::string;
inline constexpr std::string_view kKeepLocal = "keep_local";
inline constexpr std::string_view kAcceptPeer = "accept_peer";
inline constexpr std::string_view kKeepBoth = "keep_both";

// Sync decision outcomes.
enum SyncOutcome : int { kSyncNothing = 0, kSyncDownload = 1, kSyncDelete = 2, kSyncConflict = 3 };

struct Conflict {
  std::string RoomID;
  std::string RelPath;
  int64_t DetectedAt = 0;  // Unix ns
  std::string MyVVJSON;
  std::string PeerVVJSON;
  std::string PeerDeviceID;
  std::string PeerSHA256;
  std::string ConflictType;
  std::string ConflictCopyPath;
  std::string Status;
  std::string ResolveAction;
  std::string LastError;
};
std::string ConflictToJSON(const Conflict& c);

inline constexpr int kMaxConflictCopies = 10;

// The texts a resolution leaves in last_error.
inline constexpr const char* kTextVersionChanged = "文件版本已变化，请重新处理冲突";
inline constexpr const char* kTextLocalChangedAgain = "本地文件已再次修改，请重新处理冲突";
inline constexpr const char* kTextCaseConflictStays = "两个文件名仅大小写不同，请重命名其中一个后重试";

Status RecordConflict(const Context& ctx, LocalDB* db, const Conflict* c);
Result<std::optional<Conflict>> GetConflict(const Context& ctx, LocalDB* db, const std::string& roomID,
                                            const std::string& relPath);
Result<std::vector<Conflict>> ListConflicts(const Context& ctx, LocalDB* db, const std::string& roomID);
Result<int64_t> CountConflicts(const Context& ctx, LocalDB* db, const std::string& roomID);

// dir + stem + ".sync-conflict-" + UTC "YYYYMMDD-HHMMSS-mmm" + "-" + the first
// 8 bytes of the device id + extension.
std::string ConflictCopyName(std::string_view relPath, std::string_view deviceID, WallTime t);
Result<std::string> WriteConflictCopy(const BasicFilesystem* fs, const std::string& relPath,
                                      const std::string& deviceID, WallTime t);
// Keeps the 10 last copies of relPath by name.
void CleanupConflictCopies(const BasicFilesystem* fs, const std::string& relPath);

}  // namespace pelorvane::folder
