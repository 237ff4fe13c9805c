/*
 * Thin wrappers over fcntl, statx and linkat that turn their failures into this program's errors,
 * or into nullopt for the birth time.
 */
#include "platform/exclusive_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/files.h"
#include "platform/file_lease.h"

namespace pelorvane::platform {

Status LockByteZero(int fd, std::string_view path) {
  // The braces also zero l_pid, which an OFD lock request requires.
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &lk) == 0) return Ok();
  int err = errno;
  if (err == EAGAIN || err == EACCES) return Fail(Error::Wrap(ErrSharingViolation, "lock " + std::string(path)));
  return Fail(PathError("lock", std::string(path), err));
}

std::optional<int64_t> BirthTimeNs(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) != 0) return std::nullopt;
  // statx succeeds even without a birth time; only the returned mask tells whether stx_btime was
  // filled in.
  if (!(sx.stx_mask & STATX_BTIME)) return std::nullopt;
  return static_cast<int64_t>(sx.stx_btime.tv_sec) * 1000000000 + sx.stx_btime.tv_nsec;
}

Status LinkAt(int fromDir, std::string_view fromLeaf, int toDir, std::string_view toLeaf, std::string_view path) {
  const std::string from(fromLeaf), to(toLeaf);
  // A slash would let the name lead below or out of the held directory.
  if (from.find('/') != std::string::npos || to.find('/') != std::string::npos || from.empty() || to.empty())
    return Fail(PathError("link", std::string(path), EINVAL));
  // Flag 0 links a symbolic link itself, not its target.
  if (::linkat(fromDir, from.c_str(), toDir, to.c_str(), 0) != 0) return Fail(PathError("link", std::string(path), errno));
  return Ok();
}

}  // namespace pelorvane::platform
