// The plugin manager: one record per plugin ID with its configuration, its
// status and a generation, the runtime registry, the live sessions, and the
// operations that change them. Records are walked in plugin-ID order. The
// lock order is the manager's lock, then the registry's; neither is held
// while a program is validated or a session is closed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "core/plugins/plugin_alias.h"
#include "core/plugins/plugin_probe.h"
#include "core/plugins/private_relay_context.h"
#include "core/plugins/transport_plugin_config.h"
#include "core/plugins/transport_plugin_host.h"
#include "core/plugins/transport_plugin_registry.h"

namespace pelorvane::core {

inline constexpr size_t kMaxTransportPluginRecords = 34;
inline constexpr size_t kMaxLiveTransportPluginSessions = 8;

extern const Error ErrTransportPluginManagerClosed;         // "transport plugin manager closed"
extern const Error ErrTransportPluginConfigStale;           // "stale or unknown transport plugin configuration"
extern const Error ErrTransportPluginExternalUnavailable;   // "external transport components are unavailable on this platform"
extern const Error ErrTransportPluginChangedDuringValidation;  // "transport plugin configuration changed during validation"
extern const Error ErrTransportPluginUnknown;               // "unknown transport plugin"
extern const Error ErrTransportPluginDisabled;              // "transport plugin is disabled"
extern const Error ErrTransportPluginNotAvailable;          // "transport plugin is not available"
extern const Error ErrTransportPluginCheckUnavailable;      // "transport plugin executable check unavailable"
extern const Error ErrBuiltinTransportDisabled;             // "built-in transport is disabled"
extern const Error ErrTransportPluginMetadataPolicyChanged;  // "transport plugin metadata policy changed"

// Validates a plugin's program (or built-in configuration) against its
// configuration; runs without the manager's lock and honours the context.
using TransportPluginProgramCheck = std::function<Status(const Context&, const TransportPluginConfig&)>;
// Checks a relay node for the given use ("turn" for managed TURN); runs
// without the manager's lock.
using TransportPluginRelayCheck =
    std::function<Status(std::string_view pluginID, const TransportPluginRelayConfig&)>;

// A live session of a plugin: a plugin process or a built-in session.
class TransportPluginLiveSession {
 public:
  virtual ~TransportPluginLiveSession() = default;
  // Cancels the session's context. Called under the manager's lock: it
  // never blocks and never calls back into the manager.
  virtual void Cancel() = 0;
  // Ends the session and waits for it.
  virtual Status Close() = 0;
  // The program or runtime version it runs.
  virtual std::string Version() = 0;
  // Opened for a start-up probe.
  virtual bool StartupProbe() = 0;
};

enum class TransportPluginSessionKind { Process, Builtin };

class PrivateRelaySession;
class TransportPluginProcess;
struct TransportPluginControl;

// A plugin program's arguments after the private relay set-up, and the
// admitted session (none without a relay node).
struct PreparedPrivateRelay {
  std::vector<std::string> args;
  std::shared_ptr<PrivateRelaySession> session;
};

struct TransportPluginManagerOptions {
  std::shared_ptr<Clock> clock;              // the real clock when null
  TransportPluginProgramCheck programCheck;  // every validation fails without one
  TransportPluginRelayCheck relayCheck;      // no managed TURN node without one
  std::shared_ptr<platform::FileTrust> fileTrust;  // the system's when null
};

class TransportPluginManager : public TransportPluginHost {
 public:
  // Registers "etcat" and "tailcat" with their runtimes and makes a record
  // for each, then applies the manifest entries in order.
  TransportPluginManager(const std::vector<TransportPluginConfig>& manifest,
                         std::optional<std::string> executableRoot, TransportPluginManagerOptions options);
  ~TransportPluginManager() override;
  TransportPluginManager(const TransportPluginManager&) = delete;
  TransportPluginManager& operator=(const TransportPluginManager&) = delete;

  const std::optional<std::string>& ExecutableRoot() const { return executableRoot_; }

  // ---- records, states and snapshots ----
  // Validates every plugin configured on, not rejected, stopped or locally
  // disabled, one after another in ID order.
  void Initialize(const Context& ctx);
  std::vector<TransportPluginHostCapability> Capabilities() override;
  void EnableBuiltinTailcat();
  bool UsesBuiltinTailcat() override;
  void EnableBuiltinOnly();
  bool UsesBuiltinOnly();
  // Copies in ID order, with the live sessions' versions (also after Close).
  std::vector<TransportPluginSnapshot> Snapshots() override;
  void RecordProbe(std::string_view pluginID, int64_t handshakeMs, double goodputMbps, bool success) override;
  void RecordTransfer(std::string_view pluginID, int64_t bytes, Duration elapsed, bool finished,
                      bool success) override;
  void MarkSelectedNode(std::string_view pluginID, std::string_view nodeID) override;
  void MarkSelected(std::string_view pluginID) { MarkSelectedNode(pluginID, {}); }
  void ConfirmTransfer(std::string_view pluginID) override;
  // Closes once: every record "closed" / "shutdown", every live session
  // closed after the lock is released; their errors one per line.
  Status Close();

  // A copy of the plugin's configuration, if it has a record.
  std::optional<TransportPluginConfig> Config(std::string_view pluginID);
  // The record's generation, if it has a record.
  std::optional<uint64_t> Generation(std::string_view pluginID);

  // ---- registry and configuration operations ----
  Status RegisterDescriptor(const TransportPluginDescriptor& d);
  std::optional<TransportPluginDescriptor> LookupDescriptor(std::string_view pluginID);
  Status UpdateConfig(const Context& ctx, TransportPluginConfig cfg, uint64_t revision);
  Status SetLocalPermission(std::string_view pluginID, bool allowed);
  Status SetLocalEnabled(const Context& ctx, std::string_view pluginID, bool enabled);
  Status Stop(std::string_view pluginID);
  Status Resume(const Context& ctx, std::string_view pluginID);
  Status ResumeForReconcile(std::string_view pluginID);
  bool IsStopped(std::string_view pluginID);
  void ConfigurationError(std::string_view pluginID, uint64_t revision, std::string_view stage,
                          std::string_view message);
  void BeginPolicy(std::string_view pluginID, uint64_t revision, bool enabled);
  void RetireMissing(const std::set<std::string, std::less<>>& keep, uint64_t revision);
  // ---- on-demand metadata ----
  // Drops the relay nodes of a record whose desired revision is not above
  // revision.
  void clearDemandRelayMetadata(std::string_view pluginID, uint64_t revision);
  // Publishes a release's metadata and relay nodes without a program: the
  // record reads "pending" / "on-demand" ("ready" / "integrity" for the
  // built-in transport). Refused unless the record is at that revision,
  // enabled, not switched off locally and not stopped.
  Status setDemandRelayMetadata(uint64_t revision, const TransportPluginConfig& cfg);
  // Records of a revision above the given one are brought down to it, so a
  // catalog of that revision applies to them.
  void lowerRevisions(uint64_t revision);
  // The record is usable at revision, "ready" or "running", and its
  // configuration still passes the program check.
  bool demandAlreadyPrepared(const Context& ctx, std::string_view pluginID, uint64_t revision);

  // The address a plugin program reports, by the ID's registered runtime.
  bool ValidAddress(std::string_view pluginID, std::string_view address);

  // ---- live sessions ----
  // Registers a started session when the record is still the one of
  // `generation` (open, enabled, not stopped or locally disabled, usable
  // for the kind) and fewer than 8 sessions live; false otherwise, and then
  // the caller closes the session. The slot is given back by RemoveLiveSession.
  bool AddLiveSession(std::string_view pluginID, TransportPluginSessionKind kind, uint64_t generation,
                      std::string_view nodeID, const std::shared_ptr<TransportPluginLiveSession>& session);
  // A session ended (unexpectedly: its program failed while still wanted).
  // Nothing when the session is no longer registered.
  void RemoveLiveSession(const TransportPluginLiveSession* session, bool unexpectedExit = false);
  size_t LiveSessionCount();
  // The record is still the one of `generation`: the manager open, the
  // record configured on, neither stopped nor locally disabled.
  bool SessionCurrent(std::string_view pluginID, uint64_t generation);

  // The configuration a session starts: the record must be usable and
  // "ready" or "running"; the copy is narrowed to the session's relay node
  // and its program checked without the lock. A failed check of a record
  // still current marks it "rejected" / "integrity".
  Result<TransportPluginConfig> executable(const Context& ctx, std::string_view pluginID);
  // The program a session starts: a shared protected copy below the
  // executable root for etcat and tailcat programs, the installed program
  // otherwise; its checked descriptor comes with it.
  Result<TransportPluginAliases::Lease> acquireTransportPluginAlias(const Context& ctx,
                                                                    const TransportPluginConfig& cfg);

  // ---- private relays ----
  void SetRelayAuthorizer(PrivateRelayAuthorizer authorize);
  // Opens and admits a session for the configuration's relay node, with its
  // directory, files and forwarder; the arguments come back changed for the
  // program. Without a relay node the arguments come back unchanged.
  Result<PreparedPrivateRelay> preparePrivateRelay(const Context& ctx, std::vector<std::string> args,
                                                   const TransportPluginConfig& cfg);
  // A session without files and without admission (the built-in transport
  // admits it itself).
  Result<std::shared_ptr<PrivateRelaySession>> newPrivateRelaySession(const Context& ctx,
                                                                      const TransportPluginConfig& cfg);

  // ---- the host seam ----
  std::vector<std::string> ManagedTURNNodes() override;
  // The nodes usable for managed TURN, one per node ID, in plugin-ID order.
  std::vector<TransportPluginRelayConfig> ManagedTURNNodeConfigs();
  Duration RelayAdmissionTimeout() override;
  Result<std::shared_ptr<TransportPluginListener>> Listen(const Context& ctx, std::string_view pluginID) override;
  Result<std::shared_ptr<TransportPluginStream>> Dial(const Context& ctx, std::string_view pluginID,
                                                      const TransportPluginEndpoint& endpoint) override;
  Result<std::shared_ptr<ManagedTURNSession>> OpenManagedTURN(
      const Context& ctx, std::string_view nodeID, const common::RelayAdmissionRequest& admission) override;

  // ---- the start-up probe ----
  // One plugin, its nodes in sorted order under one 35 s deadline.
  std::vector<TransportPluginStartupProbeResult> ProbeStartupComponent(const Context& ctx,
                                                                       std::string_view pluginID);
  // Every plugin and node, at most 2 probes at once, in plugin-ID order.
  std::vector<TransportPluginStartupProbeResult> ProbeStartup(const Context& ctx);
  // One probe through the plugin (the node comes in the context).
  Status probeStartupPlugin(const Context& ctx, std::string_view pluginID);

  // ---- plugin processes ----
  // Starts a plugin program for a session: relay set-up, protected copy,
  // pipes, a live-session slot, the child and its supervising tasks.
  Result<std::shared_ptr<TransportPluginProcess>> startProcess(const Context& ctx, std::vector<std::string> args,
                                                               const TransportPluginConfig& cfg,
                                                               const TransportPluginControl* control);
  void recordRelayBootstrap(std::string_view pluginID, std::string_view relayID, std::string_view region);
  void recordObservedPath(std::string_view pluginID, const TransportPluginSnapshot& seen);
  bool processesClosed();

 private:
  // The built-in tailcat sessions (builtin_tailcat.cpp).
  Result<std::shared_ptr<TransportPluginListener>> listenBuiltinTailcat(const Context& ctx,
                                                                        const TransportPluginConfig& cfg);
  Result<std::shared_ptr<TransportPluginStream>> dialBuiltinTailcat(const Context& ctx, const TransportPluginConfig& cfg,
                                                                    const TransportPluginEndpoint& endpoint);

  struct Record {
    TransportPluginConfig config;
    TransportPluginSnapshot snap;
    uint64_t generation = 0;
    bool stopped = false;
    bool localDisabled = false;
  };
  struct LiveSession {
    std::string pluginID;
    TransportPluginSessionKind kind = TransportPluginSessionKind::Process;
    bool probe = false;
    std::string version;
    uint64_t generation = 0;
    std::shared_ptr<TransportPluginLiveSession> session;
  };
  using Sessions = std::map<const TransportPluginLiveSession*, LiveSession>;

  Record* recordLocked(std::string_view id);
  Record& newRecordLocked(const std::string& id, std::string runtime, int64_t protocol, int64_t controlAPI);
  bool usableLocked(const Record& r) const;
  // "ready", or "running" with live sessions.
  static void markValidatedLocked(Record& r);
  bool hasLiveSessionLocked(std::string_view id) const;
  // Takes the plugin's sessions (all of them when id is empty) and lowers
  // the records' session counts.
  std::vector<std::shared_ptr<TransportPluginLiveSession>> takeSessionsLocked(std::string_view id, bool cancel);
  Status validate(const Context& ctx, const TransportPluginConfig& cfg);
  // Open, the record of that generation, configured on, not stopped or
  // locally disabled.
  bool probeStillWantedLocked(std::string_view id, uint64_t generation);

  const std::shared_ptr<Clock> clock_;
  const TransportPluginProgramCheck programCheck_;
  const TransportPluginRelayCheck relayCheck_;
  const std::optional<std::string> executableRoot_;
  TransportPluginAliases aliases_;

  std::mutex mu_;
  std::map<std::string, Record, std::less<>> plugins_;
  Sessions processes_;
  Sessions builtinSessions_;
  bool builtinTailcat_ = false;
  bool builtinOnly_ = false;
  bool closed_ = false;
  TransportPluginRegistry registry_;
  std::set<std::string, std::less<>> stoppedIDs_;
  PrivateRelayAuthorizer relayAuthorizer_;
};

}  // namespace pelorvane::core
