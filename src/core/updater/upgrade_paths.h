// Where the self-update keeps its files: the upgrade folder with the state
// file, the downloads, the staged package and the backups.
//
// core/updater: upgrade state, signed check, download, staging and apply.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelorvane::core::updater {

inline constexpr std::string_view kStateFileName = "state.json";
inline constexpr std::string_view kDownloadsDirName = "downloads";
inline constexpr std::string_view kStagedDirName = "staged";
inline constexpr std::string_view kBackupDirName = "backup";

// A process-wide override of the upgrade folder; an empty path clears it.
void SetRuntimeUpgradeDirOverride(const std::filesystem::path& dir);
std::filesystem::path getRuntimeUpgradeDirOverride();

// The override when set; else <root>/.pelorvane/runtime/upgrade for the
// first folder upward from the executable's that has a ".pelorvane" child;
// else <executable's folder>/runtime/upgrade (the working folder when the
// executable's path is unknown).
Result<std::filesystem::path> RuntimeUpgradeDir();
// The same from a given executable path (no override, no lookup of the
// running program).
std::filesystem::path UpgradeDirForExecutable(const std::filesystem::path& exePath);
// True when the running program lies inside an installation (a folder
// upward from its own has a ".pelorvane" child), whose upgrade folder the
// launcher shares.
bool RunningInInstallation();

Result<std::filesystem::path> RuntimeStatePath();
Result<std::filesystem::path> RuntimeDownloadsDir();
Result<std::filesystem::path> RuntimeStagedDir();
Result<std::filesystem::path> RuntimeBackupDir();
// Creates the upgrade folder, "downloads", "staged" and "backup" (0755),
// stopping at the first failure.
Status EnsureUpgradeRuntimeLayout();

// "upgrade_" + version + ".pkg"; version must be a plain version
// (IsPlainVersion) so the name never leaves its folder.
std::string PackageFileName(std::string_view version);

}  // namespace pelorvane::core::updater
