/*
 * Brings a broken installation back to a startable version: it picks an update manifest, gets and
 * extracts the package, records the version as current and starts the client. runRepair finds the
 * root and opens the window; repairBehindWindow then runs selfHealAndLaunchWith on the calling
 * thread while a second thread turns the window's end into a cancellation. One version floor,
 * worked out at the start, applies to whichever manifest is used. The versions manifest is
 * rewritten after the extraction has succeeded and before the start, so a failed start has to
 * restore it.
 */
#include "stub/self_heal.h"

#include <sys/stat.h>

#include <thread>
#include <ctime>

#include "base/encoding.h"
#include "base/task.h"
#include "core/installroot/paths.h"
#include "core/updater/upgrade_state.h"
#include "startupui/startup_window.h"

namespace pelorvane::stub {

namespace fs = std::filesystem;
namespace installroot = core::installroot;
namespace ui = startupui;

namespace {

constexpr auto kRepairDeadline = std::chrono::seconds(480);

constexpr size_t kMaxVersionFolders = 4096;

// The lowest version a repair may install: the highest of the versions the
// versions manifest records, the version folders under ".pelorvane/bin"
// that hold a client, the upgrade state's current version and the
// launcher's own; "" when none is known. Each source counts on its own, so
// a missing or damaged manifest does not let a replayed older, signed
// manifest take the installation back.
std::string repairFloor(const fs::path& root, const LauncherSettings& settings) {
  // With 1.2.0 in the manifest, a folder 1.4.0 holding a client and a launcher built as 1.3.0, the
  // floor is 1.4.0.
  std::string best;
  auto consider = [&](const std::string& v) {
    if (versionPattern(v) && (best.empty() || compareVersions(v, best) > 0)) best = v;
  };
  if (auto prev = readManifest(manifestPath(root)); prev && *prev) {
    consider((*prev)->current);
    for (const auto& e : (*prev)->versions) consider(e.version);
  }
  std::error_code ec;
  size_t seen = 0;
  // A missing folder sets ec and adds nothing; an error midway ends the scan but keeps what was
  // found. seen counts entries of every name, so the limit bounds the work even in a folder full
  // of other files.
  for (fs::directory_iterator it(root / ".pelorvane" / "bin", ec), end; !ec && it != end && seen < kMaxVersionFolders;
       it.increment(ec), ++seen) {
    const std::string name = it->path().filename().string();
    if (!versionPattern(name)) continue;
    auto client = Lstat(clientExePath(root, name));
    // An empty file, a folder or a link in the client's place does not raise the floor, so a
    // half-made version folder cannot block the repair.
    if (client && client->kind == FileKind::Regular && client->size > 0) consider(name);
  }
  if (auto state = core::updater::LoadState(root / ".pelorvane" / "runtime" / "upgrade" / "state.json"))
    consider(state->CurrentVersion);
  consider(settings.buildVersion);
  return best;
}

bool olderThanRecorded(const serverManifest& m, const std::string& floor) {
  // Strictly lower: a manifest equal to the floor passes, which lets the repair reinstall the
  // version that is already current.
  return !floor.empty() && compareVersions(m.latestVersion, floor) < 0;
}

}  // namespace

std::optional<serverManifest> embeddedRecoveryManifest(const LauncherSettings& settings) {
  if (settings.embeddedManifest.empty()) return std::nullopt;
  auto raw = Base64Decode(settings.embeddedManifest);
  if (!raw) return std::nullopt;
  return parseServerManifest(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
}

Status selfHealAndLaunchWith(const Context& ctx, const fs::path& root, const LauncherSettings& settings,
                             SelfHealOptions opts) {
  if (ctx.Done()) return Fail(ctx.Err());
  LaunchFn launch = opts.launch ? opts.launch : [](const fs::path& exe) { return spawnDetached(exe, {}); };
  RecoveryProgress progress = opts.progress ? opts.progress : [](std::string_view, int) {};
  const http::Client client = opts.client ? *opts.client : recoveryHTTPClient(settings);

  progress(ui::kCheckingFiles, 5);
  auto downloads = ensureRecoveryDirectory(root, {".pelorvane", "runtime", "upgrade", "downloads"});
  if (!downloads) return Fail(downloads.error());

  const std::string floor = repairFloor(root, settings);
  std::optional<serverManifest> m = opts.manifest;
  // The embedded manifest is part of the launcher itself: no signature asked.
  const bool embedded = !m;
  // embedded is settled before this fallback; afterwards m no longer tells where it came from. A
  // manifest passed in through opts still has to carry its signature.
  if (!m) m = embeddedRecoveryManifest(settings);
  if (m && (!validateRecoveryManifest(m, settings, !embedded) || olderThanRecorded(*m, floor))) m.reset();
  if (m) {
    const std::string pkg = recoveryPackageName(m->latestVersion);
    // A manifest obtained without the server is kept when its package, finished or still named
    // ".part", is already on disk and matches the hash. Otherwise the server is asked.
    if (!verifyRecoveryPackage(*downloads, pkg, m->sha256, ctx) &&
        !verifyRecoveryPackage(*downloads, pkg + ".part", m->sha256, ctx))
      m.reset();
    // A check cut short by the token looks like a mismatch, so the token is tested before the
    // server is tried.
    if (ctx.Done()) return Fail(ctx.Err());
  }

  int lastPercent = 10;
  // Captures lastPercent by reference: a retry changes the text but leaves the bar where the
  // download had brought it.
  auto retryObserver = [&](int attempt) {
    if (attempt == 2) progress(ui::kReconnecting2, lastPercent);
    if (attempt == 3) progress(ui::kReconnecting3, lastPercent);
  };
  if (!m) {
    progress(ui::kCheckingLatest, 10);
    auto fetched = fetchRecoveryManifest(ctx, settings, client, {retryObserver});
    if (!fetched) return Fail(fetched.error());
    // No further source is left at this point, so an older manifest from the server ends the
    // repair.
    if (olderThanRecorded(*fetched, floor)) return Fail(errRecoveryManifest);
    m = std::move(*fetched);
  }
  const std::string v = m->latestVersion;

  progress(ui::kDownloading, 15);
  lastPercent = 15;
  auto onDownload = [&](int64_t written, int64_t total) {
    // An unknown or zero size would divide by zero below.
    if (total < 1) return;
    // Maps the download onto 15 to 80 percent: 50 of 200 bytes gives 15 + 3250 / 200 = 31, and the
    // full size gives 80.
    lastPercent = static_cast<int>(15 + written * 65 / total);
    progress(ui::kDownloading, lastPercent);
  };
  const std::string pkg = recoveryPackageName(v);
  if (auto st = downloadRecoveryPackage(ctx, settings, client, *m, *downloads, pkg, onDownload, {retryObserver}); !st)
    return st;

  progress(ui::kVerifying, 85);
  if (ctx.Done()) return Fail(ctx.Err());
  auto bin = ensureRecoveryDirectory(root, {".pelorvane", "bin", v});
  if (!bin) return Fail(bin.error());
  progress(ui::kPreparingFiles, 90);
  if (auto st = extractRecoveryTarget(ctx, *downloads, pkg, *bin, v, m->sha256); !st) return st;
  if (ctx.Done()) return Fail(ctx.Err());

  const fs::path mpath = manifestPath(root);
  auto info = Lstat(mpath);
  // A missing manifest is fine and gets created; a link or folder in its place stops the repair
  // before anything is written there.
  if (!info || (info->kind != FileKind::Missing && info->kind != FileKind::Regular)) return Fail(errRecoveryStorage);
  std::optional<installroot::Manifest> previous;
  if (auto p = readManifest(mpath); p && *p) previous = **p;

  // Entries of other versions are carried over. When no manifest could be read, next starts empty
  // and ends up holding v alone.
  installroot::Manifest next = previous.value_or(installroot::Manifest{});
  next.current = v;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  bool matched = false;
  // Refreshes an existing entry of v in place, so repairing the same version twice does not add a
  // second one.
  for (auto& e : next.versions) {
    if (e.version != v) continue;
    e.path = installroot::ClientEntryPath(v);
    e.installedAt = now;
    matched = true;
  }
  if (!matched) next.versions.push_back({v, installroot::ClientEntryPath(v), now});
  if (!writeManifestAtomic(mpath, next)) return Fail(errRecoveryStorage);

  // With no earlier manifest this writes an empty one instead of deleting the file. Its result is
  // dropped because the caller is already returning an error.
  auto putBack = [&] { (void)writeManifestAtomic(mpath, previous.value_or(installroot::Manifest{})); };
  // The last point at which a cancellation undoes the repair; once the client has started, the new
  // manifest stays.
  if (ctx.Done()) {
    putBack();
    return Fail(ctx.Err());
  }
  progress(ui::kOpening, 95);
  if (!launch(clientExePath(root, v))) {
    putBack();
    return Fail(errRecoveryIncomplete);
  }
  return Ok();
}

int repairBehindWindow(const std::shared_ptr<ui::Window>& window, const fs::path& root,
                       const LauncherSettings& settings, const LaunchFn& launch) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), kRepairDeadline);
  // The window's end (closed by the user, or never shown) cancels the repair.
  std::thread watcher([&window, ctx = ctx, cancel = cancel] {
    if (window->Done().Wait(ctx)) cancel();
  });
  SelfHealOptions opts;
  opts.launch = launch;
  opts.progress = [&window](std::string_view text, int percent) { window->RecoveryUpdate(text, percent); };
  Status st = selfHealAndLaunchWith(ctx, root, settings, std::move(opts));
  // A passed deadline is a failure the user is told about; a cancellation by closing the window is
  // not. The second test keeps a deadline error that also matches ErrCanceled out of the silent
  // case.
  const bool cancelled = !st && errors::Is(st.error(), ErrCanceled) && !errors::Is(st.error(), ErrDeadlineExceeded);
  window->Close();
  // Must precede the join: it ends ctx and with it the watcher's wait, which could otherwise last
  // until the deadline. The window is closed earlier so that it does not stand beside the error
  // dialog.
  cancel();
  watcher.join();
  if (st || cancelled) return 0;
  showError(kFailureTitle, recoveryUserMessage(st.error()) + std::string(kDownloadPageLine) + settings.downloadPageURL);
  return 1;
}

int runRepair(const LauncherSettings& settings, const std::vector<std::string>& args) {
  auto root = stubInstallRoot();
  if (!root) {
    showError(kFailureTitle, kRootFailureText);
    return 1;
  }
  // Borrowing args is enough, since the start happens inside repairBehindWindow, before this
  // function returns.
  LaunchFn launch = [&args](const fs::path& exe) { return spawnDetached(exe, args); };
  return repairBehindWindow(ui::Window::Open(), *root, settings, launch);
}

}  // namespace pelorvane::stub
