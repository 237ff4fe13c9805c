// Where the running program lives.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace pelorvane::platform {

// Absolute path of the running executable.
Result<std::filesystem::path> ExecutablePath();
// Its folder.
Result<std::filesystem::path> ExecutableDir();
// The executable's folder, else the working folder, else ".".
std::filesystem::path ExecutableDirOrWorkingDir();

}  // namespace pelorvane::platform
