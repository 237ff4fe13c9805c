// On-demand loading: a catalog only publishes each enabled plugin's metadata;
// the package is downloaded and installed when a transfer asks for it.
#include <set>

#include "base/chan.h"
#include "base/scope_exit.h"
#include "common/transport_plugin_capability.h"
#include "core/plugins/plugin_controller.h"
#include "core/plugins/transport_plugin_manager.h"

namespace pelorvane::core {

const Error ErrPluginMetadataNotSynchronized = Error::New("transport plugin metadata has not been synchronized");
const Error ErrPluginDemandInvalid = Error::New("invalid transport plugin demand");
const Error ErrPluginDemandUnknown = Error::New("unknown transport plugin demand");
const Error ErrPluginDemandCancelled = Error::New("transport plugin demand cancelled or policy changed");
const Error ErrPluginMetadataUnavailable = Error::New("transport plugin metadata is unavailable or untrusted");

Status TransportPluginController::reconcileDemandMetadataLocked(const Context& work,
                                                                const common::TransportPluginCatalog& catalog) {
  const uint64_t R = catalog.revision;
  for (const auto& policy : catalog.plugins) {
    // Cleared before the policy is judged, so a plugin that is now off or stopped does not keep
    // the relays of an earlier catalog.
    manager_->clearDemandRelayMetadata(policy.id, R);
    if (!policyWantedLocked(policy)) continue;
    if (work.Done()) return Fail(work.Err());
    PreparedTransportPlugin prepared = prep_.prepareMetadata(work, policy);
    const auto& cfg = prepared.config;
    const bool relays = cfg.Relay.has_value() || !cfg.Relays.empty();
    // A configuration with an error is still published when it names relays, and the error is
    // recorded as well. One without an ID is not published.
    if (!cfg.ID.empty() && (!prepared.error || relays)) (void)manager_->setDemandRelayMetadata(R, cfg);
    if (prepared.error)
      manager_->ConfigurationError(policy.id, R, "configuration", ErrPluginMetadataUnavailable.Message());
  }
  return Ok();
}

Status TransportPluginController::PrepareForDemand(const Context& ctx, const std::vector<std::string>& pluginIDs) {
  std::unique_lock lk(mu_);
  if (closed_) return Fail(ErrPluginControllerClosed);
  if (!demandLoading_) {
    // WaitForPreparation locks mu_ itself, and std::mutex cannot be locked twice by one thread.
    lk.unlock();
    return WaitForPreparation(ctx);
  }
  if (!demandContext_ || !held_) return Fail(ErrPluginMetadataNotSynchronized);
  const bool builtinOnly = manager_->UsesBuiltinOnly();
  std::set<std::string, std::less<>> wanted;
  for (const auto& id : pluginIDs) {
    if (!common::ValidTransportPluginID(id)) return Fail(ErrPluginDemandInvalid);
    if (builtinOnly && id != common::kPluginTailcat) return Fail(ErrTransportPluginExternalUnavailable);
    wanted.insert(id);
  }
  // The copy lives until the tasks are joined; selected points into it, so a new held_ cannot pull
  // the policies away.
  const common::TransportPluginCatalog catalog = held_->catalog;
  const uint64_t R = catalog.revision;
  const uint64_t E = workEpoch_;
  const Context demandContext = *demandContext_;
  std::vector<const common::TransportPluginPolicy*> selected;
  for (const auto& policy : catalog.plugins) {
    if (builtinOnly && policy.id != common::kPluginTailcat) continue;
    if (!pluginIDs.empty() && !wanted.contains(policy.id)) continue;
    // What is left in wanted was not found. Asked for a and b with a catalog of a and c, b remains
    // and the call fails before any download. A plugin that is known but off or stopped is erased
    // first and then skipped, so it is no error.
    wanted.erase(policy.id);
    if (!policyWantedLocked(policy)) continue;
    selected.push_back(&policy);
    auto& gate = demandGates_[policy.id];
    if (!gate) gate = std::make_shared<Chan<char>>(1);
  }
  if (!wanted.empty()) return Fail(ErrPluginDemandUnknown);
  // Counted under the same lock that saw closed_ false, so a Close from now on waits for this
  // call.
  workers_.Add();
  OnExit leave{[&] { workers_.Done(); }};
  lk.unlock();

  // run ends with the caller's context or with the reconcile round the catalog belongs to,
  // whichever comes first.
  auto [run, cancelRun] = WithCancel(ctx);
  ScopedCancel endRun(cancelRun);
  const uint64_t watch = demandContext.OnDone([cancelRun] { cancelRun(); });
  OnExit unwatch{[&] { demandContext.RemoveOnDone(watch); }};

  std::mutex errMu;
  std::vector<Error> errs;
  auto report = [&](Status st) {
    if (st) return;
    std::lock_guard g(errMu);
    errs.push_back(st.error());
  };
  {
    // The tasks use locals of this call by reference, so they must be joined before errs is read
    // or the call returns.
    TaskGroup tasks;
    for (const auto* policy : selected) {
      auto one = [&, policy] { report(prepareDemandPolicy(run, R, E, *policy)); };
      // Without a thread the preparation runs here, slower but not skipped.
      if (!tasks.Spawn("plugin-demand", one)) one();
    }
    tasks.Join();
  }
  // Cancellation goes before the collected errors, which may be mere results of it.
  if (run.Done()) return Fail(run.Err());
  if (Error joined = errors::Join(errs)) return Fail(joined);
  return Ok();
}

Status TransportPluginController::prepareDemandPolicy(const Context& ctx, uint64_t revision, uint64_t epoch,
                                                      const common::TransportPluginPolicy& policy) {
  std::shared_ptr<Chan<char>> gate, slots;
  {
    std::lock_guard lk(mu_);
    if (auto it = demandGates_.find(policy.id); it != demandGates_.end()) gate = it->second;
    slots = demandSlots_;
  }
  if (!gate || !slots) return Fail(ErrPluginDemandCancelled);
  // The gate comes before the slot, so callers waiting for one plugin do not use up the slots.
  // With three calls for a and one for b, a and b each hold a slot while the other two calls wait
  // at the gate of a.
  if (!gate->Send(ctx, 0)) return Fail(ctx.Err() ? ctx.Err() : ErrCanceled);
  OnExit releaseGate{[&] { gate->TryRecv(); }};
  if (ctx.Done()) return Fail(ctx.Err());
  // Asked once the gate is held: a caller that waited finds the work of the one before it and
  // returns without a second download.
  if (manager_->demandAlreadyPrepared(ctx, policy.id, revision)) return Ok();
  if (!slots->Send(ctx, 0)) return Fail(ctx.Err() ? ctx.Err() : ErrCanceled);
  OnExit releaseSlot{[&] { slots->TryRecv(); }};

  // Call with mu_ held. It turns false on close, on a newer round, or when the plugin is switched
  // off or stopped.
  auto current = [&] { return !closed_ && workEpoch_ == epoch && policyWantedLocked(policy); };
  bool goOn = false;
  std::optional<TransportPluginInstaller> installer;
  {
    std::lock_guard lk(mu_);
    goOn = current();
    if (prep_.Installer()) installer = prep_.Installer()->WithOwnGate();
  }
  Result<TransportPluginConfig> prepared = Fail(ErrPluginDemandCancelled);
  if (goOn && !ctx.Done()) {
    auto [pctx, cancel] = WithTimeout(ctx, kTransportPluginPrepareTimeout);
    ScopedCancel end(cancel);
    prepared = prep_.prepareWithInstaller(pctx, installer ? &*installer : nullptr, policy);
  }

  // Checked again because the catalog or a choice may have changed during the download. The lock
  // is kept through UpdateConfig, so no reconcile can slip in between the check and the
  // publishing.
  std::lock_guard lk(mu_);
  if (!goOn || !current() || ctx.Done()) return Fail(ErrPluginDemandCancelled);
  // Reached only while the request is still current, so a cancelled download is not recorded as a
  // failed installation.
  if (!prepared) {
    manager_->ConfigurationError(policy.id, revision, "installation", ErrPluginPackageUnavailable.Message());
    return Fail(prepared.error());
  }
  return manager_->UpdateConfig(ctx, std::move(*prepared), revision);
}

}  // namespace pelorvane::core
