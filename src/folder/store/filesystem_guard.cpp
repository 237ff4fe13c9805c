/*
 * Runs file steps below a synced root relative to directory descriptors instead of whole paths.
 * Each step on a native name goes through dirOf, which yields a descriptor and a leaf for the
 * system call to act on. regularFile wraps an opener, such as openProtected, in identity checks
 * before and after the open. The free functions at the end look for links by name and build a
 * chain of pins like the one dirOf prefers.
 */
#include "folder/store/filesystem_guard.h"

#include <fcntl.h>
#include <unistd.h>

#include "folder/store/store_internal.h"
#include "platform/file_lease.h"

namespace pelorvane::folder {

using namespace store_internal;

filesystemGuard& filesystemGuard::operator=(filesystemGuard&& o) noexcept {
  if (this != &o) {
    // What this guard holds is released in Close's order before the members are overwritten; plain
    // member-wise moves would reach root_ ahead of the pins. The self test above keeps a guard
    // from closing its own handles.
    Close();
    root_ = std::move(o.root_);
    absRoot_ = std::move(o.absRoot_);
    pins_ = std::move(o.pins_);
    parentRel_ = std::move(o.parentRel_);
  }
  return *this;
}

void filesystemGuard::Close() {
  pins_.Release();
  root_.Close();
}

std::string filesystemGuard::display(std::string_view native) const {
  if (native == "." || native.empty()) return absRoot_;
  if (absRoot_ == "/") return "/" + std::string(native);
  return absRoot_ + "/" + std::string(native);
}

// The returned number is borrowed: from pins_, which leaves *held untouched, or from *held, which
// the caller must keep alive until its step is done.
Result<int> filesystemGuard::dirOf(std::string_view native, UniqueFd* held, std::string* leaf) const {
  auto [dir, last] = splitNative(native);
  *leaf = std::move(last);
  // The match is on text: with parentRel_ "a/b", the name "a/b/c" uses the pin, while "a/c" has
  // its directory "a" opened through root_.
  if (pins_.Last() >= 0 && dir == parentRel_) return pins_.Last();
  if (!root_) return Fail(errLinkOrReplaced);
  auto fd = root_.OpenDirectory(dir);
  if (!fd) return Fail(mapped(fd.error()));
  *held = std::move(*fd);
  return held->get();
}

Result<platform::EntryStatus> filesystemGuard::lstat(std::string_view native) const {
  UniqueFd held;
  std::string leaf;
  auto dir = dirOf(native, &held, &leaf);
  if (!dir) return Fail(dir.error());
  auto st = platform::LstatAt(*dir, leaf, display(native));
  if (!st) return Fail(mapped(st.error()));
  return st;
}

Result<UniqueFd> filesystemGuard::openAt(std::string_view native, int flags, mode_t mode) const {
  UniqueFd held;
  std::string leaf;
  auto dir = dirOf(native, &held, &leaf);
  if (!dir) return Fail(dir.error());
  // With O_PATH the two extra flags stay off, because openat2 refuses O_PATH combined with them.
  if (leaf == ".") {
    // The directory itself.
    if (!(flags & O_PATH)) flags |= O_NONBLOCK | O_NOCTTY;
    auto fd = platform::Openat2(*dir, ".", flags, mode, 0);
    if (fd < 0) return Fail(mapped(platform::RootedError("open", display(native), errno)));
    return UniqueFd(fd);
  }
  auto fd = platform::OpenAt(*dir, leaf, flags, mode, display(native));
  if (!fd) return Fail(mapped(fd.error()));
  return fd;
}

Status filesystemGuard::removeWith(std::string_view native,
                                   Status (*remove)(int, std::string_view, std::string_view)) const {
  UniqueFd held;
  std::string leaf;
  auto dir = dirOf(native, &held, &leaf);
  if (!dir) return Fail(dir.error());
  auto st = remove(*dir, leaf, display(native));
  if (!st) return Fail(mapped(st.error()));
  return Ok();
}

Status filesystemGuard::removeAt(std::string_view native) const { return removeWith(native, platform::RemoveAt); }

Status filesystemGuard::removeDirAt(std::string_view native) const {
  return removeWith(native, platform::RemoveDirAt);
}

Status filesystemGuard::moveNoReplace(std::string_view from, std::string_view to) const {
  // Both holders must outlive the move, since each name may lie in a different directory that only
  // its holder keeps open.
  UniqueFd fromHeld, toHeld;
  std::string fromLeaf, toLeaf;
  auto fromDir = dirOf(from, &fromHeld, &fromLeaf);
  if (!fromDir) return Fail(fromDir.error());
  auto toDir = dirOf(to, &toHeld, &toLeaf);
  if (!toDir) return Fail(toDir.error());
  return MoveNoReplaceAt(*fromDir, fromLeaf, *toDir, toLeaf, display(from), display(to));
}

Result<File> filesystemGuard::regularFile(const std::string& native, const Opener& opener) const {
  auto before = lstat(native);
  if (!before) return Fail(before.error());
  if (!before->IsRegular()) return Fail(errLinkOrReplaced);
  auto f = opener(*this, native);
  if (!f) return Fail(f.error());
  // O_NONBLOCK kept a FIFO or device from blocking; its status decides
  // before anything reads it.
  auto opened = f->Stat();
  auto after = lstat(native);
  // The first two tests must come first, as the later ones dereference both results. A name that
  // was inode 10 before and inode 11 at the open fails here, and so does a swap seen only by the
  // second lstat.
  if (!opened || !after || !opened->IsRegular() || !after->IsRegular() || !before->SameFile(*opened) ||
      !opened->SameFile(*after)) {
    (void)f->Close();
    return Fail(errLinkOrReplaced);
  }
  return f;
}

Result<File> filesystemGuard::openProtected(const std::string& native, bool replace) const {
  const std::string path = display(native);
  auto sharing = [&]() -> Error {
    if (replace) return stableReadError(Error::Wrap(platform::ErrSharingViolation, "open " + path));
    return Error::Detailed(errFileInUse, platform::ErrSharingViolation.Message());
  };
  // O_NONBLOCK: a lease another program holds fails the open at once.
  auto fd = openAt(native, O_RDONLY, 0);
  if (!fd) {
    if (isFileSharingError(fd.error())) return Fail(sharing());
    return Fail(fd.error());
  }
  auto lease = platform::TakeReadLease(fd->get());
  if (!lease) {
    if (isFileSharingError(lease.error())) return Fail(sharing());
    return Fail(Error::Wrap(lease.error(), "open " + path));
  }
  // A lease state other than Held still succeeds, so callers that depend on the lease must ask
  // Leased().
  return File(std::move(*fd), path, *lease == platform::LeaseState::Held);
}

void filesystemGuard::syncParent(std::string_view native) const {
  UniqueFd held;
  std::string leaf;
  auto dir = dirOf(native, &held, &leaf);
  if (!dir) return;
  // fsync fails on an O_PATH descriptor, so the directory is reopened for reading instead of
  // relying on how dirOf's one was opened.
  int fd = ::openat(*dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

Status rejectParentLinks(const platform::RootedDir& root, std::string_view dir) {
  if (dir == "." || dir.empty()) return Ok();
  size_t end = 0;
  while (end < dir.size()) {
    // For "a/b/c" the prefixes checked are "a", "a/b" and "a/b/c", outermost first, so a link is
    // met before anything is looked up below it.
    end = dir.find('/', end + 1);
    if (end == std::string_view::npos) end = dir.size();
    auto st = root.Lstat(dir.substr(0, end));
    if (!st) {
      if (errors::Is(st.error(), ErrNotExist)) return Ok();
      return Fail(mapped(st.error()));
    }
    if (!st->IsDirectory()) return Fail(errLinkOrReplaced);
  }
  return Ok();
}

Result<platform::DirectoryPins> pinSyncDirectories(const std::string& absRoot, const platform::EntryStatus& rootInfo,
                                                   std::string_view relDir) {
  auto failed = [](const Error& e) -> Error {
    if (errors::Is(e, platform::ErrRedirected)) return errLinkOrReplaced;
    return stableReadError(e);
  };
  auto pins = platform::PinDirectoryChain(absRoot);
  if (!pins) return Fail(failed(pins.error()));
  // Linux cannot refuse a rename of a pinned directory: the chain's end
  // must still be the root.
  auto end = platform::StatDescriptor(pins->Last(), absRoot);
  if (!end || !end->SameFile(rootInfo)) return Fail(errLinkOrReplaced);
  if (relDir == "." || relDir.empty()) return pins;
  size_t start = 0;
  while (start < relDir.size()) {
    size_t stop = relDir.find('/', start);
    if (stop == std::string_view::npos) stop = relDir.size();
    const std::string shown =
        (absRoot == "/" ? std::string() : absRoot) + "/" + std::string(relDir.substr(0, stop));
    // Each step goes one component down from the last pin: "a/b" under "/data" pins "a", shown as
    // "/data/a", then "b", shown as "/data/a/b".
    if (auto st = pins->Descend(relDir.substr(start, stop - start), shown, true); !st) {
      return Fail(failed(st.error()));
    }
    start = stop + 1;
  }
  return pins;
}

}  // namespace pelorvane::folder
