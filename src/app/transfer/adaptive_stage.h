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
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task.h"
#include "app/transfer/adaptive_path_session.h"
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
// Paths.
inline constexpr Duration kProbeWindow = std::chrono::seconds(600);
inline constexpr int kProbesPerWindow = 64;
inline constexpr int kMaxInitializing = 2;
inline constexpr size_t kMaxPaths = 5;
inline constexpr size_t kMaxHeldSignals = 64;
inline constexpr Duration kRetryAfter = std::chrono::seconds(15);
inline constexpr Duration kStandbyLife = std::chrono::seconds(30);
inline constexpr Duration kSetupLimit = std::chrono::seconds(20);
inline constexpr Duration kReadyWait = std::chrono::seconds(10);
inline constexpr Duration kReadyPoll = std::chrono::milliseconds(20);
inline constexpr Duration kAcceptLimit = std::chrono::seconds(12);
inline constexpr Duration kProbeLimit = std::chrono::seconds(8);
// Selection.
inline constexpr Duration kSettle = std::chrono::milliseconds(500);
inline constexpr Duration kSwitchGuard = std::chrono::seconds(10);
inline constexpr Duration kMargin = std::chrono::milliseconds(20);
inline constexpr Duration kSelectionStall = std::chrono::seconds(8);
inline constexpr int64_t kBoundary = 2097152;
}  // namespace adaptive

extern const Error ErrAdaptiveOutsideStage;      // "path is outside the configured transfer stage"
extern const Error ErrAdaptiveNoEndpoint;        // "independent plugin endpoint unavailable"
extern const Error ErrAdaptivePathTimedOut;      // "independent path timed out"
extern const Error ErrAdaptiveNoICEProof;        // "independent path has no matching ICE proof"
extern const Error ErrAdaptiveSignalRejected;    // "independent signal rejected"
extern const Error ErrAdaptiveBoundaryMismatch;  // "new path resume boundary does not match selection"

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

  // ---- paths; without them no path is ever set up ----
  // The WebRTC session of a direct path, or of a turn path over a relay of
  // the node leased first.
  virtual Result<std::shared_ptr<AdaptivePathLink>> OpenLink(const AdaptiveLinkRequest&) {
    return Fail("adaptive paths are not available");
  }
  virtual Result<std::shared_ptr<AdaptivePathListener>> Listen(const Context&, std::string_view /*kind*/,
                                                               std::string_view /*pathID*/) {
    return Fail("adaptive paths are not available");
  }
  virtual Result<AdaptivePathStream> Dial(const Context&, std::string_view /*kind*/,
                                          const common::TransportPluginCandidate& /*endpoint*/,
                                          std::string_view /*pathID*/) {
    return Fail("adaptive paths are not available");
  }
  // Moves the file over the wire within ctx (the path's context).
  virtual Status RunFile(const Context&, const AdaptiveFileRun&) { return Fail("adaptive paths are not available"); }
  // The active path carried data: the plugin and node become the selected ones.
  virtual void MarkSelected(std::string_view /*kind*/, std::string_view /*node*/) {}
  // The active path's observed route for the task.
  virtual void ObserveRoute(const AdaptiveRouteObservation&) {}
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

// The resources of a path, under their own mutex.
struct AdaptivePathResources {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false, closeDone = false;
  bool punching = false;  // a punch plan runs
  std::shared_ptr<core::pluginwire::TransportPluginWire> wire;
  std::shared_ptr<AdaptivePathListener> listener;
  std::shared_ptr<AdaptivePathLink> link;
  std::optional<common::AdaptivePathPayload> announcement;
  AdaptiveObservation observation;
};

// One path of the run. Fields past the resources are guarded by the stage
// mutex.
struct AdaptivePath {
  std::string id, kind, node, nonce;
  bool localReady = false, peerReady = false;
  bool fileObserved = false;
  std::shared_ptr<AdaptivePathResources> res = std::make_shared<AdaptivePathResources>();
  Context ctx;
  CancelFunc cancel;
  bool initializing = false;
  TimePoint readyAt{}, localReadyAt{}, peerReadyAt{};
  Duration quality{}, peerQuality{};
  std::vector<core::webrtc::IceCandidateInit> remoteCandidates;
  std::vector<common::AdaptivePathPayload> pendingSignals;
  bool profileStarted = false;
  std::optional<common::NATProfilePayload> peerProfile;
  WallTime fileStartedAt{};  // calendar time, as plugin snapshots are
  uint64_t baselineRx = 0, baselineTx = 0;

  // Closes the path once; later callers wait until the first has finished.
  void close();
  // The wire and the WebRTC session.
  std::pair<std::shared_ptr<core::pluginwire::TransportPluginWire>, std::shared_ptr<AdaptivePathLink>> resources();
  // Stores each given resource; on a closed path closes them instead and
  // answers false.
  bool install(std::shared_ptr<core::pluginwire::TransportPluginWire> wire,
               std::shared_ptr<AdaptivePathListener> listener, std::shared_ptr<AdaptivePathLink> link);
  // The round trip for ranking: the worse of both ends.
  Duration roundTrip() const { return std::max(quality, peerQuality); }
};

// A selection waiting to be committed.
struct AdaptiveSelection {
  std::shared_ptr<AdaptivePath> path;
  uint64_t epoch = 0;
  int64_t offset = 0;
  bool peerStopped = false;
  TimePoint started{}, stoppedAt{};
};

struct AdaptiveEvent {
  std::string kind;  // "ready", "initialized", "path_failed", "profile", "file", "closed", "native_prepared"
  std::shared_ptr<AdaptivePath> path;
  Status err;
  Duration quality{};
  std::optional<common::NATProfilePayload> profile;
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
  friend struct AdaptivePathTestAccess;

 private:
  struct Done {
    bool done = false;
    Status err;
  };

  class Ticker;

  TimePoint now() const { return cfg_.clock->Now(); }
  // The loop waits for its next tick with nothing queued and no more than
  // held workers busy (for tests that step a fake clock).
  bool quiet(int held = 0);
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
  // Sleeps d on the stage clock from a worker, not counted as busy meanwhile.
  bool workerSleep(const Context& ctx, Duration d);

  // ---- paths (adaptive_path_setup.cpp) ----
  bool allowed(std::string_view kind, std::string_view node);
  bool probeAvailableLocked(TimePoint t);
  bool roomForPathLocked(TimePoint t);
  std::shared_ptr<AdaptivePath> newPath(std::string id, std::string kind, std::string node, std::string nonce);
  void schedule();
  void acceptPath(const common::AdaptivePathPayload& msg);
  void startPath(const std::shared_ptr<AdaptivePath>& path, std::optional<common::TransportPluginCandidate> endpoint);
  void setUpPath(const std::shared_ptr<AdaptivePath>& path, const std::optional<common::TransportPluginCandidate>& endpoint);
  Status initializePath(const std::shared_ptr<AdaptivePath>& path, const Context& setup,
                        const std::optional<common::TransportPluginCandidate>& endpoint);
  Status initializeLink(const std::shared_ptr<AdaptivePath>& path, const Context& setup);
  Status awaitLink(const std::shared_ptr<AdaptivePath>& path, const std::shared_ptr<AdaptivePathLink>& link);
  Status probePath(const std::shared_ptr<AdaptivePath>& path, Duration* quality);
  common::AdaptivePathPayload pathMessage(const AdaptivePath& path, std::string phase) const;
  Status announcePath(const std::shared_ptr<AdaptivePath>& path, common::AdaptivePathPayload payload);
  Status sendReady(const std::shared_ptr<AdaptivePath>& path);
  void retryPathStatus();
  void expireStandbys();
  void handlePeerReady(const common::AdaptivePathPayload& msg);
  void handleP2PSignal(const common::AdaptivePathPayload& msg);
  void applySignal(const std::shared_ptr<AdaptivePath>& path, const std::shared_ptr<AdaptivePathLink>& link,
                   const common::AdaptivePathPayload& msg);
  void startProfile(const std::shared_ptr<AdaptivePath>& path);
  void applyProfile(const std::shared_ptr<AdaptivePath>& path, const common::NATProfilePayload& profile);
  Done handlePathEvent(const AdaptiveEvent& ev);

  // ---- selection (adaptive_path_select.cpp) ----
  // True when it made a new pending selection.
  bool choose();
  void retrySelection();
  void handleSelection(const common::AdaptivePathPayload& msg);
  void commit(const AdaptiveSelection& sel);
  void startFile(const std::shared_ptr<AdaptivePath>& path, uint64_t epoch, int64_t offset);
  bool handoffPendingLocked(const std::shared_ptr<AdaptivePath>& path, uint64_t epoch);
  void observePath(const std::shared_ptr<AdaptivePath>& path, uint64_t epoch, bool* first);
  Status sendSelection(std::string phase, const AdaptiveSelection& sel, int64_t offset);
  bool freshStandbyLocked(const AdaptivePath& path, TimePoint t) const;

 public:
  // The state of a plugin path from its status snapshot: route "p2p" or
  // "relay" and phase "active" (true) only for a fresh snapshot that shows
  // new bytes since the file started.
  static std::pair<common::P2PPathState, bool> NativePathState(
      WallTime fileStart, uint64_t baselineRx, uint64_t baselineTx, WallTime now,
      const std::optional<common::TransportPluginSnapshot>& snap);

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
  std::optional<AdaptiveSelection> pending_;  // a selection waits to be committed
  std::set<std::string> seenPaths_;
  TimePoint probeWindowStart_{};
  int attempts_ = 0, probing_ = 0;
  size_t cursor_ = 0;
  std::map<std::pair<std::string, std::string>, TimePoint> lastAttempt_;
  TimePoint lastSwitch_{};
  bool lastPauseConfirmed_ = false;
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
