// The upgrade state file "state.json": which version is installed, which is
// on its way and how far the update has come, across restarts.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace pelorvane::core::updater {

// One of "idle", "checking", "downloading", "staged", "applying",
// "rollback", "failed".
using UpgradeState = std::string;
inline constexpr std::string_view kStateIdle = "idle";
inline constexpr std::string_view kStateChecking = "checking";
inline constexpr std::string_view kStateDownloading = "downloading";
inline constexpr std::string_view kStateStaged = "staged";
inline constexpr std::string_view kStateApplying = "applying";
inline constexpr std::string_view kStateRollback = "rollback";
inline constexpr std::string_view kStateFailed = "failed";

// The note a repaired file carries in LastError.
inline constexpr std::string_view kStateCorruptedRecovered = "state_corrupted_recovered";
// The state file's largest accepted size.
inline constexpr size_t kMaxStateFileBytes = 64 * 1024;

struct UpgradeRuntimeState {
  std::string CurrentVersion;  // "currentVersion"
  std::string TargetVersion;   // "targetVersion", omitted when empty
  UpgradeState State;          // "state"
  double Progress = 0;         // "progress", 0..100
  std::string LastError;       // "lastError", omitted when empty
  // SHA-256 (lower-case hex) of the staged package, recorded when it is
  // staged and checked before it is applied; "packageSha256", omitted when
  // empty.
  std::string PackageSHA256;
  WallTime UpdatedAt{};        // "updatedAt", RFC 3339 (the zero time when missing)
};

// A fresh record: currentVersion, no target, "idle", progress 0, stamped now.
UpgradeRuntimeState DefaultState(std::string_view currentVersion, Clock& clock);

// The first rule the record breaks: "invalid state: %s", "invalid progress:
// %v"; a target that is not a plain version and a current version that is
// not a safe folder name are refused as "invalid target version: %s" and
// "invalid current version: %s", a package digest that is not 64 lower-case
// hex digits as "invalid package digest".
Status ValidateState(const UpgradeRuntimeState* s);
bool CanTransition(std::string_view from, std::string_view to);
// Moves the record in memory (never saves): "invalid transition: %s -> %s"
// or "invalid progress: %v" leave it untouched. An empty target keeps the
// old one; the error text replaces LastError (empty clears it).
Status Transition(UpgradeRuntimeState* s, std::string_view to, std::string_view targetVersion,
                  std::string_view lastError, double progress, Clock& clock);

// Parses and validates the file's text (bounded to kMaxStateFileBytes).
// Keys match without regard to letter case; unknown keys are ignored.
Result<UpgradeRuntimeState> ParseState(std::string_view text);
// The file's bytes: keys in record order, two-space indent.
Result<std::string> EncodeState(const UpgradeRuntimeState& s);

// The record in the file; ErrNotExist (base/files.h) when there is none.
Result<UpgradeRuntimeState> LoadState(const std::filesystem::path& path);
// Validates, stamps UpdatedAt with now and replaces the file atomically
// (flushed before and after the rename; a rename that fails removes the
// file and renames once more).
Status SaveState(const std::filesystem::path& path, UpgradeRuntimeState* s, Clock& clock);
// A valid record from the file, creating the file (and its folder) when
// missing and replacing a damaged one with an idle record noted
// "state_corrupted_recovered". An empty currentVersion means "unknown".
Result<UpgradeRuntimeState> EnsureStateFileAtPath(const std::filesystem::path& path, std::string_view currentVersion,
                                                  Clock& clock);
// The same at RuntimeStatePath().
Result<UpgradeRuntimeState> EnsureStateFile(std::string_view currentVersion, Clock& clock);

}  // namespace pelorvane::core::updater
