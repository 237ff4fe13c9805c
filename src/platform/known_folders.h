// The machine-wide folders of the background relay service on Linux: the
// program folder, the program-data folder, the service registrations, the
// service's command socket, systemd's folders and program, and polkit's
// actions. Each has a default; in a test build or in env "dev" an
// environment variable can move it into a folder of the run's own.
// Elsewhere the variables are ignored: what root runs and writes is never
// named by its caller's environment.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelorvane::platform {

// The environment's name ("dev", "prod"), as the configuration reads it.
inline constexpr std::string_view kRootsEnvVar = "PELORVANE_ENV";
inline constexpr std::string_view kProgramFilesVar = "PELORVANE_PROGRAM_FILES_DIR";
inline constexpr std::string_view kProgramDataVar = "PELORVANE_PROGRAM_DATA_DIR";
inline constexpr std::string_view kServiceRegistryVar = "PELORVANE_SERVICE_REGISTRY_DIR";
inline constexpr std::string_view kHeadlessSocketVar = "PELORVANE_HEADLESS_SOCKET";
inline constexpr std::string_view kSystemdRuntimeVar = "PELORVANE_SYSTEMD_RUNTIME_DIR";
inline constexpr std::string_view kSystemdUnitVar = "PELORVANE_SYSTEMD_UNIT_DIR";
inline constexpr std::string_view kSystemctlVar = "PELORVANE_SYSTEMCTL";
inline constexpr std::string_view kPolkitActionsVar = "PELORVANE_POLKIT_ACTIONS_DIR";

struct SystemRoots {
  std::filesystem::path programFiles = "/opt";                 // Program Files
  std::filesystem::path programData = "/var/lib";              // ProgramData
  std::filesystem::path serviceRegistry = "/var/lib/pelorvane/services";
  std::filesystem::path headlessSocket = "/run/pelorvane/pelorvane_headless.sock";
  // systemd runs when this folder exists (as sd_booted() decides).
  std::filesystem::path systemdRuntime = "/run/systemd/system";
  std::filesystem::path systemdUnits = "/etc/systemd/system";
  std::filesystem::path systemctl = "/usr/bin/systemctl";
  std::filesystem::path polkitActions = "/usr/share/polkit-1/actions";
};

// Whether this build is a test build (the variables always apply).
extern const bool kSystemRootsTestBuild;
// Whether the variables apply: a test build, or env "dev".
bool SystemRootsMovable();
// The defaults, with every variable that is set and not blank applied when
// movable.
SystemRoots SystemRootsFromEnvironment(bool movable);
// The same as this build and env decide.
SystemRoots CurrentSystemRoots();
// Sets the variables of roots in this process's environment (children inherit them).
void ExportSystemRoots(const SystemRoots& roots);

// The current user as the service records its owner: the real uid in decimal.
std::string CurrentUserID();
// A decimal uid (1 to 10 digits, below 2^32 - 1); none otherwise.
Result<uid_t> ParseUserID(std::string_view text);

}  // namespace pelorvane::platform
