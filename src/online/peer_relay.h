// Rules of the peer-relay stage that need no App: the attempt's tunnel key,
// the receiver's staging names, the agreed resume offset and what a resume
// checkpoint at an offset vouches for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelorvane::online {

inline constexpr std::string_view kPeerRelayKeyPrefix = "online-peer-";
inline constexpr std::string_view kPeerRelayTransport = "TunnelPeerRelay";
// Resume offsets and checkpoint chunks fall on this grid.
inline constexpr int64_t kPeerRelayChunk = 2 * 1024 * 1024;

extern const Error ErrInvalidRelayReceiveName;      // "invalid relay receive name"
extern const Error ErrRelayCheckpointUnavailable;   // "relay checkpoint is unavailable"
extern const Error ErrUnrecognizedRelayCheckpoint;  // "unrecognized relay checkpoint"
extern const Error ErrInvalidRelayAttempt;          // "invalid relay attempt"
extern const Error ErrRelayAttemptUnavailable;      // "relay attempt unavailable"
extern const Error ErrFileVerificationUnavailable;  // "file verification unavailable"
extern const Error ErrInvalidRelayResumeOffset;     // "invalid relay resume offset"

// "online-peer-" + attempt ID: the key of the attempt's tunnels.
std::string PeerRelayAttemptKey(std::string_view attemptID);
// The id names an attempt (it has the prefix); other ids are not the stage's.
bool IsPeerRelayAttemptKey(std::string_view id);

// dest + ".tmp": staging that outlives attempts, with checkpoints.
std::filesystem::path PeerRelayResumableStaging(const std::filesystem::path& dest);
// dest + ".peer-" + attempt ID + ".tmp": one attempt's staging.
std::filesystem::path PeerRelayAttemptStaging(const std::filesystem::path& dest, std::string_view attemptID);

// The stage's start offset: with a peer offset the sender takes the peer's
// and the receiver its own prepared one; without, both start at 0. It must
// lie in 0..size and be the size or a multiple of the chunk.
Result<int64_t> PeerRelayOffset(bool sending, std::optional<int64_t> peerOffset, int64_t prepared, int64_t size);

// 32 hexadecimal digits.
bool PeerRelayMD5Valid(std::string_view md5);

// The chunk indices a checkpoint at offset covers: the whole chunks below
// it, plus the last partial chunk when the offset is the size.
std::vector<int64_t> PeerRelayCompletedChunks(int64_t offset, int64_t size);

}  // namespace pelorvane::online
