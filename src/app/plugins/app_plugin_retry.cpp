// The plugin file of a task registered for the peer's "retry", the notice
// this end sends when its file fails, whether another relay node is left
// to try, and the plugins' preparation before a file attempt.
#include "app/plugins/plugin_transfers.h"
#include "app/plugins/app_transport_plugins.h"
#include "core/plugins/transport_plugin_host.h"

namespace pelorvane::app {

namespace {

using namespace std::chrono_literals;
using common::TransportPluginCandidate;
using common::TransportPluginPayload;
using transfer::IsEndedStatus;

// Deadline put on the context that the retry notice is written under.
constexpr Duration kRetryWrite = 1s;
constexpr Duration kPreparationLimit = 65s;

bool transferDirection(std::string_view d) { return d == "download" || d == "upload"; }

// Clears the four IDs together with the cancel function, because acceptTransportPluginRetryLocked
// hands the function out on the strength of those IDs. The caller holds app_.mu.
void clearFileFieldsLocked(TransferTask& t) {
  t.pluginFileNegotiationID.clear();
  t.pluginFileSessionID.clear();
  t.pluginFilePluginID.clear();
  t.pluginFileNodeID.clear();
  t.pluginFileCancel = nullptr;
}

}  // namespace

// Registers one file attempt on the task, so that a retry from the peer can cancel it, and returns
// its context with a cleanup the caller runs when the attempt ends. A retry that came in early
// does not make this fail: the caller gets a context that is already cancelled.
Result<PluginTransfers::PluginFileContext> PluginTransfers::transportPluginFileContext(
    const Context& ctx, const TaskRef& task, std::string_view room, std::string_view negotiationID,
    std::string_view sessionID, const TransportPluginCandidate& candidate) {
  bool pendingMatched = false;
  Context fileCtx;
  CancelFunc cancel;
  {
    std::unique_lock lk(app_.mu);
    if (ctx.Done()) return Fail(ctx.Err());
    if (!task || task != app_.activeTask || room != app_.currentGroup || !transferDirection(task->Direction) ||
        IsEndedStatus(task->Status))
      return Fail(ErrCanceled);
    // On a download, a newer capabilities ID means this negotiation is out of date: with "n2" as
    // the latest, a call for "n1" fails. The check is skipped when no ID is recorded or the record
    // has overflowed. The two errors are joined so that a caller can test for either.
    if (task->Direction == "download" && !task->pluginCapabilitiesOverflow &&
        !task->pluginLatestCapabilitiesID.empty() && task->pluginLatestCapabilitiesID != negotiationID)
      return Fail(errors::Join(common::ErrTransportFileNegotiationSuperseded, common::ErrServerRelayNodeFailed));
    // A child context, so that a peer's retry ends this file and leaves the caller's context
    // running.
    std::tie(fileCtx, cancel) = WithCancel(ctx);
    task->pluginFileNegotiationID = std::string(negotiationID);
    task->pluginFileSessionID = std::string(sessionID);
    task->pluginFilePluginID = candidate.id;
    task->pluginFileNodeID = candidate.node_id;
    task->pluginFileCancel = cancel;
    // The stored retry is taken out whether it matches or not, so one meant for another session
    // cannot cancel a later attempt.
    std::optional<TransportPluginPayload> pending = std::exchange(task->pluginPendingRetry, std::nullopt);
    pendingMatched = pending && !negotiationID.empty() && !sessionID.empty() &&
                     pending->negotiation_id == negotiationID && pending->session_id == sessionID &&
                     pending->selected_id == candidate.id && pending->selected_node_id == candidate.node_id;
  }
  // Done after app_.mu is released, so nothing the cancellation sets off runs under the lock. The
  // cause is what notifyTransportPluginRetry reads to stay silent.
  if (pendingMatched) cancel(common::ErrPeerTransportFileRetry);
  // The IDs are copied into strings since the views passed in may be gone when the cleanup runs.
  auto cleanup = [this, task, negotiation = std::string(negotiationID), session = std::string(sessionID), cancel] {
    {
      std::unique_lock lk(app_.mu);
      // A later attempt may have registered over this one; its fields must stay, so only a
      // matching negotiation and session are cleared.
      if (task->pluginFileNegotiationID == negotiation && task->pluginFileSessionID == session)
        clearFileFieldsLocked(*task);
    }
    cancel(ErrCanceled);
  };
  return PluginFileContext{fileCtx, std::move(cleanup)};
}

// Matches a peer's retry against the registered file on all four IDs. The cancel function is
// returned instead of called, so the caller, who holds app_.mu, can run it after unlocking.
std::function<void(Error)> PluginTransfers::acceptTransportPluginRetryLocked(TransferTask& task,
                                                                             const TransportPluginPayload& retry) {
  if (!task.pluginFileNegotiationID.empty() && !task.pluginFileSessionID.empty() &&
      retry.negotiation_id == task.pluginFileNegotiationID && retry.session_id == task.pluginFileSessionID &&
      retry.selected_id == task.pluginFilePluginID && retry.selected_node_id == task.pluginFileNodeID)
    return task.pluginFileCancel;
  const auto& seen = task.pluginSeenCapabilitiesIDs;
  // The retry can overtake this end's own registration. It is then kept for
  // transportPluginFileContext, but only on a download and for the latest capabilities ID that was
  // also seen; a second one replaces the first.
  if (task.Direction == "download" && !task.pluginCapabilitiesOverflow &&
      retry.negotiation_id == task.pluginLatestCapabilitiesID &&
      std::find(seen.begin(), seen.end(), retry.negotiation_id) != seen.end())
    task.pluginPendingRetry = retry;
  return nullptr;
}

void PluginTransfers::notifyTransportPluginRetry(const Context& attemptCtx, const Context& fileCtx, const TaskRef& task,
                                                 std::string_view room, std::string_view negotiationID,
                                                 std::string_view sessionID,
                                                 const TransportPluginCandidate& candidate) {
  if (attemptCtx.Done()) return;
  // A file ended by the peer's own retry or by a newer negotiation needs no notice: the peer
  // already knows, and answering would echo its retry back.
  const Error cause = fileCtx.Cause();
  if (errors::Is(cause, common::ErrPeerTransportFileRetry) ||
      errors::Is(cause, common::ErrTransportFileNegotiationSuperseded))
    return;
  {
    std::shared_lock lk(app_.mu);
    if (!task || task != app_.activeTask || room != app_.currentGroup || IsEndedStatus(task->Status)) return;
  }
  TransportPluginPayload p;
  p.phase = "retry";
  p.negotiation_id = std::string(negotiationID);
  p.session_id = std::string(sessionID);
  p.selected_id = candidate.id;
  p.selected_node_id = candidate.node_id;
  // Hangs on attemptCtx because fileCtx may already be cancelled by the time a failure is
  // reported.
  auto [c, stop] = WithTimeout(attemptCtx, kRetryWrite);
  ScopedCancel g(stop);
  (void)pluginSignal(c, task, std::move(p));
}

// Looks for a path both ends support other than the failed one. If plugin "p" is shared with nodes
// n1 and n2 and p on n1 failed, n2 gives true; with n1 alone the answer is false.
bool PluginTransfers::canRetryTransportPluginNode(const std::vector<common::TransportPluginCapability>& peer,
                                                  const TransportPluginCandidate& failed) {
  // Without a node ID the failed path was not tied to a relay node, so there is no other node to
  // move to.
  if (failed.node_id.empty()) return false;
  const std::string failedKey = common::TransportPluginPathKey(failed.id, failed.node_id);
  for (const auto& c : common::intersectTransportPluginCapabilities(transportPluginCapabilities(), peer))
    for (const auto& node : c.node_ids)
      if (common::TransportPluginPathKey(c.id, node) != failedKey) return true;
  return false;
}

// Gives plugins a chance to become usable before a file attempt. It reports nothing: each early
// return, and a failed preparation too, simply lets the caller go on with what is there.
void PluginTransfers::prepareTransportPluginsForFile(const Context& ctx, const TaskRef& task) {
  // Reads app_.activeTask and the task's status, so it is called only with app_.mu held.
  auto live = [&] { return task && task == app_.activeTask && !IsEndedStatus(task->Status); };
  {
    std::shared_lock lk(app_.mu);
    if (!live()) return;
  }
  // An attempt that starts during the plugin set-up finds the placeholder
  // manager until the real one is stored.
  if (auto* setup = dynamic_cast<AppTransportPlugins*>(host_->plugins());
      setup && !setup->WaitTransportPluginConfig(ctx))
    return;
  // Needed besides the wait above, which is skipped for another plugins type and returns true at
  // once when no set-up has begun.
  if (ctx.Done()) return;
  std::shared_ptr<core::TransportPluginHost> mgr;
  {
    // The wait may have been long, so the task is checked again in the same lock scope that
    // fetches the manager.
    std::shared_lock lk(app_.mu);
    if (!live()) return;
    mgr = host_->pluginManagerLocked();
  }
  // One usable capability is enough to go on without the delay of a preparation.
  if (!mgr || !mgr->HasDemandPreparation() || !transportPluginCapabilities().empty()) return;
  auto [c, stop] = WithTimeout(ctx, kPreparationLimit);
  ScopedCancel g(stop);
  host_->setTaskConnectionStage(task, "preparing_alternatives");
  std::vector<std::string> ids;
  if (mgr->UsesBuiltinTailcat()) ids.emplace_back(common::kPluginTailcat);
  (void)mgr->PrepareForDemand(c, ids);
}

// Does nothing when the host's plugins object is not an AppTransportPlugins.
void PluginTransfers::prepareRequestedTransportPlugin(std::string_view pluginID) {
  // The plugin host runs it under the plugin context on a task of its own.
  if (auto* setup = dynamic_cast<AppTransportPlugins*>(host_->plugins()))
    setup->PrepareRequestedTransportPlugin(pluginID);
}

}  // namespace pelorvane::app
