// Applying a staged package: in an installation a version folder of its
// own, the service payload and the versions manifest (written last);
// outside one, the running executable replaced in place with a backup and
// a rollback.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "core/updater/upgrade_state.h"

namespace pelorvane::core::updater {

struct ApplyOptions {
  std::string CurrentVersion;               // "unknown" when empty
  std::filesystem::path ExecutablePath;     // required
  std::filesystem::path StatePath;          // RuntimeStatePath() when empty
  std::filesystem::path StagedDir;          // RuntimeStagedDir() when empty
  std::filesystem::path BackupDir;          // RuntimeBackupDir() when empty
  std::filesystem::path InstallRoot;        // empty: the in-place apply
  std::filesystem::path ManifestPath;       // empty: <root>/.pelorvane/manifest.json
};

// Fills the empty fields; "current binary path is required".
Result<ApplyOptions> resolveApplyOptions(ApplyOptions opts);

// Applies the package the state file names when it is "staged" or
// "applying" (an interrupted apply is run again), or finishes an
// interrupted in-place replacement. True when something was applied.
// Every failure is also written into the state file.
Result<bool> ApplyStagedOnStartup(const ApplyOptions& opts, Clock& clock, const Context& ctx = Context());

// Replaces <serviceDir> whole with the package's payload plus
// "payload-version" (versionName and "\n"); the previous folder stays as
// "<serviceDir>.old" until the switch has succeeded. A package without a
// payload leaves the folder alone. Folders and files 0755.
Status extractServicePayload(const std::filesystem::path& package, const std::filesystem::path& serviceDir,
                             std::string_view versionName, const Context& ctx = Context());

// SHA-256 (lower-case hex) of the executable the package installs: its
// client entry, or the package itself when it is not an archive.
Result<std::string> PackageClientDigest(const std::filesystem::path& package, std::string_view version);

// A hook the crash tests set: called with the name of each step of an
// apply as it is reached; returning false makes that step fail.
using ApplyStepHook = bool (*)(std::string_view step);
void SetApplyStepHook(ApplyStepHook hook);

}  // namespace pelorvane::core::updater
