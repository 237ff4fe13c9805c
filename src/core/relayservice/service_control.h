// What the client knows about the background relay service and how it
// reaches root for it: the installed executable and configuration paths,
// the service manager's view of the registration, the registration this
// installation expects, and the elevated control and bootstrap runs.
//
// Elevated runs start the installed service executable as root (its
// "-service-control-action" mode holds the service manager's start, stop and
// restart) or the given executable in its bootstrap mode.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "platform/elevation.h"
#include "platform/known_folders.h"

namespace pelorvane::core::relayservice {

struct preparedServicePayload;

inline constexpr std::string_view kHeadlessServiceName = "pelorvane-relay";
inline constexpr std::string_view kServiceExecutableName = "pelorvane-service.exe";
inline constexpr std::string_view kServiceConfigName = "config.yaml";

// The service executable's arguments.
inline constexpr std::string_view kBootstrapActionFlag = "-service-bootstrap-action";
inline constexpr std::string_view kBootstrapPayloadFlag = "-service-bootstrap-payload";
// Names the file a held payload was taken from, so that the system's prompt
// for the run shows it (the program itself runs under kElevatedExecPath).
inline constexpr std::string_view kBootstrapProgramFlag = "-service-bootstrap-program";
inline constexpr std::string_view kControlActionFlag = "-service-control-action";
inline constexpr std::string_view kConfigFlag = "-config";
inline constexpr std::string_view kServiceFlag = "-service";

// The polkit actions of the elevated runs, so that the system's prompt names
// the service: control and bootstrap runs of the installed executable, a
// root-owned file at a fixed path. A held payload that is not the installed
// copy (the first install, another version) runs under kElevatedExecPath,
// which no action of the service names: the system's own prompt shows that
// command line, with the payload's file in it.
inline constexpr std::string_view kPolkitControlAction = "org.pelorvane.relay-service.control";
inline constexpr std::string_view kPolkitBootstrapAction = "org.pelorvane.relay-service.bootstrap";
inline constexpr std::string_view kPolkitPolicyFile = "org.pelorvane.relay-service.policy";

// How long a successful control waits for the awaited state, and how often it looks.
inline constexpr Duration kControlSettleTimeout = std::chrono::seconds(2);
inline constexpr Duration kControlSettlePoll = std::chrono::milliseconds(100);

struct headlessSCMStatus {
  std::string State;      // "not_installed", "stopped", "starting", "stopping", "running", "unknown"
  uint32_t PID = 0;
  std::string StartType;  // "automatic", "manual", "disabled", "unknown", "not_installed"
  std::string BinaryPath;
  bool operator==(const headlessSCMStatus&) const = default;
};

// <Program Files>/Pelorvane/Relay/pelorvane-service.exe
std::string headlessInstalledBinaryPath(const platform::SystemRoots& roots = platform::CurrentSystemRoots());
// <ProgramData>/Pelorvane/Relay/config.yaml
std::string headlessServiceConfigPath(const platform::SystemRoots& roots = platform::CurrentSystemRoots());
// The command line this installation registers.
std::string expectedHeadlessRegistration(const platform::SystemRoots& roots = platform::CurrentSystemRoots());

Result<headlessSCMStatus> queryHeadlessSCMStatus(const platform::SystemRoots& roots = platform::CurrentSystemRoots());
// "not_installed", or the registered command line equal to the expected one
// (both trimmed, letter case ignored).
bool isExpectedHeadlessSCMRegistration(const headlessSCMStatus& status,
                                       const platform::SystemRoots& roots = platform::CurrentSystemRoots());
// The polkit policy of the two actions above (the install puts it among
// polkit's actions, the uninstall takes it away again).
std::string servicePolkitPolicy(const platform::SystemRoots& roots = platform::CurrentSystemRoots());
// The owner the install settings carry: the current uid in decimal.
Result<std::string> currentWindowsUserSID();

// "start", "stop" or "restart" (trimmed, any case) run elevated, after the
// registration was found expected (or missing); then up to 2 s of polling
// for the awaited state.
platform::ElevatedOutcome runElevatedServiceControl(
    std::string_view action, const platform::SystemRoots& roots = platform::CurrentSystemRoots(),
    const platform::ElevationOptions& elevation = {});
// The bootstrap arguments: the action, and the payload pair when payload is not empty.
Result<std::string> serviceBootstrapArguments(std::string_view action, std::string_view payload);
Result<std::vector<std::string>> serviceBootstrapArgv(std::string_view action, std::string_view payload);
// Runs executable elevated with the bootstrap arguments.
platform::ElevatedOutcome runElevatedServiceBootstrap(std::string_view executable, std::string_view action,
                                                      std::string_view payload,
                                                      const platform::ElevationOptions& elevation = {});
// The same for an accepted payload (prepareServicePayload). When the
// installed executable is root's and holds the payload's bytes, that path
// runs (the service's action names it); else the file behind the held
// descriptor runs, named by kBootstrapProgramFlag, so the bytes that run
// are the bytes hashed.
platform::ElevatedOutcome runElevatedServiceBootstrap(
    const preparedServicePayload& executable, std::string_view action, std::string_view payload,
    platform::ElevationOptions elevation = {}, const platform::SystemRoots& roots = platform::CurrentSystemRoots());
// Whether the file at path is a root-owned regular file, writable by root
// only, in folders only root may change, with the bytes of the file behind fd.
bool rootOwnedCopyOf(const std::string& path, int fd);
platform::ElevatedOutcome runHeadlessServiceAction(std::string_view action,
                                                   const platform::SystemRoots& roots = platform::CurrentSystemRoots(),
                                                   const platform::ElevationOptions& elevation = {});

}  // namespace pelorvane::core::relayservice
