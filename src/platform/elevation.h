// Running a program as root: directly when this process already is root,
// else through pkexec, whose authentication prompt the system shows. A
// declined prompt ends pkexec with an exit code and fails like any other.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelorvane::platform {

// The name a held program runs under through pkexec (its descriptor 3).
inline constexpr std::string_view kElevatedExecPath = "/proc/self/fd/3";

struct ElevationOptions {
  std::string pkexec = "/usr/bin/pkexec";
  // Whether this process counts as root (none: its effective uid decides).
  std::optional<bool> asRoot;
  // Output kept (standard output and error together); the rest is read and dropped.
  size_t maxOutputBytes = 1 << 20;
  // When set, the program that runs is the file behind this open descriptor
  // (argv[0] only names it): as root through execveat(AT_EMPTY_PATH), through
  // pkexec as /proc/self/fd/3 of the child. A file renamed over meanwhile
  // does not change what runs.
  std::optional<int> executableFd;
};

struct ElevatedOutcome {
  std::string output;  // standard output and error together, untrimmed
  Error err;           // a failed start, "exit status N" or "killed by signal N"
};

// Runs argv (argv[0] an absolute path) as root and waits for it.
ElevatedOutcome RunElevated(const std::vector<std::string>& argv, const ElevationOptions& options = {});

}  // namespace pelorvane::platform
