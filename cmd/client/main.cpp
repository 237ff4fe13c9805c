// Pelorvane-Client: the desktop client. Opens the start-up window, loads the
// embedded configuration, builds the App, holds command-line deep links, and
// runs the desktop shell (a window, or the headless shell without a display)
// with the App's start-up, document-ready and shutdown callbacks.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/account/app_account.h"
#include "app/folder/app_folder.h"
#include "app/app.h"
#include "app/direct/direct_network.h"
#include "app/online/online_deliveries.h"
#include "app/plugins/app_transport_plugins.h"
#include "app/plugins/transport_plugin_host_factory.h"
#include "app/reports/client_reports.h"
#include "app/transfer/transfer_signalling.h"
#include "app/update/app_self_update.h"
#include "app/auth_callback_bridge.h"
#include "base/task.h"
#include "common/signal_payloads.h"
#include "config/app_config.h"
#include "platform/session_bus.h"
#include "shell/dialog_script.h"
#include "shell/shell.h"
#include "core/relayservice/service_release_data.h"
#include "startupui/startup_window.h"
#include "telemetry/telemetry.h"

using namespace pelorvane;

namespace {

// The App's window hooks over one running shell window.
app::WindowHooks hooksFor(const std::shared_ptr<shell::Window>& w) {
  app::WindowHooks h;
  // The page's listeners get the event's value itself.
  h.emitEvent = [w](const Context&, std::string_view name, std::string_view values) {
    w->Events().Emit(name, app::EventDataFromValues(values));
  };
  h.openFileDialog = [w](const Context& ctx, const app::DialogOptions& o) { return w->OpenFileDialog(ctx, o); };
  h.openDirectoryDialog = [w](const Context& ctx, const app::DialogOptions& o) {
    return w->OpenDirectoryDialog(ctx, o);
  };
  h.printWindowLog = [w](const Context&, std::string_view line) { w->PrintLog(line); };
  h.messageDialog = [w](const Context& ctx, const app::MessageDialogOptions& o) { (void)w->MessageDialog(ctx, o); };
  h.quit = [w](const Context&) { w->Quit(); };
  return h;
}

// The headless shell answers its dialogs from a script file when one is
// named (tests and scripted runs); without one every dialog is cancelled.
Status loadDialogScript(shell::ShellOptions& opts) {
  const char* path = std::getenv("PELORVANE_SHELL_DIALOG_SCRIPT");
  if (!path || !*path) return Ok();
  auto script = std::make_shared<shell::DialogScript>();
  if (Status st = script->Load(path); !st) return st;
  opts.dialogs = std::move(script);
  return Ok();
}

// In env "dev" the relay role's recovery intervals can be shortened by
// PELORVANE_RELAY_SERVICE_{POLL,LEASE,POST_EXPIRY_POLL}_MS (scripted runs).
void devRelayServiceIntervals(const config::AppConfig* cfg, app::AppOptions& o) {
  if (!config::IsDev(cfg)) return;
  auto read = [](const char* name) -> Duration {
    const char* v = std::getenv(name);
    if (!v || !*v) return Duration::zero();
    char* end = nullptr;
    const long long ms = std::strtoll(v, &end, 10);
    if (*end != '\0' || ms <= 0 || ms > 86400000) return Duration::zero();
    return std::chrono::milliseconds(ms);
  };
  o.relayServiceRecoveryPoll = read("PELORVANE_RELAY_SERVICE_POLL_MS");
  o.relayServiceRecoveryLease = read("PELORVANE_RELAY_SERVICE_LEASE_MS");
  o.relayServicePostExpiryPoll = read("PELORVANE_RELAY_SERVICE_POST_EXPIRY_POLL_MS");
}

// In env "dev" the bounds of one folder index message can be lowered by
// PELORVANE_FOLDER_INDEX_MAX_ENTRIES and PELORVANE_FOLDER_INDEX_MAX_FRAME_BYTES
// (scripted runs of large folders); never raised above the defaults.
app::AppFolderSyncOptions devFolderSyncOptions(const config::AppConfig* cfg) {
  app::AppFolderSyncOptions o;
  if (!config::IsDev(cfg)) return o;
  auto lower = [](const char* name, size_t& bound) {
    const char* v = std::getenv(name);
    if (!v || !*v) return;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v, &end, 10);
    if (*end == '\0' && n > 0 && n < bound) bound = size_t(n);
  };
  lower("PELORVANE_FOLDER_INDEX_MAX_ENTRIES", o.indexBounds.maxEntries);
  lower("PELORVANE_FOLDER_INDEX_MAX_FRAME_BYTES", o.indexBounds.maxFrameBytes);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: the desktop libraries' settings without a session bus.
  platform::QuietDesktopWithoutSessionBus();
  // This program also hosts the start-up window's own process.
  if (auto code = startupui::RunChildIfRequested(argc, argv)) return *code;

  // Progress lines go to standard error, and to the client log once it is open.
  std::atomic<app::App*> logTarget{nullptr};
  std::unique_ptr<startupui::View> view = startupui::NewGtkView();
  if (!view) {
    view = startupui::NewHeadlessView([&logTarget](std::string_view line) {
      // The log echoes its lines to standard error itself.
      if (app::App* a = logTarget.load(); a && a->log().IsOpen())
        a->writeLog(line);
      else
        std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
    });
  }
  std::shared_ptr<startupui::Window> startupWindow = startupui::Window::Open(std::move(view));

  auto cfg = config::Load(config::EmbeddedDefaultConfig());
  if (!cfg) {
    std::fprintf(stderr, "Error loading config: %s\n", cfg.error().Message().c_str());
    startupWindow->Close();
    return 0;
  }
  startupWindow->Update(startupui::kPreparing, 20);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  shell::ShellOptions opts = shell::MainWindowOptions();
  if (!config::IsDev(cfg->get())) opts.singleInstanceId = "pelorvane-client-single-instance-v1";
  opts.args = args;
  if (Status st = loadDialogScript(opts); !st) std::fprintf(stderr, "Error: %s\n", st.error().Message().c_str());

  // A second start hands its arguments to the running instance and ends
  // here, before telemetry could report or touch the running session.
  auto claim = shell::ClaimInstance(opts);
  if (!claim || claim->handedOver) {
    if (!claim) std::fprintf(stderr, "Error: %s\n", claim.error().Message().c_str());
    startupWindow->Close();
    return 0;
  }

  telemetry::SetAppVersion((*cfg)->Version);
  telemetry::SetReportURL(config::GetReportURL(cfg->get()));
  telemetry::Init();

  // The room connection takes the read loop's member signals and "config"
  // frames; the transfer tasks their kinds and steps.
  auto roomSignalling = std::make_shared<app::TransferSignalServices>();
  app::AppOptions appOptions;
  appOptions.signal = roomSignalling;
  appOptions.servicePayloadBuild = core::relayservice::builtinServicePayloadBuildData();
  auto transferSteps = std::make_shared<app::AppTransferServices>();
  appOptions.transfer = transferSteps;
  auto transferReports = std::make_shared<app::AppTransferReports>();
  appOptions.services.reports = transferReports;
  auto selfUpdate = std::make_shared<app::AppSelfUpdate>();
  appOptions.services.update = selfUpdate;
  auto onlineRoutes = std::make_shared<app::AppOnlineRoutes>();
  appOptions.services.online = onlineRoutes;
  auto account = std::make_shared<app::AppAccount>();
  appOptions.services.account = account;
  auto folderSync = std::make_shared<app::AppFolderSync>(devFolderSyncOptions(cfg->get()));
  appOptions.services.folder = folderSync;
  // The plugin set-up and the plugin host it makes.
  appOptions.services.pluginHost =
      app::NewTransportPluginHostFactory(app::TransportPluginHostFactoryOptionsFor(cfg->get()));
  auto transportPlugins = std::make_shared<app::AppTransportPlugins>(
      app::AppTransportPluginsOptions{appOptions.services.pluginHost, {}});
  appOptions.services.plugins = transportPlugins;
  devRelayServiceIntervals(cfg->get(), appOptions);
  app::DirectNetworkOptions directOptions = app::DirectNetworkOptionsFor(cfg->get());
  directOptions.log = [&logTarget](std::string_view line) {
    if (app::App* a = logTarget.load()) a->writeLog(line);
  };
  auto direct = std::make_shared<app::DirectNetwork>(std::move(directOptions));
  appOptions.services.direct = direct;
  appOptions.deviceNameNormalizer = common::NormalizeDeviceName;
  appOptions.trackError = [](std::string_view category, std::string_view message, std::string_view stack) {
    telemetry::ErrorDetail d;
    d.stack = std::string(stack);
    telemetry::TrackError(category, message, std::move(d));
  };
  std::unique_ptr<app::App> application = app::App::New(*cfg, std::move(appOptions));
  roomSignalling->Bind(application.get());
  transferSteps->Bind(application.get());
  transferReports->Bind(&application->reports());
  selfUpdate->Bind(application.get());
  onlineRoutes->Bind(application.get());
  account->Bind(application.get());
  folderSync->Bind(application.get());
  transportPlugins->Bind(application.get());
  direct->SetProfileHooks(app::ProfileHooksFor(application.get()));
  logTarget = application.get();

  app::AuthCallbackBridge bridge([](std::string) {});
  bridge.receive(args);
  Signal startupDone;

  shell::Callbacks cb;
  cb.onStartup = [&](const Context& ctx, const std::shared_ptr<shell::Window>& window) {
    application->SetWindowHooks(hooksFor(window));
    application->startupWithProgress(ctx, [&](std::string_view text, int pct) { startupWindow->Update(text, pct); });
    startupDone.Fire();
    startupWindow->StartupReady();
  };
  cb.onDomReady = [&](const Context& ctx, const std::shared_ptr<shell::Window>& window) {
    startupWindow->DocumentReady();
    application->services().plugins->RunBackgroundComponentWarmup();
    bridge.startAfter(ctx, startupDone, [window] {
      window->Unminimise();
      window->Show();
    });
  };
  cb.onShutdown = [&](const Context& ctx) {
    bridge.stop();
    application->shutdown(ctx);
  };
  cb.onSecondInstance = [&](std::vector<std::string> later) { bridge.receive(later); };

  if (Status st = shell::Run(opts, *application, std::move(cb), std::move(*claim)); !st) {
    std::fprintf(stderr, "Error: %s\n", st.error().Message().c_str());
  }

  // Folder tasks end before the App they log to.
  folderSync->Close();
  logTarget = nullptr;
  telemetry::TrackAppClose();
  startupWindow->Close();
  return 0;
}
