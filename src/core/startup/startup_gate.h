// The start-up network probe as the transfers see it: one run per process
// with a 90 s deadline and its status record, the wait of a large transfer
// for it, and the receiver's wait for the sender to report its own probe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "common/signal_message.h"

namespace pelorvane::core {

// Files above this size wait for the probe; exactly 1 GiB does not.
inline constexpr int64_t kStartupProbeGateBytes = int64_t(1) << 30;
inline constexpr Duration kStartupProbeLimit = std::chrono::seconds(90);
inline constexpr Duration kPeerProbeWait = std::chrono::seconds(4);

extern const Error ErrUserCancelled;  // "user_cancelled"

inline bool StartupProbeGated(int64_t fileSize) { return fileSize > kStartupProbeGateBytes; }

struct StartupProbeStatus {
  // "not_started", "probing", "completed", "failed", "timeout", "cancelled"
  std::string status = "not_started";
  int64_t remainingSeconds = 0;
  int64_t startedAtUnixMs = 0;
  int64_t deadlineUnixMs = 0;
  int64_t completedAtUnixMs = 0;
  std::string networkJson = "null";
  std::string configurationError;
};

// What a probe function gives: the status ("" or "probing" count as
// "completed") and the network result as JSON.
struct StartupProbeOutcome {
  std::string status;
  std::string networkJson = "null";
};

class StartupNetworkProbe {
 public:
  using ProbeFn = std::function<StartupProbeOutcome(const Context&)>;
  using Emit = std::function<void(const StartupProbeStatus&)>;
  // Starts the run on parent (its clock times it): a snapshot at once, one
  // every second while probing, one at the end.
  static std::shared_ptr<StartupNetworkProbe> Start(const Context& parent, ProbeFn fn, Emit emit,
                                                    Duration limit = kStartupProbeLimit);
  ~StartupNetworkProbe();
  StartupNetworkProbe(const StartupNetworkProbe&) = delete;
  StartupNetworkProbe& operator=(const StartupNetworkProbe&) = delete;

  StartupProbeStatus Snapshot() const;
  bool Done() const;
  // False when ctx ended first.
  bool WaitDone(const Context& ctx) const;
  // Ends the probe's context (the application closes).
  void Cancel();

  struct State;

 private:
  explicit StartupNetworkProbe(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// Marks the task waiting until a deadline (Unix ms); 0 clears the mark.
using MarkProbeWaiting = std::function<void(int64_t deadlineUnixMs)>;

// Nothing for small files or without a probe; else waits for it (marked
// with its deadline). "user_cancelled" when ctx ends or the probe was
// cancelled; any other verdict lets the transfer go on.
Status AwaitLocalStartupProbe(const Context& ctx, int64_t fileSize, const StartupNetworkProbe* probe,
                              const MarkProbeWaiting& mark);

// One "startup_wait" / "startup_ready" of the task's peer.
struct StartupProbeSignal {
  std::string phase;
  std::string negotiationID;
  int64_t waitSeconds = 0;
};

// Who a start-up signal must come from and be for.
struct StartupSignalScope {
  std::string room;
  std::string selfID;
  std::string peerID;
  std::string taskID;
  std::string offerID;
};

// The signal when msg is a "transport_plugin" start-up phase of the scope's
// peer, in its room, addressed to this client for its task and offer.
std::optional<StartupProbeSignal> StartupSignalFor(const common::SignalMessage& msg, const StartupSignalScope& scope);

// The receiver's wait for the sender: at most 4 s unless a "startup_wait"
// extends it (its wait seconds, never beyond 90 s from the start). Signals
// outside the scope are ignored; ctx's clock times it.
Status AwaitPeerStartupProbe(const Context& ctx, Chan<common::SignalMessage>& signals, const StartupSignalScope& scope,
                             const MarkProbeWaiting& mark);

}  // namespace pelorvane::core
