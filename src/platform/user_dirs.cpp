#include "platform/user_dirs.h"

#include <cstdlib>
#include <string>

namespace pelorvane::platform {

Result<std::filesystem::path> UserConfigDir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    std::filesystem::path p(xdg);
    if (!p.is_absolute()) return Fail("user config folder: XDG_CONFIG_HOME is a relative path");
    return p;
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return Fail("user config folder: neither XDG_CONFIG_HOME nor HOME is set");
  return std::filesystem::path(home) / ".config";
}

}  // namespace pelorvane::platform
