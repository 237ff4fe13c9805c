// The versions manifest shared by the client and the launcher: which client
// version is current and which versions are installed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelorvane::core::installroot {

struct Version {
  std::string version;    // "version"
  std::string path;       // "path": the executable relative to the root
  int64_t installedAt = 0;  // "installed_at", Unix seconds; omitted when 0
};

struct Manifest {
  std::string current;            // "current"
  std::vector<Version> versions;  // "versions"
  int64_t updatedAt = 0;          // "updated_at", Unix seconds; omitted when 0

  // Records entry as installed now (nowUnix) and makes it current.
  void SetCurrent(const Version& entry, int64_t nowUnix);
  // Drops all but the keepCount newest entries (0 or less means 2) and the
  // current one; returns the dropped version names in stored order.
  std::vector<std::string> PruneOldVersions(int keepCount);
};

// The manifest's largest accepted size.
inline constexpr size_t kMaxManifestBytes = 1 << 20;

// The relative path the client writes for a version: ".pelorvane/bin/<v>/<exe>".
std::string ClientEntryPath(std::string_view version);

// Parsed manifest; std::nullopt (and no error) when the file does not exist.
// A file that does not parse fails with "parse manifest: ...".
Result<std::optional<Manifest>> ReadManifest(const std::filesystem::path& path);
Result<Manifest> ParseManifest(std::string_view text);
// Stamps updatedAt with nowUnix and writes the manifest (two-space indent,
// no trailing newline) through "<path>.tmp" and a rename.
Status WriteManifest(const std::filesystem::path& path, Manifest& manifest, int64_t nowUnix);
// How an empty "versions" is written: [] (the client) or null (the launcher);
// both read back as no entries.
enum class EmptyVersions : uint8_t { Array, Null };
std::string EncodeManifest(const Manifest& manifest, EmptyVersions empty = EmptyVersions::Array);

}  // namespace pelorvane::core::installroot
