// One file spread over several volunteer relays that all meet in the
// database chunk store: the sender writes each relay's blocks into a channel
// of its own, every relay copies its blocks into the receiver's channel, and
// the receiver writes them at their offsets into a pre-sized temporary file,
// verifies it and publishes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/files.h"
#include "core/pgrelay/pg_manager.h"
#include "core/receive/receive_checks.h"
#include "core/relay/relay_plan.h"

namespace pelorvane::core {

namespace tunnel {
class SpeedLimiter;
}

// The chunk a sender puts after a relay's last block: the largest 32-bit
// index, with no data.
inline constexpr int64_t kRelayDoneMarkerIndex = 2147483647;
// Plans are refused above this many blocks (a 500 MiB file in 64 KiB blocks
// takes 8,000) and blocks above this size.
inline constexpr int64_t kMaxRelayBlocks = 1 << 20;
inline constexpr int64_t kMaxRelayBlockSize = 64 * 1024 * 1024;

inline constexpr Duration kRelayForwardDefaultIdle = std::chrono::seconds(90);
inline constexpr Duration kRelayForwardRetryWait = std::chrono::milliseconds(200);
// The longest one chunk-store call of the relay engines may take; a store
// that stalls longer fails the call, so that an end of the task is seen.
inline constexpr Duration kRelayStoreCallTimeout = std::chrono::seconds(30);
inline constexpr Duration kRelayReceivePoll = std::chrono::milliseconds(300);
// Empty polls in a row after which the receiver gives up (about 24 s).
inline constexpr int kRelayReceiveEmptyPolls = 81;

extern const Error ErrNoRelayAssignments;     // "no relay assignments provided"
extern const Error ErrRelaySizes;             // "invalid relay file size or block size"
extern const Error ErrRelayBlockPlan;         // "invalid relay block plan"
extern const Error ErrRelayBlockOutside;      // "relay block index is outside the file"
extern const Error ErrRelayPlanNotCovering;   // "relay block plan does not cover the file"
extern const Error ErrRelayBlockSize;         // "relay block size does not match the file"
extern const Error ErrRelayFileSizeMismatch;  // "received relay file size mismatch"
// "missing relay blocks: [3 5]"; the indices are in the receive result.
extern const Error ErrMissingRelayBlocks;
extern const Error ErrReceiverNotInitialized;  // "receiver not initialized"
extern const Error ErrInvalidBlockIndex;       // "invalid block index"
extern const Error ErrInvalidWriteRange;       // "invalid write range"
// "multi-relay blocks need the task's block key": relays carry sealed blocks only.
extern const Error ErrRelayBlockKeyMissing;

// "__relay__<task>__<relay>": the channel a relay reads its blocks from.
std::string relayInputChannel(std::string_view taskID, std::string_view relayClientID);

// The error of a receive that gave up with blocks missing.
Error MissingRelayBlocksError(const std::vector<int64_t>& blocks);

// The chunk store as a relay uses it.
class RelayPGProvider {
 public:
  virtual ~RelayPGProvider() = default;
  virtual Status UploadChunk(std::string_view groupKey, std::string_view channel, int64_t index, ByteView data) = 0;
  // The chunk with the lowest index of the channel; an error when there is none.
  virtual Result<PGChunk> PollAnyChunk(std::string_view groupKey, std::string_view channel) = 0;
  virtual Status DeleteChunk(std::string_view groupKey, std::string_view channel, int64_t index) = 0;
  virtual Status DeleteFile(std::string_view groupKey, std::string_view channel) = 0;
};
std::shared_ptr<RelayPGProvider> relayPGProviderOf(std::shared_ptr<PGManager> mgr);

// The rate a relay forwards at; always called blocking by the relay.
class RelayRateLimiter {
 public:
  virtual ~RelayRateLimiter() = default;
  virtual bool Consume(int64_t bytes, bool block) = 0;
};
std::shared_ptr<RelayRateLimiter> relayRateLimiterOf(std::shared_ptr<tunnel::SpeedLimiter> limiter);

using RelayProgressFunc = std::function<void(int64_t bytes, double percent)>;

struct MultiRelayUploadParams {
  std::shared_ptr<PGManager> PGMgr;
  std::string GroupKey;
  std::string TaskID;
  std::filesystem::path FilePath;
  int64_t FileSize = 0;
  std::vector<relaypath::RelayBlockAssignment> Assignments;
  std::function<bool()> IsTerminated;
  std::function<std::string()> TerminationReason;
  RelayProgressFunc OnProgress;  // may run on several threads at once
  Bytes EncryptionKey;           // exactly 32 bytes, else the upload is refused
  // The task's context: its end stops the upload, also inside a store call.
  Context Ctx = Context::Background();
};

// One task per relay; the first error wins and the others go on. A relay
// whose blocks all went in gets the done marker. The source must stay a
// regular file of FileSize bytes and every block must be read whole.
Status MultiRelayUpload(const MultiRelayUploadParams& p);

struct RelayForwardParams {
  std::shared_ptr<RelayPGProvider> Provider;
  std::string GroupKey;
  std::string TaskID;
  std::string RelayClientID;
  std::string ReceiverChannel;
  std::optional<std::set<int64_t>> Allowed;  // none: every block
  std::shared_ptr<RelayRateLimiter> Limiter;  // none: the average limit below
  int64_t LimitBytesPerSecond = 0;            // below 1: unlimited
  Duration IdleTimeout{};                     // below 1: 90 s
  std::function<bool()> IsTerminated;
  std::function<std::string()> TerminationReason;
  std::shared_ptr<Clock> clock;  // none: the real clock
};

struct RelayForwardResult {
  int64_t bytes = 0;  // wrapped bytes copied into the receiver's channel
  Error err;          // only a termination
};

// Copies the relay's blocks, lowest first, until the done marker, the idle
// time-out or the termination test; every way out deletes the input
// channel. Only a copied block, a skipped one or the done marker count as
// activity: a block that cannot be copied ends the forward once the idle
// time has passed.
RelayForwardResult RelayForward(const RelayForwardParams& p);

// Sleeps d on clock, in slices of at most 200 ms when there is a test; true
// as soon as the test reports an end.
bool CancellableSleep(Duration d, const std::function<bool()>& isTerminated, const std::shared_ptr<Clock>& clock = nullptr);

// Waits until sent bytes at limit bytes per second would have taken since start.
void throttleRelayForward(TimePoint start, int64_t sent, int64_t limit, const std::function<bool()>& isTerminated,
                          const std::shared_ptr<Clock>& clock = nullptr);

// Blocks not received: of the plan when there is one, else of 0 .. total-1.
std::vector<int64_t> ComputeMissingBlockIndices(int64_t total, const std::set<int64_t>& received,
                                                const std::map<int64_t, relaypath::RelayBlockAssignment>& plan);

// The checked layout of a receive.
struct RelayReceivePlan {
  int64_t fileSize = 0;
  int64_t blockSize = 0;
  int64_t total = 0;
  std::map<int64_t, relaypath::RelayBlockAssignment> plan;  // may be empty
};
Result<RelayReceivePlan> buildRelayReceivePlan(int64_t fileSize, int64_t totalBlocks, int64_t blockSize,
                                               const std::vector<relaypath::RelayBlockAssignment>& assignments);

// One polled chunk of the receiver's channel: the plain block to write,
// nothing when the chunk is to be deleted and forgotten (damaged, unsealed,
// not opening with the key, or no key at all), or a fatal error (outside the
// file or the plan).
Result<std::optional<Bytes>> openRelayChunk(const RelayReceivePlan& plan, int64_t index, ByteView data, ByteView key);

// Writes blocks at their offsets into a pre-sized file; the first copy of a
// block wins.
class ConcurrentWriteAtReceiver {
 public:
  ConcurrentWriteAtReceiver(UniqueFd fd, int64_t size) : fd_(std::move(fd)), size_(size) {}
  Status WriteBlock(int64_t index, int64_t offset, ByteView data);
  bool IsComplete(int64_t total);
  bool Has(int64_t index);
  int fd() const { return fd_.get(); }
  Status Close();

 private:
  UniqueFd fd_;
  int64_t size_;
  std::mutex mu_;
  std::set<int64_t> written_;
};
Result<std::unique_ptr<ConcurrentWriteAtReceiver>> newConcurrentWriteAtReceiver(UniqueFd fd, int64_t size);

using RelayFinalizeFunc = std::function<Status(const Context& ctx, const std::filesystem::path& temp,
                                               const std::filesystem::path& dest, const ReceivedFileInfo& info)>;

struct MultiRelayReceiveParams {
  pelorvane::Context Context;  // default: never ends; its clock times the polls
  std::shared_ptr<PGManager> PGMgr;
  std::string GroupKey;
  std::string FileName;  // the receiver's channel
  std::filesystem::path DestPath;
  int64_t FileSize = 0;
  int64_t TotalBlocks = 0;
  int64_t BlockSize = 0;
  std::vector<relaypath::RelayBlockAssignment> Assignments;
  std::string ExpectedMD5;  // 32 hexadecimal digits, or empty
  RelayFinalizeFunc Finalize;  // none: publishReceivedFile
  std::function<bool()> IsTerminated;
  std::function<std::string()> TerminationReason;
  RelayProgressFunc OnProgress;
  Bytes EncryptionKey;  // exactly 32 bytes, else the receive is refused
  // Asked when the polls gave up with blocks missing; the temporary file and
  // the received blocks are kept while it runs. True: poll for another
  // window. None, or false: the receive ends with the missing blocks.
  std::function<bool(const std::vector<int64_t>& missing)> OnMissingBlocks;
};

struct MultiRelayReceiveResult {
  int64_t bytes = 0;
  Error err;
  std::vector<int64_t> missing;  // with ErrMissingRelayBlocks
};

MultiRelayReceiveResult MultiRelayReceive(MultiRelayReceiveParams p);

}  // namespace pelorvane::core
