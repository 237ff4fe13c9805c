// The background relay service's roots for a test, all under one folder:
// nothing of the machine's own is written or read, and systemd counts as
// absent (its folder does not exist) unless the test makes it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/known_folders.h"
#include "support/temp_dir.h"

namespace pelorvane::testing {

inline platform::SystemRoots TestServiceRoots(const std::filesystem::path& d) {
  platform::SystemRoots r;
  r.programFiles = d / "opt";
  r.programData = d / "var" / "lib";
  r.serviceRegistry = d / "registry";
  r.headlessSocket = d / "run" / "pelorvane_headless.sock";
  r.systemdRuntime = d / "run" / "systemd" / "system";
  r.systemdUnits = d / "etc" / "systemd" / "system";
  r.systemctl = d / "bin" / "systemctl";
  r.polkitActions = d / "polkit-1" / "actions";
  return r;
}

// The roots as "NAME=value" entries of a child's environment.
inline std::vector<std::string> ServiceRootsEnv(const platform::SystemRoots& r) {
  return {std::string(platform::kProgramFilesVar) + "=" + r.programFiles.string(),
          std::string(platform::kProgramDataVar) + "=" + r.programData.string(),
          std::string(platform::kServiceRegistryVar) + "=" + r.serviceRegistry.string(),
          std::string(platform::kHeadlessSocketVar) + "=" + r.headlessSocket.string(),
          std::string(platform::kSystemdRuntimeVar) + "=" + r.systemdRuntime.string(),
          std::string(platform::kSystemdUnitVar) + "=" + r.systemdUnits.string(),
          std::string(platform::kSystemctlVar) + "=" + r.systemctl.string(),
          std::string(platform::kPolkitActionsVar) + "=" + r.polkitActions.string()};
}

// The roots in this process's environment (and so in what it starts) while
// this lives; the previous values come back at the end.
class ScopedServiceRoots {
 public:
  explicit ScopedServiceRoots(const platform::SystemRoots& r) {
    for (const std::string& entry : ServiceRootsEnv(r)) {
      const size_t eq = entry.find('=');
      env_.push_back(std::make_unique<ScopedEnv>(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str()));
    }
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace pelorvane::testing
