/*
 * Implements the process-wide direct-connectivity services by forwarding to long-lived core
 * objects: a public IP cache, a NAT detector, an optional port mapping keeper, a peer host and a
 * start-up probe. Options are fixed at construction, while App behaviour arrives later through
 * hooks. Methods copy hooks under mu_ and call them after releasing it, since mu_ is not recursive
 * and rebuild steps take it again. A profile rebuild creates the peer host; refreshing that host
 * and mapping its ports have nothing to work on before then. Messages to the room load the saved
 * profile, apply the relay policy, then the relay runtime, and encode the result.
 */
#include "app/direct/direct_network.h"

#include <fmt/format.h>

#include "app/direct/room_peer_session.h"
#include "app/signalling/room_signalling.h"
#include "config/deployment.h"
#include "core/p2p/p2p_signal.h"
#include "base/diag_log.h"
#include "base/files.h"
#include "config/app_config.h"
#include "core/netinfo/bandwidth_history.h"
#include "core/netinfo/port_mapping.h"
#include "core/relay/relay_contribution_policy.h"

namespace pelorvane::app {

// Leaves the clock, file paths, logs and test overrides at their defaults; the DirectNetwork
// constructor replaces a null clock.
DirectNetworkOptions DirectNetworkOptionsFor(const config::AppConfig* cfg) {
  DirectNetworkOptions o;
  o.publicStunServers = config::GetPublicSTUNServers(cfg);
  o.extraCAFile = SignalingExtraCAFile(cfg, "");
  o.geolocationHost = config::GetGeolocationHost(cfg);
  o.speedTestHost = config::GetSpeedTestHost(cfg);
  o.publicTURNEndpoint = config::GetPublicTURNEndpoint(cfg);
  // Derived from the list set above, so publicStunServers has to be filled first.
  o.peerStunURLs = PeerSTUNURLs(o.publicStunServers);
  o.portMappingGateway = config::GetPortMappingGateway(cfg);
  return o;
}

std::vector<std::string> PeerSTUNURLs(const std::vector<std::string>& publicServers) {
  const std::vector<std::string> deployed(std::begin(config::kPublicSTUNServers), std::end(config::kPublicSTUNServers));
  // The comparison is exact, order included: the deployed servers in another order take the path
  // below. There each "host:port" becomes "stun:host:port", and an empty list gives no URLs.
  if (publicServers == deployed) return core::DefaultPeerSTUNURLs();
  std::vector<std::string> out;
  for (const auto& s : publicServers) out.push_back("stun:" + s);
  return out;
}

std::shared_ptr<P2PManager> DirectNetwork::NewP2PManager(const PeerSessionSettings& settings) {
  return NewRoomPeerSession(settings, opts_.peerStunURLs);
}

DirectNetwork::DirectNetwork(DirectNetworkOptions options) : opts_(std::move(options)) {
  // Has to come first: the IP cache, the NAT detector and the port mapper below each take a copy
  // of this pointer.
  if (!opts_.clock) opts_.clock = Clock::Real();
  publicIP_ = std::make_unique<core::PublicIPCache>(core::PublicIPOptions{opts_.clock, opts_.extraCAFile});
  core::NatDetectorOptions n;
  n.clock = opts_.clock;
  n.publicServers = opts_.publicStunServers;
  n.check = opts_.natCheck;
  n.log = opts_.stdLog;
  nat_ = std::make_unique<core::NatDetector>(std::move(n));
  // Three cases: absent leaves keeper_ null, which the port mapping methods test for; an empty
  // string keeps the mapper's own gateway lookup; any other value pins both the gateway and the
  // SSDP target to that one router.
  if (opts_.portMappingGateway) {
    core::PortMappingKeeperOptions k;
    k.clock = opts_.clock;
    k.mapper.clock = opts_.clock;
    k.mapper.localIP = opts_.portMappingLocalIP;
    if (!opts_.portMappingGateway->empty()) {
      k.mapper.gateway = [gw = *opts_.portMappingGateway]() -> Result<std::string> { return gw; };
      k.mapper.ssdpUnicast = *opts_.portMappingGateway;
    }
    k.log = [this](std::string_view line) { logStd(line); };
    keeper_ = std::make_unique<core::PortMappingKeeper>(std::move(k));
  }
}

// The host and probe are moved out under the lock but stopped after it is released, so a callback
// that asks for peerHost() or StartupProbe() meanwhile gets null instead of deadlocking on mu_.
DirectNetwork::~DirectNetwork() {
  std::unique_ptr<core::LibP2PManager> host;
  std::shared_ptr<core::StartupNetworkProbe> probe;
  {
    std::lock_guard lk(mu_);
    host = std::move(host_);
    probe = std::move(probe_);
  }
  if (probe) probe->Cancel();
  if (keeper_) keeper_->Close();
  if (host) (void)host->Stop();
}

void DirectNetwork::logStd(std::string_view line) const {
  if (opts_.stdLog)
    opts_.stdLog(line);
  else
    DiagnosticLog(line);
}

void DirectNetwork::notBuilt(std::string_view op) const {
  if (opts_.log) opts_.log(fmt::format("[network] {}: not built yet", op));
}

namespace {

// The listeners of the peer host.
constexpr std::string_view kPeerHostRole = "peer-host";
// Mappings are filed in the keeper under these roles. Map and Release for one listener must use
// the same role, and the two roles must differ so that releasing one listener does not name the
// other.
constexpr std::string_view kRelayListenerRole = "relay-listener";

StartupNetworkProbeStatus pageStatus(const core::StartupProbeStatus& s) {
  StartupNetworkProbeStatus out;
  out.status = s.status;
  out.remainingSeconds = s.remainingSeconds;
  out.startedAtUnixMs = s.startedAtUnixMs;
  out.deadlineUnixMs = s.deadlineUnixMs;
  out.completedAtUnixMs = s.completedAtUnixMs;
  out.networkJson = s.networkJson;
  out.configurationError = s.configurationError;
  return out;
}

}  // namespace

// Takes the STUN and TURN settings once, at the start: the probe works on copies, so later changes
// to the configuration or the hooks do not reach it. Without hooks it runs with empty lists and
// reports to nobody.
void DirectNetwork::StartStartupNetworkProbe() {
  ProfileHooks hooks;
  {
    std::lock_guard lk(mu_);
    if (probe_) return;  // one probe per process
    hooks = hooks_;
  }
  std::vector<std::string> stun = hooks.stunServers ? hooks.stunServers() : std::vector<std::string>{};
  common::TURNServerConfig turn = hooks.turnConfig ? hooks.turnConfig() : common::TURNServerConfig{};
  auto emit = hooks.emitProbeStatus;
  auto probe = core::StartupNetworkProbe::Start(
      Context::WithClock(opts_.clock),
      [this, stun, turn](const Context& ctx) {
        core::StartupNetworkProbeResult r = ProbeStartupNetwork(ctx, stun, turn.urls, turn.username, turn.credential);
        core::StartupProbeOutcome out;
        // Only the state "failed" counts as a failure; any other state is shown as "completed",
        // with the details left to the JSON.
        out.status = r.State == "failed" ? "failed" : "completed";
        out.networkJson = core::StartupNetworkProbeResultJson(r);
        return out;
      },
      [emit](const core::StartupProbeStatus& s) {
        if (emit) emit(pageStatus(s));
      });
  std::lock_guard lk(mu_);
  if (!probe_) probe_ = std::move(probe);
}

StartupNetworkProbeStatus DirectNetwork::GetStartupNetworkProbeStatus() {
  auto p = StartupProbe();
  // Before a probe exists the page gets a default-constructed status.
  return p ? pageStatus(p->Snapshot()) : StartupNetworkProbeStatus{};
}

std::shared_ptr<core::StartupNetworkProbe> DirectNetwork::StartupProbe() {
  std::lock_guard lk(mu_);
  // Returns shared ownership, so a caller can go on using the probe after the destructor has taken
  // it out of probe_.
  return probe_;
}
void DirectNetwork::ResetPunchSession() {
  ProfileHooks h;
  {
    std::lock_guard lk(mu_);
    h = hooks_;
  }
  if (h.resetPunchSession) h.resetPunchSession();
}

std::string DirectNetwork::QueryPublicIP(const Context& ctx, std::string_view serverHost) {
  return publicIP_->Query(ctx, serverHost);
}

std::string DirectNetwork::PreferPublicIP() { return publicIP_->Prefer(); }

Result<BandwidthHistory> DirectNetwork::LoadRuntimeBandwidthHistory() {
  // A failed load is returned as an error, while a history without samples gives an empty list.
  // Sample times become whole seconds since the clock's epoch, with the fraction cut off: 12.9 s
  // becomes 12.
  auto h = opts_.bandwidthHistoryPath.empty() ? core::LoadRuntimeBandwidthHistory()
                                              : core::LoadBandwidthHistory(opts_.bandwidthHistoryPath);
  if (!h) return Fail(h.error());
  BandwidthHistory out;
  for (const auto& s : h->Samples) {
    out.samples.push_back(BandwidthSample{
        s.Direction, s.Mbps, s.Source,
        std::chrono::duration_cast<std::chrono::seconds>(s.At.time_since_epoch()).count()});
  }
  return out;
}

core::StartupNetworkProbeResult DirectNetwork::ProbeStartupNetwork(const Context& ctx,
                                                                   const std::vector<std::string>& stunServers,
                                                                   const std::vector<std::string>& turnURLs,
                                                                   std::string_view turnUsername,
                                                                   std::string_view turnCredential) {
  core::StartupProbeOptions o;
  o.defaultStunServers = opts_.publicStunServers;
  o.extraCAFile = opts_.extraCAFile;
  return core::ProbeStartupNetwork(ctx, stunServers, turnURLs, turnUsername, turnCredential, o);
}

std::optional<core::NATDetectionResult> DirectNetwork::DetectNATType(const Context& ctx,
                                                                     const std::vector<std::string>& configured) {
  return nat_->Detect(ctx, configured);
}

// Uses the same detector as rebuildSteps, so a server that answers here can be the one a later
// rebuild measures when its NAT type is "cached".
core::NATProfileDetection DirectNetwork::DetectNATTypeForProfile(const Context& ctx, std::string_view cached,
                                                                 Duration base,
                                                                 const std::vector<std::string>& configured) {
  return nat_->DetectForProfile(ctx, cached, base, configured);
}

// ---- the network profile

void DirectNetwork::SetProfileHooks(ProfileHooks hooks) {
  // Replaces the whole set at once. Rebuild steps made earlier keep most of the hooks they copied.
  std::lock_guard lk(mu_);
  hooks_ = std::move(hooks);
}

core::LibP2PManager* DirectNetwork::peerHost() {
  std::lock_guard lk(mu_);
  // A borrowed pointer: DirectNetwork owns the host. Once created it is refreshed in place and not
  // replaced, and it goes away with the destructor.
  return host_.get();
}

// Gathers everything a rebuild calls back into. As a side effect it creates the peer host, so both
// InitNetworkProfile and PersistNetworkProfile can be what brings the host into being.
core::ProfileRebuildSteps DirectNetwork::rebuildSteps(const Context& ctx) {
  ProfileHooks h;
  {
    std::lock_guard lk(mu_);
    h = hooks_;
    // The host is built with the context of whichever call comes first; later calls keep that
    // host, and their context serves only detection and measurement.
    if (!host_) host_ = std::make_unique<core::LibP2PManager>(ctx);
  }
  core::ProfileRebuildSteps s;
  s.clientID = h.clientID ? h.clientID() : "";
  s.now = [clock = opts_.clock] { return clock->WallNow(); };
  s.profilePath = opts_.networkProfilePath;
  // With no path set, the directory step stays unset as well.
  if (!s.profilePath.empty()) {
    s.ensureDir = [dir = s.profilePath.parent_path()]() -> Result<std::filesystem::path> {
      if (Status st = MkdirAll(dir, 0755); !st) return Fail(st.error());
      return dir;
    };
  }
  s.host = [this] { return peerHost(); };
  // Read once and shared by the detect and prepare steps, so the fallback server below is picked
  // from the same list that detection used.
  const std::vector<std::string> configured = h.stunServers ? h.stunServers() : std::vector<std::string>{};
  // The configured servers are fixed by now, but the cached NAT type is read when the step runs,
  // so a type set in between is seen.
  s.detect = [this, ctx, h, configured] {
    return nat_->DetectForProfile(ctx, h.cachedNATType ? h.cachedNATType() : "", core::kNATProfileBaseTimeout,
                                  configured);
  };
  s.prepare = [this, ctx, configured](const core::ProfileInputs& in) {
    core::ProfileMeasureOptions m;
    // A cached type names no server: probe the one that last answered here,
    // else the first one detection would try.
    m.stunServer = in.server;
    // Example: with in.server "cached", no last answer and an order of B, A, server B is measured.
    // If the ordered list is empty too, stunServer stays "".
    if (in.server == "cached") {
      m.stunServer = nat_->LastAnsweredServer();
      if (m.stunServer.empty()) {
        auto ordered = nat_->OrderServers(configured);
        m.stunServer = ordered.empty() ? "" : ordered.front();
      }
    }
    m.turnEndpoint = opts_.publicTURNEndpoint;
    m.assessment.geolocationHost = opts_.geolocationHost;
    m.assessment.speedTestHost = opts_.speedTestHost;
    m.assessment.extraCAFile = opts_.extraCAFile;
    m.assessment.clock = opts_.clock;
    m.bandwidthHistoryPath = opts_.bandwidthHistoryPath;
    m.clock = opts_.clock;
    return core::PrepareNetworkProfile(ctx, in, core::kProfileAssessmentBudget, m);
  };
  // Goes through withRelayPolicy, which reads hooks_ afresh, so this step follows a later
  // SetProfileHooks, unlike the hooks copied into h.
  s.applyRelayPolicy = [this](const core::NetworkProfile& p) { return withRelayPolicy(p); };
  s.setNATType = h.setNATType;
  s.sendNetworkModel = h.sendNetworkModel;
  s.sendP2PAdvertise = h.sendP2PAdvertise;
  s.stdLog = opts_.stdLog ? opts_.stdLog : DiagnosticLog;
  s.windowLog = h.windowLog;
  s.writeLog = h.writeLog;
  return s;
}

bool DirectNetwork::profileWired() {
  std::lock_guard lk(mu_);
  // The clientID hook stands for the whole set: profile work is held back until it is present.
  return static_cast<bool>(hooks_.clientID);
}

void DirectNetwork::InitNetworkProfile(const Context& ctx) {
  if (!profileWired()) return notBuilt("initNetworkProfileAsync");
  core::RebuildNetworkProfile(rebuildSteps(ctx));
}

void DirectNetwork::PersistNetworkProfile(const core::NATDetectionResult& r) {
  if (!profileWired()) return;
  core::NATProfileDetection d{r.NATType, r.Server, r.Err, r.Err};
  core::PersistNetworkProfile(rebuildSteps(Context::Background()), d);
}

Result<core::NetworkProfile> DirectNetwork::loadProfile() const {
  return opts_.networkProfilePath.empty() ? core::LoadRuntimeNetworkProfile()
                                          : core::LoadNetworkProfileFromPath(opts_.networkProfilePath);
}

// Returns a new profile and leaves the argument untouched, so the loaded profile can be kept
// without the relay offer.
core::NetworkProfile DirectNetwork::withRelayPolicy(const core::NetworkProfile& p) {
  ProfileHooks h;
  {
    std::lock_guard lk(mu_);
    h = hooks_;
  }
  if (h.applyRelayPolicy) return h.applyRelayPolicy(p);
  // Without the user's settings nothing is offered.
  core::RelayPolicyState none;
  none.now = opts_.clock->WallNow();
  return core::ApplyRelayContributionPolicy(p, none);
}

// Edits the profile in place and expects one that withRelayPolicy has already been through.
void DirectNetwork::withRelayRuntime(core::NetworkProfile& p) {
  std::function<void(core::NetworkProfile&)> f;
  {
    std::lock_guard lk(mu_);
    f = hooks_.applyRelayRuntime;
  }
  if (f) f(p);
}

bool DirectNetwork::relayOptIn() {
  std::function<bool()> f;
  {
    std::lock_guard lk(mu_);
    f = hooks_.relayOptIn;
  }
  // A missing hook counts as not opted in.
  return f && f();
}

// With force, a profile that cannot be loaded is replaced by a blank one marked failed, so a
// message still goes out. Without force, a load error is returned even when the user has opted in
// to relaying.
Result<std::string> DirectNetwork::P2PAdvertiseMessage(std::string_view room, std::string_view clientID, bool force) {
  auto p = loadProfile();
  const bool optIn = relayOptIn();
  if (!p && !force) return Fail(p.error());
  core::NetworkProfile profile;
  if (p) {
    profile = *p;
  } else {
    profile.Status = core::kProfileFailed;
  }
  const WallTime now = opts_.clock->WallNow();
  // Opting in lifts only the readiness check: a profile that loads but is not ready is still
  // advertised with optIn true, and refused with both flags false.
  if (!force && !optIn && !profile.IsReady(now)) return Fail("network profile not ready");
  profile = withRelayPolicy(profile);
  withRelayRuntime(profile);
  return common::EncodeSignalMessage(core::BuildP2PAdvertiseMessageAuto(room, clientID, clientID, profile, optIn, now));
}

// Stricter than P2PAdvertiseMessage: there is no force, and opting in to relaying does not excuse
// a profile that is missing or not ready.
Result<std::string> DirectNetwork::NetworkModelMessage(std::string_view room, std::string_view clientID) {
  auto p = loadProfile();
  if (!p) return Fail(p.error());
  const WallTime now = opts_.clock->WallNow();
  if (!p->IsReady(now)) return Fail("network profile not ready");
  core::NetworkProfile sent = withRelayPolicy(*p);
  ProfileHooks h;
  {
    std::lock_guard lk(mu_);
    h = hooks_;
  }
  // The punch hook returns a new profile that replaces sent, so the relay runtime comes last and
  // writes its address and slots into the copy that is encoded.
  if (h.applyPunchMetrics) sent = h.applyPunchMetrics(sent, now);
  if (h.applyRelayRuntime) h.applyRelayRuntime(sent);
  return common::EncodeSignalMessage(core::BuildNetworkModelMessage(room, clientID, sent, relayOptIn(), now));
}

void DirectNetwork::RefreshPeerHost() {
  core::LibP2PManager* host = peerHost();
  if (!host) return;
  // If the refresh fails, the saved profile is left as it was.
  if (Status st = host->RefreshWithTURNConfig(); !st) {
    logStd(fmt::format("refresh libp2p manager with TURN config failed: {}", st.error().Message()));
    return;
  }
  // The saved profile names the new host, whose ports are the ones mapped
  // next: the room's "network_model" never names closed ports.
  auto p = loadProfile();
  // Only an existing profile is corrected; without one nothing is written.
  if (!p) return;
  p->Peer.PeerID = host->PeerID();
  p->Peer.ListenAddrs = host->ListenAddrs();
  // Picks the file by the same test as loadProfile, so the profile is written back to where it was
  // read.
  Status st = opts_.networkProfilePath.empty() ? core::SaveRuntimeNetworkProfile(&*p)
                                               : core::SaveNetworkProfileToPath(opts_.networkProfilePath, &*p);
  if (!st) logStd(fmt::format("Failed to save network profile: {}", st.error().Message()));
}

void DirectNetwork::ClosePortMappings() {
  // keeper_ stays set after this, so the destructor calls Close on it once more.
  if (keeper_) keeper_->Close();
}

std::vector<core::PortMappingLease> DirectNetwork::PortMappings() const {
  return keeper_ ? keeper_->Leases() : std::vector<core::PortMappingLease>{};
}

core::PortMappingOutcome DirectNetwork::MapRelayListenerPort(const Context& ctx, std::string_view listenAddr) {
  // With mapping off the outcome is empty: no mappings and no failures.
  if (!keeper_) return {};
  return keeper_->Map(ctx, kRelayListenerRole, listenAddr, "TCP");
}

void DirectNetwork::ReleaseRelayListenerPort() {
  if (keeper_) keeper_->Release(kRelayListenerRole);
}

// Maps the ports on the calling thread and returns when done, except for a call that finds a run
// in progress: it leaves a request and returns at once.
void DirectNetwork::EnsureLocalPortMapping(const Context& ctx) {
  if (!keeper_) {
    std::call_once(mappingOffLogged_, [this] {
      logStd(fmt::format("Port mapping off: no router named for this environment ({})",
                         config::kPortMappingGatewayVar));
    });
    return;
  }
  // One mapping at a time (each may wait two minutes for NAT-PMP): a call
  // meanwhile has the running one map once more when it ends.
  {
    std::lock_guard lk(mu_);
    if (mapping_) {
      mapAgain_ = true;
      return;
    }
    mapping_ = true;
  }
  // Requests made during a pass are merged: if two calls arrive while the first pass runs, both
  // only set mapAgain_, and one more pass serves them both.
  for (;;) {
    mapLocalPorts(ctx);
    // Taken only after mapLocalPorts returns, because that function locks mu_ through peerHost().
    // Testing mapAgain_ and clearing mapping_ under one lock means a new call is either seen here
    // or starts its own run.
    std::lock_guard lk(mu_);
    // A finished context ends the loop even with a request waiting, and clears that request.
    if (!mapAgain_ || ctx.Done()) {
      mapping_ = mapAgain_ = false;
      return;
    }
    mapAgain_ = false;
  }
}

// Needs a non-null keeper_, which EnsureLocalPortMapping has checked.
void DirectNetwork::mapLocalPorts(const Context& ctx) {
  core::LibP2PManager* host = peerHost();
  if (!host || !host->IsReady()) {
    // Without a ready host its mappings are given up, so the router does not go on forwarding to
    // ports that nobody listens on.
    keeper_->Release(kPeerHostRole);
    return;
  }
  // Takes the first listen address containing the given part; an empty result leads to an empty
  // addr, and that protocol is skipped.
  auto first = [&](std::string_view part) -> std::string {
    for (const auto& a : host->ListenAddrs())
      if (a.find(part) != std::string::npos) return a;
    return "";
  };
  for (auto [part, proto] : {std::pair{"/tcp/", "tcp"}, std::pair{"/udp/", "udp"}}) {
    const std::string addr = core::ExtractListenAddr(first(part), proto);
    if (addr.empty()) continue;
    // The address lookup takes the protocol in lower case and the keeper in upper case. proto is a
    // plain C string, so the string_view makes this compare text and not pointers.
    core::PortMappingOutcome out =
        keeper_->Map(ctx, kPeerHostRole, addr, proto == std::string_view("tcp") ? "TCP" : "UDP");
    for (const auto& m : out.mappings) logStd(fmt::format("Port mapping success: {}", core::DescribeMapping(m)));
    // One call can yield both mappings and failures, so successes and warnings are logged
    // independently.
    if (!out.failures.empty()) logStd(fmt::format("Port mapping warnings: {}", fmt::join(out.failures, "; ")));
  }
}

}  // namespace pelorvane::app
