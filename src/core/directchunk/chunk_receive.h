// The receiving side of the direct chunk transfer: a staging file beside the
// destination (taken over from an earlier attempt when its checkpoint still
// matches, else created exclusively; a fresh temporary file when the name
// is taken), chunks stored in any order, missing chunks asked for in
// windows, a stalled sender detected, the whole file checked against the
// offer's MD5 and fetched again when it differs, then installed through the
// caller and confirmed to the sender.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/directchunk/chunk_channel.h"
#include "core/receive/receive_checks.h"
#include "core/resume/resume_state.h"

namespace pelorvane::core {
class ResumeWriter;
}

namespace pelorvane::core::directchunk {

inline constexpr Duration kRequestInterval = std::chrono::milliseconds(1500);
inline constexpr Duration kStallLimit = std::chrono::seconds(300);
// Digest mismatches repaired; the next one fails the run.
inline constexpr int kMaxRepairs = 10;
inline constexpr std::string_view kFreshTempPrefix = ".pelorvane-direct-";

extern const Error ErrUnusableFileName;        // "received file name has no usable last element"
extern const Error ErrCheckpointChanged;       // "receive checkpoint changed before opening"
extern const Error ErrStallTimeout;            // "p2p_stall_timeout"
extern const Error ErrHashMismatchPersistent;  // "hash_mismatch_persistent"
extern const Error ErrShortWrite;              // "short write"

// Installs the verified, closed file at temp (the staging path or a fresh
// temporary file) under dest or a free numbered name.
using FinalizeFunc = std::function<Status(const Context& ctx, const std::filesystem::path& temp,
                                          const std::filesystem::path& dest, const ReceivedFileInfo& info)>;

struct ReceiveParams {
  pelorvane::Context Context;  // its end ends the run; its clock times it
  std::shared_ptr<directchunk::Channel> Channel;
  // The storage folder joined with the safe base name of the offered name.
  std::filesystem::path DestPath;
  std::string TaskID;
  std::string GroupKey;
  std::string FileName;
  std::string FileMD5;  // 32 hexadecimal digits, or empty for no check
  std::string ContentKey;
  int64_t FileSize = 0;
  // The task's checkpoint as found (by content key, else by task id).
  std::optional<ResumeState> Checkpoint;
  // Checkpoints go through the writer, under the data root; none without one.
  std::shared_ptr<ResumeWriter> Writer;
  std::filesystem::path DataRoot;
  FinalizeFunc Finalize;  // required
  // The progress rule with the received bytes: advance after a stored chunk.
  std::function<void(int64_t bytes, bool advance)> OnProgress;
  // "verifying", "transferring" (after a repair), "saving".
  std::function<void(std::string_view stage)> SetStage;
  std::function<void(std::string_view line)> Log;
};

// DestPath + ".tmp".
std::filesystem::path StagingPath(const std::filesystem::path& dest);

// Success once the file is installed (the confirmation is then attempted).
// A failed run leaves the staging file and its checkpoint for the next
// attempt when a checkpoint names the file (the one it came with, or one
// the run saved); any other staging file, and a fresh temporary file, is
// removed.
Status ReceiveFile(const ReceiveParams& p);

}  // namespace pelorvane::core::directchunk
