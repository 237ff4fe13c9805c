// The adaptive stage of one transfer attempt: the two ends negotiate over
// "adaptive_path" messages (hello / accept), announce their managed TURN
// nodes and plugin capabilities, and either carry the file or fall back
// together so that the caller's own routes run. The receiving end (task
// direction "download") decides; the sending end follows.
//
// The stage reaches its App only through AdaptiveStageHost, so two stages
// can run against each other in a test on a fake clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "common/adaptive_path.h"
#include "transfer/task.h"

namespace pelorvane::app {

extern const Error ErrAdaptiveSessionChanged;    // "connection session changed; retrying"
extern const Error ErrAdaptiveRecoveryTimedOut;  // "connection recovery confirmation timed out"

inline constexpr size_t kAdaptiveSignalCapacity = 96;
inline constexpr size_t kAdaptiveEventCapacity = 128;

namespace adaptive {
inline constexpr Duration kFastTick = std::chrono::milliseconds(100);
inline constexpr Duration kSlowTick = std::chrono::milliseconds(300);
inline constexpr Duration kAcceptWait = std::chrono::seconds(8);
inline constexpr Duration kPreferenceWait = std::chrono::seconds(8);
inline constexpr Duration kFallbackConfirmWait = std::chrono::seconds(6);
inline constexpr Duration kReceiverIdleLimit = std::chrono::seconds(20);
inline constexpr Duration kTailGrace = std::chrono::seconds(2);
inline constexpr Duration kSendWait = std::chrono::seconds(1);
inline constexpr Duration kPrepareWait = std::chrono::seconds(65);
}  // namespace adaptive

// A transport error that may hide a finished transfer at the end of a file:
// end of stream, a closed stream or connection, a network failure. Never
// for success, cancellation, deadlines or refused permissions.
bool AdaptiveTailIOError(const Status& err);

// Which path kinds a configured channel admits: "" every kind, "p2p" only
// "direct", "pion" only "turn", "server_relay" every kind but those two.
bool AdaptiveStageAllowsKind(std::string_view channel, std::string_view kind);

// What a stage uses of its App and its task. Never called with the stage
// mutex held.
class AdaptiveStageHost {
 public:
  virtual ~AdaptiveStageHost() = default;
  // One "adaptive_path" message to the room within ctx.
  virtual Status Write(const Context& ctx, const std::string& group, const std::string& self,
                       const common::AdaptivePathPayload& payload) = 0;
  // Ok while the task is the App's active task.
  virtual Status CheckTask() = 0;
  // The session belongs to a run of the task that has ended.
  virtual bool PastSession(std::string_view session) = 0;
  // Later attempts of the task skip the stage (while it is the active task).
  virtual void Disable() = 0;
  // The committed bytes of the current file run.
  virtual int64_t TaskBytes() = 0;
  // Own managed TURN node IDs and plugin capabilities now.
  virtual std::vector<std::string> Nodes() = 0;
  virtual std::vector<common::TransportPluginCapability> Capabilities() = 0;
  // The peer's latest capabilities, for the task's other routes.
  virtual void StorePeerCapabilities(const std::vector<common::TransportPluginCapability>& caps) = 0;
  virtual bool UsesBuiltinTailcat() = 0;
  // The highest desired catalog revision of the plugins, when a plugin
  // controller and manager exist and the task is still the active one.
  virtual std::optional<uint64_t> DemandRevision() = 0;
  // Prepares plugins on demand (only "tailcat", or all); blocks within ctx.
  virtual void PrepareForDemand(const Context& ctx, bool tailcatOnly) = 0;
  virtual void SetConnectionStage(std::string_view phase) = 0;
  virtual void ConfirmTransfer(std::string_view kind) = 0;
};

struct AdaptiveStageConfig {
  bool receiver = false;  // task direction "download"
  std::string group, self, peer, taskID, offerID;
  std::string session;  // may be empty: the sender draws one, the receiver learns it
  std::string channel;  // empty from the attempt loop
  int64_t fileSize = 0;
  std::shared_ptr<Chan<common::AdaptivePathPayload>> inbox;
  std::shared_ptr<Clock> clock;
};

// One path of the run, as far as the negotiation needs it.
struct AdaptivePath {
  std::string id, kind, node, nonce;
  bool localReady = false, peerReady = false;
  bool fileObserved = false;
};

struct AdaptiveEvent {
  std::string kind;  // "ready", "initialized", "path_failed", "profile", "file", "closed", "native_prepared"
  std::shared_ptr<AdaptivePath> path;
  Status err;
  Duration quality{};
};

struct AdaptiveOutcome {
  bool handled = false;
  Status result;
};

class AdaptiveStage : public transfer::AdaptiveTaskState, public std::enable_shared_from_this<AdaptiveStage> {
 public:
  AdaptiveStage(const Context& parent, AdaptiveStageConfig cfg, std::shared_ptr<AdaptiveStageHost> host);
  ~AdaptiveStage() override;
  AdaptiveStage(const AdaptiveStage&) = delete;
  AdaptiveStage& operator=(const AdaptiveStage&) = delete;

  // Runs the stage once, to its end: on return the stage context is
  // cancelled, every path closed and every worker joined.
  AdaptiveOutcome Run();
  // Ends the stage context.
  void Cancel() override;
  // The session of the run (after Run: the one it ended with).
  std::string Session() const;

  friend struct AdaptiveStageTestAccess;

 private:
  struct Done {
    bool done = false;
    Status err;
  };

  class Ticker;

  TimePoint now() const { return cfg_.clock->Now(); }
  // The loop waits for its next tick with nothing queued (for tests that
  // step a fake clock).
  bool quiet();
  AdaptiveOutcome run();
  Status send(common::AdaptivePathPayload p);
  Status sendAnnouncement(std::string_view phase);
  Done onInbox(const common::AdaptivePathPayload& msg, bool* retry);
  Done handle(const common::AdaptivePathPayload& msg);
  Done handleEvent(const AdaptiveEvent& ev);
  Done handleFile(const AdaptiveEvent& ev);
  Done handleComplete(const common::AdaptivePathPayload& msg);
  std::optional<AdaptiveOutcome> onFastTick();
  void onSlowTick();
  void disable();
  void beginFallback();
  void closePaths();
  Status completionGuard();
  Done tailCompletionResult();
  void updatePeerCapabilities(const common::AdaptivePathPayload& msg);
  void refreshCapabilities();
  void prepareNativeAlternatives();
  void failPath(const std::shared_ptr<AdaptivePath>& path, bool notify);
  // Posts an event unless the stage context ends first.
  bool post(AdaptiveEvent ev);
  // Starts a worker counted in wg_.
  bool spawnWorker(std::string name, std::function<void()> fn);

 public:
  // Gates of plugin paths: none while a direct path is active and ready at
  // both ends (with the built-in tailcat transport, only "tailcat").
  bool nativeProbesAllowed();
  bool nativeProbeAllowed(std::string_view kind);

 private:
  const AdaptiveStageConfig cfg_;
  const std::shared_ptr<AdaptiveStageHost> host_;
  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<Chan<AdaptiveEvent>> events_ = std::make_shared<Chan<AdaptiveEvent>>(kAdaptiveEventCapacity);
  WaitGroup wg_;
  TaskGroup tasks_;
  std::atomic<int> busy_{0};  // workers and the closer still running

  mutable std::mutex mu_;
  std::shared_ptr<Ticker> fast_, slow_;  // while the loop runs
  std::string session_;
  TimePoint start_{};
  std::map<std::string, std::shared_ptr<AdaptivePath>> paths_;
  std::shared_ptr<AdaptivePath> active_;
  bool pending_ = false;  // a selection waits to be committed
  uint64_t epoch_ = 0;
  bool accepted_ = false, closing_ = false, peerFallback_ = false, closeComplete_ = false, peerComplete_ = false;
  std::vector<std::string> peerNodes_;
  std::vector<common::TransportPluginCapability> peerCapabilities_;
  std::optional<TimePoint> preferenceDeadline_;
  TimePoint idleSince_{};
  bool idle_ = false;
  TimePoint closingAt_{};
  std::string tailFailurePath_;
  uint64_t tailFailureEpoch_ = 0;
  std::shared_ptr<AdaptivePath> tailFailure_;
  Status tailFailureErr_;
  TimePoint tailFailureAt_{};
  bool nativeDemandStarted_ = false, nativeDemandPending_ = false;
  uint64_t nativeDemandRevision_ = 0;
  bool capabilitiesAnnounced_ = false;
  std::vector<std::string> announcedNodes_;
  std::vector<common::TransportPluginCapability> announcedCapabilities_;
};

}  // namespace pelorvane::app
