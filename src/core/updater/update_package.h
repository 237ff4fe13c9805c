// The layout of an update package (a zip archive): which entry is the
// client executable, which are its window modules, and which make the
// background service payload.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/zip_archive.h"

namespace pelorvane::core::updater {

// Bounds of a package: per entry (the launcher's) and entries in all.
inline constexpr uint64_t kMaxPackageEntryBytes = uint64_t(256) << 20;
inline constexpr uint64_t kMaxPackageEntries = 4096;

// The window modules the client loads from its own folder.
inline constexpr std::string_view kWindowModuleNames[] = {"pelorvane-window.so", "pelorvane-startup-window.so"};
inline constexpr std::string_view kPayloadVersionName = "payload-version";

struct PackageFile {
  uint64_t index = 0;
  std::string name;  // the file name written
};

struct PackageLayout {
  // The client entry: ".pelorvane/bin/<version>/<client>" exactly, else the
  // first file entry whose last element is the client's name in any case.
  std::optional<PackageFile> client;
  // Window modules in the client entry's archive folder.
  std::vector<PackageFile> modules;
  bool hasPayload = false;  // any payload entry, a folder included
  std::vector<PackageFile> payload;  // in archive order
};

// The package's layout for version (the exact client entry name uses it).
// Payload errors (the lower-case last element): "unexpected service payload
// entry: %s", "duplicate service payload entry: %s", "unsafe service
// payload entry: %s"; a payload without one of the four required files:
// "incomplete service payload: %s missing". Every selected entry is a
// regular file of at most kMaxPackageEntryBytes with a safe name ("unsafe
// package entry: %s", "package entry exceeds size limit: %s").
Result<PackageLayout> ReadPackageLayout(const ZipReader& zip, std::string_view version);

// The entry an in-place apply installs: the client entry, else (only
// without one) the first regular file outside the payload whose lower-case
// name holds "pelorvane" and ends in ".exe" or has no dot. Its name must be
// safe. "zip package has no executable payload" when there is none.
Result<uint64_t> ResolveExecutableEntry(const ZipReader& zip, std::string_view version);

// The payload rule: name with "\" read as "/" and one leading "./" removed
// lies in a ".pelorvane/service" folder (any depth, any case).
bool IsServicePayloadName(std::string_view name);
// The payload file name written for an archive's last element (any case);
// std::nullopt when it is not one of the payload's files.
std::optional<std::string_view> PayloadWrittenName(std::string_view lastElement);

}  // namespace pelorvane::core::updater
