// The user's per-user folders.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace pelorvane::platform {

// The user's configuration folder: $XDG_CONFIG_HOME when set (it must be
// absolute), else $HOME/.config; an error when neither is usable.
Result<std::filesystem::path> UserConfigDir();

}  // namespace pelorvane::platform
