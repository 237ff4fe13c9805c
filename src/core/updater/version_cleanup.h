// The start-up clean-up of old client versions: the versions manifest keeps
// the two newest versions and the current one, and the folders of the
// others go.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "core/installroot/paths.h"

namespace pelorvane::core::updater {

inline constexpr Duration kVersionCleanupDelay = std::chrono::seconds(30);

struct VersionCleanupFailure {
  std::string version;
  std::string error;
};

struct VersionCleanupResult {
  std::vector<std::string> removed;         // versions left out of the manifest
  std::vector<std::string> foldersRemoved;  // versions whose folder went
  std::vector<VersionCleanupFailure> failed;  // versions whose folder stayed
  std::string manifestWriteError;           // "" when written or nothing changed
};

// Waits delay on the context's clock (the caller holds the upgrade lock
// meanwhile, so a cycle waits for the clean-up), then prunes the manifest
// and removes the pruned versions' folders (only versions that are safe
// folder names name a folder); the manifest is rewritten also when a folder
// could not be removed. No manifest, or nothing to prune: nothing changes.
// An error only when the wait ended or the manifest could not be read.
Result<VersionCleanupResult> CleanupOldVersions(const Context& ctx, const installroot::Paths& paths,
                                                Duration delay = kVersionCleanupDelay);

// The log lines of a clean-up: "cleanup version %s removed", "cleanup
// version %s failed: %v", "cleanup manifest write failed: %v", and
// "cleanup manifest read failed: %v" for an unreadable manifest (none for an
// ended wait).
std::vector<std::string> VersionCleanupLogLines(const Result<VersionCleanupResult>& res, const Context& ctx);

}  // namespace pelorvane::core::updater
