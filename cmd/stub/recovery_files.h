// The repair's files below the installation root: its folders opened one
// component at a time without following links, package checks by digest,
// files set aside instead of deleted, the partial download published, and
// the client extracted from the very file whose digest was checked.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"

namespace pelorvane::stub {

// An open folder of the repair and its path (for messages and the manifest).
struct RecoveryDir {
  UniqueFd fd;
  std::filesystem::path path;
};

// Resolves the root's own links, then creates (0755) and opens each
// component below it. A link, a non-folder, a ".", ".." or empty component,
// or a folder that another user owns or may write gives errRecoveryStorage.
Result<RecoveryDir> ensureRecoveryDirectory(const std::filesystem::path& root,
                                            const std::vector<std::string>& components);

// None when dir/name is a regular file of 1 byte to 256 MiB whose SHA-256
// is digest (hexadecimal, either case); errRecoveryVerification otherwise,
// errRecoveryStorage when it cannot be opened.
Status verifyRecoveryPackage(const RecoveryDir& dir, const std::string& name, std::string_view digest,
                             const Context& ctx = Context());

// Moves dir/name to "<name>.retained-<24 hex>"; none when nothing is there.
Status retainRecoveryFile(const RecoveryDir& dir, const std::string& name);

// Verifies the partial file (unless the caller just did), sets aside what
// holds the package's name, renames the partial file to it and verifies it
// there.
Status publishRecoveryPackage(const Context& ctx, const RecoveryDir& dir, const std::string& partName,
                              const std::string& packageName, std::string_view digest, bool partVerified = false);

// Reads the package (no link) once into a sealed memory file, checks the
// digest of those bytes and extracts from them the one client entry
// (".pelorvane/bin/<version>/<client>" or "<client>") and the window
// modules beside it into binDir, each 0755 through ".restore-*.tmp".
Status extractRecoveryTarget(const Context& ctx, const RecoveryDir& downloads, const std::string& packageName,
                             const RecoveryDir& binDir, std::string_view version, std::string_view digest);

// A hook the tests set: called once the package to extract is hashed.
using RecoveryHashedHook = void (*)();
void SetRecoveryHashedHook(RecoveryHashedHook hook);

// "upgrade_<version>.pkg", the client's name for the same download.
std::string recoveryPackageName(std::string_view version);

}  // namespace pelorvane::stub
