// Checks of received files shared by every receiving route: the numbered
// names the installer gives a file whose name is taken, whether a file is
// there and intact (a plain file of the expected size and MD5 that did not
// change while it was hashed), the search over a destination and its
// numbered siblings, and the direct receiver's staging file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/files.h"

namespace pelorvane::core {

inline constexpr size_t kVerifyReadBytes = 65536;
inline constexpr int kMaxReceiveNameNumber = 999;
inline constexpr std::string_view kDirectStagingPrefix = ".pelorvane-direct-";

extern const Error ErrReceiveCheckpointChanged;  // "receive checkpoint changed before opening"

// Candidate n: 0 is path itself; 1..999 put " (n)" before the extension (the
// part from the last "." after the last "/" or "\").
std::string onlineReceiveName(std::string_view path, int n);
// name is fileName itself or one of its numbered names (n from 1 to 999,
// written without sign, blanks or leading zeros).
bool isOnlineReceiveName(std::string_view name, std::string_view fileName);

// True when path is intact. Missing, irregular, wrongly sized, changed or
// differing files give false; the error is only the context's or the file
// system's.
Result<bool> verifyOnlineReceiveFile(const Context& ctx, const std::filesystem::path& path, int64_t size,
                                     std::string_view md5);
// The destination or the first numbered sibling (in name order) that is
// intact; empty when none is. The error is the context's, a listing
// failure, or the first error met when nothing was found.
Result<std::filesystem::path> findVerifiedOnlineReceiveFile(const Context& ctx, const std::filesystem::path& dest,
                                                            int64_t size, std::string_view md5);

struct DirectStaging {
  UniqueFd fd;
  std::filesystem::path path;
  bool temporary = false;  // a fresh ".pelorvane-direct-*.tmp" the caller removes
};
// The staging file, created exclusively (0600) when missing, reopened when
// reuse is set and it is still the plain file first looked at; otherwise a
// fresh temporary file beside it, leaving the existing entry alone.
Result<DirectStaging> openOnlineDirectStaging(const std::filesystem::path& staging, bool reuse);

namespace receive_verify_internal {
// The same operations with a step that tests run in between: after each
// piece hashed, and between the look at the staging path and its opening.
Result<bool> verify(const Context& ctx, const std::filesystem::path& path, int64_t size, std::string_view md5,
                    const std::function<void()>& afterPiece);
Result<DirectStaging> openStaging(const std::filesystem::path& staging, bool reuse,
                                  const std::function<void()>& beforeOpen);
}  // namespace receive_verify_internal

}  // namespace pelorvane::core
