// The "Content-Range" of a partial package answer, checked the way the
// launcher checks it; shared by the client's download and the launcher.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace pelorvane::core::updater {

// Largest update package either program takes (256 MiB).
inline constexpr int64_t kMaxPackageBytes = int64_t{256} << 20;

// "bytes <offset>-<total - 1>/<total>" written exactly so (no blanks,
// signs, leading zeros or trailing text), with offset < total <=
// kMaxPackageBytes: the package's total size; nullopt for anything else.
std::optional<int64_t> recoveryContentRange(std::string_view header, int64_t offset);

}  // namespace pelorvane::core::updater
