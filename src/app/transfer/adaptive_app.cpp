// The adaptive stage wired to the App: entry and eligibility, the signal
// intake, the reply to hellos of a task whose adaptive mode is disabled, and
// the host the stage reaches the task, the room and the plugins through.
#include <algorithm>

#include "app/app.h"
#include "app/transfer/adaptive_path_app.h"
#include "app/transfer/adaptive_stage.h"
#include "app/transfer/transfer_signalling.h"

namespace pelorvane::app {

using common::AdaptivePathPayload;
using transfer::IsEndedStatus;

namespace {

// The payload is encoded to text and parsed back because the sender takes a JsonValue. A failure
// in either step is returned before anything is written.
Status writeAdaptive(App& app, const Context& ctx, const std::string& group, const std::string& self,
                     const AdaptivePathPayload& payload) {
  auto text = common::EncodeJson(payload);
  if (!text) return Fail(text.error());
  auto body = common::JsonValue::FromText(*text);
  if (!body) return Fail(body.error());
  return app.writeTransportPluginMessageOn(ctx, nullptr, "adaptive_path", group, self, *body);
}

}  // namespace

// What one stage reaches of its App and task.
class AppAdaptiveHost : public AdaptiveStageHost {
 public:
  AppAdaptiveHost(App& app, TaskRef task) : app_(app), task_(std::move(task)) {}

  Status Write(const Context& ctx, const std::string& group, const std::string& self,
               const AdaptivePathPayload& payload) override {
    return writeAdaptive(app_, ctx, group, self, payload);
  }
  Status CheckTask() override { return app_.checkTransferTask(task_); }
  bool PastSession(std::string_view session) override {
    std::shared_lock lk(app_.mu_);
    return task_->adaptivePastSessions.count(std::string(session)) > 0;
  }
  void Disable() override {
    // A stage that outlives its task's turn as the active one changes nothing here.
    std::unique_lock lk(app_.mu_);
    if (task_ == app_.activeTask_) task_->adaptiveDisabled = true;
  }
  int64_t TaskBytes() override {
    std::shared_lock lk(app_.mu_);
    return task_->ResumeBytes;
  }
  std::vector<std::string> Nodes() override {
    auto m = manager();
    return m ? m->ManagedTURNNodes() : std::vector<std::string>{};
  }
  std::vector<common::TransportPluginCapability> Capabilities() override {
    return app_.pluginTransfers().transportPluginCapabilities();
  }
  void StorePeerCapabilities(const std::vector<common::TransportPluginCapability>& caps) override {
    std::unique_lock lk(app_.mu_);
    if (task_ == app_.activeTask_ && !IsEndedStatus(task_->Status)) task_->PluginCapabilities = caps;
  }
  bool UsesBuiltinTailcat() override {
    auto m = manager();
    return m && m->UsesBuiltinTailcat();
  }
  // The highest desired revision of the plugins; none without a controller.
  std::optional<uint64_t> DemandRevision() override {
    auto m = manager();
    // No controller gives none, while a controller without snapshots gives 0, so callers can tell
    // the two apart. Revisions 3, 7 and 5 give 7.
    if (!m || !m->HasDemandPreparation()) return std::nullopt;
    uint64_t highest = 0;
    for (const auto& s : m->Snapshots()) highest = std::max(highest, s.DesiredRevision);
    return highest;
  }
  void PrepareForDemand(const Context& ctx, bool tailcatOnly) override {
    auto m = manager();
    if (!m) return;
    // The list stays empty unless the request is limited to the tailcat plugin. The result is
    // discarded, so a failed preparation does not reach the stage.
    std::vector<std::string> ids;
    if (tailcatOnly) ids.emplace_back(common::kPluginTailcat);
    (void)m->PrepareForDemand(ctx, ids);
  }
  void SetConnectionStage(std::string_view phase) override { app_.setTaskConnectionStage(task_, phase); }
  void ConfirmTransfer(std::string_view kind) override {
    if (auto m = manager()) m->ConfirmTransfer(kind);
  }
  Result<std::shared_ptr<AdaptivePathLink>> OpenLink(const AdaptiveLinkRequest& req) override {
    return AppAdaptivePaths::OpenLink(app_, task_, req);
  }
  Result<std::shared_ptr<AdaptivePathListener>> Listen(const Context& ctx, std::string_view kind,
                                                       std::string_view) override {
    return AppAdaptivePaths::Listen(app_, ctx, kind);
  }
  Result<AdaptivePathStream> Dial(const Context& ctx, std::string_view kind,
                                  const common::TransportPluginCandidate& endpoint, std::string_view) override {
    return AppAdaptivePaths::Dial(app_, ctx, kind, endpoint);
  }
  Status RunFile(const Context& ctx, const AdaptiveFileRun& run) override {
    return AppAdaptivePaths::RunFile(app_, task_, ctx, run);
  }
  void MarkSelected(std::string_view kind, std::string_view node) override {
    AppAdaptivePaths::MarkSelected(app_, kind, node);
  }
  void ObserveRoute(const AdaptiveRouteObservation& obs) override { AppAdaptivePaths::ObserveRoute(app_, task_, obs); }

 private:
  // Takes the App lock itself, so no caller may hold it. The returned shared pointer keeps the
  // plugin host alive while it is used with the lock released.
  std::shared_ptr<core::TransportPluginHost> manager() {
    std::shared_lock lk(app_.mu_);
    return app_.transferServices().TransportPluginManagerLocked();
  }

  App& app_;
  const TaskRef task_;
};

// The answer is only a snapshot: the task or the plugin host can change once the lock is released,
// so tryAdaptiveTransferStage repeats these checks before it builds a stage.
bool App::canTryAdaptiveTransfer(const TaskRef& task) {
  std::shared_lock lk(mu_);
  return task && task == activeTask_ && !task->adaptiveDisabled && task->adaptiveVersion == 1 &&
         adaptivePathVersion_ == 1 && transferServices().TransportPluginManagerLocked() != nullptr;
}

StageResult App::tryAdaptiveTransferStage(const Context& ctx, const TaskRef& task, std::string_view channel,
                                          std::string_view session) {
  std::shared_ptr<AdaptiveStage> stage;
  bool receiver = false;
  {
    std::unique_lock lk(mu_);
    // A disabled adaptive mode stops only the attempt without a channel; a call that names one
    // goes on. A refusal returns the default result without touching the task.
    if (!task || task != activeTask_ || (channel.empty() && task->adaptiveDisabled) || task->adaptiveVersion != 1 ||
        adaptivePathVersion_ != 1 || !transferServices().TransportPluginManagerLocked())
      return {};
    // Whichever comes first creates the queue, this stage or handleAdaptivePathSignal, and the
    // other reuses it. Signals that arrive before the stage exists therefore wait for it.
    if (!task->adaptiveSignals)
      task->adaptiveSignals = std::make_shared<Chan<AdaptivePathPayload>>(kAdaptiveSignalCapacity);
    AdaptiveStageConfig cfg;
    cfg.receiver = receiver = task->Direction == "download";
    cfg.group = currentGroup_;
    cfg.self = clientID_;
    cfg.peer = task->PeerID;
    cfg.taskID = task->ID;
    cfg.offerID = task->OfferID;
    cfg.session = std::string(session);
    cfg.channel = std::string(channel);
    cfg.fileSize = task->FileSize;
    cfg.inbox = task->adaptiveSignals;
    cfg.clock = clock_;
    // The stage is built with the App lock held, and the host's methods lock that same mutex, so
    // the stage's constructor must not call into its host.
    stage = std::make_shared<AdaptiveStage>(ctx, std::move(cfg), std::make_shared<AppAdaptiveHost>(*this, task));
    task->adaptiveState = stage;
  }
  if (receiver) {
    // The offset is worked out with the lock released, so the task may have ended or been replaced
    // meanwhile. It is stored only while this stage is still the task's current one, and before
    // Run starts, since the stage reads it through TaskBytes.
    const int64_t offset = transportPluginReceiverResumeContext(ctx, task);
    std::unique_lock lk(mu_);
    if (task == activeTask_ && task->adaptiveState == stage && !IsEndedStatus(task->Status))
      task->ResumeBytes = offset;
  }
  setTaskConnectionStage(task, "server_connect");
  AdaptiveOutcome out = stage->Run();
  {
    std::unique_lock lk(mu_);
    // Only this stage's own entry is cleared, so a newer stage set on the task survives. Recording
    // the session id makes the intake drop late signals of the finished session instead of
    // queueing them for the next stage.
    if (task->adaptiveState == stage) task->adaptiveState.reset();
    if (std::string s = stage->Session(); !s.empty()) task->adaptivePastSessions.insert(std::move(s));
  }
  return {out.handled, out.result};
}

void App::handleAdaptivePathSignal(const common::SignalMessage& msg) {
  auto parsed = common::ParseAdaptivePathPayload(msg.payload);
  if (!parsed) return;
  AdaptivePathPayload& p = *parsed;
  std::unique_lock lk(mu_);
  const TaskRef task = activeTask_;
  if (adaptivePathVersion_ != 1 || !task || task->adaptiveVersion != 1 || IsEndedStatus(task->Status)) return;
  // The message must come from the task's peer in the current room and name this client, task and
  // offer. A leftover from an earlier offer of the same task is dropped here.
  if (msg.group_key != currentGroup_ || msg.sender_id != task->PeerID || p.target_client != clientID_ ||
      p.task_id != task->ID || p.offer_id != task->OfferID)
    return;
  if (task->adaptiveDisabled) {
    // One reply at a time per task: the peer repeats its hello every 300 ms,
    // so a hello dropped meanwhile is answered by a later one.
    if (p.phase != "hello" || task->adaptiveReplying) return;
    // Set before the lock is released, so a second hello cannot start another reply. It has to be
    // cleared on both ways out: after the write, and when the background task does not start.
    task->adaptiveReplying = true;
    const std::string group = msg.group_key, sender = msg.sender_id, self = clientID_;
    lk.unlock();
    const bool started = spawnRoomTask("adaptive-disabled-reply", [this, task, group, sender, self, p] {
      // Starting from a copy keeps the hello's task, offer and session ids in the answer. The
      // target is then turned round to the sender, and the path details are emptied because a
      // fallback offers no path.
      AdaptivePathPayload reply = p;
      reply.phase = "fallback";
      reply.target_client = sender;
      reply.path_id.clear();
      reply.description.clear();
      reply.candidate.clear();
      reply.nodes.clear();
      reply.capabilities.clear();
      reply.endpoint.reset();
      reply.profile.reset();
      {
        // The wait is bounded and also ends with the App's lifetime context, so a stuck socket
        // cannot keep the replying flag set for good.
        auto [ctx, cancel] = WithTimeout(lifeCtx_, adaptive::kSendWait);
        ScopedCancel guard(cancel);
        (void)writeAdaptive(*this, ctx, group, self, reply);
      }
      std::unique_lock g(mu_);
      task->adaptiveReplying = false;
    });
    // The lambda never runs in this case, so the flag is cleared here; otherwise later hellos of
    // this task would go unanswered.
    if (!started) {
      std::unique_lock g(mu_);
      task->adaptiveReplying = false;
    }
    return;
  }
  if (task->adaptivePastSessions.count(p.session_id)) return;
  if (!task->adaptiveSignals)
    task->adaptiveSignals = std::make_shared<Chan<AdaptivePathPayload>>(kAdaptiveSignalCapacity);
  // This copy of the pointer keeps the queue alive once the lock is released. The outcome of the
  // send is ignored, so a message the queue does not take is lost.
  auto queue = task->adaptiveSignals;
  lk.unlock();
  (void)queue->TrySend(std::move(p));
}

void TransferSignalServices::HandleAdaptivePathSignal(const common::SignalMessage& msg) {
  if (App* a = app_.load()) a->handleAdaptivePathSignal(msg);
}

// The empty channel makes this the attempt that a task's disabled adaptive mode refuses; the
// overload below passes a channel and session through. Without an App both return the default
// result.
StageResult AppTransferServices::TryAdaptiveTransferStage(const Context& ctx, const TaskRef& task) {
  App* a = app_.load();
  return a ? a->tryAdaptiveTransferStage(ctx, task, "", "") : StageResult{};
}

StageResult AppTransferServices::TryAdaptiveTransferStage(const Context& ctx, const TaskRef& task,
                                                          std::string_view family, std::string_view sessionID) {
  App* a = app_.load();
  return a ? a->tryAdaptiveTransferStage(ctx, task, family, sessionID) : StageResult{};
}

bool AppTransferServices::CanTryAdaptiveTransfer(const TaskRef& task) {
  App* a = app_.load();
  return a && a->canTryAdaptiveTransfer(task);
}

}  // namespace pelorvane::app
