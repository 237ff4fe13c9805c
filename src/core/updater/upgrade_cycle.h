// One upgrade cycle: check, download, verify, stage and hand the new
// version to the next start, reporting each step to the progress record.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/updater/update_check.h"
#include "core/updater/update_download.h"
#include "core/updater/upgrade_progress.h"

namespace pelorvane::core::updater {

struct UpgradeCycleDeps {
  std::string runningVersion;
  std::string serverHost;  // "http://" is put in front unless it has a scheme
  std::string channel;
  CheckOptions check;
  config::UpdatePackageOrigin origin = config::UpdatePackageOrigin::DownloadHost;
  std::string extraCAFile;  // for package downloads
  std::filesystem::path downloadsDir;
  std::filesystem::path statePath;
  std::filesystem::path stagedDir;
  Clock* clock = nullptr;
  UpgradeProgress* progress = nullptr;
  // True while a transfer runs: the cycle is put off.
  std::function<bool()> isTransferring;
  // The hand-off to the next start; nullptr outside an installation (the
  // staged package then waits for the start-up apply). Ready or an error.
  std::function<Result<bool>(const Context&, std::string_view version, std::string_view sha256)> prepareNextLaunch;
};

// Runs one cycle; true when it failed or was put off (the loop backs off).
// The caller holds the upgrade lock.
bool RunUpgradeCycle(const Context& ctx, const UpgradeCycleDeps& deps);

// "http://" + host unless host starts with "http://" or "https://".
std::string UpgradeBaseURL(std::string_view serverHost);

}  // namespace pelorvane::core::updater
