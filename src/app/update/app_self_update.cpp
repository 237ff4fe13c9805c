/*
 * Drives the App's self-update by collecting settings and paths from the App and passing them to
 * core::updater, which does the work. Every step that acts on an installation first loads the
 * bound App and stops unless its desktop capabilities permit automatic updates. Applying, cleaning
 * up and running a cycle each hold the App's upgradeCycleMu_, so they exclude one another. The
 * loop calls runCycle, which hands progress_ to the updater; the loop's second callback and
 * GetUpgradeState read snapshots of that same record. Bind has to come first, because it replaces
 * the record and publishes the App.
 */
#include "app/update/app_self_update.h"

#include <signal.h>

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "app/app.h"
#include "app/signalling/room_signalling.h"
#include "config/upgrade_settings.h"
#include "core/updater/apply.h"
#include "core/updater/handoff.h"
#include "core/updater/upgrade_cycle.h"
#include "core/updater/upgrade_loop.h"
#include "core/updater/upgrade_paths.h"
#include "core/updater/upgrade_progress.h"
#include "core/updater/upgrade_state.h"
#include "core/updater/version_cleanup.h"

namespace pelorvane::app {

namespace up = core::updater;

namespace {

std::string runningVersion(const App& app) {
  std::string v = app.GetAppVersion();
  return v.empty() ? "unknown" : v;
}

// Shared by the start-up apply and the preparation at the end of a cycle, so both describe the
// installation alike. Without install paths, InstallRoot and ManifestPath keep their defaults.
up::ApplyOptions applyOptions(App& app, const std::filesystem::path& exe) {
  up::ApplyOptions o;
  o.CurrentVersion = runningVersion(app);
  o.ExecutablePath = exe;
  if (auto paths = app.installPaths()) {
    o.InstallRoot = paths->Root;
    o.ManifestPath = paths->ManifestPath;
  }
  return o;
}

// In env "dev" only: the apply step at which the client kills itself
// (SIGKILL), for the crash tests of a whole installation.
constexpr const char* kTestApplyKillVar = "PELORVANE_TEST_APPLY_KILL_AT";

// The hook is a plain function that captures nothing, so the step name has to live in static
// storage.
std::string& killStep() {
  static std::string step;
  return step;
}

// SIGKILL cannot be caught, so no destructor or clean-up runs, just as in a real crash.
bool killAtStep(std::string_view step) {
  if (step == killStep()) ::raise(SIGKILL);
  return true;
}

void armTestKillStep(App& app) {
  if (!config::IsDev(app.appConfig().get())) return;
  const char* at = std::getenv(kTestApplyKillVar);
  if (!at || !*at) return;
  // Stored before the hook is set, so the hook finds the step name already in place.
  killStep() = at;
  up::SetApplyStepHook(killAtStep);
  app.writeLogf("[dev] {}: the apply stops at step {}", kTestApplyKillVar, at);
}

}  // namespace

AppSelfUpdate::AppSelfUpdate() : progress_(std::make_unique<up::UpgradeProgress>()) {}
AppSelfUpdate::~AppSelfUpdate() = default;

// The new record is in place before app_ is stored, so a thread that loads the App also sees the
// record on its clock. progress_ itself has no lock: do not bind while a loop, cycle or state
// query is running. Binding null keeps the old record and turns the steps off.
void AppSelfUpdate::Bind(App* app) {
  if (app) progress_ = std::make_unique<up::UpgradeProgress>(app->clock());
  app_.store(app);
}

bool AppSelfUpdate::allowed(App* app) const { return app && app->GetDesktopCapabilities().automaticUpdate; }

void AppSelfUpdate::InitUpgradeState() {
  App* app = app_.load();
  if (!allowed(app)) return;
  // Armed here, so this step must precede ApplyStagedUpgradeOnStartup if a crash test is to reach
  // that apply.
  armTestKillStep(*app);
  auto s = up::EnsureStateFile(runningVersion(*app), *app->clock());
  if (!s) {
    app->writeLogf("upgrade state init failed: {}", s.error());
    return;
  }
  app->writeLogf("upgrade state ready: state={} current={} target={}", s->State, s->CurrentVersion, s->TargetVersion);
}

void AppSelfUpdate::ApplyStagedUpgradeOnStartup() {
  App* app = app_.load();
  if (!allowed(app)) return;
  std::lock_guard lock(app->upgradeCycleMu_);
  auto exe = app->exePath();
  if (!exe) {
    app->writeLog("skip apply staged upgrade: executable path unknown");
    return;
  }
  if (up::IsDevBuildName(*exe)) {
    app->writeLog("development build: staged updates are not applied");
    return;
  }
  auto applied = up::ApplyStagedOnStartup(applyOptions(*app, *exe), *app->clock());
  // Start-up goes on after an error, which is only logged. A false result is silent.
  if (!applied) {
    app->writeLogf("apply staged upgrade error: {}", applied.error());
  } else if (*applied) {
    app->writeLog("staged upgrade applied (next startup will use new version)");
  }
}

void AppSelfUpdate::CleanupOldVersions(const Context& ctx) {
  App* app = app_.load();
  if (!allowed(app)) return;
  std::lock_guard lock(app->upgradeCycleMu_);
  auto paths = app->installPaths();
  if (!paths) return;
  auto res = up::CleanupOldVersions(ctx, *paths);
  for (const std::string& line : up::VersionCleanupLogLines(res, ctx)) app->writeLog(line);
}

// Returns true when the cycle failed, which is what the loop's callback reports; a disallowed
// update counts as no failure.
bool AppSelfUpdate::runCycle(App* app, const Context& ctx) {
  if (!allowed(app)) return false;
  std::lock_guard lock(app->upgradeCycleMu_);
  auto cfg = app->appConfig();
  const config::UpgradeConfig uc = config::GetUpgradeConfig(cfg.get());
  up::UpgradeCycleDeps d;
  d.runningVersion = runningVersion(*app);
  d.serverHost = config::GetServerHost(cfg.get());
  d.channel = uc.Channel;
  d.check.trust.keys = config::GetUpdatePublisherKeys(cfg.get());
  d.check.trust.allowUnsigned = config::GetAllowUnsignedUpdates(cfg.get());
  d.check.extraCAFile = SignalingExtraCAFile(cfg.get(), "");
  d.origin = config::GetUpdatePackageOrigin(cfg.get());
  d.extraCAFile = d.check.extraCAFile;
  auto downloads = up::RuntimeDownloadsDir();
  auto statePath = up::RuntimeStatePath();
  auto staged = up::RuntimeStagedDir();
  // A runtime path that cannot be determined makes this a failed cycle, reported before anything
  // is run.
  if (!downloads || !statePath || !staged) return true;
  d.downloadsDir = *downloads;
  d.statePath = *statePath;
  d.stagedDir = *staged;
  d.clock = app->clock().get();
  d.progress = progress_.get();
  // Reads the flag afresh at each call instead of copying it at the start of the cycle. It takes
  // mu_ while upgradeCycleMu_ is held, so code that holds mu_ must not wait for upgradeCycleMu_.
  d.isTransferring = [app] {
    std::shared_lock rl(app->mu_);
    return app->isTransferring_;
  };
  // Left unset when there are no install paths. The executable path is looked up again when the
  // callback runs.
  if (app->installPaths()) {
    d.prepareNextLaunch = [app](const Context& c, std::string_view version, std::string_view sha) -> Result<bool> {
      auto exe = app->exePath();
      if (!exe) return Fail("executable path unknown");
      return up::PrepareStagedForNextLaunch(version, sha, applyOptions(*app, *exe), *app->clock(), c);
    };
  }
  const bool failed = up::RunUpgradeCycle(ctx, d);
  if (auto v = progress_->snapshot(); v && v->readyToRestart) app->writeLog("更新已准备好，下次启动生效");
  return failed;
}

void AppSelfUpdate::UpgradeLoop(const Context& ctx) {
  App* app = app_.load();
  if (!allowed(app)) return;
  auto exe = app->exePath();
  if (exe && up::IsDevBuildName(*exe)) {
    app->writeLog("development build: the update loop is skipped");
    return;
  }
  const config::UpgradeConfig uc = config::GetUpgradeConfig(app->appConfig().get());
  // Both callbacks capture this, so the object must outlive the loop.
  up::RunUpgradeLoop(
      ctx, up::UpgradeCheckInterval(uc.CheckIntervalSec), up::kUpgradeBackoffBase,
      [this, app](const Context& c) { return runCycle(app, c); },
      [this] {
        auto v = progress_->snapshot();
        return v && v->readyToRestart;
      });
}

Result<std::string> AppSelfUpdate::GetUpgradeState() {
  App* app = app_.load();
  if (!app) return Fail("upgrade state unavailable");
  if (!allowed(app)) {
    up::UpgradeRuntimeStateView v;
    v.currentVersion = app->GetAppVersion();
    v.state = "idle";
    v.phase = "idle";
    v.phaseText = "测试版请从官网下载更新";
    return up::EncodeUpgradeStateView(v);
  }
  // Live progress wins; the state file is read only while the record has no snapshot to give.
  if (auto v = progress_->snapshot()) return up::EncodeUpgradeStateView(*v);
  auto path = up::RuntimeStatePath();
  if (!path) return Fail(path.error());
  auto s = up::LoadState(*path);
  if (!s) return Fail(s.error());
  return up::EncodeUpgradeStateView(up::ViewFromStateFile(*s, runningVersion(*app)));
}

}  // namespace pelorvane::app
