// The installation layout: one root folder holding the launcher and a hidden
// ".pelorvane" folder with everything else (manifest, versions, runtime data,
// settings, log, folder-sync database).
//
// core/installroot: the installation layout and the versions manifest.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelorvane::core::installroot {

// Fixed names inside an installation.
inline constexpr std::string_view kHiddenDirName = ".pelorvane";
inline constexpr std::string_view kManifestName = "manifest.json";
inline constexpr std::string_view kConfName = "conf.ini";
inline constexpr std::string_view kLogName = "pelorvane.log";
inline constexpr std::string_view kSQLiteName = "folder_sync.db";
inline constexpr std::string_view kFilesDirName = "data";
#ifdef _WIN32
inline constexpr std::string_view kLauncherName = "Pelorvane.exe";
inline constexpr std::string_view kClientExeName = "Pelorvane-Client.exe";
#else
inline constexpr std::string_view kLauncherName = "Pelorvane";
inline constexpr std::string_view kClientExeName = "Pelorvane-Client";
#endif

// The layout of one installation root. Every field is a cleaned path;
// UserDataDir and CacheDir stay empty unless the caller fills them.
struct Paths {
  std::filesystem::path Root;
  std::filesystem::path HiddenDir;     // Root/.pelorvane
  std::filesystem::path ManifestPath;  // HiddenDir/manifest.json
  std::filesystem::path BinDir;        // HiddenDir/bin
  std::filesystem::path RuntimeDir;    // HiddenDir/runtime
  std::filesystem::path ConfPath;      // HiddenDir/conf.ini
  std::filesystem::path LogPath;       // HiddenDir/pelorvane.log
  std::filesystem::path SQLitePath;    // HiddenDir/folder_sync.db
  std::filesystem::path FilesDir;      // Root/data
  std::filesystem::path UserDataDir;
  std::filesystem::path CacheDir;

  // True when path lies inside the hidden folder, the user-data folder, the
  // cache folder or the log file's folder (each base itself included).
  // A blank path is never internal.
  bool IsInternalPath(const std::filesystem::path& path) const;
  // BinDir/<version> and BinDir/<version>/<client executable>; version must
  // be a safe name (SafeDirName(v) == v).
  std::filesystem::path VersionedBinDir(std::string_view version) const;
  std::filesystem::path VersionedExePath(std::string_view version) const;
};

// The layout of root; touches nothing on disk.
Paths NewPaths(const std::filesystem::path& root);

// Walks upward from start (a file starts from its folder) to the first folder
// whose ".pelorvane" child is a folder and that holds the launcher or
// ".pelorvane/manifest.json". The deepest folder with a bare ".pelorvane"
// folder is the fall-back. Fails with ".pelorvane marker not found upward
// from <start>" (ErrRootNotFound in the chain).
Result<std::filesystem::path> FindRoot(const std::filesystem::path& start);
// An installation root named by a setting rather than found: an absolute
// path without "." or ".." elements, every level a folder reached without
// following a link; the root and its ".pelorvane" folder owned by this user
// (or root) and writable by no one else; FindRoot's marker inside (the
// launcher beside ".pelorvane", or ".pelorvane/manifest.json").
Status CheckNamedRoot(const std::filesystem::path& root);
// FindRoot from the folder of the running executable.
Result<std::filesystem::path> FindRootFromExe();
extern const Error ErrRootNotFound;

// Marks the hidden folder hidden (on Linux its leading dot already does;
// the call checks that the folder exists).
Status EnsureHiddenAttr(const std::filesystem::path& path);

// Turns any text into a safe folder name: ASCII letters, digits, ".", "_"
// and "-" only, never empty ("unknown"), no "..".
std::string SafeDirName(std::string_view text);
inline bool IsSafeDirName(std::string_view v) { return SafeDirName(v) == v; }

// Removes files named like the executable with ".old" or ".next" appended.
void CleanupStaleOldBinary(const std::filesystem::path& exePath);

}  // namespace pelorvane::core::installroot
