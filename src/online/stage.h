// Stage coordination: both peers run one channel's stage in step. Each side
// derives the same attempt ID, announces over control messages that it is
// ready, runs the stage's body once both are, and reports how it closed;
// neither moves on before both have closed (or the deadlines pass).
//
// The coordination is free of the App: what it needs of the task, the
// socket and the rates comes in as StageHooks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "online/control.h"

namespace pelorvane::online {

inline constexpr std::string_view kStageReady = "ready";
inline constexpr std::string_view kStageClosed = "closed";
inline constexpr std::string_view kOutcomeComplete = "complete";
inline constexpr std::string_view kOutcomeFailed = "failed";
inline constexpr std::string_view kOutcomeSkipped = "skipped";

inline constexpr Duration kStageClosureLimit = std::chrono::seconds(15);
inline constexpr Duration kStageTick = std::chrono::milliseconds(250);

extern const Error ErrPreviousStageNotClosed;       // "previous transfer stage is not closed"
extern const Error ErrPeerStageClosureUnavailable;  // "peer transfer stage closure unavailable"
extern const Error ErrConfiguredStageExhausted;     // "configured stage exhausted"

// The stage a session coordinates (or coordinated last).
struct OnlineTransferStage {
  std::string id;       // attempt ID
  std::string channel;
  std::string state;    // "ready" or "closed"
  std::string outcome;  // "" while ready; "complete", "failed" or "skipped"
  int64_t index = 0;    // within the round
  bool available = false;
  bool operator==(const OnlineTransferStage&) const = default;
};

// Lower-case hex of the first 16 bytes of SHA-256("<session>:<round>:<index>:<channel>").
std::string OnlineStageAttemptID(std::string_view sessionID, uint64_t round, int64_t index, std::string_view channel);

// done with an error counts as done: callers test the error first.
struct StageResult {
  bool done = false;
  Status status;
};

// What a channel hands to the coordination; every member may be absent.
struct OnlineStageRunner {
  using Run =
      std::function<StageResult(const Context& ctx, const std::string& attemptID, std::optional<int64_t> peerResume)>;
  // Readies this side; an error makes it unavailable.
  std::function<Status(const Context& ctx, const std::string& attemptID)> prepare;
  // The body; peerResume is the peer's last "peer_relay_resume".
  Run run;
  // Releases what prepare or run held; called at most once per stage.
  std::function<void(const std::string& attemptID)> close;
  // This side's resume offset, sent in every stage message.
  std::shared_ptr<std::atomic<int64_t>> resume;
};

// The stage's surroundings. Every member must be set.
struct StageHooks {
  // The session's stage, read and written under the owner's lock.
  std::function<std::optional<OnlineTransferStage>()> loadRoute;
  std::function<void(const OnlineTransferStage&)> storeRoute;
  // Sends a stage message to the peer; errors are the sender's to ignore.
  std::function<void(const Context& ctx, OnlinePolicyControl message)> send;
  // The task check and termination, asked on every tick.
  std::function<Status()> check;
  std::function<std::optional<RateSample>(const std::string& attemptID)> localRateSample;
  std::function<void(const std::string& attemptID, const std::optional<RateSample>& sample)> peerRateSample;
  // Keeps the final "route-state" to answer the peer's late questions.
  std::function<void(const std::string& attemptID, OnlinePolicyControl finalState)> rememberFinal;
  // Starts fn on a task of its own; false when it cannot start.
  std::function<bool(std::function<void()> fn)> spawn;
};

struct StageCall {
  std::string sessionID;
  uint64_t round = 0;
  int64_t index = 0;
  std::string channel;
  bool available = false;
  bool download = false;  // this side receives the file
  std::shared_ptr<Chan<OnlinePolicyControl>> inbox;  // the session's; read only here meanwhile
};

// Runs one stage in step with the peer. The downloader is done when its own
// outcome is "complete", the uploader when the peer's is. Timers and
// deadlines run on ctx's clock. Returns only after the body has ended.
StageResult CoordinateOnlineStage(const Context& ctx, const StageHooks& hooks, const StageCall& call,
                                  OnlineStageRunner runner);

}  // namespace pelorvane::online
