// File helpers: atomic replacement (with an optional ".old" companion),
// move without replace, kind checks that never follow symbolic links, a
// bounded whole-file reader and small directory helpers.
//
// Errors carry the operation, the path and the reason, e.g.
// "open /data/conf.ini: file does not exist" or "read /x: Input/output error";
// the classes below end the chain so callers can test them with errors::Is.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelorvane {

extern const Error ErrNotExist;     // ENOENT: "file does not exist"
extern const Error ErrExist;        // EEXIST, ENOTEMPTY: "file already exists"
extern const Error ErrPermission;   // EACCES, EPERM: "permission denied"
extern const Error ErrNotRegular;   // "not a regular file" (directory, link, FIFO, device...)
extern const Error ErrIsSymlink;    // "is a symbolic link"
extern const Error ErrFileTooLarge; // "file too large" (over the caller's bound)

// Error for a failed system call: "<op> <path>: <reason>", the reason being
// the matching class above, else the errno text.
Error PathError(std::string_view op, const std::filesystem::path& path, int err);

// Owns a file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);
  // close(2) with its result, for writers that must know.
  Status Close();

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC and O_NOFOLLOW always added (a symbolic link as the
// last component fails with ErrIsSymlink).
Result<UniqueFd> OpenFile(const std::filesystem::path& path, int flags, mode_t mode = 0);

enum class FileKind : uint8_t { Missing, Regular, Directory, Symlink, Other };

struct FileInfo {
  FileKind kind = FileKind::Missing;
  uint64_t size = 0;
  mode_t mode = 0;       // permission bits
  int64_t mtimeNs = 0;   // modification time, Unix nanoseconds
};

// lstat(2): the entry itself, never the target of a link. A missing entry is
// FileKind::Missing, not an error; other failures are errors.
Result<FileInfo> Lstat(const std::filesystem::path& path);
Result<FileKind> LstatKind(const std::filesystem::path& path);
// Convenience forms (false on any failure).
bool Exists(const std::filesystem::path& path);  // anything, including a dangling link
bool IsRegularFile(const std::filesystem::path& path);
bool IsDirectory(const std::filesystem::path& path);
bool IsSymlink(const std::filesystem::path& path);

// Reads a whole regular file of at most maxBytes. Refuses a symbolic link
// (ErrIsSymlink), anything not a regular file (ErrNotRegular, without
// blocking on a FIFO) and a larger file (ErrFileTooLarge).
Result<std::string> ReadFileBounded(const std::filesystem::path& path, size_t maxBytes);

struct AtomicWriteOptions {
  mode_t mode = 0644;
  // fsync the data before the rename and the folder after it.
  bool sync = true;
  // Name of the temporary file in the target's folder; the last "*" becomes a
  // random number (appended when there is none). Empty: ".<name>.tmp-*".
  std::string tempPattern;
  // When the rename fails, delete path and rename once more.
  bool removeTargetOnRenameFailure = false;
};

// Replaces path atomically: writes a temporary file in the same folder,
// flushes and closes it, renames it over path and flushes the folder. On any
// failure the temporary file is removed and path is untouched.
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);
Status WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes, const AtomicWriteOptions& opts);

// Like WriteFileAtomic, but the previous file is moved to "<path>.old" before
// the switch and removed only after it succeeded; a failed switch moves it
// back. At every moment path or "<path>.old" holds a complete file.
Status WriteFileAtomicKeepOld(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);
Status WriteFileAtomicKeepOld(const std::filesystem::path& path, std::string_view bytes,
                              const AtomicWriteOptions& opts);

// Creates or truncates path (a symbolic link or other non-file in its place
// is removed first, never followed) with mode and writes bytes. No flush to
// disk: for files that a rename publishes and that may be lost in a crash.
Status WriteFileReplacing(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0644);

// "<path>.old"
std::filesystem::path OldCompanion(const std::filesystem::path& path);

// When path is missing and "<path>.old" exists, renames the companion back
// to path and returns true (an interrupted switch is completed backwards).
// Returns false when there was nothing to restore.
Result<bool> RecoverFromOld(const std::filesystem::path& path);

// Renames from to to, failing with ErrExist when to exists (also a dangling
// link). Uses renameat2(RENAME_NOREPLACE); where the file system lacks it,
// falls back to link + unlink (files only).
Status MoveNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);
// The same with names relative to directory descriptors (AT_FDCWD for
// none); fromPath and toPath name them in messages.
Status MoveNoReplaceAt(int fromDir, const std::string& from, int toDir, const std::string& to,
                       const std::filesystem::path& fromPath, const std::filesystem::path& toPath);

namespace files_internal {
// The link + unlink form of MoveNoReplace (regular files only).
Status MoveNoReplaceByLink(const std::filesystem::path& from, const std::filesystem::path& to);
Status MoveNoReplaceByLinkAt(int fromDir, const std::string& from, int toDir, const std::string& to,
                             const std::filesystem::path& fromPath, const std::filesystem::path& toPath);
}  // namespace files_internal

// rename(2), replacing a file at to.
Status Rename(const std::filesystem::path& from, const std::filesystem::path& to);

// mkdir -p: creates path and missing parents with mode (before umask).
// Existing directories are fine; an existing non-directory is ErrExist.
Status MkdirAll(const std::filesystem::path& path, mode_t mode = 0755);

// Removes a file, a link or an empty directory. A missing entry is fine.
Status RemoveFile(const std::filesystem::path& path);
// Removes path and, for a directory, everything below it (links are removed,
// never followed). A missing entry is fine.
Status RemoveAll(const std::filesystem::path& path);

// fsync(2) on a directory, making renames and creations in it durable.
Status SyncDir(const std::filesystem::path& dir);

}  // namespace pelorvane
