// The rules of the attempt loop that need no App: retry waits, the mode
// ladder, tries per mode, and the error classifiers every mode uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "transfer/task.h"

namespace pelorvane::transfer {

// The database relay carries only files below this size (500 MiB).
inline constexpr uint64_t kDatabaseRelaySizeLimit = 524288000;
inline constexpr Duration kRetryCheckInterval = std::chrono::milliseconds(500);
inline constexpr Duration kCandidateCheckDeadline = std::chrono::milliseconds(1200);
inline constexpr Duration kRelayDecisionWait = std::chrono::milliseconds(800);
inline constexpr Duration kRelayDecisionPoll = std::chrono::milliseconds(100);
inline constexpr Duration kFreshRelayProbeAge = std::chrono::seconds(30);
inline constexpr size_t kRelayPeersConsulted = 3;
inline constexpr size_t kRelayAcceptancesNeeded = 2;

// Forces a route for fault-injection tests; read at every attempt.
inline constexpr const char* kForceTransportVar = "PELORVANE_TEST_FORCE_TRANSPORT";

// The wait after attempt n: 5 s up to the 50th, then 5 s + 10 s for each
// attempt beyond it, without limit.
Duration RetryWait(int64_t attempt);

// 1 for "ServerRelay", else 2.
int TriesForMode(std::string_view mode);

// The size compared unsigned, so a negative size never qualifies.
bool FitsDatabaseRelay(int64_t fileSize);

// Without a network profile: 5 s when the room knows relay peers, else 8 s.
Duration RecommendedP2PHandshakeTimeout(size_t relayPeers);

struct RouteCandidates {
  bool p2p = false;
  bool client = false;
  bool server = false;  // the server route is possible (TURN or a shared plugin)
};

// The test override applied to the candidates ("pg": none; "p2p_fail_then_pg":
// no peer or server relay). force is the variable's trimmed value.
RouteCandidates ApplyForceTransport(RouteCandidates c, std::string_view force);

// The ladder of one attempt, in order: "DirectP2P", "PeerRelay",
// "ServerRelay", "PGRelay"; with the override "p2p" exactly "DirectP2P".
std::vector<std::string> BuildModeLadder(const RouteCandidates& afterOverride, int64_t fileSize,
                                         std::string_view force);

// The reason codes of a stopped task, compared after trimming.
bool IsCancellationErr(const Error& err);
bool IsUserTerminationErr(const Error& err);

// The error of a stopped transfer: the reason, or "transfer_terminated".
Error TerminationErr(std::string_view reason = {});

// "transport failed after trying all modes"
extern const Error ErrTransportFailedAllModes;
// "server relay unavailable"
extern const Error ErrServerRelayUnavailable;
// "transfer task is nil"
extern const Error ErrNilTransferTask;

}  // namespace pelorvane::transfer
