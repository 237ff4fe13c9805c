#include "core/updater/version_cleanup.h"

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
    if (!installroot::IsSafeDirName(v)) continue;
    if (auto st = RemoveAll(paths.BinDir / v); !st) out.failed.push_back(v + ": " + st.error().Message());
  }
  auto now = ctx.clock()->UnixSeconds();
  if (auto st = installroot::WriteManifest(paths.ManifestPath, **m, now); !st) return Fail(st.error());
  return out;
}

}  // namespace pelorvane::core::updater
