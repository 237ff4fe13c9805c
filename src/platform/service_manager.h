// A small service manager without a daemon: one registration file per
// service (its command line in the Windows quoting and its start type) in a
// root-owned folder, and beside it the state and process id that the running
// service writes. A recorded process that is gone reads as "stopped".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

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

class ServiceManager {
 public:
  explicit ServiceManager(std::filesystem::path registryDir) : dir_(std::move(registryDir)) {}

  // A service that is not registered gives installed false and no error.
  Result<ServiceStatus> Query(std::string_view name) const;
  // Registers name (letters, digits, "-", "_" and "."; at most 64 bytes).
  Status Create(std::string_view name, std::string_view commandLine, ServiceStartType startType);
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

  // Written by the service itself: its state and process id.
  Status ReportState(std::string_view name, ServiceRunState state, pid_t pid);

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path registrationPath(std::string_view name) const;
  std::filesystem::path statePath(std::string_view name) const;
  std::filesystem::path dir_;
};

// Starts argv[0] with argv detached: a new session, standard streams on
// /dev/null, not a child of the caller. Returns its process id. beforeExec,
// when set, runs with that id before the program starts; its failure ends
// the process unstarted and is returned.
Result<pid_t> SpawnDetached(const std::vector<std::string>& argv,
                            const std::function<Status(pid_t)>& beforeExec = {});
// The process exists and is not a zombie.
bool ProcessAlive(pid_t pid);

}  // namespace pelorvane::platform
