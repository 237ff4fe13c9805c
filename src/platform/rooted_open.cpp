/*
 * Works on files below an opened directory without following links on the way. RootedDir checks a
 * relative name, opens the parent through openat2 and passes that descriptor with the last
 * component to the functions ending in At, which act on a single entry; the parent therefore
 * cannot be exchanged between lookup and use. DirectoryPins instead holds a descriptor for each
 * directory along an absolute path. The path arguments of the At functions serve error texts only.
 */
#include "platform/rooted_open.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/file_lease.h"

namespace pelorvane::platform {

const Error ErrRedirected = Error::New("path is redirected (a link, a mount or a non-directory on the way)");
const Error ErrNoOpenat2 = Error::New("openat2 is not available: names cannot be resolved safely");
const Error ErrReservedName = Error::New("name is reserved on this system");

namespace {

// The kernel refuses links of both kinds and any step that leaves the starting directory. The
// second set also refuses to cross into another mount, which PinDirectoryChain has to allow
// because an absolute path may well cross one.
constexpr uint64_t kBeneath = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_SYMLINKS;
constexpr uint64_t kBeneathSameMount = kBeneath | RESOLVE_NO_XDEV;

EntryStatus fromStat(const struct stat& st) {
  EntryStatus s;
  s.device = uint64_t(st.st_dev);
  s.inode = uint64_t(st.st_ino);
  s.mode = uint32_t(st.st_mode);
  s.links = uint64_t(st.st_nlink);
  s.size = int64_t(st.st_size);
  // Seconds and nanoseconds become one count: 2 s and 5 ns give 2000000005.
  s.mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.ctimeNs = int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  return s;
}

std::string str(std::string_view v) { return std::string(v); }

// A clean relative name: "." alone, or components that are neither empty,
// "." nor "..". No NUL (the system would cut the name there).
bool cleanName(std::string_view name) {
  if (name == ".") return true;
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  // The bound is inclusive so that a trailing slash is noticed: for "a/" the second pass starts at
  // 2, the length, finds an empty component and refuses the name.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view c = name.substr(start, end - start);
    if (c.empty() || c == "." || c == "..") return false;
    start = end + 1;
  }
  return true;
}

// The shape is checked first, so a malformed name reports ErrRedirected even if it also contains a
// reserved word.
Status checkName(std::string_view name, std::string_view path) {
  if (!cleanName(name)) return Fail(Error::Wrap(ErrRedirected, fmt::format("resolve {}", path)));
  if (kWindowsNameRules && name != "." && WindowsRefusedName(name)) {
    return Fail(Error::Wrap(ErrReservedName, fmt::format("resolve {}", path)));
  }
  return Ok();
}

// Accepts "." on purpose: LstatAt answers it from the descriptor, while the functions that create,
// remove or rename refuse it themselves.
bool leafOnly(std::string_view leaf) {
  return !leaf.empty() && leaf.find('/') == std::string_view::npos && leaf.find('\0') == std::string_view::npos &&
         leaf != "..";
}

// Works on one component and ignores ASCII case: "con.txt" is cut to "con" and matches CON, and
// "com1 .log" loses its blank and matches COM1. "COM10" passes, since just one digit may follow
// the prefix.
bool reservedComponent(std::string_view c) {
  // The base name before the first dot, blanks cut at its end.
  std::string_view base = c.substr(0, c.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string up;
  for (char ch : base) up += (ch >= 'a' && ch <= 'z') ? char(ch - 32) : ch;
  if (up == "CON" || up == "PRN" || up == "AUX" || up == "NUL") return true;
  if (up.size() >= 4 && (up.starts_with("COM") || up.starts_with("LPT"))) {
    std::string_view rest = std::string_view(up).substr(3);
    if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') return true;
    // Superscript one, two and three.
    if (rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3") return true;
  }
  return false;
}

}  // namespace

bool EntryStatus::IsRegular() const { return S_ISREG(mode); }
bool EntryStatus::IsDirectory() const { return S_ISDIR(mode); }
bool EntryStatus::IsSymlink() const { return S_ISLNK(mode); }

bool WindowsRefusedName(std::string_view name) {
  // These two characters are refused anywhere in the name; the loop then tests each component, so
  // "logs/nul.txt" is refused for its second one.
  if (name.find_first_of(":?") != std::string_view::npos) return true;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (reservedComponent(name.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

// Calls the kernel directly and leaves errno for the caller to read. Close-on-exec is added to
// whatever flags are given, and an interrupted call is repeated.
int Openat2(int dirfd, const char* name, int flags, mode_t mode, uint64_t resolve) {
  struct open_how how {};
  // The step through unsigned keeps a set top bit from spreading into the upper 32 bits, where
  // openat2 rejects unknown flags.
  how.flags = uint64_t(unsigned(flags | O_CLOEXEC));
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? uint64_t(mode) : 0;
  how.resolve = resolve;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dirfd, name, &how, sizeof how);
  } while (fd < 0 && errno == EINTR);
  return int(fd);
}

// ELOOP comes from a refused link, EXDEV from leaving the root or the mount, ENOTDIR from a
// non-directory on the way. EAGAIN is what a non-blocking open gets when another process holds a
// conflicting lease. Other codes keep their system error.
Error RootedError(std::string_view op, std::string_view path, int err) {
  const std::string context = fmt::format("{} {}", op, path);
  switch (err) {
    case ELOOP:
    case EXDEV:
    case ENOTDIR: return Error::Wrap(ErrRedirected, context);
    case EAGAIN: return Error::Wrap(ErrSharingViolation, context);
    case ENOSYS: return Error::Wrap(ErrNoOpenat2, context);
    default: return PathError(op, std::string(path), err);
  }
}

Result<EntryStatus> StatDescriptor(int fd, std::string_view path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(RootedError("stat", path, errno));
  return fromStat(st);
}

Result<EntryStatus> LstatAt(int dirfd, std::string_view leaf, std::string_view path) {
  // The directory itself is read from the descriptor already held, with no name to look up.
  if (leaf == ".") return StatDescriptor(dirfd, path);
  if (!leafOnly(leaf)) return Fail(Error::Wrap(ErrRedirected, fmt::format("lstat {}", path)));
  struct stat st {};
  if (::fstatat(dirfd, str(leaf).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(RootedError("lstat", path, errno));
  }
  return fromStat(st);
}

Result<UniqueFd> OpenAt(int dirfd, std::string_view leaf, int flags, mode_t mode, std::string_view path) {
  if (!leafOnly(leaf)) return Fail(Error::Wrap(ErrRedirected, fmt::format("open {}", path)));
  // Non-blocking, so that a FIFO cannot hang the open and a leased file fails at once with EAGAIN;
  // O_NOCTTY keeps a terminal from becoming the controlling one. openat2 rejects both flags
  // together with O_PATH, so they are left out there.
  if (!(flags & O_PATH)) flags |= O_NONBLOCK | O_NOCTTY;
  int fd = Openat2(dirfd, str(leaf).c_str(), flags | O_NOFOLLOW, mode, kBeneathSameMount);
  if (fd < 0) return Fail(RootedError("open", path, errno));
  return UniqueFd(fd);
}

Result<std::vector<DirEntryName>> ReadDirAt(int dirfd, std::string_view path) {
  // A new descriptor is opened because dirfd may be an O_PATH one, which cannot be listed. It also
  // leaves the caller's descriptor open when closedir closes this one.
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(RootedError("open", path, errno));
  DIR* d = ::fdopendir(fd);
  // fdopendir takes over fd only on success, so a failure has to close it here, after errno is
  // saved.
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return Fail(RootedError("readdir", path, err));
  }
  std::vector<DirEntryName> out;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno that was cleared
    // beforehand tells them apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      const int err = errno;
      ::closedir(d);
      if (err != 0) return Fail(RootedError("readdir", path, err));
      return out;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    // The name is copied because the next readdir may overwrite the entry. Some file systems do
    // not fill in the type and report DT_UNKNOWN.
    out.push_back(DirEntryName{std::string(n), e->d_type});
  }
}

// Tries the entry as a file first and as an empty directory second, so the caller need not know
// its kind. A directory that is not empty goes from EISDIR to ENOTEMPTY, and the latter is
// reported.
Status RemoveAt(int dirfd, std::string_view leaf, std::string_view path) {
  if (!leafOnly(leaf) || leaf == ".") return Fail(Error::Wrap(ErrRedirected, fmt::format("remove {}", path)));
  const std::string l = str(leaf);
  if (::unlinkat(dirfd, l.c_str(), 0) == 0) return Ok();
  int err = errno;
  if (err == EISDIR || err == EPERM) {
    if (::unlinkat(dirfd, l.c_str(), AT_REMOVEDIR) == 0) return Ok();
    // A plain file refused with EPERM keeps that reason.
    if (errno != ENOTDIR) err = errno;
  }
  return Fail(PathError("remove", std::string(path), err));
}

Status RemoveDirAt(int dirfd, std::string_view leaf, std::string_view path) {
  if (!leafOnly(leaf) || leaf == ".") return Fail(Error::Wrap(ErrRedirected, fmt::format("rmdir {}", path)));
  if (::unlinkat(dirfd, str(leaf).c_str(), AT_REMOVEDIR) == 0) return Ok();
  // Keeps the plain system error instead of going through RootedError, so ENOTDIR here says that
  // the entry is no directory, not that the path was redirected.
  return Fail(PathError("rmdir", std::string(path), errno));
}

Status MkdirAt(int dirfd, std::string_view leaf, mode_t mode, std::string_view path) {
  if (!leafOnly(leaf) || leaf == ".") return Fail(Error::Wrap(ErrRedirected, fmt::format("mkdir {}", path)));
  if (::mkdirat(dirfd, str(leaf).c_str(), mode) != 0) return Fail(PathError("mkdir", std::string(path), errno));
  return Ok();
}

Status RenameAt(int fromDir, std::string_view fromLeaf, int toDir, std::string_view toLeaf, std::string_view fromPath,
                std::string_view toPath) {
  if (!leafOnly(fromLeaf) || !leafOnly(toLeaf) || fromLeaf == "." || toLeaf == ".") {
    return Fail(Error::Wrap(ErrRedirected, fmt::format("rename {} {}", fromPath, toPath)));
  }
  // An existing target is replaced in one step where the system allows it. A rename across file
  // systems fails with EXDEV, reported as it is.
  if (::renameat(fromDir, str(fromLeaf).c_str(), toDir, str(toLeaf).c_str()) != 0) {
    return Fail(PathError(fmt::format("rename {}", fromPath), std::string(toPath), errno));
  }
  return Ok();
}

Result<RootedDir> RootedDir::Open(const std::string& path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
    return Fail(Error::Wrap(ErrRedirected, fmt::format("open {}", path)));
  }
  // Links in the root's own path are followed here; the restrictions start below this descriptor.
  // O_PATH needs no read permission on the directory.
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(RootedError("open", path, errno));
  RootedDir r;
  r.fd_.reset(fd);
  r.path_ = path;
  return r;
}

// Builds the name shown in errors: root "/srv" and "a" give "/srv/a", while root "/" gives "/a"
// without a doubled slash.
std::string RootedDir::Join(std::string_view name) const {
  if (name == "." || name.empty()) return path_;
  if (path_ == "/") return "/" + str(name);
  return path_ + "/" + str(name);
}

Result<UniqueFd> RootedDir::OpenDirectory(std::string_view dir) const {
  if (auto st = checkName(dir, Join(dir)); !st) return Fail(st.error());
  int fd = Openat2(fd_.get(), str(dir).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW, 0, kBeneathSameMount);
  if (fd < 0) return Fail(RootedError("open", Join(dir), errno));
  return UniqueFd(fd);
}

// Splits "a/b/c" into the open directory "a/b" and the leaf "c"; a single component has the root
// as its parent. The name "." passes through as the leaf, so each caller or the function it calls
// has to deal with it.
Result<UniqueFd> RootedDir::parentOf(std::string_view name, std::string* leaf) const {
  if (auto st = checkName(name, Join(name)); !st) return Fail(st.error());
  const size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) {
    *leaf = str(name);
    return OpenDirectory(".");
  }
  *leaf = str(name.substr(slash + 1));
  return OpenDirectory(name.substr(0, slash));
}

Result<UniqueFd> RootedDir::OpenFile(std::string_view name, int flags, mode_t mode) const {
  std::string leaf;
  auto dir = parentOf(name, &leaf);
  if (!dir) return Fail(dir.error());
  // OpenAt would accept "." and open the parent itself, so it is refused here.
  if (leaf == ".") return Fail(Error::Wrap(ErrRedirected, fmt::format("open {}", Join(name))));
  return OpenAt(dir->get(), leaf, flags, mode, Join(name));
}

Result<EntryStatus> RootedDir::Lstat(std::string_view name) const {
  std::string leaf;
  auto dir = parentOf(name, &leaf);
  if (!dir) return Fail(dir.error());
  return LstatAt(dir->get(), leaf, Join(name));
}

Status RootedDir::Mkdir(std::string_view name, mode_t mode) const {
  std::string leaf;
  auto dir = parentOf(name, &leaf);
  if (!dir) return Fail(dir.error());
  return MkdirAt(dir->get(), leaf, mode, Join(name));
}

// Walks down one component at a time, creating what is missing relative to the descriptor of the
// level above. Existing directories keep their mode, and a failure halfway leaves the levels
// already made.
Status RootedDir::MkdirAll(std::string_view dir, mode_t mode) const {
  if (auto st = checkName(dir, Join(dir)); !st) return Fail(st.error());
  if (dir == ".") return Ok();
  // The walk starts on a descriptor of its own, because cur closes its old one at each level and
  // fd_ has to stay open.
  int first = Openat2(fd_.get(), ".", O_PATH | O_DIRECTORY, 0, kBeneathSameMount);
  if (first < 0) return Fail(RootedError("open", path_, errno));
  UniqueFd cur(first);
  size_t start = 0;
  while (start < dir.size()) {
    size_t end = dir.find('/', start);
    if (end == std::string_view::npos) end = dir.size();
    const std::string comp = str(dir.substr(start, end - start));
    const std::string shown = Join(dir.substr(0, end));
    int fd = Openat2(cur.get(), comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW, 0, kBeneathSameMount);
    if (fd < 0 && errno == ENOENT) {
      // EEXIST means another creator came between the two calls. The second open then decides, and
      // fails if the new entry is a link or a file.
      if (::mkdirat(cur.get(), comp.c_str(), mode) != 0 && errno != EEXIST) {
        return Fail(PathError("mkdir", shown, errno));
      }
      fd = Openat2(cur.get(), comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW, 0, kBeneathSameMount);
    }
    if (fd < 0) return Fail(RootedError("open", shown, errno));
    cur.reset(fd);
    start = end + 1;
  }
  return Ok();
}

Status RootedDir::Remove(std::string_view name) const {
  std::string leaf;
  auto dir = parentOf(name, &leaf);
  if (!dir) return Fail(dir.error());
  return RemoveAt(dir->get(), leaf, Join(name));
}

Status RootedDir::Rename(std::string_view from, std::string_view to) const {
  std::string fromLeaf, toLeaf;
  // Both parents are open before the rename, so it acts on these two directories even if their
  // paths change meanwhile.
  auto fromDir = parentOf(from, &fromLeaf);
  if (!fromDir) return Fail(fromDir.error());
  auto toDir = parentOf(to, &toLeaf);
  if (!toDir) return Fail(toDir.error());
  return RenameAt(fromDir->get(), fromLeaf, toDir->get(), toLeaf, Join(from), Join(to));
}

Result<std::vector<DirEntryName>> RootedDir::ReadDir(std::string_view dir) const {
  auto fd = OpenDirectory(dir);
  if (!fd) return Fail(fd.error());
  return ReadDirAt(fd->get(), Join(dir));
}

DirectoryPins& DirectoryPins::operator=(DirectoryPins&& o) noexcept {
  if (this != &o) {
    // The old pins are closed before the new ones move in; the self-assignment check keeps them
    // from being lost.
    Release();
    fds_ = std::move(o.fds_);
    o.fds_.clear();
  }
  return *this;
}

// Closes the deepest directory first; clearing the vector would not promise that order.
void DirectoryPins::Release() {
  while (!fds_.empty()) fds_.pop_back();
}

// Adds the directory name below the last pin. At least one pin must exist, and on failure the
// chain stays as it was.
Status DirectoryPins::Descend(std::string_view name, std::string_view path, bool sameMount) {
  if (fds_.empty() || !leafOnly(name) || name == ".") {
    return Fail(Error::Wrap(ErrRedirected, fmt::format("open {}", path)));
  }
  const std::string n = str(name);
  int fd = Openat2(Last(), n.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW, 0, sameMount ? kBeneathSameMount : kBeneath);
  if (fd < 0) return Fail(RootedError("open", path, errno));
  UniqueFd held(fd);
  struct stat opened {}, named {};
  if (::fstat(held.get(), &opened) != 0) return Fail(RootedError("stat", path, errno));
  // Looks the name up again after the open: a different device or inode means it now stands for
  // another directory than the one held.
  if (::fstatat(Last(), n.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return Fail(RootedError("lstat", path, errno));
  if (!S_ISDIR(opened.st_mode) || !S_ISDIR(named.st_mode) || opened.st_dev != named.st_dev ||
      opened.st_ino != named.st_ino) {
    return Fail(Error::Wrap(ErrRedirected, fmt::format("pin {}", path)));
  }
  fds_.push_back(std::move(held));
  return Ok();
}

// Holds "/" and each directory down to dir, the deepest last. Repeated and trailing slashes are
// skipped, so "/srv//data/" pins "/", "/srv" and "/srv//data". On an error the pins collected so
// far are released with the local object.
Result<DirectoryPins> PinDirectoryChain(std::string_view dir) {
  if (dir.empty() || dir.front() != '/' || dir.find('\0') != std::string_view::npos) {
    return Fail(Error::Wrap(ErrRedirected, fmt::format("pin {}", dir)));
  }
  DirectoryPins pins;
  int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(RootedError("open", "/", errno));
  pins.fds_.emplace_back(fd);
  size_t start = 1;
  while (start < dir.size()) {
    size_t end = dir.find('/', start);
    if (end == std::string_view::npos) end = dir.size();
    std::string_view comp = dir.substr(start, end - start);
    if (!comp.empty()) {
      if (comp == "." || comp == "..") return Fail(Error::Wrap(ErrRedirected, fmt::format("pin {}", dir)));
      if (auto st = pins.Descend(comp, dir.substr(0, end), false); !st) return Fail(st.error());
    }
    start = end + 1;
  }
  return pins;
}

}  // namespace pelorvane::platform
