// Pelorvane: the launcher. Starts the installed client version; when that
// fails, the repair helper beside it takes over the process.
#include <string>
#include <vector>

#include "stub/launch.h"

#ifndef PV_LAUNCHER_DOWNLOAD_PAGE
#define PV_LAUNCHER_DOWNLOAD_PAGE ""
#endif

using namespace pelorvane;

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto root = stub::stubInstallRoot();
  if (!root) {
    stub::showError(stub::kFailureTitle, stub::kRootFailureText);
    return 1;
  }
  if (stub::launchFromManifest(*root, [&args](const std::filesystem::path& exe) {
        return stub::spawnDetached(exe, args);
      }))
    return 0;
  stub::execRepairHelper(*root, args);
  stub::showError(stub::kFailureTitle, std::string(stub::kFallbackText) + std::string(stub::kDownloadPageLine) +
                                           PV_LAUNCHER_DOWNLOAD_PAGE);
  return 1;
}
