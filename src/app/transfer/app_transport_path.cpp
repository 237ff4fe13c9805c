// The active task's transport path: a fresh record before each mode, the
// WebRTC manager's observations, relay paths declared ready, plugin
// observations, and the closing record at the task's end. Each record goes
// out as "transport_path_updated", then the task's connection diagnostics.
#include <strings.h>

#include "app/app.h"
#include "base/utf8.h"

namespace pelorvane::app {

namespace {

using transfer::IsEndedStatus;
using transfer::TransportPathState;

// These two modes get their path from the WebRTC manager's observations, which is why the relay
// declaration below refuses them.
bool webrtcTransport(std::string_view t) { return t == transfer::mode::kDirectP2P || t == transfer::mode::kServerSTUNRelay; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because strncasecmp gets one length for both views, and a view
  // need not end in a null character.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::shared_ptr<const TransportPathState> newRecord(const transfer::P2PPathState& p, std::string_view taskID) {
  return std::make_shared<const TransportPathState>(transfer::NewTransportPath(p, taskID));
}

}  // namespace

// Call it without mu_ held, as the callers here do: they build the record under the lock, release
// it and then publish. A null record sends nothing.
void App::publishTransportPath(const std::shared_ptr<const TransportPathState>& path) {
  if (!path) return;
  emitEvent(events::kTransportPathUpdated, "[" + transfer::TransportPathJson(*path) + "]");
  emitTaskConnectionUpdated(path->TaskID);
}

bool App::p2pPathEligibleLocked(const std::shared_ptr<TransferTask>& task) const {
  // Tasks with adaptive state are left out, so manager observations do not overwrite the path of
  // an adaptive attempt.
  return task && task == activeTask_ && !task->adaptiveState && !IsEndedStatus(task->Status) &&
         webrtcTransport(task->Transport);
}

void App::beginTaskTransportPath(const std::shared_ptr<TransferTask>& task) {
  if (!task) return;
  std::shared_ptr<const TransportPathState> rec;
  {
    std::unique_lock lk(mu_);
    if (task != activeTask_ || IsEndedStatus(task->Status)) return;
    // Storing a fresh connecting record drops what the previous mode left behind, so a new attempt
    // does not show an old route.
    rec = newRecord(transfer::ConnectingPath(), task->ID);
    task->TransportPath = rec;
  }
  publishTransportPath(rec);
}

void App::refreshTaskP2PPath(const std::shared_ptr<TransferTask>& task) {
  std::shared_ptr<P2PManager> mgr;
  {
    // The manager is copied under the shared lock and refreshed after it is released.
    // applyP2PPathState takes mu_ exclusively, so calling it with this lock still held would
    // deadlock.
    std::shared_lock lk(mu_);
    if (!p2pPathEligibleLocked(task)) return;
    mgr = p2pMgr_;
  }
  if (!mgr) return;
  transfer::P2PPathState path = mgr->RefreshPathState();
  // Generation 0 is not passed on, so the task keeps the record it has.
  if (path.Generation == 0) return;
  applyP2PPathState(mgr.get(), path);
}

void App::applyP2PPathState(const P2PManager* manager, const transfer::P2PPathState& path) {
  std::shared_ptr<const TransportPathState> rec;
  {
    std::unique_lock lk(mu_);
    // The manager may have been replaced since the observation was made, so its identity is
    // checked under the lock. A late report from an old manager is dropped here.
    if (!manager || manager != p2pMgr_.get() || !p2pPathEligibleLocked(activeTask_)) return;
    // Refreshes and handler calls can arrive out of order; an observation that is not newer than
    // the stored record must not replace it.
    if (!transfer::ManagerPathIsNewer(activeTask_->TransportPath.get(), path)) return;
    rec = newRecord(path, activeTask_->ID);
    activeTask_->TransportPath = rec;
  }
  publishTransportPath(rec);
}

void App::bindP2PPath(const std::shared_ptr<P2PManager>& manager) {
  if (!manager) return;
  const P2PManager* id = manager.get();
  // The handler holds a raw pointer because a shared one would make the manager own itself through
  // its handler. The pointer is compared but not dereferenced. The App must outlive the handler.
  manager->SetPathStateHandler([this, id](const transfer::P2PPathState& path) { applyP2PPathState(id, path); });
}

std::optional<std::string> App::currentP2PPathTransport() {
  std::shared_ptr<P2PManager> mgr;
  {
    std::shared_lock lk(mu_);
    mgr = p2pMgr_;
  }
  if (!mgr) return std::nullopt;
  transfer::P2PPathState path = mgr->RefreshPathState();
  {
    std::shared_lock lk(mu_);
    // If the manager was swapped during the refresh, the path describes a connection no longer in
    // use, so no transport is reported.
    if (p2pMgr_ != mgr) return std::nullopt;
  }
  return transfer::ConfirmedPathTransport(path);
}

void App::activateTaskRelayPath(const std::shared_ptr<TransferTask>& task, std::string_view protocol) {
  if (!task) return;
  const transfer::P2PPathState declared = transfer::DeclaredRelayPath(protocol);
  std::shared_ptr<const TransportPathState> rec;
  {
    std::unique_lock lk(mu_);
    if (task != activeTask_ || IsEndedStatus(task->Status) || webrtcTransport(task->Transport)) return;
    rec = newRecord(declared, task->ID);
    task->TransportPath = rec;
  }
  publishTransportPath(rec);
}

void App::activateTaskPluginPath(const std::shared_ptr<TransferTask>& task, std::string_view pluginID,
                                 WallTime start) {
  // Needs mu_ held. It is run again after the snapshots, since the task can end, change transport
  // or stop being active while the lock is free.
  auto eligibleLocked = [&] {
    return task && task == activeTask_ && !task->adaptiveState && !IsEndedStatus(task->Status) &&
           equalsIgnoringCase(task->Transport, pluginID);
  };
  std::shared_ptr<core::TransportPluginHost> mgr;
  {
    std::shared_lock lk(mu_);
    if (!eligibleLocked()) return;
    mgr = transferServices().TransportPluginManagerLocked();
  }
  if (!mgr) return;
  // Stays the result when no snapshot carries the plugin's ID.
  transfer::P2PPathState next = transfer::ConnectingPath();
  // Read after the snapshots, so that an observation recorded while they are
  // taken is not from the future.
  const auto snaps = mgr->Snapshots();
  const WallTime now = clock_->WallNow();
  for (const auto& snap : snaps) {
    if (snap.ID != pluginID) continue;
    next = transfer::pluginObservedPath(start, now, snap).first;
    break;
  }
  std::shared_ptr<const TransportPathState> rec;
  {
    std::unique_lock lk(mu_);
    if (!eligibleLocked() || transferServices().TransportPluginManagerLocked() != mgr) return;
    const auto& cur = task->TransportPath;
    // The cast compares the path part alone, without the task ID, so an unchanged observation
    // sends no second event.
    if (cur && static_cast<const transfer::P2PPathState&>(*cur) == next) return;
    rec = newRecord(next, task->ID);
    task->TransportPath = rec;
  }
  publishTransportPath(rec);
}

void App::finishTaskTransportPath(const std::shared_ptr<TransferTask>& task) {
  if (!task) return;
  std::shared_ptr<const TransportPathState> rec;
  {
    std::unique_lock lk(mu_);
    // There is no test for the active task, so a task already replaced can still get its closing
    // record. One that never had a path gets none.
    if (!task->TransportPath) return;
    transfer::P2PPathState p = *task->TransportPath;
    p.Phase = transfer::FinishedPathPhase(task->Status, task->Error);
    rec = newRecord(p, task->TransportPath->TaskID);
    task->TransportPath = rec;
  }
  publishTransportPath(rec);
}

}  // namespace pelorvane::app
