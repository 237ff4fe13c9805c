// File work for code that runs as root in folders another user may change:
// every step is relative to an open directory descriptor, no link is ever
// followed (openat2 RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, O_NOFOLLOW), files
// are written and owned by descriptor, and removal walks by descriptor.
// Whatever the other user swaps in meanwhile, nothing outside the held
// directory is read, written, chowned or removed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace pelorvane::platform {

// "path is not a trusted directory": a level is a link, not a directory,
// or may be changed by a user other than root.
extern const Error ErrUntrustedDir;

// Opens an absolute directory whose every level only root may change
// (root-owned, not writable by group or others unless sticky), making
// missing levels with mode as root.
Result<UniqueFd> OpenRootDirChain(const std::filesystem::path& abs, mode_t mode = 0755);
// The directory name right below dirfd (one element, no link), made with
// mode when missing. A link or another kind of entry is refused.
Result<UniqueFd> OpenSubdirAt(int dirfd, std::string_view name, mode_t mode);
// A regular file right below dirfd, read through a descriptor opened without
// following links; ErrNotExist when missing, ErrFileTooLarge past maxBytes.
Result<std::string> ReadFileAt(int dirfd, std::string_view name, size_t maxBytes);
// Replaces name below dirfd: a new file (owner and group set, mode exact),
// synced, renamed over name. uid or gid -1 leave that id as it is.
Status WriteFileAt(int dirfd, std::string_view name, std::string_view bytes, mode_t mode, uid_t uid = uid_t(-1),
                   gid_t gid = gid_t(-1));
// Removes name below dirfd: a directory with everything in it, walked by
// descriptor (links are removed as entries, never followed; the walk stays
// on one file system), or any other entry. Nothing when missing.
Status RemoveTreeAt(int dirfd, std::string_view name);

}  // namespace pelorvane::platform
