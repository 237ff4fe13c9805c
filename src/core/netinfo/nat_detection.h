// NAT type detection: binding tests against the configured STUN servers and
// the public list, ordered by a health table that demotes servers that keep
// failing, behind a breaker that stops detection for a while after repeated
// runs in which every server failed. One detector serves the process.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"

namespace pelorvane::core {

struct NATDetectionResult {
  std::string NATType;  // a label of the binding test, or "Unknown"
  std::string Server;   // the server that answered; empty on failure
  Error Err;            // empty on success
};
using NATDetectionCallback = std::function<void(const NATDetectionResult&)>;

// What profile detection gives: FinalErr only when every attempt failed (then
// the same error as Err, and NATType "Unknown").
struct NATProfileDetection {
  std::string NATType;
  std::string Server;
  Error Err;
  Error FinalErr;
};

inline constexpr auto kSTUNBackoffBase = std::chrono::seconds(15);
inline constexpr auto kSTUNBackoffMax = std::chrono::seconds(300);
inline constexpr auto kNATBreakerWindow = std::chrono::minutes(10);
inline constexpr int kNATBreakerThreshold = 4;
inline constexpr auto kNATBreakerOpen = std::chrono::minutes(3);
inline constexpr auto kNATProfileBaseTimeout = std::chrono::seconds(20);
inline constexpr auto kNATProfileStep = std::chrono::seconds(10);
inline constexpr auto kNATProfileFirstPause = std::chrono::seconds(30);
inline constexpr auto kNATProfileSecondPause = std::chrono::seconds(60);

// Go's text of a span: "20s", "1m0s", "1h2m3.5s", "250ms".
std::string FormatSpan(Duration d);

struct NatDetectorOptions {
  std::shared_ptr<Clock> clock;  // Clock::Real() when null
  // Appended to the configured servers ("host:port").
  std::vector<std::string> publicServers;
  // One binding test of server; runList is the run's ordered list.
  // CheckNATTypeRFC5780 when null.
  std::function<Result<std::string>(const Context& ctx, const std::string& server,
                                    const std::vector<std::string>& runList)>
      check;
  // Pauses after the first and the second failed profile attempt.
  std::array<Duration, 2> profilePauses{kNATProfileFirstPause, kNATProfileSecondPause};
  // The standard log (standard error with the date and time when null).
  std::function<void(std::string_view)> log;
};

class NatDetector {
 public:
  explicit NatDetector(NatDetectorOptions options);
  // Ends the detections still running and waits for them.
  ~NatDetector();
  NatDetector(const NatDetector&) = delete;
  NatDetector& operator=(const NatDetector&) = delete;

  // Configured servers trimmed, blanks and repeats dropped, then the public
  // ones not already listed.
  std::vector<std::string> MergeServers(const std::vector<std::string>& configured) const;
  // The merged list, servers out of back-off first, then fewer failures,
  // then by name.
  std::vector<std::string> OrderServers(const std::vector<std::string>& configured);

  // One detection run on the calling task (ends early when ctx ends).
  NATDetectionResult Detect(const Context& ctx, const std::vector<std::string>& configured);
  // One run on a task of the detector; cb is called exactly once.
  void DetectAsync(const std::vector<std::string>& configured, NATDetectionCallback cb);
  // The cached type when known, else up to three runs with time-outs T,
  // T + 10 s, T + 20 s (T = 20 s when not positive) and pauses of 30 s and
  // 60 s between them; runs that time out keep going and still update the
  // health table and the breaker.
  NATProfileDetection DetectForProfile(const Context& ctx, std::string_view cached, Duration base,
                                       const std::vector<std::string>& configured);

  struct ServerHealth {
    int failures = 0;
    std::optional<TimePoint> openUntil;
    std::optional<TimePoint> lastErrorAt;
  };
  ServerHealth Health(const std::string& server) const;
  bool CircuitOpen() const;

  void NoteSuccess(const std::string& server);
  // The server that last answered a detection in this process; "" when none.
  std::string LastAnsweredServer() const;
  void NoteFailure(const std::string& server);

 private:
  void noteRunFailure();
  void resetCircuit();
  void log(std::string_view line) const;

  NatDetectorOptions opts_;
  std::shared_ptr<Clock> clock_;

  mutable std::mutex healthMu_;
  std::map<std::string, ServerHealth> health_;
  std::string lastAnswered_;

  mutable std::mutex breakerMu_;
  std::vector<TimePoint> failedRuns_;
  std::optional<TimePoint> openUntil_;

  Context life_;
  CancelFunc end_;
  TaskGroup tasks_;
};

}  // namespace pelorvane::core
