/*
 * Drives one update attempt from manifest to staged package and moves the progress record along
 * with it. The result steers the loop's wait: true asks for back-off, false for the full interval.
 * Failures after begin() leave through one lambda, so record and result agree. progress and clock
 * must not be null.
 */
#include "core/updater/upgrade_cycle.h"

#include "base/files.h"
#include "core/updater/staging.h"
#include "core/updater/upgrade_loop.h"
#include "core/updater/upgrade_paths.h"

namespace pelorvane::core::updater {

std::string UpgradeBaseURL(std::string_view host) {
  if (host.starts_with("http://") || host.starts_with("https://")) return std::string(host);
  return "http://" + std::string(host);
}

bool RunUpgradeCycle(const Context& ctx, const UpgradeCycleDeps& d) {
  UpgradeProgress& progress = *d.progress;
  if (d.isTransferring && d.isTransferring()) return true;
  // Tested before begin(), which would wipe the readiness already reported.
  if (auto v = progress.snapshot(); v && v->readyToRestart) return false;
  progress.begin(d.runningVersion);
  auto failed = [&] {
    progress.failed();
    return true;
  };
  auto m = CheckManifest(ctx, UpgradeBaseURL(d.serverHost), d.channel, d.runningVersion, Duration::zero(), d.check);
  if (!m || m->LatestVersion.empty() || m->DownloadURL.empty() || m->SHA256.empty()) return failed();
  if (!isNewerAutomaticUpgradeVersion(d.runningVersion, m->LatestVersion)) {
    progress.noUpdate();
    return false;
  }
  (void)MkdirAll(d.downloadsDir, 0755);
  progress.downloading(m->LatestVersion);
  DownloadOptions o;
  o.URL = m->DownloadURL;
  // The version test above accepted this text as a semantic version, which has no path separator,
  // so the name stays inside downloadsDir.
  o.DestPath = d.downloadsDir / PackageFileName(m->LatestVersion);
  o.ExpectedSHA256 = m->SHA256;
  o.Timeout = kUpgradeDownloadLimit;
  o.OnProgress = [&](int64_t done, int64_t total) { progress.downloaded(done, total); };
  o.OnVerify = [&] { progress.verifying(); };
  o.Origin = d.origin;
  o.ExtraCAFile = d.extraCAFile;
  auto got = DownloadWithResume(ctx, o);
  if (!got) return failed();
  // Set again so the phase is right before staging even if OnVerify was not called.
  progress.verifying();
  auto staged = StageDownloadedPackageAtPaths(got->Path, m->LatestVersion, d.runningVersion, d.statePath,
                                              d.stagedDir, *d.clock, m->SHA256);
  if (!staged) return failed();
  progress.preparing();
  if (d.prepareNextLaunch) {
    auto ready = d.prepareNextLaunch(ctx, m->LatestVersion, m->SHA256);
    if (!ready || !*ready) return failed();
  }
  // Comes last because it marks the update ready, which makes later cycles stop early.
  progress.staged();
  return false;
}

}  // namespace pelorvane::core::updater
