/*
 * Opens, reads, writes and removes entries relative to an open directory descriptor, one path
 * element at a time. The descriptor pins the folder, so renaming or replacing a path above it does
 * not redirect later steps. Public functions first check that a name is a single element, then
 * open through one helper that refuses links. The usual path is to walk down to a folder, open a
 * subfolder of it if needed, and pass that descriptor to the file functions.
 */
#include "platform/dir_at.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"

namespace pelorvane::platform {

namespace fs = std::filesystem;

// Reports a path that breaks the rules here, such as a relative one, a link in the chain or a
// wrong owner; other failed system calls are reported as PathError.
const Error ErrUntrustedDir = Error::New("path is not a trusted directory");

namespace {

// A removal walks at most this deep and this many entries.
constexpr int kMaxRemoveDepth = 32;
// 1 << 20 is 1048576 entries, counted over the whole walk and not per folder.
constexpr size_t kMaxRemoveEntries = 1 << 20;

// A slash or ".." would leave the folder, and a NUL byte would cut the name short at c_str(), so
// that the name checked and the name opened would differ.
bool oneElement(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// One element below dirfd, never through a link, never out of dirfd.
int openBeneath(int dirfd, std::string_view name, int flags, mode_t mode = 0) {
  const std::string n(name);
  struct open_how how {};
  how.flags = uint64_t(flags | O_NOFOLLOW | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, dirfd, n.c_str(), &how, sizeof how);
  // Kernels without openat2 get plain openat. O_NOFOLLOW covers only the last element, which is
  // enough because callers pass a single one. A link opened as a directory can give ENOTDIR here
  // where openat2 gives ELOOP, so callers handle both.
  if (fd < 0 && errno == ENOSYS) fd = ::openat(dirfd, n.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  return int(fd);
}

Status trustedLevel(int fd, const fs::path& shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", shown, errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0) return Fail(Error::Detailed(ErrUntrustedDir, shown.string()));
  // Others may write to a level only if it is sticky, which keeps them from renaming or deleting
  // entries they do not own: root's 1777 passes, 0775 does not.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return Fail(Error::Detailed(ErrUntrustedDir, shown.string()));
  }
  return Ok();
}

Status removeEntries(int dirfd, dev_t dev, int depth, size_t& budget);

// Removes one entry below dirfd by its name, whatever it is now.
Status removeOne(int dirfd, const std::string& name, dev_t dev, int depth, size_t& budget) {
  // The budget is shared by reference through the recursion and falls by one per look, repeated
  // looks included.
  if (budget == 0) return Fail("too many entries to remove");
  budget--;
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(PathError("stat", name, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    // A folder on another device is a mount point; the walk stops there and does not empty the
    // mounted file system.
    if (st.st_dev != dev) return Fail(PathError("remove", name, EXDEV));
    if (depth >= kMaxRemoveDepth) return Fail(PathError("remove", name, ELOOP));
    UniqueFd sub(openBeneath(dirfd, name, O_RDONLY | O_DIRECTORY));
    if (sub) {
      if (auto s = removeEntries(sub.get(), dev, depth + 1, budget); !s) return s;
      if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return Ok();
      return Fail(PathError("remove", name, errno));
    }
    // These errors mean that the name no longer leads to a plain folder. Others, such as a denied
    // permission, end the removal.
    if (errno != ELOOP && errno != ENOTDIR && errno != EXDEV) return Fail(PathError("open", name, errno));
    // Swapped for something else since the look: removed as an entry below.
  }
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return Ok();
  // The second look costs budget again, so an entry that keeps changing its type cannot hold the
  // recursion forever.
  if (errno == EISDIR) return removeOne(dirfd, name, dev, depth, budget);  // swapped back: look again
  return Fail(PathError("remove", name, errno));
}

Status removeEntries(int dirfd, dev_t dev, int depth, size_t& budget) {
  // The listing reads its own descriptor; dirfd stays for the removals.
  int listFd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0) return Fail(PathError("open", ".", errno));
  DIR* d = ::fdopendir(listFd);
  if (!d) {
    ::close(listFd);
    return Fail(PathError("list", ".", errno));
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    // Caps the memory for the listing. Names beyond the cap stay, and removing the folder itself
    // then fails because it is not empty.
    if (names.size() >= budget) break;
    names.push_back(n);
  }
  ::closedir(d);
  // Names are collected before the first removal, so the listing does not run over a folder that
  // is changing under it by our own hand. The first failure stops the walk and leaves the rest in
  // place.
  for (const std::string& n : names) {
    if (auto s = removeOne(dirfd, n, dev, depth, budget); !s) return s;
  }
  return Ok();
}

}  // namespace

// Each level is opened from the descriptor of the one above and checked before the next is looked
// up, so the folder checked is the folder used. Missing levels are created with mode, less the
// umask; existing ones keep theirs.
Result<UniqueFd> OpenRootDirChain(const fs::path& abs, mode_t mode) {
  if (!abs.is_absolute()) return Fail(Error::Detailed(ErrUntrustedDir, abs.string()));
  UniqueFd cur(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cur) return Fail(PathError("open", "/", errno));
  if (auto st = trustedLevel(cur.get(), "/"); !st) return Fail(st.error());
  fs::path shown = "/";
  // Normalizing resolves ".." by text alone: "/a/../b" walks just "b". A trailing slash leaves an
  // empty last part, skipped below.
  for (const auto& part : abs.lexically_normal().relative_path()) {
    const std::string name = part.string();
    if (name.empty()) continue;
    if (!oneElement(name)) return Fail(Error::Detailed(ErrUntrustedDir, abs.string()));
    shown /= name;
    int fd = openBeneath(cur.get(), name, O_RDONLY | O_DIRECTORY);
    if (fd < 0 && errno == ENOENT) {
      // EEXIST means that someone else made it in between; it is opened and checked like any
      // existing level.
      if (::mkdirat(cur.get(), name.c_str(), mode) != 0 && errno != EEXIST) return Fail(PathError("mkdir", shown, errno));
      fd = openBeneath(cur.get(), name, O_RDONLY | O_DIRECTORY);
    }
    if (fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR || errno == EXDEV) return Fail(Error::Detailed(ErrUntrustedDir, shown.string()));
      return Fail(PathError("open", shown, errno));
    }
    UniqueFd level(fd);
    if (auto st = trustedLevel(level.get(), shown); !st) return Fail(st.error());
    cur = std::move(level);
  }
  return cur;
}

// An existing folder is opened as it is: mode applies only to one created here.
Result<UniqueFd> OpenSubdirAt(int dirfd, std::string_view name, mode_t mode) {
  if (!oneElement(name)) return Failf("invalid folder name {:?}", std::string(name));
  const std::string n(name);
  int fd = openBeneath(dirfd, name, O_RDONLY | O_DIRECTORY);
  if (fd < 0 && errno == ENOENT) {
    if (::mkdirat(dirfd, n.c_str(), mode) != 0 && errno != EEXIST) return Fail(PathError("mkdir", n, errno));
    fd = openBeneath(dirfd, name, O_RDONLY | O_DIRECTORY);
  }
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR || errno == EXDEV) return Fail(Error::Detailed(ErrUntrustedDir, n));
    return Fail(PathError("open", n, errno));
  }
  return UniqueFd(fd);
}

Result<std::string> ReadFileAt(int dirfd, std::string_view name, size_t maxBytes) {
  if (!oneElement(name)) return Failf("invalid file name {:?}", std::string(name));
  const std::string n(name);
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the type check below then
  // rejects it.
  UniqueFd fd(openBeneath(dirfd, name, O_RDONLY | O_NONBLOCK));
  if (!fd) {
    if (errno == ENOENT) return Fail(Error::Detailed(ErrNotExist, n));
    if (errno == ELOOP || errno == EXDEV) return Fail(Error::Detailed(ErrNotRegular, n));
    return Fail(PathError("open", n, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(PathError("stat", n, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error::Detailed(ErrNotRegular, n));
  if (uint64_t(st.st_size) > maxBytes) return Fail(Error::Detailed(ErrFileTooLarge, n));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(PathError("read", n, errno));
    if (got == 0) break;
    // Checked again while reading, since the file can grow after fstat. A file of exactly maxBytes
    // is accepted.
    if (out.size() + size_t(got) > maxBytes) return Fail(Error::Detailed(ErrFileTooLarge, n));
    out.append(buf, size_t(got));
  }
  return out;
}

// The content goes to a temporary file in the same folder and is renamed over the name at the end,
// so a reader sees the old file or the complete new one. A failure before the rename leaves the
// old file untouched.
Status WriteFileAt(int dirfd, std::string_view name, std::string_view bytes, mode_t mode, uid_t uid, gid_t gid) {
  if (!oneElement(name)) return Failf("invalid file name {:?}", std::string(name));
  auto rnd = RandomBytes(8);
  if (!rnd) return Fail(rnd.error());
  const std::string n(name);
  const std::string temp = "." + n + "-" + HexEncode(*rnd) + ".tmp";
  // O_EXCL refuses an existing entry, and 0600 keeps the content private until owner and mode are
  // set.
  UniqueFd fd(openBeneath(dirfd, temp, O_WRONLY | O_CREAT | O_EXCL, 0600));
  if (!fd) return Fail(PathError("create", temp, errno));
  // err is passed by value, so the unlink cannot overwrite the errno being reported.
  auto fail = [&](const char* op, int err) {
    ::unlinkat(dirfd, temp.c_str(), 0);
    return Fail(PathError(op, n, err));
  };
  for (size_t done = 0; done < bytes.size();) {
    ssize_t w = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return fail("write", errno);
    done += size_t(w);
  }
  // An ID of -1 leaves that owner or group unchanged. This precedes fchmod because a change of
  // owner can clear the set-ID bits.
  if ((uid != uid_t(-1) || gid != gid_t(-1)) && ::fchown(fd.get(), uid, gid) != 0) return fail("chown", errno);
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod", errno);
  // Synced before the rename, so that after a crash the name does not point to content that never
  // reached the disk.
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  // Released first, so the descriptor is not closed a second time when fd goes out of scope.
  if (::close(fd.release()) != 0) return fail("close", errno);
  if (::renameat(dirfd, temp.c_str(), dirfd, n.c_str()) != 0) return fail("rename", errno);
  (void)::fsync(dirfd);
  return Ok();
}

// The device of dirfd itself is the reference, so a mount point directly under the name is refused
// too. A missing entry counts as removed; an error midway leaves a partly emptied tree.
Status RemoveTreeAt(int dirfd, std::string_view name) {
  if (!oneElement(name)) return Failf("invalid entry name {:?}", std::string(name));
  struct stat st {};
  if (::fstat(dirfd, &st) != 0) return Fail(PathError("stat", ".", errno));
  size_t budget = kMaxRemoveEntries;
  return removeOne(dirfd, std::string(name), st.st_dev, 0, budget);
}

}  // namespace pelorvane::platform
