/*
 * Small rules for peer relay attempts: how their keys and staging files are named, which resume
 * offsets and MD5 texts are acceptable, and which chunks an offset completes. The functions keep
 * no state and touch no files.
 */
#include "online/peer_relay.h"

#include "base/encoding.h"

namespace pelorvane::online {

const Error ErrInvalidRelayReceiveName = Error::New("invalid relay receive name");
const Error ErrRelayCheckpointUnavailable = Error::New("relay checkpoint is unavailable");
const Error ErrUnrecognizedRelayCheckpoint = Error::New("unrecognized relay checkpoint");
const Error ErrInvalidRelayAttempt = Error::New("invalid relay attempt");
const Error ErrRelayAttemptUnavailable = Error::New("relay attempt unavailable");
const Error ErrFileVerificationUnavailable = Error::New("file verification unavailable");
const Error ErrInvalidRelayResumeOffset = Error::New("invalid relay resume offset");

std::string PeerRelayAttemptKey(std::string_view attemptID) {
  return std::string(kPeerRelayKeyPrefix) + std::string(attemptID);
}

bool IsPeerRelayAttemptKey(std::string_view id) { return id.starts_with(kPeerRelayKeyPrefix); }

std::filesystem::path PeerRelayResumableStaging(const std::filesystem::path& dest) {
  return std::filesystem::path(dest.string() + ".tmp");
}

// The attempt ID keeps attempts apart: "a.txt" with attempt "x1" gives "a.txt.peer-x1.tmp".
std::filesystem::path PeerRelayAttemptStaging(const std::filesystem::path& dest, std::string_view attemptID) {
  return std::filesystem::path(dest.string() + ".peer-" + std::string(attemptID) + ".tmp");
}

Result<int64_t> PeerRelayOffset(bool sending, std::optional<int64_t> peerOffset, int64_t prepared, int64_t size) {
  int64_t offset = 0;
  // Without a peer offset both sides start at 0, even if the receiver has prepared bytes.
  if (peerOffset) offset = sending ? *peerOffset : prepared;
  // The full size is accepted even when it is not a chunk multiple, since the last chunk may be
  // short.
  if (offset < 0 || offset > size || (offset != size && offset % kPeerRelayChunk != 0)) {
    return Fail(ErrInvalidRelayResumeOffset);
  }
  return offset;
}

bool PeerRelayMD5Valid(std::string_view md5) {
  if (md5.size() != 32) return false;
  auto raw = HexDecode(md5);
  return raw && raw->size() == 16;
}

std::vector<int64_t> PeerRelayCompletedChunks(int64_t offset, int64_t size) {
  std::vector<int64_t> out;
  if (offset <= 0 || offset > size) return out;
  const int64_t whole = offset / kPeerRelayChunk;
  out.reserve(size_t(whole) + 1);
  for (int64_t i = 0; i < whole; ++i) out.push_back(i);
  // A short last chunk counts only at the file's end: a complete file of two and a half chunks
  // gives 0, 1, 2.
  if (offset == size && offset % kPeerRelayChunk != 0) out.push_back(whole);
  return out;
}

}  // namespace pelorvane::online
