/*
 * Reads the /proc/self/exe link for the program's path and cuts the folder from it; the last
 * function turns a failure into a fallback path instead of an error.
 */
#include "platform/executable.h"

#include <system_error>

namespace pelorvane::platform {

Result<std::filesystem::path> ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Failf("executable path: {}", ec.message());
  return p;
}

Result<std::filesystem::path> ExecutableDir() {
  auto p = ExecutablePath();
  if (!p) return Fail(p.error());
  return p->parent_path();
}

std::filesystem::path ExecutableDirOrWorkingDir() {
  if (auto d = ExecutableDir()) return *d;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return ".";
  return cwd;
}

}  // namespace pelorvane::platform
