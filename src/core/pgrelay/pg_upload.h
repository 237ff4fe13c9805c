// The database relay's sending side: one local file cut into numbered chunk
// rows of a stream in the chunk store, read ahead by a task of its own,
// paced by the number of rows still waiting for the receiver, resumable at
// a chunk the receiver consumed, and checked against changes of the source.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "core/pgrelay/transfer_log.h"
#include "core/receive/receive_checks.h"  // ErrUnexpectedEOF

namespace pelorvane::core {

class PGManager;

extern const Error ErrUploadSourceSize;     // "upload source size changed"
extern const Error ErrUploadCheckpoint;     // "invalid upload checkpoint"
extern const Error ErrUploadSourceChanged;  // "upload source changed during transfer"
extern const Error ErrShortBuffer;          // "short buffer": the loop took no chunk for 120 s

inline constexpr int64_t kPGDefaultSizeLimit = 524'288'000;  // 500 MiB
inline constexpr int kPGDefaultChunkSize = 2'097'152;         // 2 MiB

struct UploadParams {
  pelorvane::Context Context;        // the caller's
  Duration IdleTimeout{};            // 0 or less: none
  int64_t OriginalSizeLimit = 0;     // the file must be smaller; below 1: 500 MiB
  std::shared_ptr<PGManager> PGMgr;  // connected
  std::string GroupKey;              // table "transfer_" + key
  std::string FileName;              // the stream name
  std::filesystem::path FilePath;
  int64_t FileSize = 0;
  int ChunkSize = 0;                 // below 1: 2 MiB
  int64_t ResumeBytes = 0;           // 0: a fresh upload
  int64_t ResumeChunkIdx = 0;        // the chunk that starts at ResumeBytes
  int FlowControlMax = 0;            // most rows left waiting; below 1: 60
  int FlowControlCheckEvery = 0;     // count before every chunk whose index is a multiple; below 1: 20
  std::function<bool()> IsTerminated;
  std::function<std::string()> TerminationReason;
  std::function<void(int64_t bytes, double percent)> OnProgress;
  TransferLogFunc OnLog;             // none: the standard log
  std::function<void(int pending, int max)> OnPGPendingCount;
  // The transfer's task id: when usable (stream_owner.h), the stream is
  // marked as this task's before a row is deleted or written, waiting while
  // another transfer's live mark holds it, and the mark is refreshed while
  // the upload runs. Empty: no mark is looked at.
  std::string OwnerTask;
};

struct PGUploadResult {
  int64_t bytes = 0;    // the final offset (FileSize) on success
  Error err;
  double seconds = 0;   // from the start of sending
  double mibPerSecond = 0;
};

// On failure the numbers are 0 and the rows already inserted stay.
PGUploadResult PGUpload(const UploadParams& params);

}  // namespace pelorvane::core
