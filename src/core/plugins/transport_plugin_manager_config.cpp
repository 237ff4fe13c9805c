// The manager's configuration operations, its live sessions and the host
// seam the transfer paths call.
#include <algorithm>

#include "common/transport_plugin_capability.h"
#include "core/plugins/managed_turn.h"
#include "core/plugins/transport_plugin_manager.h"

namespace pelorvane::core {

namespace {

// Handed out by RelayAdmissionTimeout when some enabled plugin has a relay configured; without one
// that method answers zero.
constexpr Duration kRelayAdmissionTimeout = std::chrono::seconds(7);

// RetireMissing disables these two IDs like any other but keeps their records and descriptors.
bool builtinPlugin(std::string_view id) { return id == common::kPluginEtcat || id == common::kPluginTailcat; }

}  // namespace

// The registry decides first, and a record is made only when the ID has none. Registering an ID
// again therefore leaves the existing record's configuration, generation and snapshot untouched.
Status TransportPluginManager::RegisterDescriptor(const TransportPluginDescriptor& d) {
  std::lock_guard lk(mu_);
  if (closed_) return Fail(ErrTransportPluginManagerClosed);
  if (auto st = registry_.Register(d); !st) return st;
  if (!recordLocked(d.ID)) newRecordLocked(d.ID, d.Runtime, d.WireProtocol, d.ControlAPI);
  return Ok();
}

std::optional<TransportPluginDescriptor> TransportPluginManager::LookupDescriptor(std::string_view pluginID) {
  std::lock_guard lk(mu_);
  return registry_.Lookup(pluginID);
}

// Runs in two locked steps with validate between them, outside the lock. The first step stores the
// configuration and takes a new generation; the second accepts the verdict only if that generation
// still stands, so a change made meanwhile wins over a slow validation.
Status TransportPluginManager::UpdateConfig(const Context& ctx, TransportPluginConfig cfg, uint64_t revision) {
  uint64_t generation = 0;
  {
    std::lock_guard lk(mu_);
    Record* r = closed_ ? nullptr : recordLocked(cfg.ID);
    // An equal revision passes, because SetLocalEnabled and Resume resubmit the stored
    // configuration under its current DesiredRevision. With DesiredRevision 5, revision 4 is stale
    // while 5 and 6 are taken. A closed manager and an unknown ID give the same error.
    if (!r || revision < r->snap.DesiredRevision) return Fail(ErrTransportPluginConfigStale);
    // In built-in-only mode the one configuration let through is tailcat's built-in form, and that
    // only while builtinTailcat_ is set.
    if (builtinOnly_ && !(builtinTailcat_ && cfg.ID == common::kPluginTailcat && cfg.Builtin))
      return Fail(ErrTransportPluginExternalUnavailable);
    auto d = registry_.Lookup(cfg.ID);
    if (!d) return Fail(ErrTransportPluginRuntimeUnsupported);
    // The caller's Runtime is overwritten: it comes from the built-in constant or from the
    // registered descriptor.
    cfg.Runtime = cfg.Builtin ? std::string(kBuiltinTransportRuntime) : d->Runtime;
    // The new number goes to the record, the stored configuration and the local variable at once.
    // The local copy is what the second step compares.
    cfg.Generation = generation = ++r->generation;
    r->config = cfg;
    r->snap.DesiredRevision = revision;
    r->snap.Runtime = cfg.Runtime;
    r->snap.Version = cfg.Version;
    r->snap.Enabled = cfg.Enabled && !r->localDisabled;
    r->snap.Error.clear();
    r->snap.State = "pending";
    r->snap.Stage = "configuration";
    if (!r->snap.Enabled)
      r->snap.State = "disabled";
    else if (r->stopped)
      r->snap.State = "stopped";
    // A plugin that is not going to run needs no validation, so its revision counts as applied at
    // once and the state set above stays.
    if (!r->snap.Enabled || r->stopped) {
      r->snap.AppliedRevision = revision;
      return Ok();
    }
  }
  Status result = validate(ctx, cfg);
  std::lock_guard lk(mu_);
  // The record is looked up again because RetireMissing may have erased it while the lock was
  // free, which would leave the earlier pointer dangling.
  Record* r = closed_ ? nullptr : recordLocked(cfg.ID);
  // A Stop, a permission change or another configuration in the meantime has moved the generation
  // on. The snapshot then belongs to that change and is not written here.
  if (!r || r->generation != generation || r->stopped || r->localDisabled)
    return Fail(ErrTransportPluginChangedDuringValidation);
  r->snap.Stage = "integrity";
  // A rejection does not advance AppliedRevision, so a new revision that fails validation leaves
  // DesiredRevision ahead of it.
  if (!result) {
    r->snap.State = "rejected";
    r->snap.Error = result.error().Message();
    return result;
  }
  markValidatedLocked(*r);
  r->snap.AppliedRevision = revision;
  return Ok();
}

// Changes the local veto only. The Enabled wish in the stored configuration survives, so lifting
// the veto brings it back into force. The new generation voids validations in flight and keeps
// AddLiveSession from admitting sessions started before the change. Sessions already live are not
// closed here.
Status TransportPluginManager::SetLocalPermission(std::string_view pluginID, bool allowed) {
  std::lock_guard lk(mu_);
  Record* r = closed_ ? nullptr : recordLocked(pluginID);
  if (!r) return Fail(ErrTransportPluginUnknown);
  ++r->generation;
  r->localDisabled = !allowed;
  r->snap.LocalDisabled = !allowed;
  r->snap.Enabled = allowed && r->config.Enabled;
  // A plugin allowed again goes from disabled to pending, not to ready, since nothing has
  // validated it yet. Other states, such as rejected, are kept.
  if (!r->snap.Enabled)
    r->snap.State = "disabled";
  else if (r->stopped)
    r->snap.State = "stopped";
  else if (r->snap.State == "disabled")
    r->snap.State = "pending";
  return Ok();
}

// Sets the permission, then resubmits the stored configuration. The lock is released in between,
// so configuration and revision are read afresh and a change that slipped in is what gets
// resubmitted. When disabling, UpdateConfig returns before it validates.
Status TransportPluginManager::SetLocalEnabled(const Context& ctx, std::string_view pluginID, bool enabled) {
  if (auto st = SetLocalPermission(pluginID, enabled); !st) return st;
  TransportPluginConfig cfg;
  uint64_t revision = 0;
  {
    std::lock_guard lk(mu_);
    const Record* r = closed_ ? nullptr : recordLocked(pluginID);
    if (!r) return Fail(ErrTransportPluginUnknown);
    cfg = r->config;
    revision = r->snap.DesiredRevision;
  }
  return UpdateConfig(ctx, std::move(cfg), revision);
}

// Marks the plugin stopped under the lock and closes its sessions after releasing it. The flag and
// the new generation come first, so no session can be added between collecting the list and
// closing it.
Status TransportPluginManager::Stop(std::string_view pluginID) {
  std::vector<std::shared_ptr<TransportPluginLiveSession>> sessions;
  {
    std::lock_guard lk(mu_);
    Record* r = closed_ ? nullptr : recordLocked(pluginID);
    if (!r) return Fail(ErrTransportPluginUnknown);
    r->stopped = true;
    // The stop is also noted by ID outside the record, because RetireMissing can erase the record
    // and does not touch this set.
    stoppedIDs_.insert(std::string(pluginID));
    ++r->generation;
    r->snap.State = "stopped";
    r->snap.Stage = "configuration";
    r->snap.Selected = false;
    sessions = takeSessionsLocked(pluginID, true);
  }
  // Closing goes on past a failure, so one bad session does not keep the others open; the errors
  // are joined at the end. This runs unlocked because a Close that leads to RemoveLiveSession
  // needs mu_ itself.
  std::vector<Error> errs;
  for (const auto& s : sessions)
    if (auto st = s->Close(); !st) errs.push_back(st.error());
  if (Error joined = errors::Join(errs)) return Fail(std::move(joined));
  return Ok();
}

// Clears the stop and sends the stored configuration through UpdateConfig again, so the plugin is
// validated before it can be used. A plugin disabled locally or by its configuration is refused
// and stays stopped.
Status TransportPluginManager::Resume(const Context& ctx, std::string_view pluginID) {
  TransportPluginConfig cfg;
  uint64_t revision = 0;
  {
    std::lock_guard lk(mu_);
    Record* r = closed_ ? nullptr : recordLocked(pluginID);
    if (!r || r->localDisabled || !r->config.Enabled) return Fail(ErrTransportPluginDisabled);
    r->stopped = false;
    if (auto it = stoppedIDs_.find(pluginID); it != stoppedIDs_.end()) stoppedIDs_.erase(it);
    cfg = r->config;
    revision = r->snap.DesiredRevision;
  }
  return UpdateConfig(ctx, std::move(cfg), revision);
}

// Clears the stop like Resume but validates nothing. The plugin is left pending, and executable
// refuses it until a later step makes it ready.
Status TransportPluginManager::ResumeForReconcile(std::string_view pluginID) {
  std::lock_guard lk(mu_);
  Record* r = closed_ ? nullptr : recordLocked(pluginID);
  if (!r || r->localDisabled || !r->config.Enabled) return Fail(ErrTransportPluginDisabled);
  r->stopped = false;
  if (auto it = stoppedIDs_.find(pluginID); it != stoppedIDs_.end()) stoppedIDs_.erase(it);
  ++r->generation;
  r->snap.State = "pending";
  r->snap.Stage = "configuration";
  return Ok();
}

// Does not look at closed_, so a record still held answers after closing too. An unknown ID counts
// as not stopped.
bool TransportPluginManager::IsStopped(std::string_view pluginID) {
  std::lock_guard lk(mu_);
  const Record* r = recordLocked(pluginID);
  return r && r->stopped;
}

// Records a failure reported by the caller. The new generation keeps a validation still in flight
// from replacing the rejection with its own verdict. An older revision is ignored without an
// error, and AppliedRevision stays where it was.
void TransportPluginManager::ConfigurationError(std::string_view pluginID, uint64_t revision, std::string_view stage,
                                                std::string_view message) {
  std::lock_guard lk(mu_);
  Record* r = closed_ ? nullptr : recordLocked(pluginID);
  if (!r || revision < r->snap.DesiredRevision) return;
  ++r->generation;
  r->snap.DesiredRevision = revision;
  r->snap.State = "rejected";
  r->snap.Stage = stage;
  r->snap.Error = message;
}

// Announces a revision before its configuration is there. In the stored configuration only Enabled
// changes; the rest stays as it was until UpdateConfig or setDemandRelayMetadata replaces it. The
// latter insists on the exact DesiredRevision set here.
void TransportPluginManager::BeginPolicy(std::string_view pluginID, uint64_t revision, bool enabled) {
  std::lock_guard lk(mu_);
  if (closed_ || !common::ValidTransportPluginID(pluginID)) return;
  Record* r = recordLocked(pluginID);
  if (!r) {
    // This call can create records from nothing but an ID, so their number is capped; at the limit
    // an unknown ID is dropped silently.
    if (plugins_.size() >= kMaxTransportPluginRecords) return;
    // The record starts with an empty runtime. No descriptor is registered here, and UpdateConfig
    // refuses the ID until the registry has one.
    r = &newRecordLocked(std::string(pluginID), {}, 1, 1);
  }
  if (revision < r->snap.DesiredRevision) return;
  ++r->generation;
  r->config.Enabled = enabled;
  r->snap.DesiredRevision = revision;
  r->snap.Enabled = enabled && !r->localDisabled;
  r->snap.Error.clear();
  r->snap.State = "pending";
  r->snap.Stage = "installation";
  if (!r->snap.Enabled) {
    r->snap.State = "disabled";
    r->snap.Stage = "configuration";
    // Disabling needs no installation, so it is applied at once. The stopped branch below leaves
    // AppliedRevision alone.
    r->snap.AppliedRevision = revision;
  } else if (r->stopped) {
    r->snap.State = "stopped";
    r->snap.Stage = "configuration";
  }
}

// Disables every plugin not named in keep and erases those that can go. A record with live
// sessions stays, so RemoveLiveSession can still find it and count down; a later call can erase it
// once they are gone. Sessions are not closed here.
void TransportPluginManager::RetireMissing(const std::set<std::string, std::less<>>& keep, uint64_t revision) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  for (auto it = plugins_.begin(); it != plugins_.end();) {
    auto& [id, r] = *it;
    if (keep.contains(id)) {
      ++it;
      continue;
    }
    ++r.generation;
    r.config.Enabled = false;
    r.snap.Enabled = false;
    r.snap.State = "disabled";
    r.snap.Stage = "configuration";
    r.snap.DesiredRevision = revision;
    r.snap.AppliedRevision = revision;
    if (builtinPlugin(id) || hasLiveSessionLocked(id)) {
      ++it;
      continue;
    }
    // The descriptor goes before the record, because id refers into the map element that erase
    // destroys. The loop header has no increment, since erase already returns the next position.
    registry_.Remove(id);
    it = plugins_.erase(it);
  }
}

// The registered runtime, not the ID alone, picks the address rule. An unregistered plugin or
// another runtime makes every address invalid.
bool TransportPluginManager::ValidAddress(std::string_view pluginID, std::string_view address) {
  std::lock_guard lk(mu_);
  auto d = registry_.Lookup(pluginID);
  if (!d) return false;
  if (d->Runtime == kEtcatRuntime || d->Runtime == kTailcatRuntime)
    return validTransportPluginAddress(pluginID, address);
  if (d->Runtime == kStreamRuntime) return validStreamRuntimeAddress(address);
  return false;
}

// ---- live sessions ----

bool TransportPluginManager::hasLiveSessionLocked(std::string_view id) const {
  // Both maps are keyed by session pointer, so finding a plugin's sessions takes a scan of the
  // values.
  auto of = [&](const Sessions& set) {
    return std::any_of(set.begin(), set.end(), [&](const auto& e) { return e.second.pluginID == id; });
  };
  return of(processes_) || of(builtinSessions_);
}

// Admits a started session, or returns false with the manager unchanged. The generation is the one
// the session was started under, as executable reports it in its configuration. Any change to the
// plugin since then refuses the session.
bool TransportPluginManager::AddLiveSession(std::string_view pluginID, TransportPluginSessionKind kind,
                                            uint64_t generation, std::string_view nodeID,
                                            const std::shared_ptr<TransportPluginLiveSession>& session) {
  if (!session) return false;
  // The session is asked for its probe flag and version before mu_ is taken, so no call into it
  // happens under the lock.
  LiveSession live{std::string(pluginID), kind, session->StartupProbe(), session->Version(), generation, session};
  const bool process = kind == TransportPluginSessionKind::Process;
  std::lock_guard lk(mu_);
  Record* r = closed_ ? nullptr : recordLocked(pluginID);
  if (!r || r->generation != generation || !r->config.Enabled || r->stopped || r->localDisabled) return false;
  if (process ? builtinOnly_ : !builtinTailcat_) return false;
  // The limit covers both maps together, not each one.
  if (processes_.size() + builtinSessions_.size() >= kMaxLiveTransportPluginSessions) return false;
  Sessions& set = process ? processes_ : builtinSessions_;
  if (set.contains(session.get())) return false;
  if (process) {
    // Relay and traffic observations are cleared when the first real process session of a plugin
    // arrives, since they describe an earlier run. A second one running beside it must not wipe
    // what the first has reported, and probes neither trigger the reset nor count as a first
    // session.
    const bool firstNonProbe = !live.probe && std::none_of(processes_.begin(), processes_.end(), [&](const auto& e) {
      return e.second.pluginID == pluginID && !e.second.probe;
    });
    if (firstNonProbe) {
      auto& s = r->snap;
      s.RelayID.clear();
      s.RelayRegion.clear();
      s.RelaySource.clear();
      s.ActualRelay.clear();
      s.ActualPathSource.clear();
      s.ObservedAt = {};
      s.ObservedRxBytes = 0;
      s.ObservedTxBytes = 0;
      s.ActualPath = "unknown";
    }
    if (!live.probe && !nodeID.empty()) r->snap.NodeID = nodeID;
    r->snap.State = "running";
    r->snap.Stage = "process-start";
    // Process probes are counted here, while built-in probes only enter the map. RemoveLiveSession
    // decrements by the same rule, and the two must change together.
    ++r->snap.ActiveSessions;
  } else if (!live.probe) {
    ++r->snap.ActiveSessions;
    r->snap.State = "running";
    r->snap.Stage = "configuration";
    r->snap.NodeID = nodeID;
  }
  set.emplace(session.get(), std::move(live));
  return true;
}

// Takes a session out and settles the plugin's state. A pointer found in neither map is ignored,
// so a second call for the same session changes nothing.
void TransportPluginManager::RemoveLiveSession(const TransportPluginLiveSession* session, bool unexpectedExit) {
  std::lock_guard lk(mu_);
  Sessions* set = processes_.contains(session) ? &processes_ : &builtinSessions_;
  auto it = set->find(session);
  if (it == set->end()) return;
  // Moved out before the erase because plugin ID, kind, probe flag and generation are still needed
  // below.
  const LiveSession live = std::move(it->second);
  set->erase(it);
  Record* r = recordLocked(live.pluginID);
  if (!r) return;
  const bool process = live.kind == TransportPluginSessionKind::Process;
  if (process || !live.probe) r->snap.ActiveSessions = std::max<int64_t>(r->snap.ActiveSessions - 1, 0);
  const bool wanted = !closed_ && !r->stopped && !r->localDisabled && r->config.Enabled;
  // An exit is reported only if the plugin is still meant to run and the process belongs to the
  // current generation. The end of a process from an older configuration says nothing about the
  // new one.
  if (process && unexpectedExit && wanted && r->generation == live.generation) {
    r->snap.Stage = "process-exit";
    r->snap.Error = "transport plugin process exited unsuccessfully";
  }
  // A process session settles the state whatever its generation, a built-in one only under its
  // own. Going from 2 sessions to 1 leaves the plugin running; going from 1 to 0 turns it back to
  // ready.
  const bool current = process || r->generation == live.generation;
  if (wanted && current && r->snap.State == "running" && r->snap.ActiveSessions == 0) r->snap.State = "ready";
}

size_t TransportPluginManager::LiveSessionCount() {
  std::lock_guard lk(mu_);
  return processes_.size() + builtinSessions_.size();
}

bool TransportPluginManager::SessionCurrent(std::string_view pluginID, uint64_t generation) {
  std::lock_guard lk(mu_);
  return probeStillWantedLocked(pluginID, generation);
}

// ---- the host seam ----

std::vector<TransportPluginRelayConfig> TransportPluginManager::ManagedTURNNodeConfigs() {
  std::vector<TransportPluginRelayConfig> candidates;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    for (const auto& [id, r] : plugins_) {
      if (!r.config.Enabled || r.localDisabled) continue;
      auto consider = [&](const TransportPluginRelayConfig& node) {
        // A node without an expiry or a certificate hash is dropped here, before relayCheck_ sees
        // it.
        if (node.TrustExpiresAt > 0 && !node.CertificateSHA256.empty()) candidates.push_back(node);
      };
      // The list goes before the single relay, so for a shared node ID the single one is only a
      // fallback.
      for (const auto& node : r.config.Relays) consider(node);
      if (r.config.Relay) consider(*r.config.Relay);
    }
  }
  // The relay check may read files: it runs without the lock. The first
  // entry of a node ID that passes it wins.
  std::vector<TransportPluginRelayConfig> out;
  // Without an installed check no node is offered at all, rather than offering unchecked ones.
  if (!relayCheck_) return out;
  std::set<std::string, std::less<>> taken;
  for (auto& node : candidates) {
    // A failed entry is not marked as taken. If node n1 fails in one plugin's configuration and
    // passes in the next, the second entry is used. Testing the set first spares the check for IDs
    // already settled.
    if (taken.contains(node.NodeID) || !relayCheck_("turn", node)) continue;
    // The ID is copied before the move below empties the node.
    taken.insert(node.NodeID);
    out.push_back(std::move(node));
  }
  return out;
}

std::vector<std::string> TransportPluginManager::ManagedTURNNodes() {
  std::vector<std::string> ids;
  for (auto& node : ManagedTURNNodeConfigs()) ids.push_back(std::move(node.NodeID));
  return ids;
}

Duration TransportPluginManager::RelayAdmissionTimeout() {
  std::lock_guard lk(mu_);
  for (const auto& [id, r] : plugins_)
    if (r.config.Enabled && (r.config.Relay || !r.config.Relays.empty())) return kRelayAdmissionTimeout;
  return Duration::zero();
}

// Listen and Dial: plugin_process.cpp.

Result<std::shared_ptr<ManagedTURNSession>> TransportPluginManager::OpenManagedTURN(
    const Context& ctx, std::string_view nodeID, const common::RelayAdmissionRequest& admission) {
  // Going through ManagedTURNNodeConfigs puts the node through the relay check again at opening,
  // so an earlier listing is not relied on.
  std::optional<TransportPluginRelayConfig> node;
  for (auto& n : ManagedTURNNodeConfigs())
    if (n.NodeID == nodeID) {
      node = std::move(n);
      break;
    }
  // A managed session must be tied to a real transfer: probes are refused, and so is a request
  // lacking any of the four IDs.
  if (!node || admission.probe || admission.task_id.empty() || admission.offer_id.empty() ||
      admission.peer_id.empty() || admission.session_id.empty())
    return Fail(ErrManagedRelayUnavailable);
  // Copied under the lock and used outside it, so SetRelayAuthorizer can replace the authorizer
  // while this session keeps its own.
  PrivateRelayAuthorizer authorize;
  {
    std::lock_guard lk(mu_);
    authorize = relayAuthorizer_;
  }
  if (!authorize) return Fail(ErrManagedRelayNoAuthorizer);
  auto certificate = privateRelayCertificate(node->CertificateFile, clock_->UnixSeconds());
  if (!certificate) return Fail(certificate.error());
  ManagedTURNSessionImpl::Options o;
  o.ctx = ctx;
  o.clock = clock_;
  o.authorize = std::move(authorize);
  o.node = std::move(*node);
  o.certificate = std::move(*certificate);
  o.request = admission;
  auto s = ManagedTURNSessionImpl::Open(std::move(o));
  if (!s) return Fail(s.error());
  return std::shared_ptr<ManagedTURNSession>(std::move(*s));
}

}  // namespace pelorvane::core
