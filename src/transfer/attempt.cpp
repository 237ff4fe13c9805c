/*
 * Works out how a transfer attempt proceeds: how long to wait between attempts, which transport
 * modes to try and how many times, and which errors mean the task was stopped. The candidates
 * first go through ApplyForceTransport, and BuildModeLadder then turns the result into an ordered
 * list. These functions keep no state.
 */
#include "transfer/attempt.h"

#include <algorithm>

#include "base/utf8.h"

namespace pelorvane::transfer {

const Error ErrTransportFailedAllModes = Error::New("transport failed after trying all modes");
const Error ErrServerRelayUnavailable = Error::New("server relay unavailable");
const Error ErrNilTransferTask = Error::New("transfer task is nil");

Duration RetryWait(int64_t attempt) {
  using std::chrono::seconds;
  if (attempt <= 50) return seconds(5);
  // Far beyond any real retry count (some 30 years of waiting) the wait stops
  // growing rather than overflow.
  const int64_t beyond = std::min<int64_t>(attempt - 50, 100'000'000);
  // Attempt 51 waits 15 s and attempt 60 waits 105 s.
  return seconds(5) + seconds(10) * beyond;
}

int TriesForMode(std::string_view m) { return m == mode::kServerRelay ? 1 : 2; }

// The cast turns -1 into a huge value that fails the test. A size of 0 passes; exactly 524288000
// does not.
bool FitsDatabaseRelay(int64_t fileSize) { return static_cast<uint64_t>(fileSize) < kDatabaseRelaySizeLimit; }

Duration RecommendedP2PHandshakeTimeout(size_t relayPeers) {
  return relayPeers > 0 ? std::chrono::seconds(5) : std::chrono::seconds(8);
}

RouteCandidates ApplyForceTransport(RouteCandidates c, std::string_view force) {
  if (force == "pg") return RouteCandidates{};
  if (force == "p2p_fail_then_pg") {
    // p2p keeps its value, so a direct try can still come first in the ladder.
    c.client = false;
    c.server = false;
  }
  return c;
}

std::vector<std::string> BuildModeLadder(const RouteCandidates& c, int64_t fileSize, std::string_view force) {
  // Returns before the candidates and the size are looked at, so even a false c.p2p gives the
  // direct mode.
  if (force == "p2p") return {std::string(mode::kDirectP2P)};
  std::vector<std::string> ladder;
  if (c.p2p) ladder.emplace_back(mode::kDirectP2P);
  if (c.client) ladder.emplace_back(mode::kPeerRelay);
  if (c.server) ladder.emplace_back(mode::kServerRelay);
  if (FitsDatabaseRelay(fileSize)) ladder.emplace_back(mode::kPGRelay);
  // Empty when no candidate is set and the file is too large for the database relay.
  return ladder;
}

bool IsCancellationErr(const Error& err) {
  if (!err) return false;
  // The whole trimmed message must equal a code; one with a prefix or a detail added does not
  // match.
  const std::string t = std::string(utf8::TrimSpace(err.Message()));
  for (std::string_view code : {"peer_offline", "peer_cancelled", "user_cancelled", "transfer terminated",
                                "transfer_terminated", "relay_pool_exhausted"})
    if (t == code) return true;
  return false;
}

bool IsUserTerminationErr(const Error& err) { return err && std::string(utf8::TrimSpace(err.Message())) == "user_cancelled"; }

Error TerminationErr(std::string_view reason) {
  return Error(reason.empty() ? std::string("transfer_terminated") : std::string(reason));
}

}  // namespace pelorvane::transfer
