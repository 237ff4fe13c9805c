// Test hooks of the folder database.
#pragma once

#include <functional>

namespace pelorvane::folder {
// Called inside a migration's transaction after its statements ran and
// before its row is written (tests kill the process there).
extern std::function<void(int version)> localDBMigrationHook;
}  // namespace pelorvane::folder
