// What the app-side plugin set-up drives of the plugin host: the manager,
// the installer, the controller and the catalog fetch, all made by one
// factory. Without a factory the set-up ends with no manager or controller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "common/transport_plugin_catalog.h"
#include "core/plugins/private_relay_context.h"
#include "core/plugins/transport_plugin_config.h"
#include "core/plugins/transport_plugin_host.h"

namespace pelorvane::app {

// One plugin's start-up probe outcome; "ready" when it works here.
struct TransportPluginStartupProbeResult {
  std::string ID;
  std::string State;
  std::string Error;
};

// The plugin manager as the set-up and the warm-up use it.
class TransportPluginSetupManager : public core::TransportPluginHost {
 public:
  virtual void EnableBuiltinTailcat() = 0;
  // External plugin programs are refused.
  virtual void EnableBuiltinOnly() = 0;
  virtual void SetRelayAuthorizer(core::PrivateRelayAuthorizer authorize) = 0;
  // Validates the configured plugins within ctx.
  virtual void Initialize(const Context& ctx) = 0;
  virtual void BeginPolicy(std::string_view pluginID, uint64_t revision, bool enabled) = 0;
  // Checks once that the plugin works on this computer.
  virtual std::vector<TransportPluginStartupProbeResult> ProbeStartupComponent(const Context& ctx,
                                                                               std::string_view pluginID) = 0;
  virtual Status Close() = 0;
};

// Installs plugin releases; the controller is its only user.
class TransportPluginInstaller {
 public:
  virtual ~TransportPluginInstaller() = default;
};

struct TransportPluginInstallerSettings {
  std::filesystem::path root;
  common::TransportPluginTrustKeys keys;  // a copy of its own
  size_t installSlots = 1;
};

// Applies the server's catalog to the manager and serves the page's actions.
class TransportPluginController {
 public:
  virtual ~TransportPluginController() = default;
  virtual void EnableDemandLoading() = 0;
  virtual void Start(const Context& ctx) = 0;
  virtual Status Apply(const Context& ctx, const common::TransportPluginCatalog& catalog) = 0;
  virtual void WaitForPreparation(const Context& ctx) = 0;
  virtual Status SetEnabled(const Context& ctx, std::string_view pluginID, bool enabled) = 0;
  virtual Status Stop(std::string_view pluginID) = 0;
  virtual Status Resume(const Context& ctx, std::string_view pluginID) = 0;
  virtual Status PrepareForDemand(const Context& ctx, std::string_view pluginID) = 0;
  virtual Status Close() = 0;
};

struct TransportPluginControllerSettings {
  std::shared_ptr<TransportPluginSetupManager> manager;
  std::shared_ptr<TransportPluginInstaller> installer;
  std::filesystem::path statePath;
  std::string serverOrigin;
  std::vector<core::TransportPluginConfig> base;  // the manifest entries
  bool requireServerRelay = true;
};

class TransportPluginHostFactory {
 public:
  virtual ~TransportPluginHostFactory() = default;
  virtual std::shared_ptr<TransportPluginSetupManager> NewManager(
      const std::vector<core::TransportPluginConfig>& manifest,
      const std::optional<std::filesystem::path>& executableRoot) = 0;
  virtual std::shared_ptr<TransportPluginInstaller> NewInstaller(TransportPluginInstallerSettings settings) = 0;
  // Fails when the controller's saved state is refused.
  virtual Result<std::shared_ptr<TransportPluginController>> NewController(
      TransportPluginControllerSettings settings) = 0;
  // The server's catalog; none when the server has none.
  virtual Result<std::optional<common::TransportPluginCatalog>> FetchCatalog(const Context& ctx,
                                                                             std::string_view serverOrigin) = 0;
};

}  // namespace pelorvane::app
