// Content-addressed versions of a synced folder's files: blobs under
// ".pvsync/versions/<2 hex>/<64 hex>" and their local_versions rows. Times
// come from the context's clock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/clock.h"

namespace pelorvane {
class Sha256Hasher;
}

namespace pelorvane::folder {

class BasicFilesystem;
class LocalDB;

struct VersionEntry {
  std::string RoomID;
  std::string RelPath;
  std::string SHA256;
  int64_t Size = 0;
  int64_t CapturedAt = 0;  // Unix ns
};

// Fills buf with up to n bytes; 0 at the end.
using VersionReader = std::function<Result<size_t>(void* buf, size_t n)>;

inline constexpr const char* kVersionsDir = ".pvsync/versions";
inline constexpr const char* kVersionStagingPrefix = ".tmp-";

Status CaptureVersion(const Context& ctx, const BasicFilesystem* fs, LocalDB* db, const std::string& roomID,
                      const std::string& relPath);
// CaptureVersion with a call after each piece read from the file (total bytes
// read so far); lets a test change the file in the middle of the copy.
Status captureVersionObserved(const Context& ctx, const BasicFilesystem* fs, LocalDB* db, const std::string& roomID,
                              const std::string& relPath, const std::function<void(int64_t)>& afterRead);
Status captureVersionFromReader(const Context& ctx, const BasicFilesystem* fs, LocalDB* db,
                                const std::string& roomID, const std::string& relPath, const VersionReader& r);

struct VersionBlob {
  std::string path;
  std::string digest;
};
Result<VersionBlob> writeVersionBlob(const Context& ctx, const BasicFilesystem& fs, const VersionReader& r,
                                     Sha256Hasher& h);

Result<std::vector<std::string>> ListVersionedPaths(const Context& ctx, LocalDB* db, const std::string& roomID);
Result<std::vector<VersionEntry>> ListVersions(const Context& ctx, LocalDB* db, const std::string& roomID,
                                               const std::string& relPath);
Status RestoreVersion(const BasicFilesystem* fs, const std::string& digest, const std::string& relPath);

struct VersionCount {
  int64_t count = 0;
  Error err;  // empty on success
};
VersionCount CleanupVersions(const Context& ctx, LocalDB* db, Duration maxAge, int maxPerPath);
VersionCount GCOrphanBlobs(const Context& ctx, const BasicFilesystem* fs, LocalDB* db, const std::string& roomID);

// "[folder] maintenance: versions cleaned=%d blobs removed=%d (retain %v/%d)".
std::string versionMaintenanceLine(int64_t cleaned, int64_t removed, Duration maxAge, int maxPerPath);
// Go's duration text for whole seconds ("720h0m0s").
std::string goDurationText(Duration d);

}  // namespace pelorvane::folder
