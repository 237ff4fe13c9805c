// The records of the page's preferences, capabilities, build information,
// statistics and transfer history (app_prefs.cpp; their JSON in
// app_bindings.cpp).
#pragma once

#include <cstdint>
#include <string>

namespace pelorvane::app {

struct BuildInfo {
  std::string version;
  std::string env;
  std::string serverHost;
};

struct DesktopCapabilities {
  std::string platform;
  std::string architecture;
  bool automaticUpdate = false;
  bool backgroundService = false;
  bool externalPlugins = false;
  bool folderSync = false;
  bool browserLogin = false;
};

struct UserPreferences {
  std::string defaultDownloadPath;
  bool startOnSystemBoot = false;
  bool applyStartOnSystemBoot = false;
  bool notificationEnabled = true;
};

struct WorkbenchStats {
  int64_t thisMonthTransferredBytes = 0;
  int64_t thisMonthContributedBytes = 0;
  double peakSpeedMbps = 0;
};

// Resume checkpoints older than this (7 days) are not listed as unfinished.
inline constexpr int64_t kUnfinishedAgeLimitSeconds = 604800;

struct UnfinishedTask {
  std::string contentKey;
  std::string fileName;
  std::string fileMD5;  // left out when empty
  std::string direction;
  int64_t fileSize = 0;
  int64_t bytesDone = 0;
  double progressPct = 0;
  std::string groupKey;
  int64_t updatedAt = 0;
};

struct OfflineTransferRecord {
  std::string fileName;
  int64_t sizeBytes = 0;
  std::string direction;
  std::string status;
  int64_t uploadedAt = 0;
  int64_t expiresAt = 0;
  int64_t downloadedAt = 0;
};

}  // namespace pelorvane::app
