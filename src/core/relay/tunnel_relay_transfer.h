// One file through several tunnel relays at once: the sender cuts the range
// the receiver lacks into blocks, assigns them to relays by weight and sends
// each as one relay-data frame; the receiver reads all its tunnels in
// parallel, writes every checked block at its offset, tracks the contiguous
// prefix and checkpoints, and verifies and publishes the whole file. The
// contiguous prefix is written out to disk as it grows and its digest read
// from the file meanwhile, so that little is left once the last block is in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "core/receive/receive_checks.h"

namespace pelorvane::core {

namespace tunnel {
class RelayTunnel;
}

inline constexpr int64_t kTunnelRelayBlockSize = 2 * 1024 * 1024;
// Checkpoints fall on this grid, at least the spacing apart while reading.
inline constexpr int64_t kTunnelCheckpointGrid = 2 * 1024 * 1024;
inline constexpr int64_t kTunnelCheckpointSpacing = 16 * 1024 * 1024;

extern const Error ErrTunnelUploadParams;        // "invalid tunnel relay upload params"
extern const Error ErrTunnelReceiveParams;       // "invalid tunnel relay receive params"
extern const Error ErrTunnelFileDigest;          // "invalid tunnel file digest"
extern const Error ErrNoTunnelEndpoints;         // "no tunnel relay endpoints ready"
extern const Error ErrEmptyTunnelAssignments;    // "empty tunnel relay assignments"
extern const Error ErrTunnelCheckpointChanged;   // "tunnel receive checkpoint changed"
extern const Error ErrTunnelBlockOutside;        // "received block is outside the expected file"
// A wrong total or index: "invalid tunnel relay block index N".
extern const Error ErrInconsistentTunnelBlock;   // "inconsistent tunnel relay block"
extern const Error ErrOverlappingTunnelBlocks;   // "overlapping tunnel relay blocks"
extern const Error ErrTunnelMissingBlocks;       // "tunnel relay file contains missing blocks"
extern const Error ErrTunnelFileSize;            // "tunnel relay file size does not match"
extern const Error ErrTunnelFileChanged;         // "verified tunnel relay file changed"
// A file shorter than planned fails the upload with ErrUnexpectedEOF.

// One usable tunnel of a transfer.
struct TunnelRelayEndpoint {
  std::string RelayClientID;
  std::shared_ptr<tunnel::RelayTunnel> Tunnel;
  uint64_t PeerTunnelID = 0;  // the other end's tunnel at that relay
  double ThroughputMBps = 0;  // weight; <= 0 counts as 1
};

using TunnelProgressFunc = std::function<void(int64_t bytes, double percent)>;

struct TunnelRelayUploadResult {
  int64_t bytes = 0;     // sent in this run
  double seconds = 0;
  Error err;
};

// "tunnel relay block key must be 32 bytes"
extern const Error ErrTunnelBlockKey;
// "no relay block key for the task": the relay is not used without one.
extern const Error ErrTunnelBlockKeyMissing;
// The length of a task's block key.
inline constexpr size_t kTunnelBlockKeySize = 32;

// Sends the file from resumeOffset on, in plan order, one block at a time.
// With a block key (the task's 32-byte key) every block is sealed; without
// one the blocks go as they are (the codec's own tests: the App always
// gives the key and gives up the relay when there is none).
TunnelRelayUploadResult TunnelRelayUpload(const Context& ctx, const std::filesystem::path& path, int64_t fileSize,
                                          int64_t resumeOffset, int64_t blockSize,
                                          const std::vector<TunnelRelayEndpoint>& endpoints,
                                          const std::function<bool()>& isTerminated,
                                          const std::function<std::string()>& terminationReason,
                                          const TunnelProgressFunc& onProgress, ByteView blockKey = {});

using TunnelFinalizeFunc = std::function<Status(const Context& ctx, const std::filesystem::path& temp,
                                                const std::filesystem::path& dest, const ReceivedFileInfo& info)>;

struct TunnelRelayReceiveParams {
  pelorvane::Context Context;  // default: never ends
  std::string ExpectedMD5;     // 32 hex digits of the whole file, or empty
  std::filesystem::path TempPath;  // empty: DestPath + ".tmp"
  std::string TaskID;
  std::filesystem::path DestPath;
  int64_t FileSize = 0;
  int64_t ResumeBytes = 0;  // already at the start of the temporary file
  // The caller's view of the temporary file; required with ResumeBytes > 0.
  std::optional<ReceivedFileInfo> ExistingTemp;
  // Records that the file is complete up to the offset.
  std::function<Status(int64_t offset)> Checkpoint;
  TunnelFinalizeFunc Finalize;  // none: publishReceivedFile
  std::function<void()> OnNetworkDone;
  int64_t BlockSize = 0;
  int64_t TotalBlocks = 0;  // 0: taken from the first block
  std::vector<TunnelRelayEndpoint> Endpoints;
  std::function<bool()> IsTerminated;
  std::function<std::string()> TerminationReason;
  TunnelProgressFunc OnProgress;
  // The task's 32-byte block key: every block must open under it. Empty:
  // blocks are taken as they come (see TunnelRelayUpload).
  Bytes BlockKey;
};

struct TunnelRelayReceiveResult {
  int64_t bytes = 0;  // written in this run
  Error err;
};

TunnelRelayReceiveResult TunnelRelayReceive(const TunnelRelayReceiveParams& p);

// Closes every endpoint's tunnel when ctx ends. The returned stop cancels
// that and, when the closing already started, waits for it to finish.
std::function<void()> closeTunnelEndpointsOnCancel(const Context& ctx,
                                                   const std::vector<TunnelRelayEndpoint>& endpoints);

// Both present, the first a regular file, the same file, equal size and
// modification time.
bool sameTunnelFile(const std::optional<ReceivedFileInfo>& a, const std::optional<ReceivedFileInfo>& b);

}  // namespace pelorvane::core
