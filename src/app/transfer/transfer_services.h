// What the transfer tasks use of the subsystems that are built later: the
// client diagnostics capture, the route report, the plugin manager's status.
// The defaults do nothing, so that the tasks' own rules run without them.
// Methods named ...Locked are called with the App's lock held and must
// neither block nor take it.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "transfer/task.h"
#include "transfer/transport_path.h"

namespace pelorvane::app {

// The transport plugin manager as the task's path sees it.
class TransportPluginStatusSource {
 public:
  virtual ~TransportPluginStatusSource() = default;
  // Copies of every plugin's status, in plugin id order.
  virtual std::vector<transfer::TransportPluginSnapshot> Snapshots() = 0;
};

class TransferServices {
 public:
  virtual ~TransferServices() = default;

  // ---- client diagnostics and the completion report ----
  // A task's diagnostics changed (after its connection event went out).
  virtual void CaptureTaskDiagnostics(std::string_view /*taskID*/) {}
  // A byte report of a route that counts bytes itself.
  virtual void RecordTaskRouteEvidenceLocked(transfer::TransferTask&, WallTime /*now*/) {}

  // ---- transport plugin host ----
  // The App's plugin manager, or none (called under the App's read lock).
  virtual std::shared_ptr<TransportPluginStatusSource> TransportPluginManagerLocked() { return nullptr; }
};

}  // namespace pelorvane::app
