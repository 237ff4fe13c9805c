/*
 * Brings up the transport plugin manager and its controller on background tasks, feeds them
 * catalogs and the page's actions, and shuts them down. InitTransportPlugins stores a placeholder
 * manager and two signals; runSetup later swaps in the real pair under mu_ and fires configReady_,
 * and until then the actions report that the configuration is not ready. Catalogs that come
 * earlier are held, newest only, for a single waiter. mu_ guards the shared fields, while the
 * manager and controller are called on copies taken under it. CloseTransportPlugins comes before
 * JoinTransportPlugins, which waits for the tasks.
 */
#include "app/plugins/app_transport_plugins.h"

#include <algorithm>
#include <map>
#include <set>

#include "app/app.h"
#include "config/app_config.h"
#include "config/conf_ini.h"
#include "core/plugins/transport_plugin_manifest.h"

namespace pelorvane::app {

// This and the next three go back to the page in place of the controller's own error, whose text
// is dropped.
const Error ErrTransportPluginConfigNotReady = Error::New("通道配置尚未就绪");
const Error ErrTransportPluginSetFailed = Error::New("通道设置未完成，请检查配置后重试");
const Error ErrTransportPluginStopFailed = Error::New("通道停止未完成，请稍后重试");
const Error ErrTransportPluginResumeFailed = Error::New("通道尚不可用，请检查是否已启用");
// Not returned by the actions: runSetup keeps its text as manifestError_ when the controller
// cannot be made.
const Error ErrTransportPluginSavedConfigInvalid = Error::New("invalid transport plugin saved configuration");

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHiddenDir = ".pelorvane";

// Without capabilities of its own the client is the Windows desktop one.
DesktopCapabilities windowsDefaults() {
  DesktopCapabilities c;
  c.platform = "windows";
  c.architecture = "amd64";
  c.automaticUpdate = true;
  c.backgroundService = true;
  // True here keeps runSetup from limiting the manager to the built-in plugins.
  c.externalPlugins = true;
  c.folderSync = true;
  c.browserLogin = false;
  return c;
}

// Fires once whatever way the set-up ends.
class FireOnExit {
 public:
  FireOnExit(std::shared_ptr<Signal> ready, std::shared_ptr<Signal> initialized)
      : ready_(std::move(ready)), initialized_(std::move(initialized)) {}
  // The normal path fires ready_ early, so it is checked first. On an early return it is still
  // unfired, and without this its waiters would wait until their own contexts end. initialized_ is
  // fired nowhere else.
  ~FireOnExit() {
    if (!ready_->Fired()) ready_->Fire();
    initialized_->Fire();
  }
  FireOnExit(const FireOnExit&) = delete;
  FireOnExit& operator=(const FireOnExit&) = delete;

 private:
  std::shared_ptr<Signal> ready_, initialized_;
};

}  // namespace

// With the configuration at /a/conf.ini and the install root /b, the manifest is in /a, the
// executables are below /b/.pelorvane/plugins, and state.json and packages below
// /a/.pelorvane/runtime/plugins. Without an install root the executables go below /a as well.
TransportPluginFolders TransportPluginFoldersFor(const fs::path& confIni, const std::optional<fs::path>& installRoot) {
  TransportPluginFolders f;
  const fs::path dir = confIni.parent_path();
  f.manifest = dir / core::kTransportPluginManifestName;
  f.executableRoot = (installRoot ? *installRoot : dir) / kHiddenDir / "plugins";
  // Always below the manifest's folder, also when that is the hidden one.
  f.runtime = dir / kHiddenDir / "runtime" / "plugins";
  f.installerRoot = f.runtime / "packages";
  f.stateFile = f.runtime / "state.json";
  return f;
}

AppTransportPlugins::AppTransportPlugins(AppTransportPluginsOptions options) : opts_(std::move(options)) {}

// The tasks use this object, so they must end before its members go. The cancel comes first
// because statusLoop runs until its context ends.
AppTransportPlugins::~AppTransportPlugins() {
  CancelFunc cancel;
  bool begun = false;
  {
    std::lock_guard lk(mu_);
    cancel = pluginCancel_;
    begun = begun_;
  }
  if (begun) cancel();
  tasks_.Join();
}

// Only the first call starts anything; begun_ turns later ones away.
void AppTransportPlugins::InitTransportPlugins(const Context& shellCtx) {
  if (!app_) return;
  {
    // The App's lock and mu_ are taken one after the other and not nested.
    std::unique_lock lk(app_->mu_);
    if (!app_->transportPluginSignals_)
      app_->transportPluginSignals_ = std::make_shared<Chan<common::TransportPluginPayload>>(8);
  }
  Context ctx;
  {
    std::lock_guard lk(mu_);
    if (begun_) return;
    begun_ = true;
    std::tie(pluginCtx_, pluginCancel_) = WithCancel(shellCtx);
    ctx = pluginCtx_;
    // The placeholder has no entries and no executable folder. It gives the status list a manager
    // to ask until runSetup stores the real one.
    if (opts_.factory) manager_ = opts_.factory->NewManager({}, std::nullopt);
    initialized_ = std::make_shared<Signal>();
    configReady_ = std::make_shared<Signal>();
  }
  app_->reports().StartClientDiagnostics(ctx);
  // Spawned after the context and both signals are stored, since the tasks read them without
  // checking for null.
  tasks_.Spawn("plugin-setup", [this] { runSetup(); });
  tasks_.Spawn("plugin-status", [this] { statusLoop(); });
}

void AppTransportPlugins::runSetup() {
  Context ctx;
  std::shared_ptr<Signal> ready, initialized;
  {
    std::lock_guard lk(mu_);
    ctx = pluginCtx_;
    ready = configReady_;
    initialized = initialized_;
  }
  // Placed ahead of the returns below so that each of them releases the waiters.
  FireOnExit fire(ready, initialized);

  const auto paths = app_->installPaths();
  const fs::path confIni = config::ConfIniPath(paths ? &paths->ConfPath : nullptr, app_->exeDir());
  const TransportPluginFolders folders =
      TransportPluginFoldersFor(confIni, paths ? std::optional<fs::path>(paths->Root) : std::nullopt);
  std::vector<core::TransportPluginConfig> entries;
  std::string manifestError;
  // A manifest that does not load does not end the set-up: the manager is still built, with no
  // entries, and the error takes effect further down.
  if (auto loaded = core::LoadTransportPluginManifest(folders.manifest))
    entries = std::move(*loaded);
  else
    manifestError = loaded.error().Message();

  const auto& factory = opts_.factory;
  if (!factory) {
    // No plugin host in this build: only the manifest's verdict is kept.
    {
      std::lock_guard lk(mu_);
      if (ctx.Done()) return;
      manifestError_ = manifestError;
    }
    ready->Fire();
    app_->pluginTransfers().sendTransportPluginStatus(ctx);
    return;
  }

  auto mgr = factory->NewManager(entries, folders.executableRoot);
  mgr->EnableBuiltinTailcat();
  DesktopCapabilities caps = opts_.capabilities ? *opts_.capabilities : app_->GetDesktopCapabilities();
  if (caps.platform.empty()) caps = windowsDefaults();
  if (!caps.externalPlugins) mgr->EnableBuiltinOnly();
  // Copied so that the authorizer, which the manager keeps, holds no pointer to this object.
  App* app = app_;
  mgr->SetRelayAuthorizer([app](const Context& c, common::RelayAdmissionRequest req) {
    return app->authorizePrivateRelay(c, std::move(req));
  });
  const auto appCfg = app_->appConfig();
  const std::string origin = appCfg ? config::GetServerHost(appCfg.get()) : std::string("default");

  TransportPluginInstallerSettings inst;
  inst.root = folders.installerRoot;
  for (const auto& [id, key] : common::DefaultTransportPluginTrustKeys()) inst.keys.emplace(id, key);
  inst.installSlots = 1;
  auto installer = factory->NewInstaller(std::move(inst));

  TransportPluginControllerSettings cs;
  // The controller works on the same manager that is published below, so the effect of its actions
  // can show in the status list.
  cs.manager = mgr;
  cs.installer = installer;
  cs.statePath = folders.stateFile;
  cs.serverOrigin = origin;
  cs.base = entries;
  cs.requireServerRelay = true;
  auto made = factory->NewController(std::move(cs));
  const bool controllerFailed = !made.has_value();
  std::shared_ptr<TransportPluginController> ctrl = made ? *made : nullptr;
  if (ctrl) ctrl->EnableDemandLoading();

  {
    auto [c, stop] = WithTimeout(ctx, kTransportPluginInitializeLimit);
    ScopedCancel guard(stop);
    mgr->Initialize(c);
  }
  // After a bad manifest or a failed controller the manager is still published but the controller
  // is not. The panel can then list the plugins while its actions report that the configuration is
  // not ready.
  if (!manifestError.empty() || controllerFailed) {
    for (const auto& s : mgr->Snapshots()) mgr->BeginPolicy(s.ID, 0, false);
    if (ctrl) (void)ctrl->Close();
    ctrl = nullptr;
  }
  // Started before it is stored, so readyController cannot hand out a controller that is not
  // running.
  if (ctrl) ctrl->Start(ctx);

  {
    std::unique_lock lk(mu_);
    // CloseTransportPlugins may have run during the set-up, when it could see only the
    // placeholder. The new pair is then closed here, with mu_ released first.
    if (ctx.Done() || closed_) {
      lk.unlock();
      (void)mgr->Close();
      if (ctrl) (void)ctrl->Close();
      return;
    }
    // Manager, controller and error change in one lock scope, so a status request does not pair
    // the new manager with a missing error.
    manager_ = mgr;
    controller_ = ctrl;
    if (!manifestError.empty())
      manifestError_ = manifestError;
    else if (controllerFailed)
      manifestError_ = ErrTransportPluginSavedConfigInvalid.Message();
  }
  // Fired before the catalog is fetched, so file attempts waiting for the configuration do not
  // also wait for the network.
  ready->Fire();

  if (ctrl) {
    // One deadline covers both the fetch and the wait for preparation: time spent on the first is
    // lost to the second.
    auto [c90, stop] = WithTimeout(ctx, kTransportPluginStartupCatalogLimit);
    ScopedCancel guard(stop);
    if (appCfg) {
      auto fetched = factory->FetchCatalog(c90, origin);
      if (fetched && *fetched) {
        // Applied under the plugin context and not the deadline. A rejection is logged and the
        // set-up goes on.
        if (Status st = ctrl->Apply(ctx, **fetched); !st) app_->writeLog("Startup transport plugin configuration rejected");
      }
    }
    ctrl->WaitForPreparation(c90);
  }
  app_->pluginTransfers().sendTransportPluginStatus(ctx);
}

// The first status goes out after a full interval; runSetup sends its own at the end of the
// set-up.
void AppTransportPlugins::statusLoop() {
  Context ctx;
  {
    std::lock_guard lk(mu_);
    ctx = pluginCtx_;
  }
  while (ctx.Sleep(kTransportPluginStatusInterval)) app_->pluginTransfers().sendTransportPluginStatus(ctx);
}

// Waits for the end of the whole set-up, including the startup catalog. Before
// InitTransportPlugins it returns false, unlike WaitTransportPluginConfig.
bool AppTransportPlugins::WaitInitialized(const Context& ctx) {
  std::shared_ptr<Signal> initialized;
  {
    std::lock_guard lk(mu_);
    initialized = initialized_;
  }
  return initialized && initialized->Wait(ctx);
}

void AppTransportPlugins::CloseTransportPlugins() {
  std::shared_ptr<core::StartupNetworkProbe> probe;
  if (app_ && app_->services().direct) probe = app_->services().direct->StartupProbe();
  CancelFunc cancel;
  bool begun = false;
  std::shared_ptr<TransportPluginController> ctrl;
  std::shared_ptr<TransportPluginSetupManager> mgr;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    // Set in the same scope that copies the manager and controller: a set-up that finishes later
    // sees it and closes its own pair, so neither is missed.
    closed_ = true;
    begun = begun_;
    cancel = pluginCancel_;
    ctrl = controller_;
    mgr = manager_;
  }
  if (probe) probe->Cancel();
  if (begun) cancel();
  if (ctrl) (void)ctrl->Close();
  if (mgr) (void)mgr->Close();
}

// Called after CloseTransportPlugins, whose cancel ends statusLoop; otherwise this waits until the
// shell context ends.
void AppTransportPlugins::JoinTransportPlugins() { tasks_.Join(); }

// Takes mu_ itself, so it must not be called with mu_ held.
std::shared_ptr<core::TransportPluginHost> AppTransportPlugins::ManagerLocked() {
  std::lock_guard lk(mu_);
  return manager_;
}

std::string AppTransportPlugins::ManifestError() {
  std::lock_guard lk(mu_);
  return manifestError_;
}

// True when no set-up has begun, as there is nothing to wait for. True also after a failed set-up,
// so it does not promise a controller.
bool AppTransportPlugins::WaitTransportPluginConfig(const Context& ctx) {
  std::shared_ptr<Signal> ready;
  {
    std::lock_guard lk(mu_);
    ready = configReady_;
  }
  return !ready || ready->Wait(ctx);
}

// Runs at most one preparation per plugin ID. The map's value notes that the plugin was asked for
// again meanwhile: three requests during a run lead to one more run, not three.
void AppTransportPlugins::PrepareRequestedTransportPlugin(std::string_view pluginID) {
  if (!readyController()) return;
  std::string id(pluginID);
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    auto [it, fresh] = preparing_.try_emplace(id, false);
    if (!fresh) {
      it->second = true;
      return;
    }
  }
  // On the plugin host's own tasks, which shutdown waits for: never dropped
  // for a busy room.
  if (tasks_.Spawn("plugin-prepare", [this, id] { prepareRequested(id); })) return;
  {
    std::lock_guard lk(mu_);
    // Left in place, the entry would make later requests wait for a task that does not exist.
    preparing_.erase(id);
  }
  app_->writeLogf("[plugins] preparation of {} not started: no task could be started", id);
}

void AppTransportPlugins::prepareRequested(const std::string& id) {
  for (;;) {
    Status st = Fail(ErrTransportPluginConfigNotReady);
    if (auto ready = readyController()) {
      auto& [ctrl, pluginCtx] = *ready;
      auto [c, stop] = WithTimeout(pluginCtx, kTransportPluginRequestedPrepareLimit);
      ScopedCancel guard(stop);
      st = ctrl->PrepareForDemand(c, id);
    }
    // The plugin's own status shows what the controller recorded of it.
    if (!st) app_->writeLogf("[plugins] preparation of {} failed: {}", id, st.error().Message());
    // The flag is read and the entry erased under one lock. A request therefore either finds the
    // entry and gets another run, or finds none and starts a new task.
    std::lock_guard lk(mu_);
    auto it = preparing_.find(id);
    if (it != preparing_.end() && it->second && !closed_ && !pluginCtx_.Done()) {
      it->second = false;
      continue;
    }
    if (it != preparing_.end()) preparing_.erase(it);
    return;
  }
}

// ---- catalogs ----

void AppTransportPlugins::ApplyTransportPluginCatalog(const common::TransportPluginCatalog& catalog) {
  // An invalid catalog is dropped before it can replace a pending one.
  if (!catalog.Validate()) return;
  std::shared_ptr<TransportPluginController> ctrl;
  {
    std::lock_guard lk(mu_);
    if (!begun_) return;
    ctrl = controller_;
    if (!ctrl) {
      // One waiter applies the newest catalog once the configuration is in place.
      if (configReady_->Fired()) return;
      // Overwrites an older one: if revisions 5 and 6 arrive before the controller is there, only
      // 6 is applied.
      pendingCatalog_ = catalog;
      if (catalogWaiterRunning_) return;
      catalogWaiterRunning_ = true;
    }
  }
  if (ctrl) {
    applyCatalogNow(catalog);
    return;
  }
  // If no task starts, the flag is reset so that the next catalog can try again.
  if (!tasks_.Spawn("plugin-catalog", [this] { catalogWaiter(); })) {
    std::lock_guard lk(mu_);
    catalogWaiterRunning_ = false;
    pendingCatalog_.reset();
  }
}

void AppTransportPlugins::catalogWaiter() {
  Context ctx;
  std::shared_ptr<Signal> ready;
  {
    std::lock_guard lk(mu_);
    ctx = pluginCtx_;
    ready = configReady_;
  }
  const bool inPlace = ready->Wait(ctx);
  for (;;) {
    std::optional<common::TransportPluginCatalog> catalog;
    std::shared_ptr<TransportPluginController> ctrl;
    {
      std::lock_guard lk(mu_);
      catalog = std::exchange(pendingCatalog_, std::nullopt);
      // The flag is cleared in the scope that finds nothing pending, so a catalog arriving just
      // after starts a new waiter and is not left behind.
      if (!catalog || !inPlace || ctx.Done()) {
        pendingCatalog_.reset();
        catalogWaiterRunning_ = false;
        return;
      }
      ctrl = controller_;
    }
    if (ctrl) applyCatalogNow(*catalog);
  }
}

void AppTransportPlugins::applyCatalogNow(const common::TransportPluginCatalog& catalog) {
  std::shared_ptr<TransportPluginController> ctrl;
  Context ctx;
  {
    std::lock_guard lk(mu_);
    ctrl = controller_;
    ctx = pluginCtx_;
  }
  if (!ctrl) return;
  std::set<std::string> pendingBefore;
  // Taken before Apply, which may raise the desired revisions.
  uint64_t highestDesired = 0;
  for (const auto& s : GetTransportPluginStatus()) {
    if (s.State == "pending") pendingBefore.insert(s.ID);
    highestDesired = std::max(highestDesired, s.DesiredRevision);
  }
  if (Status st = ctrl->Apply(ctx, catalog); !st) {
    app_->writeLog("Transport plugin configuration rejected");
    return;
  }
  // With desired revisions 4 and 6, catalog 7 is new and notifies with true. Catalog 6 notifies
  // only if some plugin has become pending that was not so before, and then with false.
  if (catalog.revision > highestDesired) {
    NotifyComponentWarmup(true);
    return;
  }
  for (const auto& s : GetTransportPluginStatus()) {
    if (s.State == "pending" && !pendingBefore.count(s.ID)) {
      NotifyComponentWarmup(false);
      return;
    }
  }
}

// ---- the page's plugin panel ----

std::vector<common::TransportPluginSnapshot> AppTransportPlugins::GetTransportPluginStatus() {
  std::shared_ptr<TransportPluginSetupManager> mgr;
  std::string refused;
  {
    std::lock_guard lk(mu_);
    mgr = manager_;
    refused = manifestError_;
  }
  // Without a manager, as in a build with no factory, a fresh list stands in.
  auto snaps = mgr ? mgr->Snapshots() : core::FreshTransportPluginSnapshots();
  std::stable_sort(snaps.begin(), snaps.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  // A refused configuration overrides what the manager says of each plugin. The page gets one
  // general message; the stored detail is read through ManifestError.
  if (!refused.empty()) {
    for (auto& s : snaps) {
      s.State = "rejected";
      s.Stage = "configuration";
      s.Error = core::ErrTransportPluginManifestInvalid.Message();
    }
  }
  return snaps;
}

// The copied shared_ptr keeps the controller alive for the caller even if shutdown runs meanwhile.
std::optional<std::pair<std::shared_ptr<TransportPluginController>, Context>> AppTransportPlugins::readyController() {
  std::lock_guard lk(mu_);
  if (!controller_ || !begun_) return std::nullopt;
  return std::make_pair(controller_, pluginCtx_);
}

Status AppTransportPlugins::SetTransportPluginEnabled(std::string_view pluginID, bool enabled) {
  auto ready = readyController();
  if (!ready) return Fail(ErrTransportPluginConfigNotReady);
  auto& [ctrl, ctx] = *ready;
  if (!ctrl->SetEnabled(ctx, pluginID, enabled)) return Fail(ErrTransportPluginSetFailed);
  NotifyComponentWarmup(true);
  // Only enabling asks for a preparation, which comes back to PrepareRequestedTransportPlugin and
  // runs on its own task, so the page does not wait for it.
  if (enabled) app_->pluginTransfers().prepareRequestedTransportPlugin(pluginID);
  return Ok();
}

// Stop takes no context, so the controller is enough and readyController is not used.
Status AppTransportPlugins::StopTransportPlugin(std::string_view pluginID) {
  std::shared_ptr<TransportPluginController> ctrl;
  {
    std::lock_guard lk(mu_);
    ctrl = controller_;
  }
  if (!ctrl) return Fail(ErrTransportPluginConfigNotReady);
  if (!ctrl->Stop(pluginID)) return Fail(ErrTransportPluginStopFailed);
  NotifyComponentWarmup(true);
  return Ok();
}

// Prepares the plugin after a successful resume, just as enabling does.
Status AppTransportPlugins::ResumeTransportPlugin(std::string_view pluginID) {
  auto ready = readyController();
  if (!ready) return Fail(ErrTransportPluginConfigNotReady);
  auto& [ctrl, ctx] = *ready;
  if (!ctrl->Resume(ctx, pluginID)) return Fail(ErrTransportPluginResumeFailed);
  NotifyComponentWarmup(true);
  app_->pluginTransfers().prepareRequestedTransportPlugin(pluginID);
  return Ok();
}

}  // namespace pelorvane::app
