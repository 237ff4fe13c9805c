// Plugin negotiation shared by the plugin paths: own capabilities with the
// failure memory, the selected path, the intake of "transport_plugin"
// messages into the task's queues, the status message and the phase wait.
#include <algorithm>

#include "app/plugins/plugin_transfers.h"
#include "base/json.h"
#include "core/plugins/transport_plugin_host.h"

namespace pelorvane::app {

namespace {

using common::TransportPluginPayload;
using transfer::IsEndedStatus;

// How long a failed plugin or node stays out of the offered capabilities.
constexpr Duration kPluginFailureHold = std::chrono::seconds(30);
// Limit of distinct negotiation ids remembered per task, which bounds what a peer can make the
// task store.
constexpr size_t kMaxSeenCapabilities = 16;
constexpr size_t kPluginInboxCapacity = 8;
constexpr size_t kStartupQueueCapacity = 4;
constexpr Duration kStatusWriteBudget = std::chrono::seconds(1);

// A task that takes no more negotiation messages.
bool closedForSignals(std::string_view s) {
  return s == task_status::kCompleted || s == task_status::kTerminated || s == task_status::kTerminatedByPeer;
}

bool startupPhase(std::string_view phase) { return phase == "startup_wait" || phase == "startup_ready"; }

}  // namespace

// clock_ is read from host_, not from the moved-from parameter, so host_ must be declared before
// clock_ in the class.
PluginTransfers::PluginTransfers(std::unique_ptr<PluginTransfersHost> host, PluginTransfersState state)
    : host_(std::move(host)), app_(state), clock_(host_->clock()) {}

PluginTransfers::~PluginTransfers() = default;

// Offers what the manager reports, minus what failed recently. The lock is taken twice so that the
// manager is queried without it; without a manager the list is empty.
std::vector<common::TransportPluginCapability> PluginTransfers::transportPluginCapabilities() {
  std::shared_ptr<core::TransportPluginHost> mgr;
  {
    std::shared_lock lk(app_.mu);
    mgr = host_->pluginManagerLocked();
  }
  if (!mgr) return {};
  const auto offered = mgr->Capabilities();
  const WallTime now = clock_->WallNow();
  std::vector<common::TransportPluginCapability> out;
  std::shared_lock lk(app_.mu);
  auto failedRecently = [&](const std::string& key) {
    auto it = transportPluginFailedAt_.find(key);
    // The limit is strict: a path that failed 29 seconds ago is hidden, one that failed exactly 30
    // seconds ago is offered again.
    return it != transportPluginFailedAt_.end() && now - it->second < kPluginFailureHold;
  };
  for (const auto& c : offered) {
    common::TransportPluginCapability cap{c.ID, c.ProtocolVersion, {}};
    // A plugin without nodes is remembered under a key with an empty node part.
    if (c.NodeIDs.empty()) {
      if (!failedRecently(common::TransportPluginPathKey(c.ID, ""))) out.push_back(std::move(cap));
      continue;
    }
    for (const auto& node : c.NodeIDs)
      if (!failedRecently(common::TransportPluginPathKey(c.ID, node))) cap.node_ids.push_back(node);
    // With every node held back the plugin is dropped, since an empty node list would look like a
    // plugin that has no nodes.
    if (!cap.node_ids.empty()) out.push_back(std::move(cap));
  }
  return out;
}

std::pair<WallTime, std::string> PluginTransfers::transportPluginHistory(const std::string& key) {
  std::shared_lock lk(app_.mu);
  auto it = transportPluginFailedAt_.find(key);
  // A zero time means that no failure is on record for the key.
  return {it == transportPluginFailedAt_.end() ? WallTime{} : it->second, transportPluginSelected_};
}

void PluginTransfers::failTransportPlugin(const std::string& key, const TaskRef& task) {
  std::unique_lock lk(app_.mu);
  // Without a task the failure is recorded unconditionally; with one, it counts only while that
  // task is active and not ended.
  if (task && (task != app_.activeTask || IsEndedStatus(task->Status))) return;
  const WallTime now = clock_->WallNow();
  if (task) {
    // Only the first failure per key saves the earlier time. If the memory held 10:00 and the task
    // fails at 10:05 and 10:07, previous stays 10:00 and recorded becomes 10:07, so undoing the
    // task goes back to 10:00.
    auto [w, fresh] = task->pluginFailureWrites.try_emplace(key);
    if (fresh) {
      auto it = transportPluginFailedAt_.find(key);
      if (it != transportPluginFailedAt_.end()) w->second.previous = it->second;
    }
    w->second.recorded = now;
  }
  transportPluginFailedAt_[key] = now;
}

// Undoes the failures this task wrote. The caller must hold the app lock for writing.
void PluginTransfers::restoreCancelledPluginFailuresLocked(TransferTask& task) {
  for (const auto& [key, write] : task.pluginFailureWrites) {
    auto it = transportPluginFailedAt_.find(key);
    // An entry whose time differs from the one recorded was written again by someone else and is
    // kept.
    if (it == transportPluginFailedAt_.end() || it->second != write.recorded) continue;
    // Without an earlier time the key was absent before the task, so the entry is removed and the
    // path is offered again at once.
    if (write.previous)
      it->second = *write.previous;
    else
      transportPluginFailedAt_.erase(it);
  }
  task.pluginFailureWrites.clear();
}

void PluginTransfers::selectTransportPlugin(const std::string& key, int64_t latencyMS, const TaskRef& task) {
  std::shared_ptr<core::TransportPluginHost> mgr;
  {
    std::unique_lock lk(app_.mu);
    // The selection is remembered even when there is no manager to tell; the manager is called
    // after the lock is released.
    transportPluginSelected_ = key;
    if (task) task->LatencyMS = latencyMS;
    mgr = host_->pluginManagerLocked();
  }
  if (!mgr) return;
  auto [plugin, node] = common::SplitTransportPluginPathKey(key);
  mgr->MarkSelectedNode(plugin, node);
}

// Sorts a message into the startup queue, the retry handling or the shared inbox. Everything is
// decided under the lock, while the cancel callback is kept for after its release.
void PluginTransfers::handleTransportPluginSignal(const common::SignalMessage& msg) {
  auto parsed = common::ParseTransportPluginPayload(msg.payload);
  if (!parsed) return;
  const TransportPluginPayload& p = *parsed;
  std::function<void(Error)> cancelFile;
  Error cause;
  std::shared_ptr<Chan<common::SignalMessage>> startup;
  std::shared_ptr<Chan<TransportPluginPayload>> inbox;
  {
    std::unique_lock lk(app_.mu);
    const TaskRef& t = app_.activeTask;
    // The message must match the current room, this client, the active task, its offer and its
    // peer, so a late message from an earlier task is dropped.
    if (msg.group_key != app_.currentGroup || p.target_client_id != app_.clientID || !t || t->ID != p.task_id ||
        t->OfferID != p.offer_id || t->PeerID != msg.sender_id || closedForSignals(t->Status))
      return;
    if (startupPhase(p.phase)) {
      // Startup messages matter only to a downloader that has asked for the probe.
      if (t->Direction != "download" || !t->startupProbeRequested) return;
      if (!t->startupProbeSignals)
        t->startupProbeSignals = std::make_shared<Chan<common::SignalMessage>>(kStartupQueueCapacity);
      startup = t->startupProbeSignals;
    } else if (p.phase == "retry") {
      cancelFile = host_->transferServices().AcceptTransportPluginRetryLocked(*t, p);
      cause = common::ErrPeerTransportFileRetry;
    } else {
      // Created on first use here or in pluginInbox(), whichever comes first, so messages that
      // arrive before the waiter are kept.
      if (!app_.signals) app_.signals = std::make_shared<Chan<TransportPluginPayload>>(kPluginInboxCapacity);
      inbox = app_.signals;
      if (p.phase == "capabilities" && t->Direction == "download") {
        auto& seen = t->pluginSeenCapabilitiesIDs;
        if (std::find(seen.begin(), seen.end(), p.negotiation_id) != seen.end()) return;
        // Queued before the id is marked as seen: if the queue is full, the id stays unknown and a
        // repeated message can still get through.
        if (!inbox->TrySend(p)) return;
        // Already sent, so the pointer is cleared to keep the send at the end from queueing it
        // twice.
        inbox.reset();
        if (t->pluginPendingRetry && t->pluginPendingRetry->negotiation_id != p.negotiation_id)
          t->pluginPendingRetry.reset();
        if (!t->pluginCapabilitiesOverflow) {
          // The first 16 distinct ids are recorded and each becomes the latest. The 17th sets the
          // overflow flag; from then on new ids are still queued but neither become the latest nor
          // cancel a file.
          if (seen.size() < kMaxSeenCapabilities) {
            seen.push_back(p.negotiation_id);
            t->pluginLatestCapabilitiesID = p.negotiation_id;
            // A newer negotiation supersedes the one the running file belongs to, so that file is
            // cancelled.
            if (!t->pluginFileNegotiationID.empty() && t->pluginFileNegotiationID != p.negotiation_id) {
              cancelFile = t->pluginFileCancel;
              cause = common::ErrTransportFileNegotiationSuperseded;
            }
          } else {
            t->pluginCapabilitiesOverflow = true;
          }
        }
      }
    }
  }
  // The read loop never waits: a full queue loses the message.
  if (startup) startup->TrySend(msg);
  if (inbox) inbox->TrySend(p);
  if (cancelFile) cancelFile(cause);
}

// Sends the plugin states to the current room as best effort: outside a room or when encoding
// fails it returns silently, and the write result is ignored.
void PluginTransfers::sendTransportPluginStatus(const Context& ctx) {
  std::string room, self;
  std::shared_ptr<core::TransportPluginHost> mgr;
  {
    std::shared_lock lk(app_.mu);
    room = app_.currentGroup;
    self = app_.clientID;
    mgr = host_->pluginManagerLocked();
  }
  if (room.empty()) return;
  // Without a manager the fresh snapshots are sent, so the room still gets a status.
  auto snaps = mgr ? mgr->Snapshots() : core::FreshTransportPluginSnapshots();
  std::stable_sort(snaps.begin(), snaps.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  for (auto& s : snaps) {
    // Adapts the copies for the message only: the built-in runtime is sent as blank and
    // "on-demand" as "configuration".
    if (s.Runtime == core::kBuiltinTransportRuntime) s.Runtime.clear();
    if (s.Stage == "on-demand") s.Stage = "configuration";
  }
  auto list = common::EncodeTransportPluginSnapshots(snaps);
  if (!list) return;
  JsonWriter w;
  w.BeginObject().Key("plugins").Raw(*list).EndObject();
  auto text = w.Finish();
  if (!text) return;
  auto payload = common::JsonValue::FromText(*text);
  if (!payload) return;
  // Bounds the write to one second, so a stalled connection cannot hold up the caller.
  auto [c, cancel] = WithTimeout(ctx, kStatusWriteBudget);
  ScopedCancel guard(cancel);
  (void)host_->writeTransportPluginMessageOn(c, nullptr, "transport_plugin_status", room, self, *payload);
}

// Fills in version, task, offer and target itself, overwriting the caller's values; these are what
// handleTransportPluginSignal() checks on arrival. The caller supplies the phase and negotiation
// id.
Status PluginTransfers::pluginSignal(const Context& ctx, const TaskRef& task, TransportPluginPayload payload) {
  if (!task) return Fail(ErrCanceled);
  std::string room, self;
  {
    std::shared_lock lk(app_.mu);
    payload.version = 1;
    payload.task_id = task->ID;
    payload.offer_id = task->OfferID;
    payload.target_client_id = task->PeerID;
    room = app_.currentGroup;
    self = app_.clientID;
  }
  auto text = common::EncodeJson(payload);
  if (!text) return Fail(text.error());
  auto body = common::JsonValue::FromText(*text);
  if (!body) return Fail(body.error());
  return host_->writeTransportPluginMessageOn(ctx, nullptr, "transport_plugin", room, self, *body);
}

std::shared_ptr<Chan<TransportPluginPayload>> PluginTransfers::pluginInbox() {
  std::unique_lock lk(app_.mu);
  if (!app_.signals) app_.signals = std::make_shared<Chan<TransportPluginPayload>>(kPluginInboxCapacity);
  return app_.signals;
}

Result<TransportPluginPayload> PluginTransfers::waitTransportPluginSignal(
    const Context& ctx, const std::shared_ptr<Chan<TransportPluginPayload>>& inbox, std::string_view phase,
    std::string_view negotiationID) {
  // Messages that do not match are taken off the queue and lost, so two waiters must not share an
  // inbox.
  if (!inbox) return Fail(ErrCanceled);
  for (;;) {
    auto got = inbox->Recv(ctx);
    // A receive that fails while the context is still live is reported as a cancellation.
    if (!got) return Fail(ctx.Done() ? ctx.Err() : ErrCanceled);
    if (!negotiationID.empty() && got->negotiation_id != negotiationID) continue;
    // "fallback" ends the wait for any phase, so the caller must look at the returned phase.
    // Waiting for "capabilities" of negotiation A skips a message of B but returns a "fallback" of
    // A. An empty id accepts every negotiation.
    if (got->phase == phase || got->phase == "fallback") return std::move(*got);
  }
}

// Only "direct" depends on the current path; an id that is not listed is labelled as the server
// relay.
std::string PluginTransfers::pluginPathTransport(std::string_view pluginID) {
  if (pluginID == "etcat") return "Etcat";
  if (pluginID == "tailcat") return "Tailcat";
  if (pluginID == "direct") return host_->currentP2PPathTransport().value_or("Unknown");
  return "ServerRelay";
}

// True when both sides share at least one capability. Own paths that failed recently are already
// filtered out, so the answer can change once their hold ends.
bool PluginTransfers::canNegotiateServerPlugins(const TaskRef& task) {
  if (!task) return false;
  return !common::intersectTransportPluginCapabilities(transportPluginCapabilities(),
                                                       host_->taskTransportCapabilities(task))
              .empty();
}

}  // namespace pelorvane::app
