/*
 * Keeps three things in step: the accepted catalog, the state file and the manager's view of each
 * plugin. Apply, SetEnabled, Stop, Resume and Start lead to reconcileLocked when a catalog is
 * held; it cancels the previous round, passes policies and stops to the manager, saves, then
 * spawns one worker or just publishes metadata. Methods ending in Locked expect mu_ to be held,
 * while the worker takes it briefly and prepares packages without it. workEpoch_ tells a current
 * round from a replaced one. When a catalog or its stops cannot be saved, failClosedLocked
 * switches the known plugins off.
 */
#include "core/plugins/plugin_controller.h"

#include <set>
#include <utility>

#include "base/chan.h"
#include "base/scope_exit.h"
#include "common/record_json.h"
#include "common/transport_plugin_capability.h"
#include "core/plugins/transport_plugin_manager.h"

namespace pelorvane::core {

const Error ErrPluginCatalogStale = Error::New("stale transport plugin catalog");
const Error ErrPluginCatalogConflict = Error::New("conflicting transport plugin catalog revision");
const Error ErrPluginControllerClosed = Error::New("transport plugin controller closed");
const Error ErrPluginConfigNotSaved = Error::New("transport plugin configuration cannot be saved");
const Error ErrPluginStopStateNotSaved = Error::New("transport plugin stop state cannot be saved");
const Error ErrPluginPackageUnavailable = Error::New("transport plugin package is unavailable or untrusted");
const Error ErrPluginIDInvalid = Error::New("invalid transport plugin ID");

namespace {

// One deadline shared by all the updates Start makes from the base configurations, not a limit for
// each.
constexpr Duration kStartUpdateTimeout = std::chrono::seconds(2);
// The end of a caller's context does not signal changed_, so waiters wake this often to look at
// it.
constexpr Duration kWaitPoll = std::chrono::milliseconds(10);

TransportPluginPreparationOptions preparationOptions(TransportPluginManager* manager,
                                                     std::optional<TransportPluginInstaller> installer,
                                                     const std::string& path,
                                                     const std::map<std::string, TransportPluginConfig, std::less<>>& base,
                                                     const TransportPluginControllerOptions& o,
                                                     std::shared_ptr<platform::FileTrust> trust) {
  TransportPluginPreparationOptions p;
  p.manager = manager;
  p.installer = std::move(installer);
  p.statePath = path;
  p.base = base;
  p.requireServerRelay = o.requireServerRelay;
  p.os = o.os;
  p.arch = o.arch;
  p.fileTrust = std::move(trust);
  return p;
}

}  // namespace

// prep_ is built from the members, not from the parameters, which have been moved from by then.
// The members it reads must therefore stay declared before it in the class.
TransportPluginController::TransportPluginController(std::shared_ptr<TransportPluginManager> manager,
                                                     std::optional<TransportPluginInstaller> installer,
                                                     std::string path,
                                                     std::map<std::string, TransportPluginConfig, std::less<>> base,
                                                     TransportPluginControllerOptions options)
    : manager_(std::move(manager)),
      path_(std::move(path)),
      base_(std::move(base)),
      opts_(std::move(options)),
      trust_(opts_.fileTrust ? opts_.fileTrust : platform::DefaultFileTrust()),
      prep_(preparationOptions(manager_.get(), std::move(installer), path_, base_, opts_, trust_)) {}

// Close returns once the workers have counted themselves out, which they do while still on their
// threads; Join waits for the threads themselves to end.
TransportPluginController::~TransportPluginController() {
  Close();
  threads_.Join();
}

// A state file that cannot be read fails the creation instead of starting from defaults. No plugin
// is touched here; that waits for Start.
Result<std::unique_ptr<TransportPluginController>> NewTransportPluginController(
    std::shared_ptr<TransportPluginManager> manager, std::optional<TransportPluginInstaller> installer,
    std::string path, std::string origin, const std::vector<TransportPluginConfig>& base,
    TransportPluginControllerOptions options) {
  if (!manager) return Fail(Error::New("transport plugin manager is required"));
  std::map<std::string, TransportPluginConfig, std::less<>> byID;
  // When an ID occurs twice in base, the later configuration wins.
  for (const auto& cfg : base) byID[cfg.ID] = cfg;
  auto trust = options.fileTrust ? options.fileTrust : platform::DefaultFileTrust();
  auto saved = ReadTransportPluginSavedState(*trust, path);
  if (!saved) return Fail(saved.error());

  std::unique_ptr<TransportPluginController> c(
      new TransportPluginController(std::move(manager), std::move(installer), std::move(path), byID, options));
  c->state_.server = origin;
  for (const auto& [id, cfg] : byID) c->state_.local_enabled[id] = cfg.Enabled;
  if (!saved->has_value()) return c;

  TransportPluginSavedState& s = **saved;
  // The saved choices replace the defaults as a whole, not entry by entry, and they hold whatever
  // the origin is.
  c->state_.local_enabled = std::move(s.local_enabled);
  // Revisions count within one server, so a catalog and stops saved for another origin are left
  // out.
  if (s.server == origin) {
    c->state_.last_stop = std::move(s.last_stop);
    if (s.catalog) {
      // Encoded again so that Apply can compare this catalog with a later one as text.
      auto json = common::EncodeJson(*s.catalog);
      if (!json) return Fail(ErrPluginStateInvalid);
      c->held_ = TransportPluginController::HeldCatalog{*s.catalog, std::move(*json)};
      c->state_.catalog = s.catalog;
      c->heldFromFile_ = true;
    }
  }
  return c;
}

// Wider than demandLoading_ alone: a manager limited to built-in plugins also takes the metadata
// path and gets no reconcile worker.
bool TransportPluginController::demandModeLocked() { return demandLoading_ || manager_->UsesBuiltinOnly(); }

// A plugin without a local entry counts as switched on. The stop is read from the manager at each
// call, so the answer can change between two calls and long work has to ask again.
bool TransportPluginController::policyWantedLocked(const common::TransportPluginPolicy& policy) {
  if (!policy.enabled) return false;
  if (auto it = state_.local_enabled.find(policy.id); it != state_.local_enabled.end() && !it->second) return false;
  return !manager_->IsStopped(policy.id);
}

void TransportPluginController::EnableDemandLoading() {
  std::lock_guard lk(mu_);
  // parent_ is set by Start and by each reconcile. Changing the mode after that would leave work
  // running that was begun under the other one.
  if (closed_ || parent_) return;
  demandLoading_ = true;
  demandGates_.clear();
  demandSlots_ = std::make_shared<Chan<char>>(kTransportPluginDemandSlots);
}

void TransportPluginController::Start(const Context& ctx) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  parent_ = ctx;
  auto [updates, cancelUpdates] = WithTimeout(ctx, kStartUpdateTimeout);
  ScopedCancel endUpdates(cancelUpdates);
  // Switches off what the manager already knows, at revision 0, before any saved catalog below can
  // enable it again.
  if (opts_.requireServerRelay)
    for (const auto& snap : manager_->Snapshots()) manager_->BeginPolicy(snap.ID, 0, false);
  for (const auto& [id, on] : state_.local_enabled) {
    if (!on) {
      (void)manager_->SetLocalPermission(id, false);
    } else if (!held_ && !opts_.requireServerRelay && !demandLoading_) {
      // With no catalog held, the base configuration is the only source; revision 0 marks it as
      // not coming from a catalog.
      if (auto it = base_.find(id); it != base_.end()) {
        TransportPluginConfig cfg = it->second;
        cfg.Enabled = true;
        (void)manager_->UpdateConfig(updates, cfg, 0);
      }
    }
  }
  if (held_) (void)reconcileLocked(ctx);
}

Status TransportPluginController::Apply(const Context& ctx, const common::TransportPluginCatalog& catalog) {
  if (auto st = catalog.Validate(); !st) return st;
  auto json = common::EncodeJson(catalog);
  if (!json || json->size() > common::kMaxTransportPluginCatalogBytes) return Fail(common::ErrPluginCatalogInvalid);
  // The catalog is held as decoded from its own encoding, so the held object and the text used for
  // comparison cannot differ.
  auto decoded = common::DecodeTransportPluginCatalog(*json);
  if (!decoded) return Fail(decoded.error());
  if (decoded->error) return Fail(decoded->error);
  HeldCatalog next{std::move(decoded->catalog), std::move(*json)};

  std::lock_guard lk(mu_);
  if (closed_) return Fail(ErrPluginControllerClosed);
  // A catalog read back from disk only stands until the server speaks: one
  // mistaken or forged revision saved once must not refuse the server's
  // catalogs for good.
  const bool replaceSaved = heldFromFile_ && held_ && held_->json != next.json;
  // With revision 7 held, 6 is stale, 7 with the same text is a repeat, 7 with other text is a
  // conflict, and 8 goes on. A repeat also confirms a catalog read from the file.
  if (held_ && !replaceSaved) {
    const uint64_t have = held_->catalog.revision;
    const uint64_t want = next.catalog.revision;
    if (want < have) return Fail(ErrPluginCatalogStale);
    if (want == have) {
      if (held_->json != next.json) return Fail(ErrPluginCatalogConflict);
      heldFromFile_ = false;
      // Lets a repeated catalog retry plugins that failed earlier, while a round still at work is
      // not cancelled and begun anew.
      if (!working_ && needsReconcileLocked()) return reconcileLocked(ctx);
      return Ok();
    }
  }

  // Kept so that a failed save can put memory back to what it held before.
  std::optional<HeldCatalog> previous = held_;
  auto previousStops = state_.last_stop;
  held_ = next;
  state_.catalog = next.catalog;
  // Stops recorded under a higher saved revision would hide new ones. With 9 recorded and a new
  // catalog at 5, the record drops to 5, so a later stop_revision of 6 is carried out; against 9
  // it would be skipped.
  if (replaceSaved)
    for (auto& [id, rev] : state_.last_stop) rev = std::min(rev, next.catalog.revision);
  if (auto st = saveLocked(); !st) {
    held_ = std::move(previous);
    state_.catalog = held_ ? std::optional(held_->catalog) : std::nullopt;
    state_.last_stop = std::move(previousStops);
    lastError_ = ErrPluginConfigNotSaved.Message();
    // Gets the refused catalog, not the restored one, so stops it newly asks for take effect even
    // though it could not be saved.
    failClosedLocked(next.catalog);
    return st;
  }
  heldFromFile_ = false;
  if (replaceSaved) manager_->lowerRevisions(next.catalog.revision);
  return reconcileLocked(ctx);
}

// held_ must be set, as it is read without a check. The given ctx also becomes parent_, which a
// later Stop uses.
Status TransportPluginController::reconcileLocked(const Context& ctx) {
  if (closed_) return Fail(ErrPluginControllerClosed);
  parent_ = ctx;
  if (hasCancel_) cancel_();
  auto [work, cancel] = WithCancel(ctx);
  cancel_ = cancel;
  hasCancel_ = true;
  working_ = true;
  demandContext_ = work;
  // A cancelled worker may still be winding down. The new number keeps it from clearing working_
  // for this round.
  const uint64_t epoch = ++workEpoch_;
  changed_.notify_all();

  // A copy, because the worker reads it without the lock while Apply may replace held_.
  const common::TransportPluginCatalog catalog = held_->catalog;
  const uint64_t R = catalog.revision;
  std::set<std::string, std::less<>> ids;
  for (const auto& p : catalog.plugins) ids.insert(p.id);
  manager_->RetireMissing(ids, R);
  for (const auto& p : catalog.plugins) {
    manager_->BeginPolicy(p.id, R, p.enabled);
    if (auto it = state_.local_enabled.find(p.id); it != state_.local_enabled.end() && !it->second)
      (void)manager_->SetLocalPermission(p.id, false);
    // A missing entry starts at 0. A stop_revision of 3 then stops the plugin once and records 3;
    // the next round finds 3 < 3 false, so a plugin resumed since is not stopped again.
    uint64_t& done = state_.last_stop[p.id];
    if (done < p.stop_revision) {
      (void)manager_->Stop(p.id);
      done = p.stop_revision;
    }
  }
  // Entries of 0 say nothing: keep the file to what was carried out.
  std::erase_if(state_.last_stop, [](const auto& e) { return e.second == 0; });
  if (auto st = saveLocked(); !st) {
    lastError_ = ErrPluginStopStateNotSaved.Message();
    failClosedLocked(catalog);
    return st;
  }
  lastError_.clear();

  if (demandModeLocked()) {
    // The metadata is published on this thread before mu_ is released, so there is no background
    // work to wait for.
    working_ = false;
    changed_.notify_all();
    return reconcileDemandMetadataLocked(work, catalog);
  }
  // Counted before the thread exists; otherwise Close could find a count of zero and return ahead
  // of the worker.
  workers_.Add();
  bool started = threads_.Spawn("plugin-reconcile", [this, epoch, catalog, work] {
    reconcileWorker(epoch, catalog, work);
  });
  // Without a thread the worker's own exit step does not run, so its flag and count are undone
  // here.
  if (!started) {
    working_ = false;
    changed_.notify_all();
    workers_.Done();
  }
  return Ok();
}

void TransportPluginController::reconcileWorker(uint64_t epoch, common::TransportPluginCatalog catalog,
                                                Context work) {
  // Runs on every way out. The count drops last, after mu_ is released, since Close may return as
  // soon as it reaches zero.
  OnExit leave{[&] {
    {
      std::lock_guard lk(mu_);
      if (workEpoch_ == epoch) working_ = false;
      changed_.notify_all();
    }
    workers_.Done();
  }};
  const uint64_t R = catalog.revision;
  const TransportPluginInstaller* installer = prep_.Installer() ? &*prep_.Installer() : nullptr;
  for (const auto& policy : catalog.plugins) {
    if (work.Done()) return;
    {
      // Asked anew for each plugin, because an earlier preparation may have taken long. The lock
      // is dropped again before the slow part so that other calls are not held up.
      std::lock_guard lk(mu_);
      if (!policyWantedLocked(policy)) continue;
    }
    Result<TransportPluginConfig> prepared;
    {
      // Each plugin gets its own time limit, so a slow one does not use up the time of those after
      // it.
      auto [pctx, cancel] = WithTimeout(work, kTransportPluginPrepareTimeout);
      ScopedCancel end(cancel);
      prepared = prep_.prepareWithInstaller(pctx, installer, policy);
    }
    // Tests work, not pctx: a replaced round ends without blaming the plugin, while a preparation
    // that ran out of its own time is reported below as an installation error.
    if (work.Done()) return;
    if (!prepared)
      manager_->ConfigurationError(policy.id, R, "installation", ErrPluginPackageUnavailable.Message());
    else
      (void)manager_->UpdateConfig(work, std::move(*prepared), R);
  }
}

void TransportPluginController::failClosedLocked(const common::TransportPluginCatalog& catalog) {
  if (hasCancel_) cancel_();
  ++workEpoch_;
  working_ = false;
  changed_.notify_all();
  const uint64_t R = catalog.revision;
  // Goes through the plugins the manager knows, including ones the catalog does not name.
  for (const auto& snap : manager_->Snapshots()) {
    manager_->BeginPolicy(snap.ID, R, false);
    manager_->ConfigurationError(snap.ID, R, "configuration", ErrPluginConfigNotSaved.Message());
  }
  for (const auto& p : catalog.plugins) {
    // last_stop is left as it is, so a stop carried out here but not recorded is done again by the
    // next reconcile.
    auto it = state_.last_stop.find(p.id);
    if (p.stop_revision > (it == state_.last_stop.end() ? 0 : it->second)) (void)manager_->Stop(p.id);
  }
}

bool TransportPluginController::needsReconcileLocked() {
  if (!held_) return false;
  const uint64_t R = held_->catalog.revision;
  const bool demand = demandModeLocked();
  std::map<std::string, TransportPluginSnapshot, std::less<>> records;
  for (auto& s : manager_->Snapshots()) records.emplace(s.ID, std::move(s));
  for (const auto& p : held_->catalog.plugins) {
    if (!policyWantedLocked(p)) continue;
    auto it = records.find(p.id);
    // No record, or one from another revision, means the current policy has not reached the plugin
    // yet.
    if (it == records.end() || it->second.AppliedRevision != R) return true;
    const auto& s = it->second;
    if (s.State == "ready" || s.State == "running") continue;
    // On demand, waiting for a transfer is a resting state. Without this line each repeated
    // catalog would start a new round and cancel running downloads.
    if (demand && s.State == "pending" && s.Stage == "on-demand") continue;
    return true;
  }
  return false;
}

Status TransportPluginController::saveLocked() {
  return WriteTransportPluginSavedState(*trust_, path_, state_, opts_.stateFault);
}

Status TransportPluginController::SetEnabled(const Context& ctx, std::string_view pluginID, bool enabled) {
  if (!common::ValidTransportPluginID(pluginID)) return Fail(ErrPluginIDInvalid);
  std::lock_guard lk(mu_);
  if (closed_) return Fail(ErrPluginControllerClosed);
  if (!manager_->Config(pluginID)) return Fail(ErrTransportPluginUnknown);
  // Tells no entry from an entry of false, so that undoing a failed save can erase what was not
  // there.
  std::optional<bool> previous;
  if (auto it = state_.local_enabled.find(pluginID); it != state_.local_enabled.end()) previous = it->second;
  state_.local_enabled[std::string(pluginID)] = enabled;
  // Saved before the manager hears of it: a choice that cannot be kept changes nothing.
  if (auto st = saveLocked(); !st) {
    if (previous)
      state_.local_enabled[std::string(pluginID)] = *previous;
    else
      state_.local_enabled.erase(std::string(pluginID));
    return st;
  }
  if (held_) {
    (void)manager_->SetLocalPermission(pluginID, enabled);
    return reconcileLocked(ctx);
  }
  if (auto st = manager_->SetLocalPermission(pluginID, enabled); !st) return st;
  // Without a catalog only a plugin from the base set has a configuration to apply; for others the
  // permission alone changes.
  if (enabled && !opts_.requireServerRelay) {
    if (auto it = base_.find(pluginID); it != base_.end()) {
      TransportPluginConfig cfg = it->second;
      cfg.Enabled = true;
      return manager_->UpdateConfig(ctx, cfg, 0);
    }
  }
  return Ok();
}

// The manager stops the plugin first, so the reconcile after it cancels running preparation and
// then passes the plugin over. The stop is not written to last_stop, which records the catalog's
// stops.
Status TransportPluginController::Stop(std::string_view pluginID) {
  std::lock_guard lk(mu_);
  if (closed_) return Fail(ErrPluginControllerClosed);
  if (auto st = manager_->Stop(pluginID); !st) return st;
  if (held_) return reconcileLocked(parent_ ? *parent_ : Context::Background());
  return Ok();
}

// With a catalog held, the configuration has to come from a new reconcile at its revision, so the
// manager is not asked to resume the plugin by itself.
Status TransportPluginController::Resume(const Context& ctx, std::string_view pluginID) {
  std::lock_guard lk(mu_);
  if (closed_) return Fail(ErrPluginControllerClosed);
  if (held_) {
    if (auto st = manager_->ResumeForReconcile(pluginID); !st) return st;
    return reconcileLocked(ctx);
  }
  return manager_->Resume(ctx, pluginID);
}

std::string TransportPluginController::LastError() {
  std::lock_guard lk(mu_);
  return lastError_;
}

void TransportPluginController::Close() {
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      closed_ = true;
      if (hasCancel_) cancel_();
    }
    changed_.notify_all();
  }
  // Waits outside the lock, because workers need mu_ to finish. A second Close waits here as well.
  workers_.Wait();
}

// Ok means that no preparation is running, not that each plugin became ready; failures are
// recorded in the manager.
Status TransportPluginController::WaitForPreparation(const Context& ctx) {
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) return Fail(ErrPluginControllerClosed);
    if (!working_) return Ok();
    if (ctx.Done()) return Fail(ctx.Err());
    changed_.wait_for(lk, kWaitPoll);
  }
}

}  // namespace pelorvane::core
