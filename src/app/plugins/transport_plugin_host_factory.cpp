/*
 * Joins the app's plugin seam to the core plugin manager, installer and controller through
 * wrappers that mostly forward their calls. Creation has an order: the factory makes a manager
 * and, where wanted, an installer, then builds the controller from the core objects it unwraps
 * from them, so the manager has to be one of these wrappers. The new controller is attached to its
 * manager wrapper, which from then on passes the transfer paths' on-demand preparation to it.
 * Options derived from the client's configuration stay in the factory: the extra CA file reaches
 * installers and the catalog fetch, the extra keys only installers.
 */
#include "app/plugins/transport_plugin_host_factory.h"

#include <cstdlib>
#include <mutex>

#include "app/signalling/room_signalling.h"
#include "base/clock.h"
#include "config/app_config.h"
#include "core/plugins/plugin_controller.h"
#include "core/plugins/plugin_file_trust.h"
#include "core/plugins/plugin_installer.h"
#include "core/plugins/private_relay.h"
#include "core/plugins/transport_plugin_manager.h"

namespace pelorvane::app {

namespace {

// Returned by NewController when the manager it is given is null or not a SetupManager, since no
// core manager can be taken from it.
const Error ErrForeignPluginManager = Error::New("transport plugin manager of another plugin host");

// The seam's manager over the real one. The on-demand preparation the
// transfer paths ask the host for is the controller's, once one exists.
class SetupManager final : public TransportPluginSetupManager {
 public:
  explicit SetupManager(std::shared_ptr<core::TransportPluginManager> m) : m_(std::move(m)) {}

  const std::shared_ptr<core::TransportPluginManager>& core() const { return m_; }
  // Runs after construction because the controller is itself built from this manager. A later call
  // replaces the earlier controller.
  void attach(const std::shared_ptr<core::TransportPluginController>& c) {
    std::lock_guard lk(mu_);
    controller_ = c;
  }

  // ---- the set-up ----
  void EnableBuiltinTailcat() override { m_->EnableBuiltinTailcat(); }
  void EnableBuiltinOnly() override { m_->EnableBuiltinOnly(); }
  void SetRelayAuthorizer(core::PrivateRelayAuthorizer authorize) override {
    m_->SetRelayAuthorizer(std::move(authorize));
  }
  void Initialize(const Context& ctx) override { m_->Initialize(ctx); }
  void BeginPolicy(std::string_view pluginID, uint64_t revision, bool enabled) override {
    m_->BeginPolicy(pluginID, revision, enabled);
  }
  // Moves the core results field by field into the seam's own record, so callers of the seam need
  // no core probe type. Order and number of results stay the same.
  std::vector<TransportPluginStartupProbeResult> ProbeStartupComponent(const Context& ctx,
                                                                       std::string_view pluginID) override {
    std::vector<TransportPluginStartupProbeResult> out;
    for (auto& r : m_->ProbeStartupComponent(ctx, pluginID))
      out.push_back({std::move(r.ID), std::move(r.State), std::move(r.Error)});
    return out;
  }
  Status Close() override { return m_->Close(); }

  // ---- the host of the transfer paths ----
  std::vector<core::TransportPluginHostCapability> Capabilities() override { return m_->Capabilities(); }
  std::vector<core::TransportPluginSnapshot> Snapshots() override { return m_->Snapshots(); }
  std::vector<std::string> ManagedTURNNodes() override { return m_->ManagedTURNNodes(); }
  bool UsesBuiltinTailcat() override { return m_->UsesBuiltinTailcat(); }
  Duration RelayAdmissionTimeout() override { return m_->RelayAdmissionTimeout(); }
  void MarkSelectedNode(std::string_view pluginID, std::string_view nodeID) override {
    m_->MarkSelectedNode(pluginID, nodeID);
  }
  void RecordProbe(std::string_view pluginID, int64_t handshakeMs, double goodputMbps, bool success) override {
    m_->RecordProbe(pluginID, handshakeMs, goodputMbps, success);
  }
  void RecordTransfer(std::string_view pluginID, int64_t bytes, Duration elapsed, bool finished,
                      bool success) override {
    m_->RecordTransfer(pluginID, bytes, elapsed, finished, success);
  }
  void ConfirmTransfer(std::string_view pluginID) override { m_->ConfirmTransfer(pluginID); }
  Result<std::shared_ptr<core::TransportPluginListener>> Listen(const Context& ctx,
                                                                std::string_view pluginID) override {
    return m_->Listen(ctx, pluginID);
  }
  Result<std::shared_ptr<core::TransportPluginStream>> Dial(const Context& ctx, std::string_view pluginID,
                                                            const core::TransportPluginEndpoint& endpoint) override {
    return m_->Dial(ctx, pluginID, endpoint);
  }
  Result<std::shared_ptr<core::ManagedTURNSession>> OpenManagedTURN(
      const Context& ctx, std::string_view nodeID, const common::RelayAdmissionRequest& admission) override {
    return m_->OpenManagedTURN(ctx, nodeID, admission);
  }
  // True only while an attached controller is still alive. It turns false again once the last
  // owner of that controller lets go.
  bool HasDemandPreparation() override { return controller() != nullptr; }
  Status PrepareForDemand(const Context& ctx, const std::vector<std::string>& pluginIDs) override {
    // The local strong reference keeps the controller alive for the whole preparation, while mu_
    // is already released, so a long preparation does not block attach or HasDemandPreparation.
    // Without a controller there is nothing to prepare and the call succeeds.
    auto c = controller();
    return c ? c->PrepareForDemand(ctx, pluginIDs) : Ok();
  }

 private:
  std::shared_ptr<core::TransportPluginController> controller() {
    std::lock_guard lk(mu_);
    return controller_.lock();
  }

  const std::shared_ptr<core::TransportPluginManager> m_;
  // Guards controller_ alone; the forwarded manager calls run without it.
  std::mutex mu_;
  // Weak, so the manager does not prolong the controller's life: the Controller wrapper returned
  // by NewController holds the strong reference.
  std::weak_ptr<core::TransportPluginController> controller_;
};

// Holds the core installer by value. The seam's installer has no operations, so the wrapper only
// carries it until NewController copies it out through core().
class Installer final : public TransportPluginInstaller {
 public:
  explicit Installer(core::TransportPluginInstallerOptions o) : installer_(std::move(o)) {}
  const core::TransportPluginInstaller& core() const { return installer_; }

 private:
  core::TransportPluginInstaller installer_;
};

class Controller final : public TransportPluginController {
 public:
  explicit Controller(std::shared_ptr<core::TransportPluginController> c) : c_(std::move(c)) {}

  void EnableDemandLoading() override { c_->EnableDemandLoading(); }
  void Start(const Context& ctx) override { c_->Start(ctx); }
  Status Apply(const Context& ctx, const common::TransportPluginCatalog& catalog) override {
    return c_->Apply(ctx, catalog);
  }
  // The set-up only waits; how the preparation ended shows in the records.
  void WaitForPreparation(const Context& ctx) override { (void)c_->WaitForPreparation(ctx); }
  Status SetEnabled(const Context& ctx, std::string_view pluginID, bool enabled) override {
    return c_->SetEnabled(ctx, pluginID, enabled);
  }
  Status Stop(std::string_view pluginID) override { return c_->Stop(pluginID); }
  Status Resume(const Context& ctx, std::string_view pluginID) override { return c_->Resume(ctx, pluginID); }
  // No ID: every plugin of the catalog.
  Status PrepareForDemand(const Context& ctx, std::string_view pluginID) override {
    // The core call without a list stands for the whole catalog; an empty string wrapped in a list
    // would instead ask for a plugin with an empty ID.
    if (pluginID.empty()) return c_->PrepareForDemand(ctx);
    return c_->PrepareForDemand(ctx, {std::string(pluginID)});
  }
  Status Close() override {
    // The core close gives no outcome to pass on, so the seam's Status is Ok in every case.
    c_->Close();
    return Ok();
  }

 private:
  const std::shared_ptr<core::TransportPluginController> c_;
};

class HostFactory final : public TransportPluginHostFactory {
 public:
  explicit HostFactory(TransportPluginHostFactoryOptions o) : opts_(std::move(o)) {}

  std::shared_ptr<TransportPluginSetupManager> NewManager(
      const std::vector<core::TransportPluginConfig>& manifest,
      const std::optional<std::filesystem::path>& executableRoot) override {
    core::TransportPluginManagerOptions o;
    o.programCheck = [](const Context& ctx, const core::TransportPluginConfig& cfg) {
      return core::validateTransportPluginExecutable(ctx, cfg);
    };
    // The clock is read inside the callback, so a relay node is judged against the time of the
    // check and not the time the manager was made.
    o.relayCheck = [](std::string_view use, const core::TransportPluginRelayConfig& node) {
      return core::validatePrivateRelayConfig(use, node, Clock::Real()->UnixSeconds());
    };
    // An absent root stays absent and is not turned into an empty path, so the core manager can
    // tell the two apart.
    std::optional<std::string> root;
    if (executableRoot) root = executableRoot->string();
    return std::make_shared<SetupManager>(
        std::make_shared<core::TransportPluginManager>(manifest, std::move(root), std::move(o)));
  }

  std::shared_ptr<TransportPluginInstaller> NewInstaller(TransportPluginInstallerSettings settings) override {
    core::TransportPluginInstallerOptions o;
    o.root = settings.root.string();
    o.keys = std::move(settings.keys);
    // emplace does not overwrite, so on an equal key ID the installer's own key wins: own {a: K1}
    // with extra {a: K2, b: K3} gives {a: K1, b: K3}.
    for (const auto& [id, key] : opts_.extraKeys) o.keys.emplace(id, key);
    o.extraCAFile = opts_.extraCAFile;
    return std::make_shared<Installer>(std::move(o));
  }

  Result<std::shared_ptr<TransportPluginController>> NewController(TransportPluginControllerSettings s) override {
    auto* mgr = dynamic_cast<SetupManager*>(s.manager.get());
    if (!mgr) return Fail(ErrForeignPluginManager);
    std::optional<core::TransportPluginInstaller> installer;
    // The controller gets its own copy of the core installer. With no installer, or one of another
    // type, the optional stays empty.
    if (auto* i = dynamic_cast<Installer*>(s.installer.get())) installer = i->core();
    core::TransportPluginControllerOptions o;
    o.requireServerRelay = s.requireServerRelay;
    auto made = core::NewTransportPluginController(mgr->core(), std::move(installer), s.statePath.string(),
                                                   s.serverOrigin, s.base, std::move(o));
    if (!made) return Fail(made.error());
    std::shared_ptr<core::TransportPluginController> c = std::move(*made);
    // Attached only after creation succeeded and before the caller sees the controller, so a
    // failure leaves the manager's previous state alone and a success is at once visible in
    // HasDemandPreparation.
    mgr->attach(c);
    return std::shared_ptr<TransportPluginController>(std::make_shared<Controller>(std::move(c)));
  }

  Result<std::optional<common::TransportPluginCatalog>> FetchCatalog(const Context& ctx,
                                                                     std::string_view serverOrigin) override {
    http::ClientOptions co;
    // The same extra CA file as the installer's downloads use, so both accept the same servers.
    co.extraCAFile = opts_.extraCAFile;
    return core::FetchTransportPluginCatalog(ctx, serverOrigin, co);
  }

 private:
  const TransportPluginHostFactoryOptions opts_;
};

}  // namespace

TransportPluginHostFactoryOptions TransportPluginHostFactoryOptionsFor(const config::AppConfig* cfg) {
  TransportPluginHostFactoryOptions o;
  o.extraCAFile = SignalingExtraCAFile(cfg, "");
  if (config::IsDev(cfg)) {
    // getenv gives null for an unset variable, and a string must not be built from null, hence the
    // fallback below. Outside the dev environment the variable is not even read.
    const char* v = std::getenv(kTestPluginPublisherKeyVar);
    o.extraKeys = common::TransportPluginTrustKeysFromSetting(v ? v : "");
  }
  return o;
}

std::shared_ptr<TransportPluginHostFactory> NewTransportPluginHostFactory(TransportPluginHostFactoryOptions options) {
  return std::make_shared<HostFactory>(std::move(options));
}

std::shared_ptr<core::TransportPluginManager> CoreTransportPluginManager(
    const std::shared_ptr<TransportPluginSetupManager>& manager) {
  // The cast gives null for a null manager as well as for a foreign one, so callers need one check
  // for both. The result shares ownership and may outlive the wrapper.
  auto* m = dynamic_cast<SetupManager*>(manager.get());
  return m ? m->core() : nullptr;
}

}  // namespace pelorvane::app
