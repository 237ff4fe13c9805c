// The next-launch hand-off: right after staging, a verified package is
// installed into its own version folder and made current in the versions
// manifest, so that the launcher starts it next time. The running
// executable is never touched.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "core/updater/apply.h"

namespace pelorvane::core::updater {

// True when the target version is ready for the next launch. The checks
// before the apply change no file; a failure there leaves the state
// "staged" for the start-up apply.
Result<bool> PrepareStagedForNextLaunch(std::string_view targetVersion, std::string_view expectedSha256,
                                        const ApplyOptions& opts, Clock& clock, const Context& ctx = Context());

// The same file by this platform's rule: both made absolute and normal,
// then equal byte for byte (letter case counts).
bool sameStartupPath(const std::filesystem::path& a, const std::filesystem::path& b);

// The installed executable is a non-empty regular file (not through a
// link) equal to the package's executable.
Status verifyPreparedStartupExecutable(const std::filesystem::path& package, const std::filesystem::path& installed,
                                       std::string_view version);

}  // namespace pelorvane::core::updater
