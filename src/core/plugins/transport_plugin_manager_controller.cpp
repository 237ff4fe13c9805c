// What the plugin controller asks of the manager beyond configuration: a
// catalog's metadata and relay nodes published without a program (the
// program comes on demand), and revisions lowered when a catalog read back
// from disk gives way to the server's.
#include "core/plugins/transport_plugin_manager.h"

#include <algorithm>

namespace pelorvane::core {

const Error ErrTransportPluginMetadataPolicyChanged = Error::New("transport plugin metadata policy changed");

// Removes just the relay fields, and only if the record has not moved on to a newer revision. The
// rest of the record stays as it is.
void TransportPluginManager::clearDemandRelayMetadata(std::string_view pluginID, uint64_t revision) {
  std::lock_guard lk(mu_);
  Record* r = closed_ ? nullptr : recordLocked(pluginID);
  if (!r || r->snap.DesiredRevision > revision) return;
  r->config.Relay.reset();
  r->config.Relays.clear();
}

// Publishes metadata without calling validate. The revision must match exactly, unlike in
// UpdateConfig, which also takes newer ones, so BeginPolicy has to have set it first.
Status TransportPluginManager::setDemandRelayMetadata(uint64_t revision, const TransportPluginConfig& cfg) {
  std::lock_guard lk(mu_);
  Record* r = closed_ ? nullptr : recordLocked(cfg.ID);
  if (!r || r->snap.DesiredRevision != revision || r->localDisabled || r->stopped || !r->config.Enabled)
    return Fail(ErrTransportPluginMetadataPolicyChanged);
  ++r->generation;
  r->config = cfg;
  // The copy above brought the caller's Generation along; the record's own number replaces it.
  r->config.Generation = r->generation;
  r->snap.Runtime = cfg.Builtin ? std::string(kBuiltinTransportRuntime) : cfg.Runtime;
  r->snap.Version = cfg.Version;
  r->snap.Error.clear();
  // A built-in has no program to wait for and is marked validated at once. Any other plugin stays
  // pending, which executable refuses.
  if (cfg.Builtin) {
    r->snap.Stage = "integrity";
    markValidatedLocked(*r);
  } else {
    r->snap.State = "pending";
    r->snap.Stage = "on-demand";
  }
  r->snap.AppliedRevision = revision;
  return Ok();
}

// UpdateConfig rejects revisions below DesiredRevision, so a lower one from the server would stay
// stale without this. Lowering to 4 turns desired 9, applied 3 into 4 and 3. The new generation
// voids validations begun under the old numbers.
void TransportPluginManager::lowerRevisions(uint64_t revision) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  for (auto& [id, r] : plugins_) {
    if (r.snap.DesiredRevision <= revision && r.snap.AppliedRevision <= revision) continue;
    ++r.generation;
    r.snap.DesiredRevision = std::min(r.snap.DesiredRevision, revision);
    r.snap.AppliedRevision = std::min(r.snap.AppliedRevision, revision);
  }
}

bool TransportPluginManager::demandAlreadyPrepared(const Context& ctx, std::string_view pluginID,
                                                   uint64_t revision) {
  TransportPluginConfig cfg;
  {
    std::lock_guard lk(mu_);
    Record* r = closed_ ? nullptr : recordLocked(pluginID);
    if (!r || r->localDisabled || r->stopped || r->snap.AppliedRevision != revision ||
        (r->snap.State != "ready" && r->snap.State != "running"))
      return false;
    cfg = r->config;
  }
  // A matching state is not enough, so the stored configuration is validated again. A failure only
  // yields false; the record is not marked rejected.
  return validate(ctx, cfg).has_value();
}

}  // namespace pelorvane::core
