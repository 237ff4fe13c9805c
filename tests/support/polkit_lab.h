// A private polkit for one test: a mount namespace of its own in which
// /run/dbus and polkit's action and rule folders are the test's (tmpfs), a
// system bus there (dbus-daemon with the lab's configuration) and Debian's
// real polkitd on that bus. Programs reach it through Enter(), which runs
// them in that namespace; the host's folders and bus are never touched. The
// daemons and the namespace end with the lab.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace pelorvane::testing {

class PolkitLab {
 public:
  PolkitLab() = default;
  ~PolkitLab();
  PolkitLab(const PolkitLab&) = delete;
  PolkitLab& operator=(const PolkitLab&) = delete;

  // Starts the lab with these actions (file name, policy XML; the system's
  // own org.freedesktop.policykit.policy is added) and one rules file
  // (JavaScript). Empty, or why polkit cannot run here (skip with it).
  std::string Start(const std::vector<std::pair<std::string, std::string>>& policies, const std::string& rules);

  // A program that runs its arguments in the lab's namespace, keeping the
  // descriptors it was given (an absolute path of the lab's folder).
  const std::filesystem::path& Enter() const { return enter_; }
  // A program that is the real pkexec, run in the lab by an unprivileged
  // user (nobody), as a client that is not root starts it: polkit allows
  // root anything, so only a caller that is not root shows what a rule says.
  const std::filesystem::path& Pkexec() const { return pkexec_; }
  // Output of a program run in the lab (standard output and error), and its exit status.
  std::pair<int, std::string> Run(const std::vector<std::string>& args);

  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::filesystem::path enter_, pkexec_;
  pid_t holder_ = -1;  // keeps the namespace; the daemons are its children
  std::vector<pid_t> daemons_;
};

}  // namespace pelorvane::testing
