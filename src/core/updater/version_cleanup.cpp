/*
 * Prunes the versions manifest in memory, deletes the folders of the pruned versions, writes the
 * manifest back and turns the outcome into log lines. Failures after the manifest has been read
 * are collected in the result, so one folder that cannot be removed does not stop the others.
 */
#include "core/updater/version_cleanup.h"

#include <fmt/format.h>

#include "base/files.h"
#include "core/installroot/manifest.h"

namespace pelorvane::core::updater {

Result<VersionCleanupResult> CleanupOldVersions(const Context& ctx, const installroot::Paths& paths, Duration delay) {
  if (delay > Duration::zero() && !ctx.Sleep(delay)) return Fail(ctx.Err());
  VersionCleanupResult out;
  auto m = installroot::ReadManifest(paths.ManifestPath);
  if (!m) return Fail(m.error());
  if (!*m) return out;
  out.removed = (*m)->PruneOldVersions(2);
  if (out.removed.empty()) return out;
  for (const std::string& v : out.removed) {
    // The name is joined to BinDir for a recursive delete, so an unsafe one must not get that far.
    // It stays in removed but enters neither folder list.
    if (!installroot::IsSafeDirName(v)) continue;
    if (auto st = RemoveAll(paths.BinDir / v); !st) {
      out.failed.push_back({v, st.error().Message()});
    } else {
      out.foldersRemoved.push_back(v);
    }
  }
  auto now = ctx.clock()->UnixSeconds();
  // Written after the folders: if the process stops inside the loop, the manifest on disk still
  // lists those versions and a later run can prune them again.
  if (auto st = installroot::WriteManifest(paths.ManifestPath, **m, now); !st)
    out.manifestWriteError = st.error().Message();
  return out;
}

std::vector<std::string> VersionCleanupLogLines(const Result<VersionCleanupResult>& res, const Context& ctx) {
  std::vector<std::string> lines;
  if (!res) {
    if (!ctx.Done()) lines.push_back(fmt::format("cleanup manifest read failed: {}", res.error().Message()));
    return lines;
  }
  for (const auto& v : res->foldersRemoved) lines.push_back(fmt::format("cleanup version {} removed", v));
  for (const auto& f : res->failed) lines.push_back(fmt::format("cleanup version {} failed: {}", f.version, f.error));
  if (!res->manifestWriteError.empty())
    lines.push_back(fmt::format("cleanup manifest write failed: {}", res->manifestWriteError));
  return lines;
}

}  // namespace pelorvane::core::updater
