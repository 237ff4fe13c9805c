// Staging a downloaded, verified package: a copy in the "staged" folder and
// the state file moved to "staged" for its target version.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "core/updater/upgrade_state.h"

namespace pelorvane::core::updater {

struct StagedPackage {
  UpgradeRuntimeState state;
  std::filesystem::path path;  // <staged>/upgrade_<target>.pkg
};

// Copies source to dest through a temporary file in dest's folder (created,
// 0755), flushed and renamed over dest (0644), so dest is always a whole
// copy or the previous file.
Status copyFile(const std::filesystem::path& source, const std::filesystem::path& dest);
// The same, answering the SHA-256 (lower-case hex) of the bytes copied.
Result<std::string> copyFileHashed(const std::filesystem::path& source, const std::filesystem::path& dest);

// "staged package digest mismatch": the staged copy, or the package about
// to be applied, is not the one recorded.
extern const Error ErrStagedDigestMismatch;

// Ensures the state file, returns "failed" to "idle" (saved at once), and
// from "idle", "checking" or "downloading" copies the package to
// <stagedDir>/upgrade_<target>.pkg and saves the state as "staged"
// (progress 100) with the copy's digest. Other states fail with "cannot
// stage from state %s". With expectedSHA256 (hex, either case) a copy of
// other bytes is removed and fails with ErrStagedDigestMismatch.
Result<StagedPackage> StageDownloadedPackageAtPaths(const std::filesystem::path& downloaded,
                                                    std::string_view targetVersion, std::string_view currentVersion,
                                                    const std::filesystem::path& statePath,
                                                    const std::filesystem::path& stagedDir, Clock& clock,
                                                    std::string_view expectedSHA256 = {});
// The same in the upgrade folder of this program (created first).
Result<StagedPackage> StageDownloadedPackage(const std::filesystem::path& downloaded, std::string_view targetVersion,
                                             std::string_view currentVersion, Clock& clock,
                                             std::string_view expectedSHA256 = {});

// From "idle" through "checking" and "downloading" to "staged" with the
// target (progress 0, 100, 100), every move clearing LastError.
Status transitionStateToStaged(UpgradeRuntimeState* s, std::string_view targetVersion, Clock& clock);

}  // namespace pelorvane::core::updater
