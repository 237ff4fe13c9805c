/*
 * Recognises the sync system's own names and prepares the ".pvsync" directory at the root of a
 * synced folder. PrepareInternalLayout creates the directory and its marker, or verifies an
 * existing marker, then moves two top-level directories beneath it; layoutReady_, guarded by
 * layoutMu_, remembers success. CheckSyncFolder relies on that marker to tell whether the folder
 * is really there, so the layout must have been prepared before it can pass.
 */
#include "folder/store/internal_layout.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "folder/store/basic_filesystem.h"
#include "folder/store/filesystem_guard.h"
#include "folder/store/store_internal.h"

namespace pelorvane::folder {

using namespace store_internal;

const Error errInternalDirOccupied = Error::New("同步内部目录已被占用，请保留现有目录并检查后重试");
const Error errSyncFolderMissing = Error::New("同步文件夹不可访问，请检查目录是否被移动或磁盘是否已连接");

namespace {

// Changes A to Z only and does not depend on the locale; bytes of multi-byte characters stay as
// they are.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

bool IsSyncInternalPath(std::string_view rel) {
  std::string p(rel);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  p = lowerASCII(cleanSlash(p));
  std::vector<std::string_view> segs;
  std::string_view rest = p;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find('/', start);
    if (end == std::string_view::npos) end = rest.size();
    segs.push_back(rest.substr(start, end - start));
    start = end + 1;
  }
  if (!segs.empty()) {
    // Windows drops trailing blanks and dots from names, so ".PVSYNC. ./a" counts as ".pvsync".
    // Only the first name is compared, so "docs/.pvsync/a" does not match here.
    std::string_view first = segs.front();
    while (!first.empty() && (first.back() == ' ' || first.back() == '.')) first.remove_suffix(1);
    if (first == ".pvsync" || first == ".pvsync-state" || first == ".pvsync-versions") return true;
  }
  // Part and temporary files sit beside their targets, so every level is tested, as in
  // "docs/.pvsync.part.x".
  for (auto s : segs) {
    if (s.starts_with(kPartPrefix) || s.starts_with(kTempPrefix)) return true;
  }
  return false;
}

Result<platform::EntryStatus> BasicFilesystem::internalDirectoryInfo(const filesystemGuard& g,
                                                                     std::string_view rel) const {
  // lstat does not follow links, so a link at this name is refused like a plain file. A missing
  // entry keeps its own error, which callers test for.
  auto st = g.lstat(rel);
  if (!st) return Fail(st.error());
  if (!st->IsDirectory()) return Fail(errLinkOrReplaced);
  auto pins = pinSyncDirectories(root_, rootInfo_, rel);
  if (!pins) return Fail(pins.error());
  return st;
}

Status BasicFilesystem::moveInternalDirectory(const filesystemGuard& g, std::string_view oldRel,
                                              std::string_view newRel) const {
  return g.moveNoReplace(oldRel, newRel);
}

Result<bool> BasicFilesystem::HasLayoutMarker() const {
  auto gn = guard(kLayoutMarker, false);
  if (!gn) {
    if (errors::Is(gn.error(), ErrNotExist)) return false;  // no ".pvsync"
    return Fail(gn.error());
  }
  auto st = gn->first.lstat(gn->second);
  if (!st) {
    if (errors::Is(st.error(), ErrNotExist)) return false;
    return Fail(st.error());
  }
  // A link or directory at the marker's name gives false, not an error.
  return st->IsRegular();
}

Status BasicFilesystem::CheckSyncFolder() const {
  auto has = HasLayoutMarker();
  if (!has) return Fail(has.error());
  // An unmounted disk leaves an empty mount point, which has no marker and stops here.
  if (!*has) return Fail(errSyncFolderMissing);
  return Ok();
}

Status BasicFilesystem::PrepareInternalLayout() const {
  std::lock_guard lock(layoutMu_);
  // The flag is set only after the last step, so a call that failed is followed by a full new try.
  if (layoutReady_) return Ok();
  // The name need not exist; it serves to get a guard whose parent directory is the root.
  auto gn = guard(".layout-check", false);
  if (!gn) return Fail(gn.error());
  const filesystemGuard& g = gn->first;

  if (auto info = internalDirectoryInfo(g, kInternalDir); !info) {
    if (!errors::Is(info.error(), ErrNotExist)) return Fail(info.error());
    auto made = platform::MkdirAt(g.parentFd(), kInternalDir, 0700, g.display(kInternalDir));
    // Another process may have made the directory since the look above; the marker step decides
    // whether it can be used.
    if (!made && !errors::Is(made.error(), ErrExist)) return Fail(mapped(made.error()));
  }

  {
    auto mn = guard(kLayoutMarker, false);
    if (!mn) return Fail(mn.error());
    const filesystemGuard& mg = mn->first;
    auto marker = mg.regularFile(mn->second, [](const filesystemGuard& gg, const std::string& native) -> Result<File> {
      auto fd = gg.openAt(native, O_RDONLY, 0);
      if (!fd) return Fail(fd.error());
      return File(std::move(*fd), gg.display(native));
    });
    if (!marker) {
      if (!errors::Is(marker.error(), ErrNotExist)) return Fail(marker.error());
      auto entries = platform::ReadDirAt(mg.parentFd(), mg.display(kInternalDir));
      // Without a marker only an empty directory is taken over, because any content may belong to
      // something else.
      if (!entries || !entries->empty()) return Fail(errInternalDirOccupied);
      // O_EXCL makes this fail if a marker has appeared since the check, instead of writing into
      // it.
      auto fd = platform::OpenAt(mg.parentFd(), ".layout-v1", O_WRONLY | O_CREAT | O_EXCL, 0600,
                                 mg.display(kLayoutMarker));
      if (!fd) return Fail(mapped(fd.error()));
      File f(std::move(*fd), mg.display(kLayoutMarker));
      Status first;
      if (auto n = f.Write(kLayoutMarkerText.data(), kLayoutMarkerText.size()); !n) first = Fail(n.error());
      if (first) first = f.Sync();
      // The file is closed even after a failed write or sync, and that earlier error is the one
      // returned.
      Status closed = f.Close();
      if (!first) return first;
      if (!closed) return closed;
      mg.syncParent(kLayoutMarker);
    } else {
      // The buffer is larger than the 27-byte marker text, so a longer file is caught as unequal
      // without being read to its end.
      char buf[128];
      size_t got = 0;
      for (;;) {
        auto n = marker->Read(buf + got, sizeof buf - got);
        if (!n) return Fail(errInternalDirOccupied);
        if (*n == 0 || got + *n == sizeof buf) {
          got += *n;
          break;
        }
        got += *n;
      }
      if (std::string_view(buf, got) != kLayoutMarkerText) return Fail(errInternalDirOccupied);
    }
  }

  struct move {
    std::string_view from, to;
  };
  const move moves[] = {{".pvsync-state", ".pvsync/state"}, {".pvsync-versions", ".pvsync/versions"}};
  std::vector<move> noted;
  // Both pairs are examined before anything moves, so a conflict in the second also leaves the
  // first in place.
  for (const auto& m : moves) {
    auto from = internalDirectoryInfo(g, m.from);
    if (!from && !errors::Is(from.error(), ErrNotExist)) return Fail(from.error());
    auto to = internalDirectoryInfo(g, m.to);
    if (!to && !errors::Is(to.error(), ErrNotExist)) return Fail(to.error());
    if (from && to) return Fail(Error::Detailed(errInternalDirOccupied, m.to));
    if (from) noted.push_back(m);
  }
  for (const auto& m : noted) {
    if (auto st = moveInternalDirectory(g, m.from, m.to); !st) {
      return Fail(Error::Wrap(st.error(), "迁移同步内部目录失败（未覆盖目标）"));
    }
    // A rename changes two directories, so both parents are synced.
    g.syncParent(m.from);
    g.syncParent(m.to);
  }
  layoutReady_ = true;
  return Ok();
}

}  // namespace pelorvane::folder
