// The body of one part-store stage: the sender reads, seals and puts the
// parts of its source file and waits until the receiver has completed; the
// receiver gets, opens and writes them into its staging file, checkpoints
// after every part but the last, and at the end verifies the whole file and
// has it installed before it acknowledges the last part and completes.
//
// What the stage needs of the task and of the application goes through
// OnlineCloudHost, so that this code knows nothing of the App.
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
#include "online/part_plan.h"
#include "online/part_store.h"

namespace pelorvane::online {

extern const Error ErrInvalidTransferDirection;         // "invalid transfer direction"
extern const Error ErrTransferSourceUnavailable;        // "transfer source unavailable"
extern const Error ErrTransferSourceChanged;            // "transfer source changed"
extern const Error ErrInvalidTransferDestinationName;   // "invalid transfer destination name"
extern const Error ErrTransferCheckpointUnavailable;    // "transfer checkpoint unavailable"
extern const Error ErrTransferCheckpointChanged;        // "transfer checkpoint changed"
extern const Error ErrTransferCheckpointNotSaved;       // "transfer checkpoint could not be saved"
extern const Error ErrTransferDestinationUnverifiable;  // "transfer destination could not be verified"
extern const Error ErrTransferFileChanged;              // "transfer file changed"
extern const Error ErrTransferFileVerificationFailed;   // "transfer file verification failed"
extern const Error ErrPriorityVerificationUnavailable;  // "priority verification service unavailable"

inline constexpr std::string_view kChannelArkFiles = "ark_files";
inline constexpr std::string_view kChannelBailianFiles = "bailian_files";
inline constexpr std::string_view kChannelPriorityHTTPS = "priority_https";
inline constexpr std::string_view kOnlineCloudTransport = "CloudRelay";
inline constexpr std::string_view kOnlineCloudStagingSuffix = ".tmp";
inline constexpr int64_t kOnlineCloudChunkSize = 2097152;  // checkpoint unit, 2 MiB
inline constexpr size_t kOnlineCloudDigestPiece = 65536;

// What the stage takes from its task, copied once at the start.
struct OnlineCloudTask : OnlinePartTask {
  std::string FileName;
  std::string Path;       // the sender's source file
  std::string Direction;  // "upload" or "download"
};

// What identifies a file between two looks at it.
struct OnlineFileStat {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t mtimeNs = 0;
  uint64_t size = 0;
  bool regular = false;
  bool operator==(const OnlineFileStat&) const = default;
};

// The receiver's folder and room, read together under the application's lock.
struct OnlineReceiveLocation {
  std::filesystem::path storage;
  std::string room;
  std::string contentKey;  // of the room and the task's file; "" for none
};

// The fields of a stored checkpoint that decide whether it fits this stage.
struct OnlineCloudCheckpoint {
  std::string tempPath;
  int64_t fileSize = 0;
  int64_t bytesDone = 0;
  std::string contentKey;
};

// The checkpoint the receiver writes (a resume state keyed by the task ID;
// completed chunks are 0 up to chunkIdxDone - 1).
struct OnlineCloudResumeRecord {
  std::string taskID;
  std::string groupKey;
  std::string fileName;
  int64_t fileSize = 0;
  std::string fileMD5;
  std::string direction;
  std::filesystem::path localPath;
  std::filesystem::path tempPath;
  int64_t bytesDone = 0;
  int64_t chunkSize = kOnlineCloudChunkSize;
  int64_t chunkIdxDone = 0;
  std::string transport = std::string(kOnlineCloudTransport);
  std::string contentKey;
};

// The task and the application as the stage sees them. Every member must be
// set; none is called with the application's lock held.
struct OnlineCloudHost {
  // The application context's error, or the termination error once the task
  // is no longer the active task.
  std::function<Status()> checkTask;
  // The task is still the active task and not in a final state.
  std::function<bool()> taskActive;
  std::function<OnlineReceiveLocation()> location;
  // The task's stored checkpoint, if any.
  std::function<std::optional<OnlineCloudCheckpoint>()> findCheckpoint;
  // The verified contiguous prefix of the staging file (no content-key rule).
  std::function<int64_t()> receiverPrefix;
  std::function<Status(const OnlineCloudResumeRecord&)> saveCheckpoint;
  // The task's ResumeBytes while it is the active, unfinished task.
  std::function<void(int64_t bytes)> advanceCheckpoint;
  std::function<void(std::string_view phase)> setPhase;
  // Publishes the transport path once the first part has moved.
  std::function<void()> activatePath;
  // Records the delivery receipt for dest and moves the verified staging
  // file there or to a free numbered name.
  std::function<Status(const Context& ctx, const std::filesystem::path& staging, const std::filesystem::path& dest,
                       const OnlineFileStat& verified)>
      install;
  std::function<Status(const std::filesystem::path& dest)> recordDeliveryIntent;
  std::function<void(const std::filesystem::path& saved)> rememberSavedFile;
};

// A started verification heartbeat of the store: the context the stage goes
// on with, and the function that ends it.
struct PriorityVerification {
  Context ctx;
  std::function<void()> stop;
};
// Absent for stores without one.
using BeginPriorityVerification = std::function<Result<PriorityVerification>(const Context& ctx)>;

// One stage: the plan and verification material checked, the task check,
// the task still active, then the upload or the receive. Store errors come
// back unchanged.
Status runOnlineWithPartStore(const Context& ctx, const OnlineCloudHost& host, const OnlineCloudTask& task,
                              OnlinePartStore& store, const OnlineCloudPlan& plan,
                              const BeginPriorityVerification& beginPriority = {});

// The lower-case hexadecimal SHA-256 of an upload's source file, whose MD5
// must be the task's.
Result<std::string> onlineCloudSourceDigest(const Context& ctx, const OnlineCloudTask& task);

struct OnlineFileDigests {
  std::string sha256;  // lower-case hexadecimal
  std::string md5;     // lower-case hexadecimal
  OnlineFileStat stat;  // taken at the end
};
// Both digests of a plain file of exactly size bytes in one pass of 64 KiB
// pieces. openError when it cannot be opened as such, ErrTransferFileChanged
// when it changed while it was read, the context's error once it ended.
Result<OnlineFileDigests> onlineCloudFileDigests(const Context& ctx, const std::filesystem::path& path, int64_t size,
                                                 const Error& openError);
// The file's SHA-256 must be sha256 exactly and its MD5 md5 without regard
// to case (ErrTransferFileVerificationFailed); unopenable files give
// ErrTransferDestinationUnverifiable. The status taken at the end.
Result<OnlineFileStat> verifyOnlineCloudFile(const Context& ctx, const std::filesystem::path& path, int64_t size,
                                             std::string_view sha256, std::string_view md5);

}  // namespace pelorvane::online
