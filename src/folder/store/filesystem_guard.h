// The guard of one operation of the rooted file system (or of a temporary
// or part file for as long as it stays open): the rooted handle, checked
// against the root's identity, and the pins of the directory chain from "/"
// down to the guarded name's directory. Steps on that name run in the
// pinned directory, so the directory examined is the one used.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "folder/store/basic_filesystem.h"
#include "folder/store/file.h"
#include "platform/rooted_open.h"

namespace pelorvane::folder {

class filesystemGuard {
 public:
  filesystemGuard() = default;
  filesystemGuard(filesystemGuard&&) noexcept = default;
  filesystemGuard& operator=(filesystemGuard&& o) noexcept;
  filesystemGuard(const filesystemGuard&) = delete;
  filesystemGuard& operator=(const filesystemGuard&) = delete;
  ~filesystemGuard() { Close(); }

  // Releases the pins (last first), then the rooted handle; twice is harmless.
  void Close();
  bool open() const { return static_cast<bool>(root_); }

  const platform::RootedDir& root() const { return root_; }
  const std::string& absRoot() const { return absRoot_; }
  // The pinned directory of the guarded name, and its native name.
  int parentFd() const { return pins_.Last(); }
  const std::string& parentRel() const { return parentRel_; }
  // absRoot joined with a native name.
  std::string display(std::string_view native) const;

  // Steps on a native name: in the pinned directory when the name lies in
  // it, else through the rooted handle (no link on the way). Links and
  // redirected names fail with errLinkOrReplaced.
  Result<platform::EntryStatus> lstat(std::string_view native) const;
  Result<UniqueFd> openAt(std::string_view native, int flags, mode_t mode) const;
  Status removeAt(std::string_view native) const;
  Status removeDirAt(std::string_view native) const;
  // Moves a native name to another that must not exist (never replaces).
  Status moveNoReplace(std::string_view from, std::string_view to) const;

  using Opener = std::function<Result<File>(const filesystemGuard&, const std::string& native)>;
  // The name must be a regular file before and after the open, and the
  // open file the same file as both statuses: otherwise errLinkOrReplaced.
  Result<File> regularFile(const std::string& native, const Opener& opener) const;
  // The stable opener (replace false) or the replace opener: read-only
  // under a read lease. A writer elsewhere fails the stable opener with
  // errFileInUse and the system's message, the replace opener with
  // stableReadError of the path error.
  Result<File> openProtected(const std::string& native, bool replace) const;
  // Flushes the directory of a native name; errors are ignored.
  void syncParent(std::string_view native) const;

  // The directory descriptor of a native name (held in *held when it is not
  // the pinned one) and its last component.
  Result<int> dirOf(std::string_view native, UniqueFd* held, std::string* leaf) const;

 private:
  Status removeWith(std::string_view native, Status (*remove)(int, std::string_view, std::string_view)) const;
  friend class BasicFilesystem;

  platform::RootedDir root_;
  std::string absRoot_;
  platform::DirectoryPins pins_;
  std::string parentRel_;
};

// Fails with errLinkOrReplaced when a prefix of dir (a native directory) is
// a link or not a directory; the first missing prefix ends the check.
Status rejectParentLinks(const platform::RootedDir& root, std::string_view dir);
// Pins the chain from "/" down to absRoot, checks that its end is the root
// of rootInfo, then pins relDir below it.
Result<platform::DirectoryPins> pinSyncDirectories(const std::string& absRoot, const platform::EntryStatus& rootInfo,
                                                   std::string_view relDir);

}  // namespace pelorvane::folder
