// The service manager. Where systemd runs, a registration is a unit of
// systemd's (written to its unit folder, driven through systemctl; started
// at boot when "automatic", that is enabled). Elsewhere it is a small
// manager without a daemon: one registration file per service (its command
// line in the Windows quoting and its start type) in a root-owned folder,
// and beside it the state and process id that the running service writes.
// A recorded process that is gone, or one of an earlier boot, reads as
// "stopped"; nothing starts such a registration at boot.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "platform/known_folders.h"

namespace pelorvane::platform {

enum class ServiceRunState : uint8_t { Stopped, StartPending, StopPending, Running, Paused };
enum class ServiceStartType : uint8_t { Automatic, Manual, Disabled };

std::string_view ServiceRunStateText(ServiceRunState s);    // "stopped", "starting", "stopping", "running", "paused"
std::string_view ServiceStartTypeText(ServiceStartType t);  // "automatic", "manual", "disabled"

struct ServiceStatus {
  bool installed = false;
  ServiceRunState state = ServiceRunState::Stopped;
  uint32_t pid = 0;  // 0 without a live process
  ServiceStartType startType = ServiceStartType::Manual;
  std::string commandLine;
};

// "service does not exist", "service already exists"
extern const Error ErrServiceNotInstalled;
extern const Error ErrServiceExists;

inline constexpr Duration kServiceWaitTimeout = std::chrono::seconds(35);
// Largest registration or state file read.
inline constexpr size_t kMaxServiceFileBytes = 64 * 1024;

// systemd's side: the folder units are written to and the program that
// loads, enables, starts and reports them.
struct SystemdUnits {
  std::filesystem::path unitDir;
  std::filesystem::path systemctl;
};

// What only a unit carries: the user systemd starts the service as (none:
// root, and the service drops itself), a folder under /run that systemd
// makes for that user (a single name, or none), and the absolute folders it
// writes in (the rest of the system is read-only to it, homes and other
// temporary files hidden).
struct ServiceRunAs {
  std::string user;
  std::string runtimeDirectory;
  std::vector<std::string> readWritePaths;
};

class ServiceManager {
 public:
  // Registration files only.
  explicit ServiceManager(std::filesystem::path registryDir) : dir_(std::move(registryDir)) {}
  // Units of systemd.
  ServiceManager(std::filesystem::path registryDir, SystemdUnits systemd)
      : dir_(std::move(registryDir)), systemd_(std::move(systemd)) {}
  // systemd's units when systemd runs (roots.systemdRuntime is a folder),
  // else the registration files of roots.serviceRegistry.
  static ServiceManager ForRoots(const SystemRoots& roots);

  bool UsesSystemd() const { return systemd_.has_value(); }

  // A service that is not registered gives installed false and no error.
  Result<ServiceStatus> Query(std::string_view name) const;
  // Registers name (letters, digits, "-", "_" and "."; at most 64 bytes).
  // A unit runs as runAs.user, restarts on failure, and is enabled when
  // startType is automatic.
  Status Create(std::string_view name, std::string_view commandLine, ServiceStartType startType,
                const ServiceRunAs& runAs = {});
  // Removes the registration and the state (the caller stops it first).
  Status Delete(std::string_view name);

  // Nothing when it already runs; else starts the command line detached in a
  // session of its own and waits up to wait for "running".
  Status Start(std::string_view name, Duration wait = kServiceWaitTimeout);
  // Nothing when it is already stopped; else SIGTERM and a wait up to wait
  // for the process to end.
  Status Stop(std::string_view name, Duration wait = kServiceWaitTimeout);
  // Stops it when needed, then always starts it.
  Status Restart(std::string_view name, Duration wait = kServiceWaitTimeout);

  // Written by the service itself: its state and process id (and the boot
  // it belongs to). Nothing under systemd, which knows them.
  Status ReportState(std::string_view name, ServiceRunState state, pid_t pid);

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path registrationPath(std::string_view name) const;
  std::filesystem::path statePath(std::string_view name) const;
  std::filesystem::path unitPath(std::string_view name) const;
  Result<std::string> systemctl(const std::vector<std::string>& args) const;
  Result<ServiceStatus> queryUnit(std::string_view name) const;
  Status createUnit(std::string_view name, std::string_view commandLine, ServiceStartType startType,
                    const ServiceRunAs& runAs);
  Status deleteUnit(std::string_view name);
  // Runs systemctl verb on the unit, then waits up to wait for want.
  Status controlUnit(std::string_view name, std::string_view verb, ServiceRunState want, Duration wait);

  std::filesystem::path dir_;
  std::optional<SystemdUnits> systemd_;
};

// Tells systemd that the service is ready (its socket listens): "READY=1"
// to $NOTIFY_SOCKET. Nothing when that is not set (not a unit of systemd).
Status NotifyServiceReady();

// A unit's text for these arguments (see ServiceManager::Create): the
// service holds no capability and gains none.
std::string SystemdUnitText(std::string_view description, const std::vector<std::string>& argv,
                            const ServiceRunAs& runAs);
// One argument in a unit's ExecStart=: in double quotes, with backslash,
// quote and control characters escaped and "%" and "$" doubled.
std::string QuoteSystemdArg(std::string_view arg);
// The arguments of the one command line a unit's [Service] section runs;
// none for anything this manager does not write itself (a prefix, a
// specifier or variable, a continued line, more than one command).
std::optional<std::vector<std::string>> SystemdExecStart(std::string_view unitText);
// "Key=value" lines of `systemctl show` into the value of key ("" when absent).
std::string SystemdShowValue(std::string_view text, std::string_view key);

// Starts argv[0] with argv detached: a new session, standard streams on
// /dev/null, not a child of the caller. Returns its process id. beforeExec,
// when set, runs with that id before the program starts; its failure ends
// the process unstarted and is returned.
Result<pid_t> SpawnDetached(const std::vector<std::string>& argv,
                            const std::function<Status(pid_t)>& beforeExec = {});
// The process exists and is not a zombie.
bool ProcessAlive(pid_t pid);

}  // namespace pelorvane::platform
