// The executable lookup that every plugin session start goes through.
#include "core/plugins/private_relay.h"
#include "core/plugins/transport_plugin_manager.h"

namespace pelorvane::core {

const Error ErrBuiltinTransportDisabled("built-in transport is disabled");
const Error ErrTransportPluginStartupChanged("transport plugin startup health configuration changed");

// Copies the configuration under the lock, validates it unlocked, then checks under the lock that
// nothing changed. The returned Generation is what AddLiveSession later compares.
Result<TransportPluginConfig> TransportPluginManager::executable(const Context& ctx, std::string_view pluginID) {
  TransportPluginConfig cfg;
  uint64_t generation = 0;
  {
    std::lock_guard lk(mu_);
    Record* r = recordLocked(pluginID);
    if (!r || closed_ || !usableLocked(*r) || !r->config.Enabled || r->stopped || r->localDisabled ||
        (r->snap.State != "ready" && r->snap.State != "running"))
      return Fail(ErrTransportPluginNotAvailable);
    // A start-up probe tests the configuration it began with, never a newer one.
    if (auto probed = StartupProbeGeneration(ctx); probed && *probed != r->generation)
      return Fail(ErrTransportPluginStartupChanged);
    if (r->config.Builtin && !builtinTailcat_) return Fail(ErrBuiltinTransportDisabled);
    cfg = r->config;
    cfg.Generation = generation = r->generation;
  }
  // The configuration is narrowed to this context before validation, so what is validated is
  // exactly what the caller gets, not the stored form.
  auto narrowed = transportPluginSessionConfig(ctx, std::move(cfg));
  if (!narrowed) return Fail(narrowed.error());
  if (Status checked = validate(ctx, *narrowed); !checked) {
    std::lock_guard lk(mu_);
    Record* r = recordLocked(pluginID);
    // The rejection is recorded only while the record is still the one validated; a newer
    // configuration must not inherit an older one's failure. The caller gets the error either way.
    if (r && r->generation == generation && !r->stopped && !r->localDisabled) {
      r->snap.State = "rejected";
      r->snap.Stage = "integrity";
      r->snap.Error = checked.error().Message();
    }
    return Fail(checked.error());
  }
  // Even a successful validation is worthless if the plugin was stopped, disabled or reconfigured
  // meanwhile, so every condition except State is tested again.
  std::lock_guard lk(mu_);
  Record* r = recordLocked(pluginID);
  if (closed_ || !r || !usableLocked(*r) || r->generation != generation || r->stopped || r->localDisabled ||
      !r->config.Enabled)
    return Fail(ErrTransportPluginChangedDuringValidation);
  return narrowed;
}

Result<TransportPluginAliases::Lease> TransportPluginManager::acquireTransportPluginAlias(
    const Context& ctx, const TransportPluginConfig& cfg) {
  return aliases_.Acquire(ctx, cfg);
}

}  // namespace pelorvane::core
