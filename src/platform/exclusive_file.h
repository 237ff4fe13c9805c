// Private files kept open by one owner: an exclusive lock that fails at once
// instead of waiting (in place of opening with no sharing), the birth time
// that names a file together with its device and inode, and hard links
// between two directory descriptors.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace pelorvane::platform {

// An OFD write lock on byte 0 (length 1) of fd, held until the last
// descriptor of that open file is closed; ErrSharingViolation when another
// open file holds it.
Status LockByteZero(int fd, std::string_view path);

// The file's birth time (statx) in Unix nanoseconds; nullopt where the file
// system reports none.
std::optional<int64_t> BirthTimeNs(int fd);

// linkat(fromDir, fromLeaf, toDir, toLeaf) without following a link at the
// source; fails with ErrExist when toLeaf exists.
Status LinkAt(int fromDir, std::string_view fromLeaf, int toDir, std::string_view toLeaf, std::string_view path);

}  // namespace pelorvane::platform
