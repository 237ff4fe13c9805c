// What an adaptive stage's host reaches of the App for its paths.
#pragma once

#include <memory>
#include <string_view>

#include "app/transfer/adaptive_path_session.h"
#include "transfer/task.h"

namespace pelorvane::app {

// Declares the calls that open links, listen and dial for plugin streams, run the file and report
// the path in use. The functions are static and get the App by reference, so the struct holds no
// state. OpenLink, Listen, Dial and RunFile hand failures back, whereas MarkSelected and
// ObserveRoute return nothing for a caller to check.
class App;
using TaskRef = std::shared_ptr<transfer::TransferTask>;

struct AppAdaptivePaths {
  static Result<std::shared_ptr<AdaptivePathLink>> OpenLink(App& app, const TaskRef& task,
                                                            const AdaptiveLinkRequest& req);
  static Result<std::shared_ptr<AdaptivePathListener>> Listen(App& app, const Context& ctx, std::string_view kind);
  static Result<AdaptivePathStream> Dial(App& app, const Context& ctx, std::string_view kind,
                                         const common::TransportPluginCandidate& endpoint);
  static Status RunFile(App& app, const TaskRef& task, const Context& ctx, const AdaptiveFileRun& run);
  static void MarkSelected(App& app, std::string_view kind, std::string_view node);
  static void ObserveRoute(App& app, const TaskRef& task, const AdaptiveRouteObservation& obs);
};

}  // namespace pelorvane::app
