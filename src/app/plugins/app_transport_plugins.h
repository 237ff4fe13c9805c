// The App's plugin host: the once-per-run set-up (manifest, manager,
// installer, controller, start-up catalog), the status messages, the
// server's catalogs, the page's plugin panel, the component warm-up and the
// shutdown. Lock order: the App's lock, then this one; neither is held
// across manager, controller or network calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/plugins/transport_plugin_seam.h"
#include "app/prefs_records.h"
#include "app/services.h"
#include "base/chan.h"
#include "base/task.h"

namespace pelorvane::app {

class App;

inline constexpr Duration kTransportPluginStatusInterval = std::chrono::seconds(5);
inline constexpr Duration kTransportPluginInitializeLimit = std::chrono::seconds(2);
inline constexpr Duration kTransportPluginStartupCatalogLimit = std::chrono::seconds(90);
inline constexpr Duration kWarmupPrepareStep = std::chrono::seconds(65);
inline constexpr Duration kWarmupProbeStep = std::chrono::seconds(35);
inline constexpr Duration kWarmupRetry = std::chrono::seconds(15);
inline constexpr int kWarmupMaxFailures = 2;
inline constexpr Duration kTransportPluginRequestedPrepareLimit = std::chrono::seconds(65);

extern const Error ErrTransportPluginConfigNotReady;   // "通道配置尚未就绪"
extern const Error ErrTransportPluginSetFailed;        // "通道设置未完成，请检查配置后重试"
extern const Error ErrTransportPluginStopFailed;       // "通道停止未完成，请稍后重试"
extern const Error ErrTransportPluginResumeFailed;     // "通道尚不可用，请检查是否已启用"
extern const Error ErrTransportPluginSavedConfigInvalid;  // "invalid transport plugin saved configuration"

// The folders and files of the set-up for a configuration file.
struct TransportPluginFolders {
  std::filesystem::path manifest;        // beside conf.ini
  std::filesystem::path executableRoot;  // protected program copies
  std::filesystem::path runtime;         // the plugin runtime folder
  std::filesystem::path installerRoot;   // runtime/packages
  std::filesystem::path stateFile;       // runtime/state.json
};
// installRoot: the installation root when the client has a layout.
TransportPluginFolders TransportPluginFoldersFor(const std::filesystem::path& confIni,
                                                 const std::optional<std::filesystem::path>& installRoot);

struct AppTransportPluginsOptions {
  std::shared_ptr<TransportPluginHostFactory> factory;  // none: no plugin host
  std::optional<DesktopCapabilities> capabilities;      // the App's when unset
};

class AppTransportPlugins : public TransportPlugins {
 public:
  explicit AppTransportPlugins(AppTransportPluginsOptions options = {});
  ~AppTransportPlugins() override;
  AppTransportPlugins(const AppTransportPlugins&) = delete;
  AppTransportPlugins& operator=(const AppTransportPlugins&) = delete;

  // Once, before the App starts up.
  void Bind(App* app) { app_ = app; }

  bool Built() const override { return true; }
  void InitTransportPlugins(const Context& shellCtx) override;
  void CloseTransportPlugins() override;
  void JoinTransportPlugins() override;
  void RunBackgroundComponentWarmup() override;
  void NotifyComponentWarmup(bool reset) override;
  std::shared_ptr<core::TransportPluginHost> ManagerLocked() override;
  void ApplyTransportPluginCatalog(const common::TransportPluginCatalog& catalog) override;
  void SetComponentWarmupConnection(const std::shared_ptr<SignalConn>& conn, bool connected) override;
  std::vector<common::TransportPluginSnapshot> GetTransportPluginStatus() override;
  Status SetTransportPluginEnabled(std::string_view pluginID, bool enabled) override;
  Status StopTransportPlugin(std::string_view pluginID) override;
  Status ResumeTransportPlugin(std::string_view pluginID) override;
  std::string ManifestError() override;
  // Waits until the set-up stored the real manager and controller, or ended
  // without them; true at once before the set-up began, false when ctx
  // ended first.
  bool WaitTransportPluginConfig(const Context& ctx);
  // Prepares one plugin (enabled or resumed on the page) on a task of the
  // plugin host under the plugin context, at most one run per plugin at a
  // time; returns at once. A failure or a task that cannot start is logged.
  void PrepareRequestedTransportPlugin(std::string_view pluginID);

  // Set-up finished completely (tests).
  bool WaitInitialized(const Context& ctx);
  // Warm-up passes run so far (tests).
  uint64_t WarmupPasses() const { return warmupPasses_.load(); }

  using PrepareFn = std::function<Status(const Context&, std::string_view)>;
  using ProbeFn = std::function<std::vector<TransportPluginStartupProbeResult>(const Context&, std::string_view)>;

 private:
  struct Warmup;
  struct Attempt;
  struct ComponentState {
    common::TransportPluginSnapshot snap;
    std::shared_ptr<SignalConn> conn;
    bool busy = false;
  };

  void runSetup();
  void statusLoop();
  void applyCatalogNow(const common::TransportPluginCatalog& catalog);
  void catalogWaiter();
  // The controller with the plugin context; none before the set-up stored one.
  std::optional<std::pair<std::shared_ptr<TransportPluginController>, Context>> readyController();

  void startWarmup(const Context& pluginCtx, std::shared_ptr<Signal> initialized, PrepareFn prepare, ProbeFn probe);
  void warmupTask(std::shared_ptr<Warmup> w, Context pluginCtx, std::shared_ptr<Signal> initialized,
                  PrepareFn prepare, ProbeFn probe);
  // One pass; the time the next pass is due (none: only on a wake).
  std::optional<TimePoint> warmupPass(const Context& pluginCtx, Warmup& w, std::map<std::string, Attempt>& attempts,
                                      const PrepareFn& prepare, const ProbeFn& probe);
  ComponentState componentState(std::string_view id);
  // The requested preparations of one plugin, one at a time.
  void prepareRequested(const std::string& pluginID);

  const AppTransportPluginsOptions opts_;
  App* app_ = nullptr;

  mutable std::mutex mu_;
  bool begun_ = false;
  bool closed_ = false;
  Context pluginCtx_ = Context::Background();
  CancelFunc pluginCancel_;
  std::shared_ptr<TransportPluginSetupManager> manager_;
  std::shared_ptr<TransportPluginController> controller_;
  std::string manifestError_;
  std::shared_ptr<Signal> initialized_;
  std::shared_ptr<Signal> configReady_;
  std::shared_ptr<Warmup> warmup_;
  // The newest catalog that waits for the controller, and its one waiter.
  std::optional<common::TransportPluginCatalog> pendingCatalog_;
  bool catalogWaiterRunning_ = false;
  // Plugins with a requested preparation running: true when another request
  // came meanwhile, so it runs once more.
  std::map<std::string, bool> preparing_;

  std::atomic<uint64_t> warmupPasses_{0};

  TaskGroup tasks_;
};

}  // namespace pelorvane::app
