// The runtime folder for machine-local network files, found from the
// executable's folder through a ".pelorvane" marker directory, and the
// development slots that let several dev clients run side by side.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <sys/types.h>

#include "base/error.h"

namespace pelorvane::core {

inline constexpr int kMaxDevSlots = 99;

// First folder at or above dir that holds a ".pelorvane" directory.
std::optional<std::filesystem::path> FindRootByMarker(const std::filesystem::path& dir);

// Marker root + ".pelorvane/runtime"; else exeDir itself.
std::filesystem::path RuntimeBaseDirFor(const std::filesystem::path& exeDir);
// Marker root + ".pelorvane/runtime"; else exeDir + "bin".
std::filesystem::path RuntimeBinDirFor(const std::filesystem::path& exeDir);

// The same from the running executable (working folder when unknown), or
// from the development slot this process claimed (see UseDevRuntimeRoot).
std::filesystem::path GetRuntimeBaseDir();
std::filesystem::path GetRuntimeBinDir();
// Creates the runtime folder (0755, parents) and returns it.
Result<std::filesystem::path> EnsureRuntimeBinDir();

// Replaces a file of the runtime folder whole: a temporary file of a unique
// name in the same folder, renamed over path (deleting path and renaming once
// more when that fails). Two writers never rename each other's half-written
// file; readers see the old file or the new one.
Status WriteRuntimeFile(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// A development run keeps its runtime folder in its own slot (the slot's
// ".pelorvane" marker makes it slot/.pelorvane/runtime), so that clients
// side by side never share a network profile. Empty: the executable's
// folder again. One slot per process: the App that claimed it sets it.
void UseDevRuntimeRoot(const std::filesystem::path& slot);

struct DevRoot {
  std::filesystem::path slot;     // base/binN
  std::function<void()> release;  // deletes the slot's lock file and drops the lock
};
// Claims the first free slot base/bin1 .. base/bin99 through the lock file
// "binN/.pelorvane/.dev.lock" holding "pid=<pid>\n": an flock held until
// release or the end of the process, so the slot of a client that was
// killed is free again (a file naming another live process also holds its
// slot). Fails with "all dev slots 1-99 occupied".
Result<DevRoot> PickDevRoot(const std::filesystem::path& base);

}  // namespace pelorvane::core
