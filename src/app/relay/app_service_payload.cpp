// The relay service executable for the service actions: the App's
// capabilities, context, installation root and version handed to the
// payload sources, and their progress event.
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "core/relayservice/service_control.h"

namespace pelorvane::app {

namespace rs = core::relayservice;

// Finds the relay service executable by collecting the App's settings into one set of sources and
// leaving the choice among them to rs::prepareServicePayload. The App's guarded fields are copied
// under mu_, and the preparation runs after the lock is released. While it runs, progress comes
// back through a callback and goes on to the page as an event.
void App::serviceComponentProgress(std::string_view phase, int percent) {
  nlohmann::ordered_json p = {{"phase", std::string(phase)},
                              {"percent", percent},
                              {"message", std::string(rs::serviceComponentProgressMessage(phase))}};
  emitEventValues(rs::kServiceComponentProgressEvent, nlohmann::ordered_json::array({p}));
}

Result<rs::preparedServicePayload> App::prepareServicePayload(bool allowInstalled) {
  rs::servicePayloadSources in;
  in.backgroundService = GetDesktopCapabilities().backgroundService;
  {
    std::shared_lock lk(mu_);
    // Without a context of its own yet, the App uses the background one, so the preparation can
    // still run but is not cancelled with the App.
    in.ctx = ctx_ ? *ctx_ : Context::Background();
    if (installPaths_) in.root = installPaths_->Root.string();
    if (appConfig_) in.clientVersion = appConfig_->Version;
  }
  in.build = opts_.servicePayloadBuild;
  // Handed over as a function, so the root is searched for only if it is called. A configured
  // exePath replaces the running executable as the starting point.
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
