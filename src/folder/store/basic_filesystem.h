// The rooted file system of one synced folder: every file operation of
// folder sync names a file by a '/'-separated path relative to the root,
// and nothing outside the root is ever read, written, renamed or removed,
// whatever other programs do to the tree meanwhile. Each operation reopens
// the root, checks it against the root's identity taken at construction,
// refuses links on the way and pins the directory chain (filesystemGuard);
// nothing is cached between operations.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "folder/store/file.h"
#include "platform/rooted_open.h"

namespace pelorvane::folder {

// "同步目录包含链接或已被替换，已停止访问": the root or a directory on the way was
// replaced, moved, is a link, or a file changed identity between checks.
extern const Error errLinkOrReplaced;
// "file is in use or changing": another program holds the file so that no
// stable read or replace is possible, or it changed during a read. Callers
// try again later.
extern const Error errFileInUse;
// "同步文件夹不可访问，请检查目录是否被移动或磁盘是否已连接": the root is gone (moved,
// deleted, its disk not mounted) or no longer holds the layout marker. Never
// a "does not exist" of the path asked for: nothing below a missing root may
// be taken as deleted.
extern const Error errSyncFolderMissing;
// Returned by a walk's visit: skip this directory's contents (for a file:
// the rest of its directory).
extern const Error SkipDir;

// True when err is, or wraps, a sharing violation of the platform.
bool isFileSharingError(const Error& err);
// A sharing violation becomes errFileInUse joined with it (both test true,
// the message is both on two lines); anything else passes unchanged.
Error stableReadError(const Error& err);

// Mode word of FileMetadata: permission bits and entry-type flags.
inline constexpr uint32_t ModeDir = 1u << 31;
inline constexpr uint32_t ModeSymlink = 1u << 27;
inline constexpr uint32_t ModeDevice = 1u << 26;
inline constexpr uint32_t ModeNamedPipe = 1u << 25;
inline constexpr uint32_t ModeSocket = 1u << 24;
inline constexpr uint32_t ModeSetuid = 1u << 23;
inline constexpr uint32_t ModeSetgid = 1u << 22;
inline constexpr uint32_t ModeCharDevice = 1u << 21;
inline constexpr uint32_t ModeSticky = 1u << 20;
inline constexpr uint32_t ModeIrregular = 1u << 19;
inline constexpr uint32_t ModeType =
    ModeDir | ModeSymlink | ModeNamedPipe | ModeSocket | ModeDevice | ModeCharDevice | ModeIrregular;
inline constexpr uint32_t ModePerm = 0777;

// The mode word of a platform status.
uint32_t modeWord(const platform::EntryStatus& st);
// No entry-type flag: not a directory, link, device, pipe, socket or other
// special entry.
inline bool isRegularMode(uint32_t mode) { return (mode & ModeType) == 0; }

struct FileMetadata {
  std::string RelPath;  // '/'-separated
  bool IsDir = false;
  bool IsSymlnk = false;  // the link itself, never its target
  int64_t Size = 0;
  WallTime ModTime;  // at full precision
  uint32_t Mode = 0;
};

// "%x:%x:%x": device number, high and low 32 bits of the inode.
std::string partFileIdentity(const platform::EntryStatus& st);
Result<std::string> partFileIdentity(const File& f);

// Same file (device, inode), both regular, equal size, modification time,
// mode word and change time.
bool sameStableFile(const platform::EntryStatus& a, const platform::EntryStatus& b);

class filesystemGuard;
class TempFile;
class partFile;
struct partOwnerRecord;

// A part file this process knows: its target, its status when last seen and
// how many partFile values have it open (0 or 1).
struct ownedPart {
  std::string finalRel;
  platform::EntryStatus info;
  int active = 0;
};

class BasicFilesystem;

// root: an absolute path naming a directory (links followed once, for
// rootInfo; operations later refuse a root that is or lies below a link).
// Nothing is opened or pinned here.
Result<std::shared_ptr<BasicFilesystem>> NewBasicFilesystem(std::string_view root);
// A file system over a root that does not exist now: every operation fails
// with errSyncFolderMissing, also once a folder of that name appears.
std::shared_ptr<BasicFilesystem> MissingRootFilesystem(std::string_view root);

class BasicFilesystem : public std::enable_shared_from_this<BasicFilesystem> {
 public:
  const std::string& Root() const { return root_; }
  const platform::EntryStatus& rootInfo() const { return rootInfo_; }

  // The path rules: the absolute path of rel, or the rules' error.
  Result<std::string> abs(std::string_view rel) const;
  // abs, and the native name: the cleaned path relative to the root ("."
  // for the root itself).
  Result<std::pair<std::string, std::string>> absAndNative(std::string_view rel) const;

  // Opens a guard for rel (creating missing parent directories with create).
  Result<std::pair<filesystemGuard, std::string>> guard(std::string_view rel, bool create) const;

  Result<FileMetadata> Stat(std::string_view rel) const;
  // A regular file, open for reading.
  Result<File> Open(std::string_view rel) const;
  // A file or an empty directory; never the root.
  Status Remove(std::string_view rel) const;
  // An empty directory only; a file at rel stays (never the root).
  Status RemoveDir(std::string_view rel) const;
  // The directory and its missing ancestors, mode 0755.
  Status MkdirAll(std::string_view rel) const;
  // An existing target file is replaced; the target's directory must exist.
  Status Rename(std::string_view oldRel, std::string_view newRel) const;

  using WalkFunc = std::function<Status(const std::string& rel, const FileMetadata& meta)>;
  // Depth first from the root (not reported), entries of each directory in
  // byte order, links reported but never entered. SkipDir from visit skips
  // a directory's contents; any other error ends the walk. An entry removed
  // after its directory was listed is left out.
  Status Walk(const WalkFunc& visit) const;
  // The entries of a directory in the order the system gives.
  Result<std::vector<platform::DirEntryName>> readDir(std::string_view rel) const;

  // Stable reads: the file opened under a read lease, so that a writer is
  // noticed; ValidateStable succeeds when the read was stable. statusAtOpen
  // is the open file's status taken right after OpenStable.
  Result<File> OpenStable(std::string_view rel) const;
  Status ValidateStable(std::string_view rel, const File& f, const platform::EntryStatus& statusAtOpen) const;

  // A temporary file beside rel's target (missing directories created);
  // committed over the target or aborted (temp_file.h).
  Result<std::unique_ptr<TempFile>> CreateTemp(std::string_view rel) const;
  // An existing regular file held open (read lease) so that it can be
  // validated and then replaced or deleted; writers elsewhere: errFileInUse.
  Result<File> openForReplace(std::string_view rel) const;

  // Whether the layout marker is there (a regular file); the root's errors
  // are returned.
  Result<bool> HasLayoutMarker() const;
  // The root reachable with its identity and holding the layout marker;
  // otherwise errSyncFolderMissing (or the root's other error).
  Status CheckSyncFolder() const;

  // Prepares ".pvsync" with its marker and moves the directories of the
  // earlier layout into it; idempotent, cheap after the first success.
  Status PrepareInternalLayout() const;
  // The status of an internal directory (no link, not another kind), its
  // chain pinned and released.
  Result<platform::EntryStatus> internalDirectoryInfo(const filesystemGuard& g, std::string_view rel) const;
  // Moves an internal directory without ever replacing the target.
  Status moveInternalDirectory(const filesystemGuard& g, std::string_view oldRel, std::string_view newRel) const;

  // The part file of rel's target for tag ("00000000" when empty), resumed
  // when this process can prove it its own, else new (part_file.h).
  Result<std::unique_ptr<partFile>> OpenPart(std::string_view rel, std::string_view tag) const;
  // How many directory listings the search for leftover parts made.
  uint64_t PartDirectoryListings() const;

 private:
  friend class partFile;
  friend Result<std::shared_ptr<BasicFilesystem>> NewBasicFilesystem(std::string_view root);
  friend std::shared_ptr<BasicFilesystem> MissingRootFilesystem(std::string_view root);
  // Part files and their owner records (under partsMu_).
  Result<std::pair<File, std::string>> openOwnedPart(const filesystemGuard& g, const std::string& finalRel,
                                                     const std::string& tag) const;
  void closeOwnedPart(const filesystemGuard& g, const std::string& partRel) const;
  void reapOwnedParts(const filesystemGuard& g, const std::string& finalRel, const std::string& keep) const;
  // The first reap in a directory lists it once: the closed parts that an
  // earlier run left there are remembered by the target their record names.
  void listLeftoverPartsLocked(const filesystemGuard& g, const std::string& dir) const;
  std::optional<partOwnerRecord> readOwnerRecord(const std::string& partRel) const;
  std::optional<ownedPart> readPartOwner(const filesystemGuard& g, const std::string& partRel,
                                         const std::string& finalRel, bool closedRequired) const;
  // A closed record is synced before its rename; an open one is synced by
  // syncPartOwner when its part is first synced (a part installed before
  // that has nothing to resume).
  Status writePartOwner(const filesystemGuard& g, const std::string& partRel, const ownedPart& owned,
                        bool closed) const;
  Status syncPartOwner(const std::string& partRel) const;
  void removePartOwner(const std::string& partRel) const;
  // A replaced file that could not be removed after the install: its part
  // record goes and the file is removed at a later commit, while it is still
  // the same file (at most kMaxDisplaced remembered).
  void leaveDisplaced(const std::string& partRel, const platform::EntryStatus& st) const;
  void reapDisplacedLocked() const;

  BasicFilesystem(std::string root, platform::EntryStatus info);

  std::string root_;
  std::string rootSlash_;
  platform::EntryStatus rootInfo_;
  bool missingRoot_ = false;
  mutable std::mutex partsMu_;
  mutable std::map<std::string, std::optional<ownedPart>> parts_;
  // Directories listed for leftover parts (emptied past the bound, to be
  // listed again), and the leftovers found, by the target in their record.
  static constexpr size_t kMaxPartDirsListed = 65536;
  mutable std::set<std::string> partDirsListed_;
  mutable std::map<std::string, std::set<std::string>> leftoverParts_;
  mutable uint64_t partDirListings_ = 0;
  static constexpr size_t kMaxDisplaced = 1024;
  mutable std::deque<std::pair<std::string, platform::EntryStatus>> displaced_;  // oldest first
  mutable std::mutex layoutMu_;
  mutable bool layoutReady_ = false;
};

}  // namespace pelorvane::folder
