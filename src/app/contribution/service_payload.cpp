// The relay service executable for the service actions: the App's
// capabilities, context, installation root and version handed to the
// payload sources, and their progress event.
#include <nlohmann/json.hpp>

#include "app/contribution/relay_contributor.h"
#include "core/installroot/paths.h"
#include "core/relayservice/service_control.h"

namespace pelorvane::app {

namespace rs = core::relayservice;

// Collects what the relay service payload sources need from the App and its options, prepares the
// payload and logs the outcome. prepareServicePayload fills one input struct with values taken now
// and two callbacks that run only when the sources call them. Progress takes the way back: it
// reaches serviceComponentProgress, which sends the page one event whose argument list holds a
// single object with phase, percent and the text for that phase.
void RelayContributor::serviceComponentProgress(std::string_view phase, int percent) {
  nlohmann::ordered_json p = {{"phase", std::string(phase)},
                              {"percent", percent},
                              {"message", std::string(rs::serviceComponentProgressMessage(phase))}};
  host_->emitEventValues(rs::kServiceComponentProgressEvent, nlohmann::ordered_json::array({p}));
}

Result<rs::preparedServicePayload> RelayContributor::prepareServicePayload(bool allowInstalled) {
  rs::servicePayloadSources in;
  in.backgroundService = host_->GetDesktopCapabilities().backgroundService;
  {
    // The view is a local result, so its parts can be moved out instead of copied.
    RelayContributorHost::PayloadView view = host_->payloadView();
    in.ctx = std::move(view.ctx);
    in.root = std::move(view.root);
    in.clientVersion = std::move(view.clientVersion);
  }
  in.build = opts_.servicePayloadBuild;
  // An exePath option replaces the running executable as the starting point of the search; a
  // failed search is passed on as an error.
  in.findRoot = [this]() -> Result<std::string> {
    auto root = opts_.exePath ? core::installroot::FindRoot(*opts_.exePath) : core::installroot::FindRootFromExe();
    if (!root) return Fail(root.error());
    return root->string();
  };
  in.installedPath = rs::headlessInstalledBinaryPath();
  in.assetPath = opts_.serviceAssetPath;
  in.http = opts_.servicePayloadHTTP;
  in.progress = [this](std::string_view phase, int percent) { serviceComponentProgress(phase, percent); };
  auto prepared = rs::prepareServicePayload(in, allowInstalled);
  if (prepared) {
    writeLogf("relay service payload ready: {}", prepared->path);
  } else {
    writeLogf("relay service payload not ready: {}", prepared.error().Message());
  }
  return prepared;
}

}  // namespace pelorvane::app
