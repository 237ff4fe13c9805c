// pelorvane-repair: the launcher's repair, run in its place when the
// installed client version cannot be started. Repairs the installation behind
// the start-up window and starts the client.
#include <string>
#include <vector>

#include "config/deployment.h"
#include "startupui/startup_window.h"
#include "stub/self_heal.h"

#ifndef PV_LAUNCHER_DOWNLOAD_PAGE
// An empty page does not stop the failure dialog: the address is just appended to the end of its
// text.
#define PV_LAUNCHER_DOWNLOAD_PAGE ""
#endif
#ifndef PV_LAUNCHER_EMBEDDED_MANIFEST
// Left empty, this yields no embedded manifest, and the repair asks the server for one.
#define PV_LAUNCHER_EMBEDDED_MANIFEST ""
#endif

using namespace pelorvane;

int main(int argc, char** argv) {
  // Must come first: a process started as the window's child ends here with its own exit code and
  // does not begin a second repair.
  if (auto code = startupui::RunChildIfRequested(argc, argv)) return *code;
  stub::LauncherSettings s;
#ifdef PV_LAUNCHER_SERVER_HOST
  s.serverHost = PV_LAUNCHER_SERVER_HOST;
#else
  s.serverHost = std::string(config::kProductServerHostName);
#endif
  s.serverPort = std::string(config::kProductServerPort);
#ifdef PV_LAUNCHER_DOWNLOAD_HOST
  s.downloadHost = PV_LAUNCHER_DOWNLOAD_HOST;
#else
  s.downloadHost = std::string(config::kServiceDownloadHost);
#endif
#ifdef PV_LAUNCHER_PUBLISHER_KEY
  s.publisherKey = PV_LAUNCHER_PUBLISHER_KEY;
#else
  s.publisherKey = std::string(config::UpdatePublisherKeySetting());
#endif
#ifdef PV_LAUNCHER_EXTRA_CA
  s.extraCAFile = PV_LAUNCHER_EXTRA_CA;
#endif
#ifdef PV_LAUNCHER_BUILD_VERSION
  s.buildVersion = PV_LAUNCHER_BUILD_VERSION;
#else
  s.buildVersion = std::string(config::kBuildVersion);
#endif
  s.allowUnsigned = config::kAllowUnsignedUpdates;
  s.downloadPageURL = PV_LAUNCHER_DOWNLOAD_PAGE;
  s.embeddedManifest = PV_LAUNCHER_EMBEDDED_MANIFEST;
  // The range skips argv[0], so the repaired client is started with this program's own arguments:
  // "repair a b" hands on a and b.
  return stub::runRepair(s, std::vector<std::string>(argv + 1, argv + argc));
}
