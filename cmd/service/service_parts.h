// The parts of the relay service program: its bootstrap (install and
// uninstall as root), the service control run as root, and the service
// itself (the command socket and the relay).
#pragma once

#include <string>
#include <string_view>

namespace pelorvane::service {

// Each returns the process exit code and prints what it did or why not.
int RunBootstrap(std::string_view action, std::string_view payload);
int RunControl(std::string_view action);
int RunService(const std::string& configPath);

}  // namespace pelorvane::service
