// The relay contribution of this client: the user's settings and the page's
// disclosure mark, who holds the relay role (the background relay service
// or the in-process listener), the service's commands and actions, the
// pause, live status and rank, the forward counters and limits, and the
// in-process relay listener with its port mapping.
//
// Lock order: relaySaveMu_, then relayOwnershipMu_, then relayRuntimeMu_.
// Inside them the App's configSaveMu_, wsWriteMu_ and mu_ are taken only
// briefly (never the other way round); mu_ is never held across network or
// file I/O. The App's room join holds its joinMu_ and takes saveMu() around
// its hand-over of the room to the service. relayPGSpeedLimiterMu_ is taken
// alone. The settings and the listener's fields are guarded by the App's
// mu_ (the listener's are changed only under relayRuntimeMu_ too).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "app/app_options.h"
#include "app/prefs_records.h"
#include "app/server_requests.h"
#include "app/services.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "config/app_config.h"
#include "config/relay_settings.h"
#include "core/netinfo/network_profile.h"
#include "core/relayservice/payload_prepare.h"
#include "core/relayservice/pipe_client.h"

namespace pelorvane::config {
struct DesktopSettings;
}
namespace pelorvane::core::tunnel {
class RelayListener;
class RelayNode;
struct HandshakeReq;
class SpeedLimiter;
}  // namespace pelorvane::core::tunnel

namespace pelorvane::app {

// What the relay contribution needs of the rest of the App.
class RelayContributorHost {
 public:
  virtual ~RelayContributorHost() = default;
  virtual void writeLog(std::string_view line) = 0;
  virtual void stdErr(std::string_view line) = 0;
  virtual void emitEventValues(std::string_view name, const nlohmann::ordered_json& values) = 0;
  // Long work of the room on a task of its own; false (logged) when it cannot start.
  virtual bool spawnRoomTask(std::string name, std::function<void()> fn) = 0;
  // A task of the App's background group (joined by the App's shutdown).
  virtual bool spawnBackground(std::string name, std::function<void()> fn) = 0;
  // Cancelled when the App ends.
  virtual const Context& lifeContext() = 0;
  virtual std::optional<Context> shellContext() = 0;
  virtual DirectConnectivity& direct() = 0;
  // Each takes the App's mu_ briefly.
  virtual std::string getCurrentGroup() = 0;
  virtual bool isTransferring() = 0;
  virtual std::shared_ptr<const config::AppConfig> appConfig() = 0;
  // The room, whether the shell context ended, and the configuration, read at once.
  struct RoomView {
    std::string room;
    bool shellDone = false;
    std::shared_ptr<const config::AppConfig> cfg;
  };
  virtual RoomView roomView() = 0;
  // The shell context (background when none), the installation root and
  // the client's version, read at once.
  struct PayloadView {
    Context ctx;
    std::string root;
    std::string clientVersion;
  };
  virtual PayloadView payloadView() = 0;
  virtual std::string GetClientID() = 0;
  virtual DesktopCapabilities GetDesktopCapabilities() = 0;
  virtual std::filesystem::path exeDir() = 0;
  // conf.ini with the settings in force.
  virtual Status saveConfigWithDeviceName() = 0;
  virtual void sendNetworkModelIfReady() = 0;
  virtual void sendP2PAdvertise(bool force) = 0;
  // The relay listener's check of a tunnel (the relay data paths').
  virtual std::optional<std::string> admitRelayTunnel(const core::tunnel::HandshakeReq& req) = 0;
};

class RelayContributor {
 public:
  // appMu: the App's mu_; opts: the App's options (outlive this).
  RelayContributor(std::unique_ptr<RelayContributorHost> host, std::shared_mutex& appMu, const AppOptions& opts,
                   std::shared_ptr<Clock> clock);
  ~RelayContributor();
  RelayContributor(const RelayContributor&) = delete;
  RelayContributor& operator=(const RelayContributor&) = delete;

  // The lock of every settings save and service action.
  std::mutex& saveMu() { return relaySaveMu_; }

  // ---- settings (relay_settings.cpp) ----
  config::RelayContributionSettings GetRelayContributionSettings() const;
  // With the App's mu_ held: conf.ini's relay values in, and out.
  void loadSettingsLocked(const config::DesktopSettings& s);
  void storeSettingsLocked(config::DesktopSettings& s) const;
  // Normalises and stores the settings in conf.ini (the previous ones stay
  // on failure); the settings in force.
  Result<config::RelayContributionSettings> SaveRelayContributionSettings(config::RelayContributionSettings s);
  // A copy of the profile with the relay offer of the current settings,
  // window, transfer and ownership of the relay role.
  core::NetworkProfile applyRelayContributionPolicy(const core::NetworkProfile& p) const;
  // The user said yes to relaying for others.
  bool relayExplicitOptIn() const;
  // The page's one-time relay disclosure was answered; marking it saves
  // conf.ini (the mark is taken back, and logged, when that fails).
  bool HasShownRelayDisclosure() const;
  void MarkRelayDisclosureShown();
  // Whether this client takes a relay request or forward now: the runtime
  // network profile is ready and the policy makes it relay-capable.
  bool canActAsRelay();
  std::optional<Result<std::string>> callRelayOperation(std::string_view op, const nlohmann::json& args);

  // ---- in-process relay listener and forward limits (relay_runtime.cpp) ----
  // Brings the listener in line with a policy-applied profile about to be
  // sent and writes its advertised address and used slots into it.
  void applyRelayRuntime(core::NetworkProfile& p);
  void stopRelayListener();
  // Maps the listener's port and advertises the mapped address while the
  // listener of generation gen is current; asked again every hour.
  void refreshRelayPortMapping(const std::string& listenAddr, const std::string& publicIP, uint64_t gen);
  // With the App's mu_ held: whether a listener runs, and its advertised address.
  std::pair<bool, std::string> listenerLocked() const;
  int32_t relayForwardConcurrentBudget() const;
  Duration relayForwardIdleTimeout() const;
  int64_t relayForwardLimitBytesPerSecond() const;
  // The one limiter of every relay forward; none when unlimited.
  std::shared_ptr<core::tunnel::SpeedLimiter> relayForwardSharedLimiter();
  void refreshRelayForwardLimiter();

  // ---- forward counters ----
  // The forwards running now (slots are taken from it).
  std::atomic<int64_t>& forwardActive() { return relayForwardActive_; }
  void noteForwarded(int64_t bytes) {
    relayForwardedBytes_ += bytes;
    relayForwardedSessions_ += 1;
  }
  int64_t forwardedBytes() const { return relayForwardedBytes_.load(); }
  bool delegatedToService() const { return relayDelegatedToService_.load(); }

  // ---- relay service payload (service_payload.cpp) ----
  // An accepted, locked service executable for ServiceInstall (false) or
  // ServiceUninstall (true); the caller runs it through the held descriptor
  // and then calls release once. The error is the user's text.
  Result<core::relayservice::preparedServicePayload> prepareServicePayload(bool allowInstalled);
  // Emits "service_component_progress" {phase, percent, message}.
  void serviceComponentProgress(std::string_view phase, int percent);

  // ---- ownership of the relay role (relay_ownership.cpp) ----
  // Whether the background service or the in-process listener holds the
  // relay role, decided from the service manager's answers.
  void reserveRelayServiceOwnership();
  Status reconcileRelayServiceOwnership(std::string_view action, bool actionSucceeded);
  void applySuccessfulRelayServiceAction(std::string_view action);
  Status retainRelayDelegationForUnknownSCMState(std::string_view action, const Error& queryErr, bool clearHandoff,
                                                 std::optional<uint64_t> observed);
  Status applyRelayServiceSCMState(std::string_view action, bool expectedRegistration, bool clearHandoff,
                                   std::optional<uint64_t> observed,
                                   const core::relayservice::headlessSCMStatus& status);
  // The only writer of relayDelegatedToService_.
  void setRelayDelegatedToService(bool delegated);
  Result<core::relayservice::headlessSCMStatus> queryRelayServiceSCM();
  uint64_t relayServiceOwnershipGeneration();
  // One recovery poll; true when the monitor stops.
  bool resolveRelayServiceRecovery(uint64_t generation, const Result<core::relayservice::headlessSCMStatus>& status,
                                   bool leaseExpired);
  Result<HeadlessRuntimeStatus> readRelayServiceRuntimeStatus(Duration timeout);

  // ---- the service's commands (service_commands.cpp) ----
  // One command to the background relay service (its socket, or the
  // option's function).
  Result<std::string> relayServiceCommand(std::string_view command, Duration timeout);
  // "status" with "ok" true.
  Result<core::relayservice::headlessRuntimeIPCStatus> readHeadlessRuntimeStatus(Duration timeout);
  // The page's record of the service; an observation of the ownership machine.
  // The record, also on failure, goes to record when given.
  Result<ServiceStatus> observeRelayServiceStatus(ServiceStatus* record = nullptr);
  // Counts failed "status" reads of the views; the third in a row starts an observation.
  void noteRelayServiceIPCResult(bool ok);
  // Hands the settings and the room to the service: sent to a running one,
  // written into a stopped one's file, nothing without one. Called under relaySaveMu_.
  Status syncRelayServiceConfig(std::string_view room, const config::RelayContributionSettings& s);
  // A withdrawal written straight into the service's configuration file.
  Status persistRelayWithdrawal(std::string_view room, const config::RelayContributionSettings& s);
  Result<std::string> ServiceReload();
  Result<std::string> ServiceLogsTail(int64_t lines);
  ServiceHealthCheck ServiceHealth();
  std::optional<Result<std::string>> callServiceCommandOperation(std::string_view op, const nlohmann::json& args);

  // ---- relay pause, live status and rank (relay_pause.cpp) ----
  core::relayservice::HeadlessRelayStats PauseRelay(int64_t seconds);
  core::relayservice::HeadlessRelayStats ResumeRelay();
  bool IsRelayPaused() const;
  core::relayservice::HeadlessRelayLiveStatus GetRelayLiveStatus();
  core::relayservice::HeadlessRelayStats GetRelayContributionStats();
  MyContributionRank GetMyContributionRank();
  // The network profile built again on a task of its own (the pause changed the offer).
  void reinitNetworkProfileAsync();
  std::optional<Result<std::string>> callRelayPauseOperation(std::string_view op, const nlohmann::json& args);

  // ---- the service actions (service_actions.cpp) ----
  // Each returns the action's output and its error (none on success).
  struct ServiceActionOutcome {
    std::string output;
    Error err;
  };
  ServiceActionOutcome ServiceInstall(bool manual);
  ServiceActionOutcome ServiceUninstall();
  ServiceActionOutcome ServiceStart();
  ServiceActionOutcome ServiceStop();
  ServiceActionOutcome ServiceRestart();
  std::optional<Result<std::string>> callServiceOperation(std::string_view op, const nlohmann::json& args);

 private:
  friend struct AppTestAccess;
  friend struct TransferTestAccess;

  template <typename... Args>
  void writeLogf(fmt::format_string<Args...> f, Args&&... args) {
    host_->writeLog(fmt::format(f, std::forward<Args>(args)...));
  }
  void writeLog(std::string_view line) { host_->writeLog(line); }

  // With relayOwnershipMu_ held.
  void settleRelayServiceLocked();
  void beginRelayServiceRecoveryLocked();
  void monitorRelayServiceRecovery(uint64_t generation, Duration poll, Duration lease, Duration postExpiry);
  ServiceActionOutcome runServiceControlAction(std::string_view action, bool reserve);
  // The room key of an installed, expected service: its "status", else its file.
  std::string installedServiceGroupKey();

  std::unique_ptr<RelayContributorHost> host_;
  std::shared_mutex& mu_;  // the App's
  const AppOptions& opts_;
  std::shared_ptr<Clock> clock_;

  std::mutex relaySaveMu_, relayOwnershipMu_, relayRuntimeMu_, relayPGSpeedLimiterMu_;

  // Settings (under mu_).
  config::RelayContributionSettings relaySettings_;
  bool relayDisclosureShown_ = false;
  bool relayExplicitOptIn_ = false;
  std::atomic<int64_t> relayForwardActive_{0};
  std::atomic<int64_t> relayForwardedBytes_{0};
  std::atomic<int64_t> relayForwardedSessions_{0};
  // The pause deadline in Unix seconds; 0: not paused. Memory only.
  std::atomic<int64_t> relayPausedUntil_{0};
  std::atomic<bool> relayDelegatedToService_{false};
  // The relay role's ownership (under relayOwnershipMu_ unless atomic).
  std::atomic<int32_t> relayServiceIPCFailures_{0};
  std::atomic<bool> relayServiceExplicitlyStopped_{false};
  bool relayServiceHandoffPending_ = false;
  bool relayServiceRecoveryActive_ = false;
  bool relayServiceRecoveryExpired_ = false;
  uint64_t relayServiceRecoveryGeneration_ = 0;
  uint64_t relayServiceObservationGeneration_ = 0;
  // The in-process relay listener (under mu_, changed under relayRuntimeMu_):
  // the five set and cleared together, with the bound address and a
  // generation that tells a late port mapping its listener is gone.
  std::shared_ptr<core::tunnel::RelayListener> relayListener_;
  std::shared_ptr<core::tunnel::RelayNode> relayNode_;
  std::string relayListenAddr_;
  int64_t relayListenBW_ = 0;
  int64_t relayListenSlots_ = 0;
  std::string relayBoundAddr_;
  uint64_t relayListenerGen_ = 0;
  std::shared_ptr<Timer> relayMappingTimer_;
  std::string relayListenAddress_ = "0.0.0.0:0";  // tests bind elsewhere
  std::shared_ptr<core::tunnel::SpeedLimiter> relayPGSpeedLimiter_;  // under relayPGSpeedLimiterMu_
};

}  // namespace pelorvane::app
