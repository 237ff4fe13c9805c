// The repair: a valid, signed update manifest, a verified client package in
// the download folder (reused when one is there), the client extracted into
// its version folder, that version made current and started; the versions
// manifest is put back when the start fails or the token ends.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "stub/launch.h"
#include "stub/recovery_download.h"

namespace pelorvane::startupui {
class Window;
}

namespace pelorvane::stub {

using RecoveryProgress = std::function<void(std::string_view text, int percent)>;

struct SelfHealOptions {
  std::optional<http::Client> client;      // none: recoveryHTTPClient
  LaunchFn launch;                         // none: spawnDetached with no arguments
  RecoveryProgress progress;               // none: nothing shown
  std::optional<serverManifest> manifest;  // none: the embedded one, then the server
};

// The embedded update manifest of the build (standard base64 of its JSON);
// none when it is empty or does not decode.
std::optional<serverManifest> embeddedRecoveryManifest(const LauncherSettings& settings);

Status selfHealAndLaunchWith(const Context& ctx, const std::filesystem::path& root, const LauncherSettings& settings,
                             SelfHealOptions opts);

// The repair behind window under the 480-second deadline; the window's end
// cancels it. 0 after a start or a cancellation, 1 after a shown failure.
int repairBehindWindow(const std::shared_ptr<startupui::Window>& window, const std::filesystem::path& root,
                       const LauncherSettings& settings, const LaunchFn& launch);

// The repair helper's whole run (after the window's child check): the repair
// behind the start-up window, then the client started with args; the exit
// code.
int runRepair(const LauncherSettings& settings, const std::vector<std::string>& args);

}  // namespace pelorvane::stub
