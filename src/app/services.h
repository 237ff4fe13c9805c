// What the App uses of the subsystems that are built later: one interface
// per subsystem with the operations the start-up, the shutdown and the shell's
// bound operations call. NewNotBuiltServices gives implementations that do
// nothing and say so in the log; each subsystem replaces its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "core/netinfo/nat_detection.h"
#include "core/netinfo/network_profile.h"
#include "core/netinfo/port_mapping.h"
#include "common/signal_payloads.h"
#include "common/transport_plugin_snapshot.h"
#include "core/startup/startup_gate.h"
#include "core/startup/startup_probe.h"
#include "transfer/transport_path.h"

namespace pelorvane::common {
struct SignalMessage;
struct TransportPluginCatalog;
}
namespace pelorvane::online {
struct OnlinePolicyControl;
}
namespace pelorvane::core {
class P2PManager;
class TransportPluginHost;
}

namespace pelorvane::auth {
class HTTPClient;
class LoginState;
}

namespace pelorvane::app {

class SignalConn;
class PeerConnectionHandle;
class TransportPluginHostFactory;

// ---- direct connectivity ----

struct StartupNetworkProbeStatus {
  // "not_started", "probing", "completed", "failed", "timeout", "cancelled"
  std::string status = "not_started";
  int64_t remainingSeconds = 0;
  int64_t startedAtUnixMs = 0;
  int64_t deadlineUnixMs = 0;
  int64_t completedAtUnixMs = 0;  // left out of the JSON when 0
  std::string networkJson = "null";  // JSON text of the "network" member
  std::string pluginsJson = "null";  // JSON text of the "plugins" member
  std::string configurationError;
};

struct BandwidthSample {
  std::string direction;  // "upload" or "download"
  double mbps = 0;
  std::string source;
  int64_t at = 0;
};
struct BandwidthHistory {
  std::vector<BandwidthSample> samples;
};

// One WebRTC peer session of a room.
class P2PManager {
 public:
  virtual ~P2PManager() = default;
  // Safe on a closed manager.
  virtual Status Close() = 0;
  virtual Status Start() { return Ok(); }
  // The room socket the manager signals over.
  virtual void SetConn(std::shared_ptr<SignalConn>) {}
  // Recomputes the observed path (publishing it to the handler when it
  // changed) and returns it; Generation 0 before a peer connection exists.
  virtual transfer::P2PPathState RefreshPathState() { return {}; }
  // Receives every changed path of this manager.
  virtual void SetPathStateHandler(std::function<void(const transfer::P2PPathState&)>) {}
  // The current peer connection; none before Start and after Close.
  virtual std::shared_ptr<PeerConnectionHandle> PeerConnection() { return nullptr; }
  // New TURN servers; a live link keeps going.
  virtual Status ApplyTURNConfig(const common::TURNServerConfig&) { return Ok(); }
  virtual void SetRelayOnly(bool) {}
  virtual Status ResetConnection() { return Ok(); }
  virtual Status CreateDataChannel() { return Fail("peer session not built"); }
  virtual Status SendOffer() { return Fail("peer session not built"); }
  virtual bool IsReady() { return false; }
  // The core manager under the session (its data channel and message
  // hooks); none for a session not built on one.
  virtual std::shared_ptr<core::P2PManager> CoreManager() { return nullptr; }
};

// What a room's peer session is made with.
struct PeerSessionSettings {
  std::string room;
  std::string clientID;
  common::TURNServerConfig turn;  // currentTURNConfig
  std::shared_ptr<SignalConn> socket;
  std::mutex* writeMu = nullptr;  // the App's signalling write lock
  Context context = Context::Background();
  std::function<void(std::span<const uint8_t>)> onMessage;
  std::function<void()> onConnected;
  // Called when the session may have become ready (IsReady).
  std::function<void()> onReadyChange;
  // The member its signals go to (the active task's peer).
  std::function<std::string()> signalTarget;
};

class DirectConnectivity {
 public:
  virtual ~DirectConnectivity() = default;
  virtual bool Built() const = 0;
  // Starts the start-up network probe once (90 s deadline); returns at once.
  virtual void StartStartupNetworkProbe() = 0;
  virtual StartupNetworkProbeStatus GetStartupNetworkProbeStatus() = 0;
  // The probe's run (none before it started).
  virtual std::shared_ptr<core::StartupNetworkProbe> StartupProbe() { return nullptr; }
  // Runs on a background task: runtime folder, peer host, NAT type, profile.
  virtual void InitNetworkProfile(const Context& ctx) = 0;
  // This client's public IP ("" when unknown); warms the cache.
  virtual std::string QueryPublicIP(const Context& ctx, std::string_view serverHost) = 0;
  virtual void ResetPunchSession() = 0;
  virtual Result<BandwidthHistory> LoadRuntimeBandwidthHistory() = 0;
  // The runtime network profile as stored.
  virtual Result<core::NetworkProfile> LoadNetworkProfile() { return Fail("network profile not built"); }
  // The start-up network probe (never fails; every problem is a state). With
  // no STUN server given, the public list of NAT type detection is probed.
  virtual core::StartupNetworkProbeResult ProbeStartupNetwork(const Context& ctx,
                                                              const std::vector<std::string>& stunServers,
                                                              const std::vector<std::string>& turnURLs,
                                                              std::string_view turnUsername,
                                                              std::string_view turnCredential) {
    return core::ProbeStartupNetwork(ctx, {}, {}, "", "", {});
  }

  // ---- what a joined room uses (nothing until the subsystem is built) ----
  // A fresh peer session for the room.
  virtual std::shared_ptr<P2PManager> NewP2PManager(const PeerSessionSettings&) { return nullptr; }
  // Router port mappings for the local listener.
  virtual void EnsureLocalPortMapping(const Context&) {}
  // Deletes every router port mapping (shutdown; within about 1.5 s).
  virtual void ClosePortMappings() {}
  // The relay listener's TCP port mapped on the router as the current relay
  // listener (an earlier one's mapping goes); nothing while mapping is off.
  virtual core::PortMappingOutcome MapRelayListenerPort(const Context&, std::string_view /*listenAddr*/) {
    return {};
  }
  // The relay listener closed: its mapping goes.
  virtual void ReleaseRelayListenerPort() {}
  // A new TURN configuration: the peer host (when one runs) restarts with a
  // new identity and ports.
  virtual void RefreshPeerHost() {}
  // One NAT type detection run over the configured servers and the public
  // list (may take long); nullopt while detection is not built.
  virtual std::optional<core::NATDetectionResult> DetectNATType(const Context&,
                                                                const std::vector<std::string>& configured) {
    return std::nullopt;
  }
  // The network profile's detection: the cached type when known, else up to
  // three runs with growing time-outs.
  virtual core::NATProfileDetection DetectNATTypeForProfile(const Context&, std::string_view cached, Duration base,
                                                            const std::vector<std::string>& configured) {
    Error e("nat detection not built");
    return {"Unknown", "", e, e};
  }
  // The fresh cached public IP, else the local IP.
  virtual std::string PreferPublicIP() { return ""; }
  // Rebuilds the network profile from a detection result (runs on a task of
  // its own; the result's error also stands as the final error).
  virtual void PersistNetworkProfile(const core::NATDetectionResult&) {}
  // This client's "p2p_advertise" / "network_model" message as JSON text; an
  // error when there is nothing to send (no profile, not ready, not forced).
  virtual Result<std::string> P2PAdvertiseMessage(std::string_view room, std::string_view clientID, bool force) {
    return Fail("network profile not built");
  }
  virtual Result<std::string> NetworkModelMessage(std::string_view room, std::string_view clientID) {
    return Fail("network profile not built");
  }
};

// ---- online transfer routes ----

class OnlineRoutes {
 public:
  virtual ~OnlineRoutes() = default;
  virtual bool Built() const = 0;
  // Deletes delivery records older than 7 days; nothing for "" or a missing folder.
  virtual void PruneOnlineDeliveryRecords(const std::filesystem::path& dir, WallTime now) = 0;
  // A control message of a session that is no longer running: answered
  // from the delivery records in dir when they know it. Runs on a task of
  // its own; only called when Built().
  virtual void ReplayStoredOnlineDelivery(const Context& ctx, const common::SignalMessage& msg,
                                          const online::OnlinePolicyControl& control,
                                          const std::filesystem::path& dir) {}
};

// ---- adaptive transport and transport plugins ----

class TransportPlugins {
 public:
  virtual ~TransportPlugins() = default;
  virtual bool Built() const = 0;
  // Once per process: plugin context from the shell context, manager, the
  // client diagnostics reporter; returns at once.
  virtual void InitTransportPlugins(const Context& shellCtx) = 0;
  // Cancels the start-up probe and the plugin context, closes the plugins.
  virtual void CloseTransportPlugins() = 0;
  // Waits for the plugin tasks (they end with the plugin context).
  virtual void JoinTransportPlugins() {}
  // Starts the component warm-up once (document ready).
  virtual void RunBackgroundComponentWarmup() = 0;
  // The transfer, room or plugin state changed; reset gives every component
  // new tries.
  virtual void NotifyComponentWarmup(bool reset) = 0;
  // The plugin manager, or none (called under the App's lock).
  virtual std::shared_ptr<core::TransportPluginHost> ManagerLocked() { return nullptr; }
  // A catalog the server pushed.
  virtual void ApplyTransportPluginCatalog(const common::TransportPluginCatalog&) {}
  // The room socket's "config" arrived (connected) or its read loop ended.
  virtual void SetComponentWarmupConnection(const std::shared_ptr<SignalConn>&, bool /*connected*/) {}
  // The page's plugin panel: snapshots in plugin-ID order, and its actions.
  virtual std::vector<common::TransportPluginSnapshot> GetTransportPluginStatus() { return {}; }
  virtual Status SetTransportPluginEnabled(std::string_view, bool) { return Fail("transport plugins not available"); }
  virtual Status StopTransportPlugin(std::string_view) { return Fail("transport plugins not available"); }
  virtual Status ResumeTransportPlugin(std::string_view) { return Fail("transport plugins not available"); }
  // Why the local plugin configuration was refused; empty when it was not.
  virtual std::string ManifestError() { return ""; }
};

// ---- relay contribution and the background relay service ----

// The background relay service as the page sees it.
struct ServiceStatus {
  std::string state;      // "not_installed" and "unknown" count as not installed; "conflict"
  std::string startType;  // "automatic" starts with the system
  std::string name;       // the registration's name; empty without the capability
  uint32_t pid = 0;
  std::string ipc;        // "up", "down" or "unsupported"
  bool ready = false;
  bool connected = false;
  std::string version, groupKey, serverHost, clientID;  // from its "status" reply
  bool compatible = false;  // same version and server host as this client
  std::string output;       // the registered command line
};

// The self-test of the background relay service.
struct ServiceHealthCheck {
  bool hasServiceBinary = false;
  std::string serviceBinary;
  std::string serviceState;
  std::string ipcState;
  std::string desktopVersion;
  std::string serviceVersion;
  bool versionMatches = false;
  std::string message;
};
struct HeadlessRuntimeStatus {
  int64_t forwardedBytesSession = 0;
};

class RelayContribution {
 public:
  virtual ~RelayContribution() = default;
  virtual bool Built() const = 0;
  virtual Status ReconcileRelayServiceOwnership(std::string_view reason, bool actionSucceeded) = 0;
  virtual Result<ServiceStatus> GetServiceStatus() = 0;
  virtual Result<std::string> ServiceInstall(bool manual) = 0;
  virtual Result<std::string> ServiceUninstall() = 0;
  virtual Result<HeadlessRuntimeStatus> ReadHeadlessRuntimeStatus(Duration timeout) = 0;
  // Hands the background relay service the room and the current settings.
  virtual Status SyncRelayServiceConfig(std::string_view room) { return Ok(); }
  virtual void StopRelayListener() {}
};

// ---- account ----

class Account {
 public:
  virtual ~Account() = default;
  virtual bool Built() const = 0;
  virtual void InitAuth() = 0;
  virtual void StopAuthFlow() = 0;
  // (endpoint, challenge, room key, sender id) -> (public key, signature).
  using RouteDeviceSigner = std::function<std::pair<std::string, std::string>(
      std::string_view, std::string_view, std::string_view, std::string_view)>;
  // The route identity's signer; none without an account route identity.
  virtual RouteDeviceSigner RouteSigner() { return nullptr; }
  // The account's bound operations (argsJson: the arguments as a JSON
  // array); nullopt for any other operation.
  virtual std::optional<Result<std::string>> Call(std::string_view op, std::string_view argsJson) {
    return std::nullopt;
  }
  // The account client and the login state the offline rooms use (none
  // before InitAuth or without the subsystem).
  virtual std::shared_ptr<auth::HTTPClient> AccountHTTP() { return nullptr; }
  virtual std::shared_ptr<auth::LoginState> AccountLogin() { return nullptr; }
};

// ---- folder sync ----

class FolderSync {
 public:
  virtual ~FolderSync() = default;
  virtual bool Built() const = 0;
  virtual void InitFolder() = 0;
  virtual void StopFolderEngines() = 0;
  // Restarts the device handshake (after a sign-in).
  virtual void StartFolderHandshake() {}
  // Raises the device handshake's account generation: a handshake still in
  // flight for the previous identity keeps none of its answer.
  virtual void InvalidateAccount() {}
  // The folder pages' bound operations (argsJson: the arguments as a JSON
  // array); nullopt for any other operation.
  virtual std::optional<Result<std::string>> Call(std::string_view op, std::string_view argsJson) {
    return std::nullopt;
  }
};

// ---- installation and self-update ----

class SelfUpdate {
 public:
  virtual ~SelfUpdate() = default;
  virtual bool Built() const = 0;
  virtual void InitUpgradeState() = 0;
  virtual void ApplyStagedUpgradeOnStartup() = 0;
  // Background tasks; both end when ctx ends.
  virtual void CleanupOldVersions(const Context& ctx) = 0;
  virtual void UpgradeLoop(const Context& ctx) = 0;
  // The update indicator's view, as JSON ("GetUpgradeState").
  virtual Result<std::string> GetUpgradeState() = 0;
};

// ---- transfer report outbox ----

class TransferReports {
 public:
  virtual ~TransferReports() = default;
  virtual bool Built() const = 0;
  virtual void EnsureTransferReportOutbox() = 0;
  virtual void StopTransferReportOutbox() = 0;
};

struct Services {
  std::shared_ptr<DirectConnectivity> direct;
  std::shared_ptr<OnlineRoutes> online;
  std::shared_ptr<TransportPlugins> plugins;
  // Makes the plugin host for the plugin set-up; none: no plugin host.
  std::shared_ptr<TransportPluginHostFactory> pluginHost;
  std::shared_ptr<RelayContribution> relay;
  std::shared_ptr<Account> account;
  std::shared_ptr<FolderSync> folder;
  std::shared_ptr<SelfUpdate> update;
  std::shared_ptr<TransferReports> reports;
};

using ServiceLog = std::function<void(std::string_view line)>;

// Fills every unset member with an implementation that does nothing and
// writes "[<subsystem>] <operation>: not built yet" through log (the relay
// contribution and the plugin set-up are the App's own: it fills those).
void FillNotBuiltServices(Services& s, ServiceLog log);

}  // namespace pelorvane::app
