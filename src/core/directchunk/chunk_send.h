// The sending side of the direct chunk transfer: streams the file in 16 KiB
// chunks from its resume point, pausing while the channel holds more than a
// high mark, serves the receiver's missing-chunk requests from the same
// task under that bound, sends the end message and then waits, resending
// the end and serving requests, until the receiver confirms. Only the
// confirmation is success; the link check, the context and the App's end
// still end the wait, and so does its end 300 s after the end message,
// without success.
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
#include "core/resume/resume_state.h"

namespace pelorvane::core {
class ResumeWriter;
}

namespace pelorvane::core::directchunk {

inline constexpr size_t kSendHighWater = 1 << 20;
inline constexpr size_t kSendLowWater = 256 << 10;
inline constexpr Duration kEndResendInterval = std::chrono::seconds(2);
inline constexpr Duration kSenderWaitLimit = std::chrono::seconds(300);
// A receiver that asked for nothing this long has every chunk.
inline constexpr Duration kQuietLimit = std::chrono::seconds(30);

// "the receiver did not confirm the file": the wait after the end message
// ran out, the link still up.
extern const Error ErrUploadNotConfirmed;
// "the receiver took nothing from the channel for 300 s": the channel stayed
// above the high mark without draining for the sender's wait limit.
extern const Error ErrUploadStalled;
// "the receiver acknowledged nothing for 30 s while others wait": no message
// came from the receiver for the quiet limit while OthersWait held.
extern const Error ErrReceiverSilent;
// Requested chunks waiting for the sending task; more are dropped (the
// receiver asks again).
inline constexpr size_t kMaxQueuedRepairs = 4096;

struct SendParams {
  pelorvane::Context Context;  // its end ends the run; its clock times it
  std::shared_ptr<directchunk::Channel> Channel;
  std::filesystem::path Path;  // the source file
  std::string TaskID;
  std::string GroupKey;
  std::string FileName;
  std::string FileMD5;
  std::string ContentKey;  // the task's content key (direction "upload")
  int64_t FileSize = 0;
  int64_t ResumeBytes = 0;  // the task's resume offset
  // The task's checkpoint as found (by content key, else by task id); used
  // only when its source path, size and digest match the task and its
  // offset is the start of a chunk of the file.
  std::optional<ResumeState> Checkpoint;
  // Checkpoints go through the writer, under the data root; none without one.
  std::shared_ptr<ResumeWriter> Writer;
  std::filesystem::path DataRoot;
  size_t HighWater = kSendHighWater;
  size_t LowWater = kSendLowWater;
  // The progress rule with the byte count: advance after a chunk was handed
  // to the channel, not at the resume point.
  std::function<void(int64_t bytes, bool advance)> OnProgress;
  // "confirming" once the end message went out.
  std::function<void(std::string_view stage)> SetStage;
  // A "missing_chunks" message came (on the channel's delivery thread).
  std::function<void()> OnRequest;
  // Whether other requesters wait for the sender: then a receiver that sent
  // nothing (no request, no confirmation) for the quiet limit since the run
  // began or its last message ends the run with ErrReceiverSilent. None:
  // only the sender's wait limit applies.
  std::function<bool()> OthersWait;
  std::function<void(std::string_view line)> Log;
};

// The offset a run starts at: a usable checkpoint's bytes_done, else the
// task's resume offset when it is a chunk start inside the file, else 0.
int64_t SendStartOffset(const SendParams& p);

// Success only once the receiver sent "all_received"; the checkpoint is
// then cleared. Errors: the source file's, "P2P send error: <cause>" for a
// chunk that could not be handed over, the end message's send error, the
// link check's or the context's, ErrUploadNotConfirmed when the wait
// for the confirmation ran out, ErrUploadStalled when the receiver took
// nothing for the sender's wait limit, and ErrReceiverSilent (see OthersWait).
Status SendFile(const SendParams& p);

}  // namespace pelorvane::core::directchunk
