// The plugin controller: applies the server's plugin catalog to the plugin
// manager, keeps the plugin state file, and prepares the enabled plugins,
// either one after another in the background or only when a transfer asks
// for them (on-demand loading).
//
// Lock order: the controller's lock, then the manager's. No network and no
// download runs under the controller's lock, except the program check of a
// finished demand preparation that the manager runs while publishing it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/task.h"
#include "common/transport_plugin_catalog.h"
#include "core/plugins/plugin_installer.h"
#include "core/plugins/plugin_policy_preparation.h"
#include "core/plugins/plugin_state.h"
#include "core/plugins/transport_plugin_config.h"
#include "platform/file_trust.h"

namespace pelorvane {
template <typename T>
class Chan;
}

namespace pelorvane::core {

class TransportPluginManager;

extern const Error ErrPluginCatalogStale;              // "stale transport plugin catalog"
extern const Error ErrPluginCatalogConflict;           // "conflicting transport plugin catalog revision"
extern const Error ErrPluginControllerClosed;          // "transport plugin controller closed"
extern const Error ErrPluginConfigNotSaved;            // "transport plugin configuration cannot be saved"
extern const Error ErrPluginStopStateNotSaved;         // "transport plugin stop state cannot be saved"
extern const Error ErrPluginPackageUnavailable;        // "transport plugin package is unavailable or untrusted"
extern const Error ErrPluginIDInvalid;                 // "invalid transport plugin ID"
extern const Error ErrPluginOriginInvalid;             // "invalid transport plugin configuration origin"
extern const Error ErrPluginFetchRequestFailed;        // "transport plugin configuration request failed"
extern const Error ErrPluginFetchRedirect;             // "transport plugin configuration redirect rejected"
extern const Error ErrPluginFetchFailed;               // "transport plugin configuration synchronization failed"
extern const Error ErrPluginFetchUnreadable;           // "transport plugin configuration cannot be read"
extern const Error ErrPluginFetchUnavailable;          // "transport plugin configuration is unavailable"
extern const Error ErrPluginMetadataNotSynchronized;   // "transport plugin metadata has not been synchronized"
extern const Error ErrPluginDemandInvalid;             // "invalid transport plugin demand"
extern const Error ErrPluginDemandUnknown;             // "unknown transport plugin demand"
extern const Error ErrPluginDemandCancelled;           // "transport plugin demand cancelled or policy changed"
extern const Error ErrPluginMetadataUnavailable;       // "transport plugin metadata is unavailable or untrusted"

inline constexpr Duration kTransportPluginPrepareTimeout = std::chrono::seconds(65);
inline constexpr Duration kTransportPluginCatalogFetchTimeout = std::chrono::seconds(8);
inline constexpr size_t kMaxTransportPluginCatalogResponseBytes = common::kMaxTransportPluginCatalogBytes + 1;
inline constexpr size_t kTransportPluginDemandSlots = 2;

struct TransportPluginControllerOptions {
  // Every plugin stays off until a catalog enables it with a server relay.
  bool requireServerRelay = false;
  // The platform pair releases are picked for.
  std::string os = std::string(transportPluginHostOS());
  std::string arch = std::string(transportPluginHostArch());
  std::shared_ptr<platform::FileTrust> fileTrust;  // the system's when null
  PluginStateFault stateFault;                     // tests: failing saves
};

class TransportPluginController {
 public:
  ~TransportPluginController();
  TransportPluginController(const TransportPluginController&) = delete;
  TransportPluginController& operator=(const TransportPluginController&) = delete;

  // Switches on-demand loading on; only before Start.
  void EnableDemandLoading();
  // Applies the local choices and the saved catalog.
  void Start(const Context& ctx);
  // The work of the reconcile lives below ctx: it must outlive preparation.
  Status Apply(const Context& ctx, const common::TransportPluginCatalog& catalog);
  Status SetEnabled(const Context& ctx, std::string_view pluginID, bool enabled);
  Status Stop(std::string_view pluginID);
  Status Resume(const Context& ctx, std::string_view pluginID);
  std::string LastError();
  // Cancels the running work, then waits for it. Final.
  void Close();
  // Until the background preparation of the current catalog has ended.
  Status WaitForPreparation(const Context& ctx);
  // Downloads and installs the named plugins (every plugin of the catalog
  // when none is named), at most two at once, one per plugin.
  Status PrepareForDemand(const Context& ctx, const std::vector<std::string>& pluginIDs = {});

 private:
  friend Result<std::unique_ptr<TransportPluginController>> NewTransportPluginController(
      std::shared_ptr<TransportPluginManager> manager, std::optional<TransportPluginInstaller> installer,
      std::string path, std::string origin, const std::vector<TransportPluginConfig>& base,
      TransportPluginControllerOptions options);

  TransportPluginController(std::shared_ptr<TransportPluginManager> manager,
                            std::optional<TransportPluginInstaller> installer, std::string path,
                            std::map<std::string, TransportPluginConfig, std::less<>> base,
                            TransportPluginControllerOptions options);

  struct HeldCatalog {
    common::TransportPluginCatalog catalog;
    std::string json;
  };

  Status reconcileLocked(const Context& ctx);
  void failClosedLocked(const common::TransportPluginCatalog& catalog);
  bool needsReconcileLocked();
  Status saveLocked();
  Status reconcileDemandMetadataLocked(const Context& work, const common::TransportPluginCatalog& catalog);
  Status prepareDemandPolicy(const Context& ctx, uint64_t revision, uint64_t epoch,
                             const common::TransportPluginPolicy& policy);
  void reconcileWorker(uint64_t epoch, common::TransportPluginCatalog catalog, Context work);
  // Enabled by the catalog, not switched off locally, not stopped.
  bool policyWantedLocked(const common::TransportPluginPolicy& policy);
  bool demandModeLocked();

  const std::shared_ptr<TransportPluginManager> manager_;
  const std::string path_;
  const std::map<std::string, TransportPluginConfig, std::less<>> base_;
  const TransportPluginControllerOptions opts_;
  const std::shared_ptr<platform::FileTrust> trust_;
  const TransportPluginPolicyPreparation prep_;

  std::mutex mu_;
  std::condition_variable changed_;  // working or closed changed
  TransportPluginSavedState state_;
  std::optional<HeldCatalog> held_;
  // The held catalog came from the state file and no catalog was accepted in
  // this run yet: the first one replaces it at any revision.
  bool heldFromFile_ = false;
  CancelFunc cancel_;
  bool hasCancel_ = false;
  bool closed_ = false;
  bool working_ = false;
  std::string lastError_;
  uint64_t workEpoch_ = 0;
  WaitGroup workers_;
  std::optional<Context> parent_;
  bool demandLoading_ = false;
  std::map<std::string, std::shared_ptr<Chan<char>>, std::less<>> demandGates_;
  std::shared_ptr<Chan<char>> demandSlots_;
  std::optional<Context> demandContext_;
  TaskGroup threads_;
};

Result<std::unique_ptr<TransportPluginController>> NewTransportPluginController(
    std::shared_ptr<TransportPluginManager> manager, std::optional<TransportPluginInstaller> installer,
    std::string path, std::string origin, const std::vector<TransportPluginConfig>& base,
    TransportPluginControllerOptions options = {});

// GET <origin>/api/transport-plugins?schema=2, 8 seconds, no redirects. No
// catalog (and no error) on 204 and 404. client: settings to start from
// (extra trusted authorities in tests); time-out and body bound are fixed.
Result<std::optional<common::TransportPluginCatalog>> FetchTransportPluginCatalog(
    const Context& ctx, std::string_view origin, const http::ClientOptions& client = {});

}  // namespace pelorvane::core
