// The storage folder: where received files go. Never inside the
// installation's internal folders.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace pelorvane::core::installroot {
struct Paths;
}

namespace pelorvane::app {

// "请选择软件内部目录之外的保存位置"
extern const Error ErrStorageInsideInstall;

// The storage path for a configured value: the default ("data" under the
// root or the executable's folder) when blank or internal; relative values
// are joined to the base; the result is cleaned.
std::filesystem::path ResolveStoragePath(const core::installroot::Paths* paths, const std::filesystem::path& exeDir,
                                         std::string_view configured);
// The cleaned absolute path for a folder the user chose, or
// ErrStorageInsideInstall when it lies inside the internal folders.
Result<std::filesystem::path> ValidateStorageSelection(const core::installroot::Paths* paths,
                                                       const std::filesystem::path& exeDir, std::string_view chosen);

}  // namespace pelorvane::app
