// The system's own metadata inside a synced folder: ".pvsync" at the root
// (marker, owner records of part files, versions), part and temporary files
// beside their targets, and the one test that keeps these names out of
// scanning, indexing, downloading, deleting and serving.
#pragma once

#include <string_view>

#include "base/error.h"

namespace pelorvane::folder {

// "同步内部目录已被占用，请保留现有目录并检查后重试": ".pvsync" (or a move's
// target) exists but is not this system's layout; nothing was changed.
extern const Error errInternalDirOccupied;

inline constexpr std::string_view kInternalDir = ".pvsync";
inline constexpr std::string_view kLayoutMarker = ".pvsync/.layout-v1";
inline constexpr std::string_view kLayoutMarkerText = "Pelorvane sync metadata v1\n";
inline constexpr std::string_view kPartPrefix = ".pvsync.part.";
inline constexpr std::string_view kTempPrefix = ".pvsync.tmp.";

// True for ".pvsync", ".pvsync-state", ".pvsync-versions" as the first name
// (letter case, trailing blanks and dots ignored) and for any name that
// begins with ".pvsync.part." or ".pvsync.tmp."; '\' counts as '/'.
bool IsSyncInternalPath(std::string_view rel);

}  // namespace pelorvane::folder
