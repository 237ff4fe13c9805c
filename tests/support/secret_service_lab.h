// A private desktop session for one test process: its own D-Bus session
// bus (no service activation) and gnome-keyring's Secret Service on it,
// its login collection unlocked with a test password, in a temporary HOME.
// The process's environment points at it while the lab lives; both daemons
// are stopped and the folder removed at the end.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace pelorvane::testing {

class SecretServiceLab {
 public:
  SecretServiceLab();
  ~SecretServiceLab();
  SecretServiceLab(const SecretServiceLab&) = delete;
  SecretServiceLab& operator=(const SecretServiceLab&) = delete;

  // Starts the bus only; empty, or why it cannot run here (skip with it).
  std::string StartBus();
  // Starts the Secret Service on the bus and waits until it owns its name;
  // empty, or why not.
  std::string StartSecretService();

  // Stops and continues the Secret Service's process: while stopped it owns
  // its name and answers nothing.
  void PauseSecretService();
  void ResumeSecretService();

  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  bool nameOwned(const std::string& name);

  TempDir dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
};

}  // namespace pelorvane::testing
