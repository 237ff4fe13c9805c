// Installation of received files: a verified, closed temporary file beside
// its destination becomes the plain name or the next free numbered name
// ("report (1).pdf" ... "report (999).pdf"), never replacing anything, also
// when two installations race for a name. Names that come from peers are
// reduced to a safe base name before any path is built.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/receive/receive_verify.h"

namespace pelorvane::app {

extern const Error ErrFileDestinationOccupied;  // "file destination is occupied"
extern const Error ErrVerifiedTempChanged;      // "verified temporary file changed before saving"
extern const Error ErrUnsafeFileName;           // "unsafe file name"
// Classes of a failed rename (besides ErrExist and ErrPermission of base/files.h).
extern const Error ErrFileBusy;      // "file is in use" (EBUSY, ETXTBSY, EAGAIN)
extern const Error ErrAccessDenied;  // "access denied" (EACCES)
extern const Error ErrDiskFull;      // "no space left on device" (ENOSPC, EDQUOT)

inline constexpr int kMaxReceiveNameNumber = core::kMaxReceiveNameNumber;
inline constexpr size_t kMaxReceivedNameBytes = 255;
// The name on disk of a file whose offered name leaves nothing usable.
inline constexpr std::string_view kFallbackReceivedName = "received_file";

// The name a received file gets on disk: the last path element of the
// offered name ("/" and "\" both separate) without control characters (C0
// with NUL, DEL, C1) and bidirectional marks, embeddings, overrides and
// isolates (U+200E, U+200F, U+061C, U+202A..U+202E, U+2066..U+2069);
// kFallbackReceivedName when that leaves "", "." or "..". Only the name on
// disk changes: what peers are told stays the offered name.
std::string ReceivedNameOnDisk(std::string_view offeredName);
// ReceivedNameOnDisk of a name that passes common::CheckPeerFileName (no NUL
// or other control character), refused when longer than 255 bytes or a
// reserved device name (CON, NUL, COM1... with or without an extension).
Result<std::string> SafeReceivedBaseName(std::string_view offeredName);
// storageDir joined with the safe base name.
Result<std::filesystem::path> ReceivedFileDestination(const std::filesystem::path& storageDir,
                                                      std::string_view offeredName);

// The numbered names of the installation.
using core::isOnlineReceiveName;
using core::onlineReceiveName;

// What identifies the verified temporary file.
struct ReceivedFileInfo {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t mtimeNs = 0;
  uint64_t size = 0;
  bool regular = false;
};
// lstat: the entry itself, never a link's target.
Result<ReceivedFileInfo> StatReceivedFile(const std::filesystem::path& path);

// The rename that refuses to replace; tests put a fault injector here.
using MoveNoReplaceFunc = std::function<Status(const std::filesystem::path& from, const std::filesystem::path& to)>;
// renameat2(RENAME_NOREPLACE) with the error classes above.
Status MoveReceivedFileNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// The free-name installation into the folder of dest under the name
// ReceivedNameOnDisk gives its last element; returns the final path.
Result<std::filesystem::path> installOnlineReceiveFile(const std::filesystem::path& temp,
                                                       const std::filesystem::path& dest,
                                                       const MoveNoReplaceFunc& move = {});
// The identity check (regular file of expectedSize, and the same file with the
// same modification time as info when given), then the installation.
Result<std::filesystem::path> installVerifiedOnlineReceiveFile(const std::filesystem::path& temp,
                                                               const std::filesystem::path& dest,
                                                               int64_t expectedSize,
                                                               const std::optional<ReceivedFileInfo>& info,
                                                               const MoveNoReplaceFunc& move = {});

// The rename failed only because another program holds the file.
bool retryableFileRename(const Error& err);

// What the retrying installations need of the application and of the one
// download task they finish.
class ReceiveInstallHost {
 public:
  virtual ~ReceiveInstallHost() = default;
  virtual int64_t ExpectedSize() = 0;
  // Records the intent to deliver into dest (routes with a negotiated policy).
  virtual Status RecordDeliveryIntent(const std::filesystem::path& dest) = 0;
  // The application context's error, or the termination error once the task
  // is no longer the active task.
  virtual Status CheckTask() = 0;
  // Completed, failed, terminated or terminated by peer.
  virtual bool TaskEnded() = 0;
  // Still the active task and not ended.
  virtual bool TaskStillActive() = 0;
  virtual Error CancellationError() = 0;
  virtual void SetConnectionStage(std::string_view stage) = 0;
  virtual void RememberReceivedFile(const std::filesystem::path& finalPath) = 0;
};

// Retries a busy destination every 100 ms for at most 3 s, then fails so that
// the route's own retry takes over.
Status finalizeReceivedFileWithIdentity(const Context& ctx, ReceiveInstallHost& host,
                                        const std::filesystem::path& temp, const std::filesystem::path& dest,
                                        const std::optional<ReceivedFileInfo>& info,
                                        const MoveNoReplaceFunc& move = {});
// Keeps retrying once a second while the save is blocked (occupied, permission,
// busy, disk full), showing the stage "save_blocked", for as long as the task
// lives.
Status saveVerifiedOnlinePGFile(const Context& ctx, ReceiveInstallHost& host, const std::filesystem::path& temp,
                                const std::filesystem::path& dest, const std::optional<ReceivedFileInfo>& info,
                                const MoveNoReplaceFunc& move = {});

}  // namespace pelorvane::app
