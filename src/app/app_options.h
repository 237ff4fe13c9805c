// What the program entry and the tests hand to App::New: the subsystems'
// services, the clock, the log's outlets, the platform's sources and the
// settings of the room connection and the background tasks.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/online/online_part_stores.h"
#include "app/server_requests.h"
#include "app/services.h"
#include "base/clock.h"
#include "config/conf_ini.h"
#include "core/relayservice/service_control.h"
#include "core/relayservice/service_payload.h"
#include "platform/elevation.h"

namespace pelorvane::platform {
class MachineGuidSource;
class ShellOpener;
}  // namespace pelorvane::platform

namespace pelorvane::app {

class SignalServices;
class TransferServices;

struct AppOptions {
  // Unset services do nothing yet and say so in the log.
  Services services;
  std::shared_ptr<Clock> clock;  // Clock::Real() when null
  // The log's echo of each line (standard logger when unset).
  std::function<void(std::string_view)> logEcho;
  // The standard logger and standard error (StdLog and stderr when unset).
  std::function<void(std::string_view)> stdLog;
  std::function<void(std::string_view)> stdErr;
  // The running executable; found through the platform when unset.
  std::optional<std::filesystem::path> exePath;
  // The working folder (base of the development slots).
  std::optional<std::filesystem::path> workingDir;
  // The machine GUID (the system's when null).
  std::shared_ptr<platform::MachineGuidSource> machineGuid;
  // The client identifier before the "dev" suffix (GetMachineClientID when unset).
  std::function<std::string()> machineClientID;
  // The device display name check of conf.ini.
  config::DeviceNameNormalizer deviceNameNormalizer;
  // Time-outs and extra CA of the product server requests (its stdErr: the App's).
  ProductServerOptions productServer;
  // Opens folders in the file manager (xdg-open when null).
  std::shared_ptr<platform::ShellOpener> shellOpener;
  // The computer name of the device profile (the host name when unset).
  std::function<std::string()> hostName;
  // PEM file of further CAs the signalling socket trusts (tests, "dev").
  std::string signalingCAFile;
  // Upgrade time-out of each signalling endpoint (45 s when zero).
  Duration signalingHandshakeTimeout{0};
  // The bandwidth history file (the runtime folder's when empty).
  std::filesystem::path bandwidthHistory;
  // The owners of the signalling kinds and transfer steps (nothing when null).
  std::shared_ptr<SignalServices> signal;
  // Background tasks that hash offered files at once (0: a default of 4).
  size_t offerHashWorkers = 0;
  // The most background tasks of the App at once (0: a default of 256).
  size_t maxBackgroundTasks = 0;
  // Sends a telemetry error report (category, message, stack); the
  // process-wide telemetry of the program entry sets it.
  std::function<void(std::string_view category, std::string_view message, std::string_view stack)> trackError;
  // What the transfer tasks use of later subsystems (nothing when null).
  std::shared_ptr<TransferServices> transfer;
  // The stores of the part-store stages (stages fail without them).
  OnlinePartStores onlinePartStores;
  // The relay service release this client trusts (the program entry passes
  // the data generated from the built service; nothing is trusted when empty).
  core::relayservice::servicePayloadBuildData servicePayloadBuild;
  // How the service download reaches its host (tests: their CA and a
  // connection override); the download's own client when unset.
  std::optional<core::relayservice::servicePayloadHTTPClient> servicePayloadHTTP;
  // Where shipped service files are looked for (headlessServiceAssetPath when unset).
  std::function<Result<std::string>(std::string_view name)> serviceAssetPath;
  // The relay role's ownership: the service-manager query
  // (queryHeadlessSCMStatus when unset) and the recovery's poll, lease and
  // post-expiry intervals (2 s, 240 s and 10 s when zero or less).
  std::function<Result<core::relayservice::headlessSCMStatus>()> relayServiceSCMQuery;
  // The background relay service's commands (its socket when unset).
  std::function<Result<std::string>(std::string_view command, Duration timeout)> relayServiceCommand;
  Duration relayServiceRecoveryPoll{0};
  Duration relayServiceRecoveryLease{0};
  Duration relayServicePostExpiryPoll{0};
  // How the service actions reach root.
  platform::ElevationOptions serviceElevation;
};

}  // namespace pelorvane::app
