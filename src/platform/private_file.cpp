/*
 * Reads and creates small files that must belong to the effective user. Both operations first open
 * the containing folder and check it, then address the file by its bare name relative to that
 * descriptor, so renaming or swapping the folder's path afterwards does not lead them elsewhere.
 * Reading compares the file before and after the open; creating fills a temporary file and gives
 * it the final name only when it is complete.
 */
#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/encoding.h"
#include "base/files.h"
#include "base/scope_exit.h"

namespace pelorvane::platform {

namespace fs = std::filesystem;

const Error ErrNotPrivateFile = Error::New("not a private file of this user");

namespace {

Error notPrivate(const fs::path& path, std::string_view why) {
  return Error(fmt::format("{}: {}", path.string(), why), ErrNotPrivateFile);
}

// The folder of path, opened without following a link and checked to be a
// directory of this user.
Result<UniqueFd> openOwnFolder(const fs::path& dir) {
  // O_NOFOLLOW covers the last component only; links further up the path are followed. Depending
  // on the flags the kernel reports a link as ELOOP or ENOTDIR, so both mean a refused folder.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR) return Fail(notPrivate(dir, "folder is a link or not a folder"));
    return Fail(PathError("open folder", dir, err));
  }
  UniqueFd d(fd);
  struct stat st {};
  if (::fstat(d.get(), &st) != 0) return Fail(PathError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(notPrivate(dir, "not a folder"));
  if (st.st_uid != ::geteuid()) return Fail(notPrivate(dir, "folder belongs to another user"));
  return d;
}

// A bare file name such as "user.key" has an empty parent, which open would reject, so the current
// folder stands in.
fs::path folderOf(const fs::path& path) {
  fs::path dir = path.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

Status writeAllFd(int fd, ByteView bytes, const fs::path& path) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    done += static_cast<size_t>(n);
  }
  return Ok();
}

}  // namespace

Result<SecretBytes> ReadPrivateFile(const fs::path& path, size_t maxBytes) {
  const fs::path dir = folderOf(path);
  const std::string name = path.filename().string();
  auto d = openOwnFolder(dir);
  if (!d) return Fail(d.error());
  struct stat looked {};
  if (::fstatat(d->get(), name.c_str(), &looked, AT_SYMLINK_NOFOLLOW) != 0) return Fail(PathError("stat", path, errno));
  if (S_ISLNK(looked.st_mode)) return Fail(notPrivate(path, "is a link"));
  if (!S_ISREG(looked.st_mode)) return Fail(notPrivate(path, "not a regular file"));
  if (looked.st_uid != ::geteuid()) return Fail(notPrivate(path, "belongs to another user"));
  // O_NONBLOCK: a FIFO swapped in after the look must not block the open.
  const int f = ::openat(d->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (f < 0) {
    const int err = errno;
    if (err == ELOOP) return Fail(notPrivate(path, "is a link"));
    return Fail(PathError("open", path, err));
  }
  UniqueFd fd(f);
  struct stat opened {};
  // Device and inode together identify a file, so a difference means the name was given to another
  // file between the look and the open. The owner check made on the first look thus holds for the
  // opened file.
  if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != looked.st_dev || opened.st_ino != looked.st_ino ||
      !S_ISREG(opened.st_mode)) {
    return Fail(notPrivate(path, "replaced while it was opened"));
  }
  // One byte more than allowed tells a full file from an oversized one: with maxBytes 4096,
  // reading 4097 bytes proves the excess without reading the rest.
  SecretBytes buf(maxBytes + 1);
  size_t got = 0;
  while (got < buf.size()) {
    const ssize_t n = ::read(fd.get(), buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0) return Fail(Error(fmt::format("{}: empty file", path.string()), ErrFileTooLarge));
  if (got > maxBytes) return Fail(Error(fmt::format("{}: over {} bytes", path.string(), maxBytes), ErrFileTooLarge));
  return SecretBytes(ByteView(buf.data(), got));
}

Status CreatePrivateFileOnce(const fs::path& path, ByteView bytes) {
  const fs::path dir = folderOf(path);
  const std::string name = path.filename().string();
  if (Status st = MkdirAll(dir, 0700); !st) return st;
  auto d = openOwnFolder(dir);
  if (!d) return Fail(d.error());
  std::string tmp;
  UniqueFd fd;
  for (int attempt = 0;; ++attempt) {
    auto suffix = RandomBytes(8);
    if (!suffix) return Fail(suffix.error());
    tmp = ".install-" + HexEncode(*suffix);
    const int f = ::openat(d->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (f >= 0) {
      fd.reset(f);
      break;
    }
    // A name collision gets a new random suffix, up to 17 attempts in all; other errors end the
    // loop at once.
    if (errno != EEXIST || attempt >= 16) return Fail(PathError("create temporary file", dir / tmp, errno));
  }
  const int dirFd = d->get();
  // Runs on each return below, success included, and before d closes the folder descriptor it
  // uses. After a successful link the final name keeps the file alive.
  OnExit removeTemp{[&] { ::unlinkat(dirFd, tmp.c_str(), 0); }};
  const fs::path tmpPath = dir / tmp;
  // The umask may have taken bits from the mode given to openat; this sets exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) return Fail(PathError("chmod", tmpPath, errno));
  if (Status st = writeAllFd(fd.get(), bytes, tmpPath); !st) return st;
  // The contents are flushed before the final name exists, so that name does not come to stand for
  // a half-written file.
  if (::fsync(fd.get()) != 0) return Fail(PathError("sync", tmpPath, errno));
  if (Status st = fd.Close(); !st) return Fail(Error::Wrap(st.error(), "close " + tmpPath.string()));
  // A hard link, unlike a rename, does not replace an existing name. EEXIST means another creator
  // was first, which counts as success: the caller must read the file back to learn which bytes
  // won.
  if (::linkat(dirFd, tmp.c_str(), dirFd, name.c_str(), 0) != 0 && errno != EEXIST) {
    return Fail(PathError("link", path, errno));
  }
  (void)::fsync(dirFd);
  return Ok();
}

}  // namespace pelorvane::platform
