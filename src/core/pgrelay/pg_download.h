// The database relay's receiving side: the chunk rows of a stream read
// strictly in index order into a temporary file, each consumed row deleted
// so the sender's backlog shrinks, then the file's size and MD5 checked
// before it is published under its final name. A kept temporary file lets a
// later attempt resume at a checkpoint.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"
#include "core/receive/receive_checks.h"
#include "core/pgrelay/transfer_log.h"

namespace pelorvane::core {

class PGManager;

extern const Error ErrDownloadCheckpoint;      // "invalid download checkpoint"
extern const Error ErrTempCheckpointMismatch;  // "temporary file does not match download checkpoint"
extern const Error ErrTempChangedOpening;      // "temporary file changed while opening checkpoint"
extern const Error ErrDownloadChunkMismatch;   // "download chunk does not match checkpoint"

using FinalizeFunc = std::function<Status(const pelorvane::Context& ctx, const std::filesystem::path& temp,
                                          const std::filesystem::path& dest, const ReceivedFileInfo& info)>;

struct DownloadParams {
  pelorvane::Context Context;     // the caller's
  Duration IdleTimeout{};         // below 1: 30 s
  int64_t OriginalSizeLimit = 0;  // above 0: the file must be smaller
  std::string ExpectedMD5;        // 32 hexadecimal digits; empty: no digest check
  // Keep DestPath + ".tmp" across attempts: exact chunk lengths, every chunk
  // synced before its row goes, a digest required.
  bool PreservePartial = false;
  // The kept file may be longer than ResumeBytes (up to FileSize); the
  // following chunks overwrite the tail.
  bool UncommittedTail = false;
  // A new ".pelorvane-pg-*.tmp" beside DestPath, removed on every way out;
  // ResumeBytes must be 0.
  bool FreshStage = false;
  int ChunkSize = 0;              // the sender's; below 1: 2 MiB
  FinalizeFunc Finalize;          // none: publishReceivedFile
  std::shared_ptr<PGManager> PGMgr;
  std::string GroupKey;
  std::string FileName;           // the stream name
  int64_t FileSize = 0;
  std::filesystem::path DestPath;
  int64_t ResumeBytes = 0;        // already in the temporary file and consumed
  int64_t ResumeChunkIdx = 0;     // the next chunk to receive
  std::function<bool()> IsTerminated;
  std::function<std::string()> TerminationReason;
  std::function<void(int64_t bytes, double percent)> OnProgress;
  int FlowControlMax = 0;         // the sender's, for the backlog report; below 1: 20
  TransferLogFunc OnLog;          // none: the standard log
  std::function<void(int pending, int max)> OnPGPendingCount;
  // The transfer's task id: when usable (stream_owner.h), rows are consumed
  // only while the stream has no mark or this task's (another transfer's
  // live mark makes the poll wait, without idling), the mark is refreshed
  // while the download runs, and after publication the stream's rows and
  // this task's mark are deleted unless another transfer holds the stream
  // (then only the last row goes, as without a task). Empty: no mark is
  // looked at.
  std::string OwnerTask;
};

struct PGDownloadResult {
  int64_t bytes = 0;            // FileSize on success; reached so far for some failures
  std::vector<double> samples;  // MiB/s, at most one per second of receiving
  Error err;
};

PGDownloadResult PGDownload(const DownloadParams& params);

// Whether a polled row may be written next: the index right after last,
// 1 to remaining bytes long and, when exact, a whole chunk or the file's tail.
bool pgChunkFits(int64_t last, int64_t remaining, int64_t chunkSize, bool exact, int64_t index, int64_t length);

// The wait after the n-th empty poll in a row: 500 ms for the first 120,
// then (n - 120) s + 500 ms, at most 10 s.
Duration pgPollBackoff(int64_t n);

// The kept temporary file at resumeBytes: absent only at 0 (then created,
// exclusively); else a regular file (no link) of the checkpoint's size.
Result<UniqueFd> openPreservedPGDownload(const std::filesystem::path& path, int64_t resumeBytes, int64_t fileSize,
                                         bool uncommittedTail);

}  // namespace pelorvane::core
