/*
 * Wraps POSIX descriptor calls and turns errno into errors that carry the stored path. Read and
 * ReadAt return after one successful call, while Write and WriteAt loop until the whole buffer is
 * out. The positioned pair takes its offset as an argument and leaves the descriptor's own
 * position alone.
 */
#include "folder/store/file.h"

#include <unistd.h>

#include <cerrno>

namespace pelorvane::folder {

Result<size_t> File::Read(void* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_.get(), buf, n);
    // A count below n is a success and not the end of the file, so a caller that needs n bytes
    // must call again.
    if (r >= 0) return size_t(r);
    if (errno != EINTR) return Fail(PathError("read", path_, errno));
  }
}

Result<size_t> File::ReadAt(void* buf, size_t n, int64_t offset) {
  for (;;) {
    ssize_t r = ::pread(fd_.get(), buf, n, off_t(offset));
    if (r >= 0) return size_t(r);
    if (errno != EINTR) return Fail(PathError("read", path_, errno));
  }
}

Result<size_t> File::Write(const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::write(fd_.get(), p + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(PathError("write", path_, errno));
    done += size_t(r);
  }
  return done;
}

Result<size_t> File::WriteAt(const void* buf, size_t n, int64_t offset) {
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < n) {
    // If 3 of 10 bytes went out at offset 100, the next call writes the remaining 7 at 103.
    ssize_t r = ::pwrite(fd_.get(), p + done, n - done, off_t(offset) + off_t(done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(PathError("write", path_, errno));
    done += size_t(r);
  }
  return done;
}

Result<int64_t> File::Seek(int64_t offset, int whence) {
  off_t r = ::lseek(fd_.get(), off_t(offset), whence);
  if (r < 0) return Fail(PathError("seek", path_, errno));
  return int64_t(r);
}

Result<platform::EntryStatus> File::Stat() const { return platform::StatDescriptor(fd_.get(), path_); }

Status File::Sync() {
  if (::fsync(fd_.get()) != 0) return Fail(PathError("sync", path_, errno));
  return Ok();
}

Status File::Close() {
  if (!fd_) return Ok();
  if (auto st = fd_.Close(); !st) return Fail(Error::Wrap(st.error(), "close " + path_));
  return Ok();
}

}  // namespace pelorvane::folder
