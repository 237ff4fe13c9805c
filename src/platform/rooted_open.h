// A rooted directory handle: names resolved beneath a directory descriptor
// and never outside it. Directories on the way are opened with openat2 and
// RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS, final names
// with O_NOFOLLOW / AT_SYMLINK_NOFOLLOW; every open adds O_NONBLOCK,
// O_NOCTTY and O_CLOEXEC, so a FIFO or device met between two checks cannot
// block. Without openat2 every resolution is refused; nothing falls back to
// an unconfined open.
//
// Below the root no mount point is crossed (RESOLVE_NO_XDEV): a folder or
// file mounted into the tree is refused like a link.
//
// Directory pins: descriptors of every directory from "/" down to a folder,
// each opened by its name in the one above without following a link and
// checked against that name's status, so later steps run in the directories
// that were examined.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files.h"

namespace pelorvane::platform {

// A link, a non-directory on the way, a name that leads outside the root,
// or a directory that is not the one its name showed.
extern const Error ErrRedirected;
// The kernel has no openat2.
extern const Error ErrNoOpenat2;
// A name the Windows rules refuse (see WindowsRefusedName).
extern const Error ErrReservedName;

// The refusals of Windows names (a colon or '?' in a name, a reserved device
// name as a component) are a Windows matter: off on Linux.
inline constexpr bool kWindowsNameRules = false;
// True when a name ('/'-separated) holds a colon or '?', or a component that
// is a reserved device name (CON, PRN, AUX, NUL, COM0-9, LPT0-9, the
// superscript digit forms, with any extension and letter case).
bool WindowsRefusedName(std::string_view name);

// fstat / fstatat results.
struct EntryStatus {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t mode = 0;  // st_mode: type and permission bits
  uint64_t links = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;  // Unix nanoseconds
  int64_t ctimeNs = 0;

  bool SameFile(const EntryStatus& o) const { return device == o.device && inode == o.inode; }
  bool IsRegular() const;
  bool IsDirectory() const;
  bool IsSymlink() const;
};

struct DirEntryName {
  std::string name;
  uint8_t type = 0;  // d_type (DT_UNKNOWN where the file system gives none)
};

// openat2(dirfd, name) with O_CLOEXEC added; -1 with errno on failure
// (ENOSYS where the kernel lacks openat2: never resolved another way).
int Openat2(int dirfd, const char* name, int flags, mode_t mode, uint64_t resolve);

// The error of a failed call below a root: ELOOP, EXDEV and ENOTDIR are
// ErrRedirected, EAGAIN (a lease held elsewhere) ErrSharingViolation, ENOSYS
// ErrNoOpenat2, the rest PathError's classes; "<op> <path>: <reason>".
Error RootedError(std::string_view op, std::string_view path, int err);

Result<EntryStatus> StatDescriptor(int fd, std::string_view path);
// fstatat(dirfd, leaf, AT_SYMLINK_NOFOLLOW); leaf "." is dirfd itself.
Result<EntryStatus> LstatAt(int dirfd, std::string_view leaf, std::string_view path);
// Opens one name in dirfd: never a link nor a mount point, with O_NONBLOCK |
// O_NOCTTY | O_CLOEXEC (O_PATH opens take none of them).
Result<UniqueFd> OpenAt(int dirfd, std::string_view leaf, int flags, mode_t mode, std::string_view path);
// Every entry of an open directory ("." and ".." left out), in the order
// the system gives.
Result<std::vector<DirEntryName>> ReadDirAt(int dirfd, std::string_view path);
// unlink, or rmdir for an (empty) directory.
Status RemoveAt(int dirfd, std::string_view leaf, std::string_view path);
// rmdir only: an empty directory, never a file.
Status RemoveDirAt(int dirfd, std::string_view leaf, std::string_view path);
Status MkdirAt(int dirfd, std::string_view leaf, mode_t mode, std::string_view path);
// renameat: an existing file at the target is replaced.
Status RenameAt(int fromDir, std::string_view fromLeaf, int toDir, std::string_view toLeaf, std::string_view fromPath,
                std::string_view toPath);

class RootedDir {
 public:
  RootedDir() = default;
  // Opens path (absolute) as the root: an O_PATH descriptor of the directory
  // the path names now (a link to it is followed: callers that must refuse
  // links above the root pin its chain).
  static Result<RootedDir> Open(const std::string& path);

  explicit operator bool() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }
  const std::string& Path() const { return path_; }
  void Close() { fd_.reset(); }

  // Names are relative, '/'-separated and clean ("." is the root itself,
  // no empty, "." or ".." component): anything else is refused.
  // An O_PATH descriptor of a directory, no link on the way or at the end.
  Result<UniqueFd> OpenDirectory(std::string_view dir) const;
  Result<UniqueFd> OpenFile(std::string_view name, int flags, mode_t mode = 0) const;
  // The entry itself (never a link's target).
  Result<EntryStatus> Lstat(std::string_view name) const;
  Status Mkdir(std::string_view name, mode_t mode) const;
  // Creates dir and its missing ancestors; an existing link or file on the
  // way is ErrRedirected.
  Status MkdirAll(std::string_view dir, mode_t mode) const;
  Status Remove(std::string_view name) const;
  Status Rename(std::string_view from, std::string_view to) const;
  Result<std::vector<DirEntryName>> ReadDir(std::string_view dir) const;

  // The display path of a name: the root's path joined with it.
  std::string Join(std::string_view name) const;

 private:
  // The parent directory of name, opened, and name's last component.
  Result<UniqueFd> parentOf(std::string_view name, std::string* leaf) const;

  UniqueFd fd_;
  std::string path_;
};

class DirectoryPins {
 public:
  DirectoryPins() = default;
  DirectoryPins(DirectoryPins&&) noexcept = default;
  DirectoryPins& operator=(DirectoryPins&& o) noexcept;
  DirectoryPins(const DirectoryPins&) = delete;
  DirectoryPins& operator=(const DirectoryPins&) = delete;
  ~DirectoryPins() { Release(); }

  bool empty() const { return fds_.empty(); }
  size_t size() const { return fds_.size(); }
  // The deepest pinned directory (an O_PATH descriptor), -1 when none.
  int Last() const { return fds_.empty() ? -1 : fds_.back().get(); }
  // Pins the directory name (one component) below Last(): opened without
  // following a link and checked to be the directory its name shows there.
  // With sameMount a mount point is refused too.
  Status Descend(std::string_view name, std::string_view path, bool sameMount);
  // Closes the descriptors, last first.
  void Release();

 private:
  friend Result<DirectoryPins> PinDirectoryChain(std::string_view dir);
  std::vector<UniqueFd> fds_;
};

// Pins every directory from "/" down to dir (absolute and clean).
Result<DirectoryPins> PinDirectoryChain(std::string_view dir);

}  // namespace pelorvane::platform
