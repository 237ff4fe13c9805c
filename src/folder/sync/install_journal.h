// The install journal: one pending_installs row per path says that a
// downloaded version is about to be, or has been, put in place, so that a
// later start records an installed file as the peer's version and never as
// a local edit. Also the recording of an installed file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "folder/store/basic_filesystem.h"
#include "folder/store/blocks.h"
#include "folder/store/local_db.h"
#include "folder/sync/peer_payloads.h"
#include "folder/sync/transfer_history.h"

namespace pelorvane::folder {

// "待恢复的同步记录无效，请重试"
extern const Error errInvalidPendingInstall;

// A row's JSON is read only up to this size.
inline constexpr size_t kMaxPendingInstallJSON = 2 << 20;

// The FileInfo keys of entry, then the identity's keys (left out when empty or 0).
Result<std::string> encodePendingInstall(const FileInfo& entry, const pendingTransferIdentity* id);
// The entry of a row when the row is valid: it decodes, names relPath, is a
// live regular file with a 64-character digest and at most 16 GiB.
Result<FileInfo> decodePendingInstall(std::string_view relPath, std::string_view fileInfoJSON);

// Writes or overwrites the row of entry's path; refuses an entry whose row
// recovery would not accept.
Status savePendingInstall(const Context& ctx, LocalDB& db, const std::string& roomID, const FileInfo& entry,
                          const pendingTransferIdentity* id);

// The bytes of an installed file: its length and its blocks for a block size.
struct DownloadContent {
  int64_t Size = 0;
  std::function<Result<ComputedBlocks>(int64_t blockSize)> Blocks;
};

// Records an installed file as this device's entry in one transaction, with
// its blocks, history, queue rows, journal row and settled conflicts.
Status recordDownloadedFile(const Context& ctx, LocalDB& db, const std::string& roomID, const FileInfo& entry,
                            const DownloadContent& content);

// Replays one row: records the file when the path holds its content, else
// forgets the row.
Status recoverPendingInstall(const Context& ctx, const BasicFilesystem& fs, LocalDB& db, const std::string& roomID,
                             const FileInfo& entry);
// Replays the room's journal (of relPath alone when not empty). An invalid
// row ends it with errInvalidPendingInstall and nothing replayed; for the
// room a busy file is left for later.
Status recoverPendingInstalls(const Context& ctx, const BasicFilesystem& fs, LocalDB& db, const std::string& roomID,
                              const std::string& relPath);

}  // namespace pelorvane::folder
