/*
 * Works out the upgrade folder and derives the other locations from it. An override wins, then the
 * installation around the executable, then a folder beside it. Nothing is cached except the
 * override, which a mutex guards, so each call sees the current setting. Only
 * EnsureUpgradeRuntimeLayout creates folders.
 */
#include "core/updater/upgrade_paths.h"

#include <mutex>
#include <optional>
#include <system_error>

#include "base/files.h"
#include "platform/executable.h"

namespace fs = std::filesystem;

namespace pelorvane::core::updater {

namespace {

std::mutex overrideMu;
// Returns a reference to the shared path, so callers must hold overrideMu while they use it.
fs::path& overrideDir() {
  static fs::path dir;
  return dir;
}

// The first folder from start upward that has a ".pelorvane" child folder.
std::optional<fs::path> findInstallRoot(const fs::path& start) {
  fs::path dir = start;
  for (;;) {
    // With an error code, a folder that cannot be examined counts as having no such child and the
    // climb goes on instead of throwing.
    std::error_code ec;
    if (fs::is_directory(dir / ".pelorvane", ec)) return dir;
    fs::path parent = dir.parent_path();
    // The root is its own parent and a relative path ends in an empty one; without both tests the
    // loop would not end.
    if (parent.empty() || parent == dir) return std::nullopt;
    dir = parent;
  }
}

Result<fs::path> inUpgradeDir(std::string_view name) {
  auto dir = RuntimeUpgradeDir();
  if (!dir) return Fail(dir.error());
  return *dir / name;
}

}  // namespace

void SetRuntimeUpgradeDirOverride(const fs::path& dir) {
  std::lock_guard lk(overrideMu);
  overrideDir() = dir;
}

fs::path getRuntimeUpgradeDirOverride() {
  std::lock_guard lk(overrideMu);
  return overrideDir();
}

fs::path UpgradeDirForExecutable(const fs::path& exePath) {
  // The climb works on the path's text, so ".." must be resolved first. From
  // /opt/app/.pelorvane/bin/1.2.0 it can reach /opt/app, giving
  // /opt/app/.pelorvane/runtime/upgrade.
  fs::path exeDir = exePath.parent_path().lexically_normal();
  if (auto root = findInstallRoot(exeDir)) return *root / ".pelorvane" / "runtime" / "upgrade";
  return exeDir / "runtime" / "upgrade";
}

bool RunningInInstallation() {
  auto exe = platform::ExecutablePath();
  return exe && findInstallRoot(exe->parent_path().lexically_normal()).has_value();
}

Result<fs::path> RuntimeUpgradeDir() {
  // One copy is both tested and returned, so a concurrent change cannot slip in between.
  if (fs::path o = getRuntimeUpgradeDirOverride(); !o.empty()) return o;
  auto exe = platform::ExecutablePath();
  if (!exe) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return Fail(Error::Format("working folder: {}", ec.message()));
    return cwd / "runtime" / "upgrade";
  }
  return UpgradeDirForExecutable(*exe);
}

Result<fs::path> RuntimeStatePath() { return inUpgradeDir(kStateFileName); }
Result<fs::path> RuntimeDownloadsDir() { return inUpgradeDir(kDownloadsDirName); }
Result<fs::path> RuntimeStagedDir() { return inUpgradeDir(kStagedDirName); }
Result<fs::path> RuntimeBackupDir() { return inUpgradeDir(kBackupDirName); }

Status EnsureUpgradeRuntimeLayout() {
  auto dir = RuntimeUpgradeDir();
  if (!dir) return Fail(dir.error());
  if (auto st = MkdirAll(*dir, 0755); !st) return st;
  for (std::string_view name : {kDownloadsDirName, kStagedDirName, kBackupDirName}) {
    if (auto st = MkdirAll(*dir / name, 0755); !st) return st;
  }
  return Ok();
}

std::string PackageFileName(std::string_view version) { return "upgrade_" + std::string(version) + ".pkg"; }

}  // namespace pelorvane::core::updater
