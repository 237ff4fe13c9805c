/*
 * Holds the client's services together from start-up to exit. The constructor fills in the
 * services, picks the data root in env "dev" and creates the life context. startupWithProgress
 * then settles the paths, opens the log, reads the settings and starts the background work, in
 * that order because later steps use what earlier ones stored. shutdown stops the services and
 * writes pending resume data; the destructor cancels the life context and joins the tasks. mu_
 * guards the paths, configuration, hooks and identities, and window hooks are copied under it and
 * called after it is released.
 */
#include "app/app.h"
#include "app/plugins/app_transport_plugins.h"
#include "app/contribution/app_contributor_host.h"
#include "app/contribution/relay_contribution_service.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>

#include "app/connection_log.h"
#include "app/direct/app_room_direct_host.h"
#include "app/identity.h"
#include "app/offline/app_offline_host.h"
#include "app/online/app_online_transfer_host.h"
#include "app/plugins/app_plugin_transfers_host.h"
#include "app/relay/app_relay_paths_host.h"
#include "app/storage_path.h"
#include "core/resume/resume_writer.h"
#include "core/netinfo/runtime_dir.h"
#include "core/updater/upgrade_paths.h"
#include "platform/executable.h"
#include "platform/machine_guid.h"

namespace pelorvane::app {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for the negative values a plain
  // char may hold, such as bytes of UTF-8 names.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return s;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  // The size test must come first, or the subtraction would wrap around for a name shorter than
  // the suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

constexpr size_t kDefaultMaxBackgroundTasks = 256;
// Long tasks that peers' messages start (uploads, relay work) at once.
constexpr size_t kMaxPeerTasks = 16;
// Short work (announcements, page events) of the room.
constexpr size_t kShortWorkThreads = 4;
constexpr size_t kMaxShortWorkJobs = 256;
// Page events of lists that members change (offers, members, profiles).
constexpr Duration kPageEventInterval = std::chrono::milliseconds(100);
// Announcements that members' joins ask for (each member gets them within it).
constexpr Duration kAnnounceOnJoinInterval = std::chrono::seconds(1);

// The texts of the fatal start-up dialog.
constexpr std::string_view kDataDirFailedLog = "无法准备本机数据目录，请检查用户目录权限";
constexpr std::string_view kDataDirFailedTitle = "无法启动 Pelorvane";
constexpr std::string_view kDataDirFailedMessage = "无法准备本机数据目录，请检查用户目录权限后重试。";
constexpr std::string_view kDataDirFailedButton = "退出";

// In env "dev" only: an installation root (checked by CheckNamedRoot) whose
// ".pelorvane" the client takes in place of its slot's, so that a test can
// run it inside a launcher's installation. The slot is still taken and
// names the device and the runtime folder.
constexpr const char* kTestInstallRootVar = "PELORVANE_TEST_INSTALL_ROOT";

Log::Options logOptions(const AppOptions& o) {
  Log::Options lo;
  lo.clock = o.clock;
  lo.echo = o.logEcho;
  return lo;
}

}  // namespace

// ---- construction ----

std::unique_ptr<App> App::New(std::shared_ptr<config::AppConfig> cfg, AppOptions opts) {
  return std::unique_ptr<App>(new App(std::move(cfg), std::move(opts)));
}

// Members are initialised in the order the class declares them, whatever this list says. opts_,
// clock_ and shortWork_ have to be declared before the members that read them here.
App::App(std::shared_ptr<config::AppConfig> cfg, AppOptions opts)
    : opts_(std::move(opts)),
      services_(opts_.services),
      clock_(opts_.clock ? opts_.clock : Clock::Real()),
      offline_(clock_, NewAppOfflineHost(*this)),
      appConfig_(std::move(cfg)),
      log_(logOptions(opts_)),
      background_(opts_.maxBackgroundTasks ? opts_.maxBackgroundTasks : kDefaultMaxBackgroundTasks),
      peerTasks_(kMaxPeerTasks),
      shortWork_("room", kShortWorkThreads, kMaxShortWorkJobs),
      advertiseJob_(shortWork_, clock_, kAnnounceOnJoinInterval, [this] { signalServices().SendP2PAdvertise(false); },
                    Throttle::First::OnExecutor),
      rebroadcastJob_(shortWork_, clock_, kAnnounceOnJoinInterval, [this] { rebroadcastMyOffers(); },
                      Throttle::First::OnExecutor),
      offersEvents_(shortWork_, clock_, kPageEventInterval, [this] { emitOffersUpdated(); }),
      memberEvents_(shortWork_, clock_, kPageEventInterval, [this] { emitMembersUpdated(); }),
      profileEvents_(shortWork_, clock_, kPageEventInterval, [this] { emitMemberProfilesUpdated(); }) {
  relayPaths_ = AppRelayPathsHost::New(*this);
  // The contribution gets mu_ itself, not a mutex of its own, which is why its "Locked" methods
  // are called with the App's lock held.
  relayContribution_ = std::make_unique<RelayContributor>(NewAppContributorHost(*this), mu_, opts_, clock_);
  if (!services_.relay) {
    // The relay contribution is part of the App itself.
    auto relay = std::make_shared<AppRelayContribution>();
    relay->Bind(relayContribution_.get());
    services_.relay = std::move(relay);
  }
  if (!services_.plugins) {
    // So is the plugin set-up; it makes a plugin host only with a factory.
    auto plugins = std::make_shared<AppTransportPlugins>(AppTransportPluginsOptions{services_.pluginHost, {}});
    plugins->Bind(this);
    services_.plugins = std::move(plugins);
  }
  // Runs after the two services the App supplies itself are in place, so that they are not treated
  // as absent.
  FillNotBuiltServices(services_, [this](std::string_view line) { writeLog(line); });
  const bool dev = config::IsDev(appConfig_.get());

  std::string id = opts_.machineClientID ? opts_.machineClientID() : GetMachineClientID();
  // The process id serves as the suffix when no slot can be taken; such a client changes its id
  // with each start.
  std::string devSuffix = std::to_string(getpid());

  if (dev) {
    fs::path wd = opts_.workingDir ? *opts_.workingDir : fs::current_path();
    auto slot = core::PickDevRoot(wd / "build");
    if (!slot) {
      stdErr(fmt::format("[dev] PickDevRoot failed (fallback to shared root): {}", slot.error()));
    } else {
      installPaths_ = core::installroot::NewPaths(slot->slot);
      // A slot is one device: its client id stays the same across restarts.
      devSuffix = DevSlotSuffix(slot->slot);
      stdErr(fmt::format("[dev] using isolated root: {}", slot->slot.string()));
      // The network profile, bandwidth history and upgrade folder live in
      // the slot too: two slots of one build never stage into one place (an
      // installed client keeps the installation's, which the launcher reads).
      core::UseDevRuntimeRoot(slot->slot);
      fs::path upgrade;
      // An override set by someone else, or a real installation's folder, is left alone. upgrade
      // then stays empty, which tells the release function below that there is nothing to undo.
      if (core::updater::getRuntimeUpgradeDirOverride().empty() && !core::updater::RunningInInstallation()) {
        upgrade = slot->slot / ".pelorvane" / "runtime" / "upgrade";
        core::updater::SetRuntimeUpgradeDirOverride(upgrade);
      }
      // Takes back the upgrade override when it is still the one set here, and gives up the slot
      // last, so this process no longer points into it when another one takes it.
      devRootRelease_ = [release = slot->release, upgrade] {
        core::UseDevRuntimeRoot({});
        if (!upgrade.empty() && core::updater::getRuntimeUpgradeDirOverride() == upgrade)
          core::updater::SetRuntimeUpgradeDirOverride({});
        release();
      };
    }
    if (const char* named = std::getenv(kTestInstallRootVar); named && *named) {
      if (Status st = core::installroot::CheckNamedRoot(named); !st) {
        stdErr(fmt::format("[dev] {} not used: {}", kTestInstallRootVar, st.error()));
      } else {
        fs::path root = fs::path(named).lexically_normal();
        // "/opt/x/" has an empty file name after normalising and becomes "/opt/x"; "/" itself is
        // excluded because it has no parent to move to.
        if (!root.has_filename() && root != root.root_path()) root = root.parent_path();  // a trailing "/"
        installPaths_ = core::installroot::NewPaths(root);
        stdErr(fmt::format("[dev] installation root from {}: {}", kTestInstallRootVar, named));
      }
    }
    id = WithDevSuffix(id, devSuffix);
  }
  // Both ids start out equal. resolveStableMachineID later replaces machineID_, while clientID_
  // keeps this value there.
  clientID_ = id;
  machineID_ = id;

  tokenChan_ = std::make_shared<Chan<std::string>>(10);
  signalingStatus_ = std::string(kStatusDisconnected);
  transferStatus_ = std::string(kStatusIdle);
  core::ResumeWriterOptions resumeOpts;
  resumeOpts.clock = clock_;
  resumeWriter_ = core::NewResumeWriter(std::move(resumeOpts));
  // Has to exist before reports_, which is given lifeCtx_ below; the background tasks of the
  // start-up run under it as well.
  std::tie(lifeCtx_, lifeCancel_) = WithCancel(Context::WithClock(clock_));
  roomDirect_ = AppRoomDirectHost::New(*this);
  pluginTransfers_ = AppPluginTransfersHost::New(*this);
  onlineTransfer_ = AppOnlineTransferHost::New(*this);
  reports_ = std::make_unique<ClientReports>(clock_, lifeCtx_, reportsHost());
}

App::~App() {
  // Cancelled first, so that tasks watching the life context are already ending when the joins
  // below wait for them.
  lifeCancel_();
  // The plugin tasks end with the plugin context, before what they use stops.
  services_.plugins->CloseTransportPlugins();
  services_.plugins->JoinTransportPlugins();
  relayContribution_->stopRelayListener();
  // The throttled jobs run on shortWork_ and call back into the App, so they are stopped before
  // that executor is joined.
  advertiseJob_.Stop();
  rebroadcastJob_.Stop();
  offersEvents_.Stop();
  memberEvents_.Stop();
  profileEvents_.Stop();
  shortWork_.Join();
  peerTasks_.Join();
  background_.Join();
  offline_.Join();  // the receives end with the life context
  reports_->Close();  // joins the diagnostics loop, then lets the outbox go
}

void App::SetWindowHooks(WindowHooks hooks) {
  std::unique_lock lk(mu_);
  hooks_ = std::move(hooks);
}

// ---- start-up ----

void App::startupWithProgress(const Context& shellCtx, const ProgressFunc& progress) {
  auto report = [&](std::string_view text, int pct) {
    if (progress) progress(text, pct);
  };
  report("正在打开软件", 35);
  {
    std::unique_lock lk(mu_);
    ctx_ = shellCtx;
  }

  // Comes before the log and the settings because both files are located from the installation
  // paths.
  if (Status st = detectInstallPaths(); !st) {
    failStartupNoDataDir(shellCtx, progress);
    return;
  }

  initLogger();
  {
    auto paths = installPaths();
    writeLogf("[startup] installation root: {}", paths ? paths->Root.string() : std::string("none"));
  }
  loadConfig();
  // From here on storagePath_ is set, which the machine id and the resume migration further down
  // depend on.
  writeLogf("[startup] settings read; storage path {}", GetStoragePath());
  services_.reports->EnsureTransferReportOutbox();
  report("正在准备运行环境", 50);
  services_.plugins->InitTransportPlugins(shellCtx);
  services_.direct->StartStartupNetworkProbe();
  if (GetDesktopCapabilities().backgroundService) {
    if (Status st = services_.relay->ReconcileRelayServiceOwnership("startup", false); !st) {
      writeLogf("background relay ownership check failed: {}", st.error());
    }
  }
  // Needs the storage path and the final env, so it cannot move ahead of loadConfig.
  resolveStableMachineID();
  migrateLegacyResumeDir();
  services_.update->InitUpgradeState();
  report("正在检查已准备的更新", 65);
  // The apply first: it finishes a replacement interrupted between its two
  // renames from the ".next" file, which the clean-up would remove.
  services_.update->ApplyStagedUpgradeOnStartup();
  if (GetDesktopCapabilities().automaticUpdate) {
    if (auto exe = exePath()) core::installroot::CleanupStaleOldBinary(*exe);
  }
  background_.Spawn("cleanup-old-versions", [this] { services_.update->CleanupOldVersions(lifeCtx_); });

  // The same base the migration above moves files to, so states just moved are subject to the
  // seven-day limit too.
  const fs::path resumeBase = resumeBaseDir();
  int removed = core::CleanupExpiredResumeStates(resumeBase, std::chrono::hours(24 * 7), clock_.get());
  services_.online->PruneOnlineDeliveryRecords(onlineDeliveryDir(), clock_->WallNow());
  if (removed > 0) writeLogf("resume cleanup removed {} expired states", removed);

  // Runs under lifeCtx_, so the destructor's cancel reaches it before background_ is joined; the
  // upgrade loop below does the same.
  background_.Spawn("network-profile", [this] { services_.direct->InitNetworkProfile(lifeCtx_); });
  const std::string host = config::GetServerHost(appConfig().get());
  if (!host.empty()) {
    // Only warms the cache; an uncancelled context as the query asks.
    background_.Spawn("public-ip", [this, host] { services_.direct->QueryPublicIP(Context::WithClock(clock_), host); });
  }
  background_.Spawn("upgrade-loop", [this] { services_.update->UpgradeLoop(lifeCtx_); });
  // Reads the configuration, installation paths and storage path, and so has to follow loadConfig.
  services_.account->InitAuth();
  services_.folder->InitFolder();
  report("正在打开主界面", 90);
  writeLog("[startup] start-up steps done");
}

void App::failStartupNoDataDir(const Context& shellCtx, const ProgressFunc& progress) {
  // The log file is not open yet at this stage, so the line goes to the standard log.
  stdLog(kDataDirFailedLog);
  if (progress) progress(kDataDirFailedLog, 0);
  WindowHooks hooks;
  {
    std::shared_lock lk(mu_);
    // Copied so that the dialog, which may stay open for long, runs without mu_ held.
    hooks = hooks_;
  }
  if (hooks.messageDialog) {
    MessageDialogOptions d;
    d.type = shell::MessageKind::Error;
    d.title = std::string(kDataDirFailedTitle);
    d.message = std::string(kDataDirFailedMessage);
    d.buttons = {std::string(kDataDirFailedButton)};
    hooks.messageDialog(shellCtx, d);
  }
  if (hooks.quit) hooks.quit(shellCtx);
}

Status App::detectInstallPaths() {
  {
    std::shared_lock lk(mu_);
    // The constructor has already chosen a root in env "dev"; the search from the executable must
    // not replace it.
    if (installPaths_) {
      lk.unlock();
      return configureDesktopRuntimePaths();
    }
  }
  auto exe = exePath();
  if (!exe) return Ok();
  auto root = core::installroot::FindRoot(exe->parent_path());
  if (!root) return Ok();  // no installation: data next to the executable
  core::installroot::Paths paths = core::installroot::NewPaths(*root);
  std::error_code ec;
  fs::create_directories(paths.HiddenDir, ec);
  // The second test catches something other than a folder at that path. It also rewrites ec, hence
  // the two forms of the message.
  if (ec || !fs::is_directory(paths.HiddenDir, ec)) {
    // Without its data folder the client could keep neither log nor settings.
    return Failf("create {}: {}", paths.HiddenDir.string(), ec ? ec.message() : "not a directory");
  }
  // Failing to hide the folder is merely reported, as the client can work with a visible one.
  if (Status st = core::installroot::EnsureHiddenAttr(paths.HiddenDir); !st) {
    stdErr(fmt::format("[startup] set hidden attr on {} failed: {}", paths.HiddenDir.string(), st.error()));
  }
  // Stored after the folder is known to exist, so readers of installPaths do not see a root whose
  // creation failed.
  std::unique_lock lk(mu_);
  installPaths_ = std::move(paths);
  return Ok();
}

Status App::configureDesktopRuntimePaths() { return Ok(); }

// Moves resume states from the storage folder to the installation root, the place resumeBaseDir
// names. With storage "/home/u/data" and root "/opt/p", files go from the first folder's resume
// directory to the second's. A file that cannot be moved stays where it is, and the loop goes on
// to the next.
void App::migrateLegacyResumeDir() {
  std::optional<core::installroot::Paths> paths;
  fs::path storage;
  {
    std::shared_lock lk(mu_);
    paths = installPaths_;
    storage = storagePath_;
  }
  // An installation with a separate user-data folder is left out of the migration.
  if (paths && !paths->UserDataDir.empty()) return;
  fs::path newBase = (paths && !paths->Root.empty()) ? paths->Root : storage;
  fs::path oldBase = storage;
  std::string storageText = storage.string();
  // A blank storage path would make the old folder relative to the working directory, and files of
  // some unrelated place could be moved.
  if (storageText.find_first_not_of(" \t\r\n") == std::string::npos) return;
  if (oldBase.lexically_normal() == newBase.lexically_normal()) return;
  const fs::path oldDir = core::ResumeDir(oldBase), newDir = core::ResumeDir(newBase);
  if (oldDir.lexically_normal() == newDir.lexically_normal()) return;
  std::error_code ec;
  fs::directory_iterator it(oldDir, ec);
  // Usually just means that there is no old folder and so nothing to migrate.
  if (ec) return;

  int moved = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& e = *it;
    // Only plain files move: no folders and no links to elsewhere.
    std::error_code sec;
    // is_regular_file follows links, so a link to a plain file would pass without the second test.
    if (!e.is_regular_file(sec) || e.is_symlink(sec)) continue;
    const std::string name = e.path().filename().string();
    const std::string lname = lower(name);
    if (!endsWith(lname, ".json") && !endsWith(lname, ".json.tmp")) continue;
    const fs::path target = newDir / name;
    // symlink_status does not follow links, so even a dangling link counts as present. The file
    // already in the new place wins and the old one is deleted.
    if (fs::exists(fs::symlink_status(target, sec))) {
      fs::remove(e.path(), sec);
      continue;
    }
    // Created when the first file needs it, so an old folder without states leaves no empty new
    // one. A failure would hit the other files alike, so the migration ends here.
    fs::create_directories(newDir, sec);
    if (sec) {
      writeLogf("[resume-migrate] mkdir {} failed: {}", newDir.string(), sec.message());
      return;
    }
    // A rename cannot cross file systems; in that case the file is copied by the steps below.
    fs::rename(e.path(), target, sec);
    if (!sec) {
      moved++;
      continue;
    }
    std::FILE* in = std::fopen(e.path().c_str(), "rb");
    if (!in) continue;
    std::string data;
    char buf[65536];
    size_t n;
    bool readOk = true;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) data.append(buf, n);
    // fread returns 0 both at the end and on an error. Without this test a partly read state would
    // be written as if complete, and the original deleted.
    if (std::ferror(in)) readOk = false;
    std::fclose(in);
    if (!readOk) continue;
    // "x" makes the open fail if the target exists, so a file that appeared since the check above
    // is not overwritten.
    std::FILE* out = std::fopen(target.c_str(), "wbx");
    bool writeOk = out && std::fwrite(data.data(), 1, data.size(), out) == data.size();
    // Buffered data may fail to reach the disk only at the close, so its result counts too. fclose
    // stands first in the expression so that it runs even after a failed write.
    if (out) writeOk = (std::fclose(out) == 0) && writeOk;
    if (!writeOk) {
      // out is null when the open failed; the target may then belong to someone else and is not
      // removed.
      if (out) fs::remove(target, sec);
      writeLogf("[resume-migrate] copy {} failed: {}", name, std::error_code(errno, std::generic_category()).message());
      continue;
    }
    fs::permissions(target, fs::perms(0644), sec);
    // The original goes last, once the copy is written and closed.
    fs::remove(e.path(), sec);
    moved++;
  }
  std::error_code rec;
  fs::remove(oldDir, rec);  // only when empty
  const fs::path oldHidden = oldBase / ".pelorvane";
  // The old hidden folder goes too when it is empty, unless it is the one the installation itself
  // uses. A link of that name is left in place.
  if (!(paths && oldHidden.lexically_normal() == paths->HiddenDir.lexically_normal())) {
    if (fs::is_directory(fs::symlink_status(oldHidden, rec)) && fs::is_empty(oldHidden, rec)) fs::remove(oldHidden, rec);
  }
  if (moved > 0) {
    writeLogf("[resume-migrate] moved {} resume state(s) {} \u2192 {}", moved, oldDir.string(), newDir.string());
  }
}

// ---- shutdown ----

void App::shutdown(const Context&) {
  writeLog("[shutdown] stopping");
  // Before the services its hooks call into, such as the folder and offline parts.
  services_.account->StopAuthFlow();
  services_.folder->StopFolderEngines();
  services_.reports->StopTransferReportOutbox();
  services_.direct->ResetPunchSession();
  std::shared_ptr<P2PManager> mgr;
  {
    std::shared_lock lk(mu_);
    mgr = p2pMgr_;
  }
  // Closed on a copied pointer without mu_, so that a close which waits for other threads does not
  // block those needing the lock.
  if (mgr) (void)mgr->Close();
  // The router's forwards go with the client (bounded: never holds the exit long).
  services_.direct->ClosePortMappings();
  // The destructor calls this again before joining the plugin tasks, so it has to tolerate a
  // second call.
  services_.plugins->CloseTransportPlugins();
  // Writes what is pending and waits for the writer's task; once only.
  resumeWriter_->Close();
  std::function<void()> release;
  {
    std::unique_lock lk(mu_);
    // The exchange leaves null behind, so a second shutdown does not release the slot twice.
    release = std::exchange(devRootRelease_, nullptr);
  }
  // After the resume writer has closed, so that no late write lands in a slot another process has
  // taken.
  if (release) release();
  writeLog("[shutdown] done");
}

// ---- log and window hooks ----

void App::writeLog(std::string_view message) { log_.Write(message); }

void App::stdLog(std::string_view line) const {
  if (opts_.stdLog)
    opts_.stdLog(line);
  else
    StdLog(line);
}

void App::stdErr(std::string_view line) const {
  if (opts_.stdErr)
    opts_.stdErr(line);
  else
    std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
}

void App::emitEvent(std::string_view name, std::string_view payloadJson) {
  std::optional<Context> ctx;
  std::function<void(const Context&, std::string_view, std::string_view)> emit;
  {
    std::shared_lock lk(mu_);
    ctx = ctx_;
    emit = hooks_.emitEvent;
  }
  // Events sent before the start-up has stored the window's context, or before the hooks are set,
  // are dropped.
  if (!ctx || !emit) return;
  emit(*ctx, name, payloadJson);
}

// Unwraps the value list of an event: [] becomes null, [{"a":1}] becomes {"a":1}, and [1,2] stays
// as it is. Text that is no JSON array is passed through unchanged. The ordered type keeps the
// keys in their given order.
std::string EventDataFromValues(std::string_view payloadJson) {
  auto values = nlohmann::ordered_json::parse(payloadJson, nullptr, false);
  if (values.is_discarded() || !values.is_array()) return std::string(payloadJson);
  if (values.empty()) return "null";
  if (values.size() == 1) return values[0].dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return std::string(payloadJson);
}

// An array is taken as the list of values, anything else as one value: {"n":1} is sent as
// [{"n":1}], but [1,2] counts as two values. A caller whose single value is an array must wrap it
// itself.
void App::emitEventValues(std::string_view name, const nlohmann::json& values) {
  emitEvent(name, values.is_array() ? values.dump() : nlohmann::json::array({values}).dump());
}

// A separate overload, because converting to plain json would sort the keys.
void App::emitEventValues(std::string_view name, const nlohmann::ordered_json& values) {
  emitEvent(name, values.is_array() ? values.dump() : nlohmann::ordered_json::array({values}).dump());
}

Result<std::string> App::openFileDialog(const DialogOptions& opts) {
  std::optional<Context> ctx;
  decltype(hooks_.openFileDialog) open;
  {
    std::shared_lock lk(mu_);
    ctx = ctx_;
    open = hooks_.openFileDialog;
  }
  // Without a window the answer is an empty path and not an error, so callers have to check for
  // it; the folder dialog below does the same.
  if (!ctx || !open) return std::string();
  return open(*ctx, opts);
}

Result<std::string> App::openDirectoryDialog(const DialogOptions& opts) {
  std::optional<Context> ctx;
  decltype(hooks_.openDirectoryDialog) open;
  {
    std::shared_lock lk(mu_);
    ctx = ctx_;
    open = hooks_.openDirectoryDialog;
  }
  if (!ctx || !open) return std::string();
  return open(*ctx, opts);
}

void App::printWindowLog(std::string_view line) {
  std::string text = ProductConnectionLogLine(line);
  // An empty result means that the line is not meant for the window's log.
  if (text.empty()) return;
  std::optional<Context> ctx;
  decltype(hooks_.printWindowLog) print;
  {
    std::shared_lock lk(mu_);
    ctx = ctx_;
    print = hooks_.printWindowLog;
  }
  if (ctx && print) print(*ctx, text);
}

// ---- settings file and identities ----

void App::initLogger() {
  std::optional<core::installroot::Paths> paths = installPaths();
  log_.Open(InstallLogPath(paths ? &*paths : nullptr, exeDir()));
}

void App::loadConfig() {
  std::optional<core::installroot::Paths> paths = installPaths();
  // Points into the local paths, so it must not be kept beyond this function.
  const core::installroot::Paths* p = paths ? &*paths : nullptr;
  const fs::path exe = exeDir();
  config::LoadedConfIni loaded = config::LoadConfIni(config::ConfIniPath(p ? &p->ConfPath : nullptr, exe), opts_.deviceNameNormalizer);
  const config::DesktopSettings& s = loaded.settings;
  const fs::path storage = ResolveStoragePath(p, exe, s.storagePath);
  {
    std::unique_lock lk(mu_);
    // Builds a changed copy and swaps it in. Threads that got the earlier configuration from
    // appConfig() go on reading an object that does not change under them. Empty settings keep the
    // values passed to the constructor.
    auto cfg = std::make_shared<config::AppConfig>(appConfig_ ? *appConfig_ : config::AppConfig{});
    if (!s.env.empty()) cfg->Env = s.env;
    if (!s.serverHost.empty()) cfg->ServerHost = s.serverHost;
    appConfig_ = std::move(cfg);
    relayContribution_->loadSettingsLocked(s);
    // An absent name keeps the current one, while a name that is present but empty replaces it.
    if (s.deviceDisplayName) deviceDisplayName_ = *s.deviceDisplayName;
    if (s.deviceDisplayNameSource) deviceDisplayNameSource_ = *s.deviceDisplayNameSource;
    storagePath_ = storage;
  }
  std::error_code ec;
  fs::create_directories(storage, ec);
  // Not fatal: the path stays in use, and later writes there report their own failures.
  if (ec) stdLog(fmt::format("Failed to create storage directory: {}", ec.message()));
}

Status App::saveConfigWithDeviceName(std::optional<DeviceNameUpdate> update) {
  // Held across the whole save, so two savers cannot mix their snapshots or write the file at
  // once. It is taken before mu_, an order other code has to follow, and mu_ is free during the
  // file write.
  std::lock_guard save(configSaveMu_);
  std::optional<core::installroot::Paths> paths = installPaths();
  const fs::path path = config::ConfIniPath(paths ? &paths->ConfPath : nullptr, exeDir());
  config::DesktopSettings s;
  // Fetched before mu_ is taken: the contribution shares that mutex, and one thread must not lock
  // it twice.
  s.relay = relayContribution_->GetRelayContributionSettings();
  {
    std::shared_lock lk(mu_);
    s.storagePath = storagePath_.string();
    if (appConfig_) {
      s.env = appConfig_->Env;
      s.serverHost = appConfig_->ServerHost;
    }
    relayContribution_->storeSettingsLocked(s);
    s.deviceDisplayName = deviceDisplayName_;
    s.deviceDisplayNameSource = deviceDisplayNameSource_;
  }
  const std::string trimmedEnv = [&] {
    size_t b = s.env.find_first_not_of(" \t\r\n");
    // " dev " gives b = 1 and a last index of 3, so three characters are kept: "dev". A blank
    // value becomes "".
    return b == std::string::npos ? std::string() : s.env.substr(b, s.env.find_last_not_of(" \t\r\n") - b + 1);
  }();
  s.env = trimmedEnv;
  if (update) {
    s.deviceDisplayName = update->name;
    s.deviceDisplayNameSource = update->source;
  }
  // The new name reaches memory after the file has been written, so a failed save leaves the
  // running client with its old name.
  if (Status st = config::SaveConfIni(path, s); !st) return st;
  if (update) {
    std::unique_lock lk(mu_);
    deviceDisplayName_ = update->name;
    deviceDisplayNameSource_ = update->source;
  }
  return Ok();
}

void App::resolveStableMachineID() {
  std::optional<core::installroot::Paths> paths = installPaths();
  fs::path storage;
  {
    std::shared_lock lk(mu_);
    storage = storagePath_;
  }
  std::shared_ptr<platform::MachineGuidSource> guid =
      opts_.machineGuid ? opts_.machineGuid : platform::SystemMachineGuid();
  StableMachineIDInput in;
  // A borrowed pointer; guid above keeps the source alive until the id is resolved.
  in.guid = guid.get();
  in.idFile = MachineIDFilePath(paths ? &*paths : nullptr, storage);
  in.dev = config::IsDev(appConfig().get());
  if (paths) in.installRoot = paths->Root;
  // Runs without mu_, as it works with the id file; the lock is taken afterwards just to store the
  // result.
  StableMachineID id = ResolveStableMachineID(in, &log_);
  std::unique_lock lk(mu_);
  machineID_ = id.id;
}

// ---- accessors ----

std::shared_ptr<const config::AppConfig> App::appConfig() const {
  std::shared_lock lk(mu_);
  return appConfig_;
}

std::optional<core::installroot::Paths> App::installPaths() const {
  std::shared_lock lk(mu_);
  return installPaths_;
}

std::string App::machineID() const {
  std::shared_lock lk(mu_);
  return machineID_;
}

std::optional<Context> App::shellContext() const {
  std::shared_lock lk(mu_);
  return ctx_;
}

std::optional<fs::path> App::exePath() const {
  // The option stands in for the real executable here and in exeDir, so both have to honour it or
  // the paths would disagree.
  if (opts_.exePath) return *opts_.exePath;
  auto p = platform::ExecutablePath();
  if (!p) return std::nullopt;
  return *p;
}

fs::path App::exeDir() const {
  if (opts_.exePath) return opts_.exePath->parent_path();
  return platform::ExecutableDirOrWorkingDir();
}

fs::path App::resumeBaseDir() const {
  std::shared_lock lk(mu_);
  // The same rule as the migration's new base. If the two differed, moved states would not be
  // found again.
  if (installPaths_ && !installPaths_->Root.empty()) return installPaths_->Root;
  return storagePath_;
}

fs::path App::onlineDeliveryDir() const {
  fs::path base = resumeBaseDir();
  // A relative base would put the records under whatever the working directory is, so an empty
  // path is returned instead.
  if (!base.is_absolute()) return {};
  return base / ".pelorvane" / "online-deliveries";
}

}  // namespace pelorvane::app
