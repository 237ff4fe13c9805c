/*
 * Keeps one record per plugin ID and moves it from configuration through validation to use and
 * shutdown. The constructor builds the records from the registry and the manifest, Initialize runs
 * the program check on the enabled ones, and Capabilities then offers those that are "ready" or
 * "running". Probe, selection and transfer reports write into the same records' snapshots, which
 * Snapshots copies out. The records are shared under mu_, and since validation runs without that
 * lock, a generation number shows whether a record changed meanwhile. Close ends the reports'
 * effect and hands the live sessions out to be closed.
 */
#include "core/plugins/transport_plugin_manager.h"

#include <algorithm>
#include <cmath>

#include "common/transport_plugin_capability.h"

namespace pelorvane::core {

const Error ErrTransportPluginManagerClosed = Error::New("transport plugin manager closed");
const Error ErrTransportPluginConfigStale = Error::New("stale or unknown transport plugin configuration");
const Error ErrTransportPluginExternalUnavailable =
    Error::New("external transport components are unavailable on this platform");
const Error ErrTransportPluginChangedDuringValidation =
    Error::New("transport plugin configuration changed during validation");
const Error ErrTransportPluginUnknown = Error::New("unknown transport plugin");
const Error ErrTransportPluginDisabled = Error::New("transport plugin is disabled");
const Error ErrTransportPluginNotAvailable = Error::New("transport plugin is not available");
const Error ErrTransportPluginCheckUnavailable = Error::New("transport plugin executable check unavailable");

namespace {

constexpr std::string_view kDuplicateConfiguration = "duplicate plugin configuration";
constexpr std::string_view kProbeFailed = "application probe failed";
constexpr std::string_view kTransferFailed = "file transfer failed";
constexpr double kMaxGoodputMbps = 1000000;

void setState(TransportPluginSnapshot& s, std::string_view state, std::string_view stage) {
  s.State = state;
  s.Stage = stage;
}

}  // namespace

// The Locked helpers are called here without the lock, since no other thread can have the object
// yet. aliases_ reads executableRoot_, so that member must stay declared before it.
TransportPluginManager::TransportPluginManager(const std::vector<TransportPluginConfig>& manifest,
                                               std::optional<std::string> executableRoot,
                                               TransportPluginManagerOptions options)
    : clock_(options.clock ? std::move(options.clock) : Clock::Real()),
      programCheck_(std::move(options.programCheck)),
      relayCheck_(std::move(options.relayCheck)),
      executableRoot_(std::move(executableRoot)),
      aliases_(executableRoot_.value_or(std::string()), std::move(options.fileTrust)) {
  for (std::string_view id : {common::kPluginEtcat, common::kPluginTailcat}) {
    const std::string_view runtime = id == common::kPluginEtcat ? kEtcatRuntime : kTailcatRuntime;
    (void)registry_.Register({std::string(id), std::string(runtime), 1, 1});
  }
  for (const auto& d : registry_.Descriptors()) newRecordLocked(d.ID, d.Runtime, d.WireProtocol, d.ControlAPI);

  std::set<std::string, std::less<>> seen;
  for (const auto& entry : manifest) {
    // An entry whose ID has no record is skipped; the manifest cannot add plugins.
    Record* r = recordLocked(entry.ID);
    if (!r) continue;
    // A repeated ID turns the plugin off instead of letting the first or last entry win. The first
    // entry's other settings stay, and Initialize passes over the record because it is disabled
    // and "rejected".
    if (!seen.insert(entry.ID).second) {
      r->config.Enabled = false;
      r->snap.Enabled = false;
      r->snap.State = "rejected";
      r->snap.Error = kDuplicateConfiguration;
      continue;
    }
    // The registered runtime survives the copy, so a manifest entry cannot choose a different one.
    const std::string runtime = r->config.Runtime;
    r->config = entry;
    r->config.Runtime = runtime;
    r->snap.Enabled = entry.Enabled;
    r->snap.Version = entry.Version;
    // An enabled plugin waits as "pending", which Capabilities does not offer, until Initialize
    // has validated it.
    if (entry.Enabled) r->snap.State = "pending";
  }
}

TransportPluginManager::~TransportPluginManager() { (void)Close(); }

TransportPluginManager::Record* TransportPluginManager::recordLocked(std::string_view id) {
  auto it = plugins_.find(id);
  return it == plugins_.end() ? nullptr : &it->second;
}

TransportPluginManager::Record& TransportPluginManager::newRecordLocked(const std::string& id, std::string runtime,
                                                                        int64_t protocol, int64_t controlAPI) {
  Record r;
  r.config.ID = id;
  r.config.Runtime = runtime;
  r.snap.ID = id;
  r.snap.Runtime = std::move(runtime);
  r.snap.ProtocolVersion = protocol;
  r.snap.ControlAPI = controlAPI;
  setState(r.snap, "disabled", "configuration");
  r.snap.ActualPath = "unknown";
  // A stop is remembered by ID outside the record, so a record made anew for a stopped plugin
  // begins stopped.
  r.stopped = stoppedIDs_.contains(id);
  return plugins_.insert_or_assign(id, std::move(r)).first->second;
}

// Without built-in-only mode every record is usable. In that mode just a tailcat record marked
// Builtin qualifies, and then only if the built-in transport was switched on.
bool TransportPluginManager::usableLocked(const Record& r) const {
  return !builtinOnly_ || (builtinTailcat_ && r.config.ID == common::kPluginTailcat && r.config.Builtin);
}

void TransportPluginManager::markValidatedLocked(Record& r) {
  r.snap.State = r.snap.ActiveSessions > 0 ? "running" : "ready";
}

Status TransportPluginManager::validate(const Context& ctx, const TransportPluginConfig& cfg) {
  if (!programCheck_) return Fail(ErrTransportPluginCheckUnavailable);
  return programCheck_(ctx, cfg);
}

void TransportPluginManager::Initialize(const Context& ctx) {
  // The IDs are copied first because the lock is released during each validation, and the map
  // could change under an iterator held across it.
  std::vector<std::string> ids;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, r] : plugins_) ids.push_back(id);
  }
  for (const auto& id : ids) {
    TransportPluginConfig cfg;
    uint64_t generation = 0;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      Record* r = recordLocked(id);
      if (!r || !r->config.Enabled || r->snap.State == "rejected" || r->stopped || r->localDisabled) continue;
      if (!usableLocked(*r)) {
        r->snap.Enabled = false;
        setState(r->snap, "disabled", "platform");
        continue;
      }
      cfg = r->config;
      // Remembers which state of the record is being validated, for the comparison after the
      // check.
      cfg.Generation = generation = r->generation;
    }
    Status result = validate(ctx, cfg);
    std::lock_guard lk(mu_);
    if (closed_) return;
    Record* r = recordLocked(id);
    // The check ran unlocked, so its result is dropped if the record has gone, moved to another
    // generation, or been stopped or locally disabled. Writing it anyway could mark a record
    // "ready" that EnableBuiltinOnly had just disabled.
    if (!r || r->generation != generation || r->stopped || r->localDisabled) continue;
    r->snap.Stage = "integrity";
    if (result) {
      r->snap.Error.clear();
      markValidatedLocked(*r);
    } else {
      r->snap.State = "rejected";
      r->snap.Error = result.error().Message();
    }
  }
}

std::vector<TransportPluginHostCapability> TransportPluginManager::Capabilities() {
  std::lock_guard lk(mu_);
  std::vector<TransportPluginHostCapability> out;
  if (closed_) return out;
  const int64_t now = clock_->UnixSeconds();
  for (const auto& [id, r] : plugins_) {
    if (!usableLocked(r) || !r.config.Enabled || r.stopped || r.localDisabled) continue;
    if (r.snap.State != "ready" && r.snap.State != "running") continue;
    TransportPluginHostCapability cap{id, 1, {}};
    // A node pool takes precedence over the single Relay. With now at 1000, a node expiring at
    // 1000 is left out and one expiring at 1001 stays. A plugin whose whole pool has expired is
    // not offered, whereas one with no relay configured is offered with an empty node list.
    if (!r.config.Relays.empty()) {
      for (const auto& node : r.config.Relays)
        if (node.TrustExpiresAt == 0 || node.TrustExpiresAt > now) cap.NodeIDs.push_back(node.NodeID);
      if (cap.NodeIDs.empty()) continue;
    } else if (r.config.Relay && !r.config.Relay->NodeID.empty()) {
      cap.NodeIDs.push_back(r.config.Relay->NodeID);
    }
    // Sorting must come first, as std::unique removes only adjacent duplicates.
    std::sort(cap.NodeIDs.begin(), cap.NodeIDs.end());
    cap.NodeIDs.erase(std::unique(cap.NodeIDs.begin(), cap.NodeIDs.end()), cap.NodeIDs.end());
    out.push_back(std::move(cap));
  }
  return out;
}

void TransportPluginManager::EnableBuiltinTailcat() {
  std::lock_guard lk(mu_);
  if (!closed_) builtinTailcat_ = true;
}

bool TransportPluginManager::UsesBuiltinTailcat() {
  std::lock_guard lk(mu_);
  return builtinTailcat_;
}

// A built-in tailcat record survives this only if EnableBuiltinTailcat ran earlier; otherwise it
// counts as unusable and is disabled with the rest.
void TransportPluginManager::EnableBuiltinOnly() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  builtinOnly_ = true;
  for (auto& [id, r] : plugins_) {
    if (usableLocked(r)) continue;
    // The new generation makes a validation already under way in Initialize discard its result.
    ++r.generation;
    r.snap.Enabled = false;
    setState(r.snap, "disabled", "platform");
  }
}

bool TransportPluginManager::UsesBuiltinOnly() {
  std::lock_guard lk(mu_);
  return builtinOnly_;
}

std::vector<TransportPluginSnapshot> TransportPluginManager::Snapshots() {
  std::lock_guard lk(mu_);
  // The keys view the pluginID strings inside the session maps, so they are valid only while the
  // lock keeps those entries in place.
  std::map<std::string_view, std::vector<std::string>> versions;
  for (const auto& [p, s] : processes_) versions[s.pluginID].push_back(s.version);
  // Built-in probe sessions are left out here, as they are from the session count in
  // takeSessionsLocked; process sessions are included even for probes.
  for (const auto& [p, s] : builtinSessions_)
    if (!s.probe) versions[s.pluginID].push_back(s.version);
  std::vector<TransportPluginSnapshot> out;
  out.reserve(plugins_.size());
  for (const auto& [id, r] : plugins_) {
    out.push_back(r.snap);
    auto it = versions.find(id);
    if (it == versions.end()) continue;
    auto& v = it->second;
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    out.back().ActiveVersions = std::move(v);
  }
  return out;
}

void TransportPluginManager::RecordProbe(std::string_view pluginID, int64_t handshakeMs, double goodputMbps,
                                         bool success) {
  std::lock_guard lk(mu_);
  Record* r = closed_ ? nullptr : recordLocked(pluginID);
  if (!r) return;
  // A NaN, infinite or negative rate makes the probe a failure, whatever the caller reported, and
  // keeps the value out of the snapshot.
  if (!std::isfinite(goodputMbps) || goodputMbps < 0) {
    goodputMbps = 0;
    success = false;
  }
  r->snap.HandshakeMs = std::max<int64_t>(handshakeMs, 0);
  r->snap.ProbeGoodputMbps = goodputMbps;
  r->snap.ProbeSuccess = success;
  r->snap.ProbeAt = clock_->WallNow();
  r->snap.Stage = "application-probe";
  if (success)
    r->snap.Error.clear();
  else
    r->snap.Error = kProbeFailed;
}

void TransportPluginManager::RecordTransfer(std::string_view pluginID, int64_t bytes, Duration elapsed,
                                            bool finished, bool success) {
  std::lock_guard lk(mu_);
  Record* r = closed_ ? nullptr : recordLocked(pluginID);
  if (!r) return;
  double goodput = 0;
  // Bytes become megabits per second: 12,500,000 bytes in 2 s are 100,000,000 bits, hence 50. A
  // negative byte count or an elapsed time of zero or less leaves 0, which also avoids dividing by
  // zero.
  if (bytes >= 0 && elapsed > Duration::zero()) {
    const double seconds = std::chrono::duration<double>(elapsed).count();
    goodput = static_cast<double>(bytes) * 8 / seconds / 1000000;
  }
  // A rate above the limit is discarded as 0, not cut down to the limit.
  if (!std::isfinite(goodput) || goodput < 0 || goodput > kMaxGoodputMbps) goodput = 0;
  r->snap.GoodputMbps = goodput;
  r->snap.Stage = "transfer";
  r->snap.Error.clear();
  // A progress report ends here and leaves the plugin selected; a finished transfer releases the
  // selection whether or not it succeeded.
  if (!finished) return;
  r->snap.Selected = false;
  if (success) {
    r->snap.Stage = "transfer-complete";
  } else {
    r->snap.Stage = "transfer-failed";
    r->snap.Error = kTransferFailed;
  }
}

void TransportPluginManager::MarkSelectedNode(std::string_view pluginID, std::string_view nodeID) {
  std::lock_guard lk(mu_);
  if (closed_) {
    for (auto& [id, r] : plugins_) r.snap.Selected = false;
    return;
  }
  // An unknown ID returns before the loop, so the current selection is kept. A known one becomes
  // the sole selected plugin, its old transfer rate is reset, and an empty nodeID clears the node.
  if (!recordLocked(pluginID)) return;
  for (auto& [id, r] : plugins_) {
    r.snap.Selected = id == pluginID;
    if (!r.snap.Selected) continue;
    r.snap.GoodputMbps = 0;
    r.snap.NodeID = nodeID;
  }
}

// Overrides an earlier "transfer-failed" stage and its error, but leaves the measured rate alone.
void TransportPluginManager::ConfirmTransfer(std::string_view pluginID) {
  std::lock_guard lk(mu_);
  Record* r = closed_ ? nullptr : recordLocked(pluginID);
  if (!r) return;
  r->snap.Stage = "transfer-complete";
  r->snap.Error.clear();
  r->snap.Selected = false;
}

// Removes the matching sessions from both maps and passes their ownership to the caller, who can
// close them after releasing the lock.
std::vector<std::shared_ptr<TransportPluginLiveSession>> TransportPluginManager::takeSessionsLocked(
    std::string_view id, bool cancel) {
  std::vector<std::shared_ptr<TransportPluginLiveSession>> out;
  for (Sessions* set : {&processes_, &builtinSessions_}) {
    for (auto it = set->begin(); it != set->end();) {
      if (!id.empty() && it->second.pluginID != id) {
        ++it;
        continue;
      }
      // Built-in probes do not count as active, so taking one must not lower the number; the clamp
      // below keeps it from going negative.
      const bool counted = it->second.kind == TransportPluginSessionKind::Process || !it->second.probe;
      if (Record* r = recordLocked(it->second.pluginID); r && counted)
        r->snap.ActiveSessions = std::max<int64_t>(r->snap.ActiveSessions - 1, 0);
      // Cancel has to run before the move on the next line, which empties the pointer.
      if (cancel) it->second.session->Cancel();
      out.push_back(std::move(it->second.session));
      it = set->erase(it);
    }
  }
  return out;
}

Status TransportPluginManager::Close() {
  std::vector<std::shared_ptr<TransportPluginLiveSession>> sessions;
  {
    std::lock_guard lk(mu_);
    // A second call returns Ok at once and does not wait for sessions that the first may still be
    // closing.
    if (closed_) return Ok();
    // Set in the same locked section that takes the sessions, so an Initialize waiting on a check
    // sees it afterwards and leaves the "closed" states untouched.
    closed_ = true;
    sessions = takeSessionsLocked({}, false);
    for (auto& [id, r] : plugins_) setState(r.snap, "closed", "shutdown");
  }
  std::vector<Error> errs;
  // One failed close does not stop the others; the errors are collected and joined.
  for (const auto& s : sessions)
    if (auto st = s->Close(); !st) errs.push_back(st.error());
  if (Error joined = errors::Join(errs)) return Fail(std::move(joined));
  return Ok();
}

std::optional<TransportPluginConfig> TransportPluginManager::Config(std::string_view pluginID) {
  std::lock_guard lk(mu_);
  const Record* r = recordLocked(pluginID);
  if (!r) return std::nullopt;
  return r->config;
}

// Nullopt means there is no record, while 0 is the valid generation of a fresh one.
std::optional<uint64_t> TransportPluginManager::Generation(std::string_view pluginID) {
  std::lock_guard lk(mu_);
  const Record* r = recordLocked(pluginID);
  if (!r) return std::nullopt;
  return r->generation;
}

}  // namespace pelorvane::core
