#include "base/files.h"
#include "base/files_fd.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace pelorvane {

namespace fs = std::filesystem;

const Error ErrNotExist = Error::New("file does not exist");
const Error ErrExist = Error::New("file already exists");
const Error ErrPermission = Error::New("permission denied");
const Error ErrNotRegular = Error::New("not a regular file");
const Error ErrIsSymlink = Error::New("is a symbolic link");
const Error ErrFileTooLarge = Error::New("file too large");

namespace {

Error classOf(int err) {
  switch (err) {
    case ENOENT: return ErrNotExist;
    case EEXIST:
    case ENOTEMPTY: return ErrExist;
    case EACCES:
    case EPERM: return ErrPermission;
    default: return Error(std::strerror(err));
  }
}

Error pathError(std::string_view op, const fs::path& path, const Error& cause) {
  return Error::Wrap(cause, fmt::format("{} {}", op, path.string()));
}

fs::path folderOf(const fs::path& path) {
  fs::path dir = path.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

uint32_t randomU32() {
  uint32_t v = 0;
  if (getrandom(&v, sizeof v, 0) != sizeof v) {
    // The kernel always has entropy for four bytes; mix in the clock just in case.
    v = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&v)) ^ static_cast<uint32_t>(::time(nullptr));
  }
  return v;
}

std::string tempName(const fs::path& path, const std::string& pattern) {
  std::string p = pattern.empty() ? "." + path.filename().string() + ".tmp-*" : pattern;
  const std::string rnd = std::to_string(randomU32());
  if (auto star = p.rfind('*'); star != std::string::npos) {
    p.replace(star, 1, rnd);
  } else {
    p += rnd;
  }
  return p;
}

Status writeAll(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", path, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Writes bytes to a new temporary file beside path, flushed and closed.
Result<fs::path> writeTemp(const fs::path& path, std::string_view bytes, const AtomicWriteOptions& opts) {
  const fs::path dir = folderOf(path);
  UniqueFd fd;
  fs::path tmp;
  for (int attempt = 0;; ++attempt) {
    tmp = dir / tempName(path, opts.tempPattern);
    int f = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (f >= 0) {
      fd.reset(f);
      break;
    }
    if (errno != EEXIST || attempt >= 100) return Fail(PathError("create temporary file", tmp, errno));
  }
  auto cleanup = [&](Error e) -> Result<fs::path> {
    fd.reset();
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (::fchmod(fd.get(), opts.mode) != 0) return cleanup(PathError("chmod", tmp, errno));
  if (auto st = writeAll(fd.get(), bytes, tmp); !st) return cleanup(st.error());
  if (opts.sync && ::fsync(fd.get()) != 0) return cleanup(PathError("sync", tmp, errno));
  if (auto st = fd.Close(); !st) return cleanup(Error::Wrap(st.error(), "close " + tmp.string()));
  return tmp;
}

void syncFolderOf(const fs::path& path, const AtomicWriteOptions& opts) {
  // The rename already happened; a folder that cannot be flushed leaves the
  // new file in place, so this is best effort.
  if (opts.sync) (void)SyncDir(folderOf(path));
}

AtomicWriteOptions withMode(mode_t mode) {
  AtomicWriteOptions o;
  o.mode = mode;
  return o;
}

}  // namespace

Error PathError(std::string_view op, const fs::path& path, int err) {
  return pathError(op, path, err == ELOOP ? ErrIsSymlink : classOf(err));
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Status UniqueFd::Close() {
  if (fd_ < 0) return Ok();
  int f = release();
  if (::close(f) != 0 && errno != EINTR) return Fail(Error(std::strerror(errno)));
  return Ok();
}

Result<UniqueFd> OpenFile(const fs::path& path, int flags, mode_t mode) {
  int f = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, mode);
  if (f < 0) return Fail(PathError("open", path, errno));
  return UniqueFd(f);
}

Result<FileInfo> Lstat(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileInfo{};
    return Fail(PathError("lstat", path, errno));
  }
  FileInfo fi;
  if (S_ISREG(st.st_mode)) {
    fi.kind = FileKind::Regular;
  } else if (S_ISDIR(st.st_mode)) {
    fi.kind = FileKind::Directory;
  } else if (S_ISLNK(st.st_mode)) {
    fi.kind = FileKind::Symlink;
  } else {
    fi.kind = FileKind::Other;
  }
  fi.size = static_cast<uint64_t>(st.st_size);
  fi.mode = st.st_mode & 07777;
  fi.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return fi;
}

Result<FileKind> LstatKind(const fs::path& path) {
  auto fi = Lstat(path);
  if (!fi) return Fail(fi.error());
  return fi->kind;
}

static FileKind kindOr(const fs::path& path, FileKind fallback) {
  auto k = LstatKind(path);
  return k ? *k : fallback;
}

bool Exists(const fs::path& path) { return kindOr(path, FileKind::Missing) != FileKind::Missing; }
bool IsRegularFile(const fs::path& path) { return kindOr(path, FileKind::Missing) == FileKind::Regular; }
bool IsDirectory(const fs::path& path) { return kindOr(path, FileKind::Missing) == FileKind::Directory; }
bool IsSymlink(const fs::path& path) { return kindOr(path, FileKind::Missing) == FileKind::Symlink; }

Result<UniqueFd> OpenRegularForRead(const fs::path& path) {
  auto fi = Lstat(path);
  if (!fi) return Fail(fi.error());
  switch (fi->kind) {
    case FileKind::Missing: return Fail(pathError("open", path, ErrNotExist));
    case FileKind::Symlink: return Fail(pathError("open", path, ErrIsSymlink));
    case FileKind::Regular: break;
    default: return Fail(pathError("open", path, ErrNotRegular));
  }
  // O_NONBLOCK: something swapped in for a FIFO must not block the open.
  auto fd = OpenFile(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(pathError("open", path, ErrNotRegular));
  return fd;
}

Result<std::string> ReadOpenFileBounded(int fd, const fs::path& path, size_t maxBytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(pathError("read", path, ErrNotRegular));
  if (uint64_t(st.st_size) > maxBytes) {
    return Fail(pathError("read", path, Error::Wrap(ErrFileTooLarge, fmt::format("{} bytes, limit {}", st.st_size,
                                                                                    maxBytes))));
  }
  std::string out;
  out.resize(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), maxBytes) + 1);
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (out.size() > maxBytes) break;  // grew past the bound while reading
      out.resize(std::min(out.size() * 2, maxBytes + 1));
    }
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, off_t(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > maxBytes) {
    return Fail(pathError("read", path, Error::Wrap(ErrFileTooLarge, fmt::format("over the limit of {}", maxBytes))));
  }
  out.resize(got);
  return out;
}

Result<std::string> ReadFileBounded(const fs::path& path, size_t maxBytes) {
  auto fd = OpenRegularForRead(path);
  if (!fd) return Fail(fd.error());
  return ReadOpenFileBounded(fd->get(), path, maxBytes);
}

Status WriteFileReplacing(const fs::path& path, std::string_view bytes, mode_t mode) {
  auto fi = Lstat(path);
  if (!fi) return Fail(fi.error());
  if (fi->kind != FileKind::Missing && fi->kind != FileKind::Regular) {
    // A link, folder or special file there is not ours to write through.
    if (Status st = RemoveFile(path); !st) return st;
  }
  // O_NONBLOCK: a FIFO swapped in meanwhile fails instead of blocking.
  auto fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY, mode);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(pathError("open", path, ErrNotRegular));
  if (auto w = writeAll(fd->get(), bytes, path); !w) return w;
  if (auto c = fd->Close(); !c) return Fail(Error::Wrap(c.error(), "close " + path.string()));
  return Ok();
}

fs::path OldCompanion(const fs::path& path) {
  fs::path p = path;
  p += ".old";
  return p;
}

Status WriteFileAtomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  return WriteFileAtomic(path, bytes, withMode(mode));
}

Status WriteFileAtomic(const fs::path& path, std::string_view bytes, const AtomicWriteOptions& opts) {
  auto tmp = writeTemp(path, bytes, opts);
  if (!tmp) return Fail(tmp.error());
  bool renamed = ::rename(tmp->c_str(), path.c_str()) == 0;
  if (!renamed && opts.removeTargetOnRenameFailure) {
    (void)RemoveFile(path);
    renamed = ::rename(tmp->c_str(), path.c_str()) == 0;
  }
  if (!renamed) {
    Error e = PathError("rename", path, errno);
    ::unlink(tmp->c_str());
    return Fail(e);
  }
  syncFolderOf(path, opts);
  return Ok();
}

Status WriteFileAtomicKeepOld(const fs::path& path, std::string_view bytes, mode_t mode) {
  return WriteFileAtomicKeepOld(path, bytes, withMode(mode));
}

Status WriteFileAtomicKeepOld(const fs::path& path, std::string_view bytes, const AtomicWriteOptions& opts) {
  // A folder in the way would be moved aside and left as ".old"; refuse it
  // as the plain atomic write does.
  if (auto kind = LstatKind(path); !kind) {
    return Fail(kind.error());
  } else if (*kind == FileKind::Directory) {
    return Fail(PathError("rename", path, EISDIR));
  }
  auto tmp = writeTemp(path, bytes, opts);
  if (!tmp) return Fail(tmp.error());
  const fs::path old = OldCompanion(path);
  auto fail = [&](Error e) -> Status {
    ::unlink(tmp->c_str());
    return Fail(std::move(e));
  };
  (void)RemoveFile(old);
  bool moved = false;
  if (::rename(path.c_str(), old.c_str()) == 0) {
    moved = true;
  } else if (errno != ENOENT) {
    return fail(PathError("rename", path, errno));
  }
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    Error e = PathError("rename", path, errno);
    if (moved) (void)::rename(old.c_str(), path.c_str());
    return fail(e);
  }
  syncFolderOf(path, opts);
  if (moved) (void)::unlink(old.c_str());
  return Ok();
}

Result<bool> RecoverFromOld(const fs::path& path) {
  auto kind = LstatKind(path);
  if (!kind) return Fail(kind.error());
  if (*kind != FileKind::Missing) return false;
  const fs::path old = OldCompanion(path);
  if (::rename(old.c_str(), path.c_str()) != 0) {
    if (errno == ENOENT) return false;
    return Fail(PathError("rename", old, errno));
  }
  (void)SyncDir(folderOf(path));
  return true;
}

namespace files_internal {
Status MoveNoReplaceByLinkAt(int fromDir, const std::string& from, int toDir, const std::string& to,
                             const fs::path& fromPath, const fs::path& toPath) {
  if (::linkat(fromDir, from.c_str(), toDir, to.c_str(), 0) != 0) return Fail(PathError("link", toPath, errno));
  if (::unlinkat(fromDir, from.c_str(), 0) != 0) {
    Error e = PathError("unlink", fromPath, errno);
    (void)::unlinkat(toDir, to.c_str(), 0);
    return Fail(e);
  }
  return Ok();
}

Status MoveNoReplaceByLink(const fs::path& from, const fs::path& to) {
  return MoveNoReplaceByLinkAt(AT_FDCWD, from.string(), AT_FDCWD, to.string(), from, to);
}
}  // namespace files_internal

Status MoveNoReplaceAt(int fromDir, const std::string& from, int toDir, const std::string& to,
                       const fs::path& fromPath, const fs::path& toPath) {
  if (::renameat2(fromDir, from.c_str(), toDir, to.c_str(), RENAME_NOREPLACE) == 0) return Ok();
  const int err = errno;
  if (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP) {
    // Not every file system knows RENAME_NOREPLACE; EINVAL also means "into
    // itself", which the link form refuses on its own.
    return files_internal::MoveNoReplaceByLinkAt(fromDir, from, toDir, to, fromPath, toPath);
  }
  return Fail(PathError("rename", toPath, err));
}

Status MoveNoReplace(const fs::path& from, const fs::path& to) {
  return MoveNoReplaceAt(AT_FDCWD, from.string(), AT_FDCWD, to.string(), from, to);
}

Status Rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(PathError("rename", from, errno));
  return Ok();
}

Status MkdirAll(const fs::path& path, mode_t mode) {
  if (path.empty()) return Fail(Error::New("mkdir: empty path"));
  fs::path cur;
  for (const auto& part : path.lexically_normal()) {
    if (part.empty()) continue;
    cur /= part;
    if (part == "/" || part == "." || part == "..") continue;
    if (::mkdir(cur.c_str(), mode) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(cur.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return Fail(PathError("mkdir", cur, ENOTDIR));
    }
    return Fail(PathError("mkdir", cur, err));
  }
  return Ok();
}

Status RemoveFile(const fs::path& path) {
  if (::unlink(path.c_str()) == 0) return Ok();
  int err = errno;
  if (err == EISDIR || err == EPERM) {
    if (::rmdir(path.c_str()) == 0) return Ok();
    if (errno != ENOTDIR) err = errno;
  }
  if (err == ENOENT) return Ok();
  return Fail(PathError("remove", path, err));
}

Status RemoveAll(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec && ec.value() != ENOENT) return Fail(PathError("remove", path, ec.value()));
  return Ok();
}

Status SyncDir(const fs::path& dir) {
  int f = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (f < 0) return Fail(PathError("open", dir, errno));
  UniqueFd fd(f);
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return Fail(PathError("sync", dir, errno));
  return Ok();
}

}  // namespace pelorvane
