// Stable reads: a file is trusted only when no program could write it during
// the read (a read lease, or where none can be had the statuses alone) and
// the same unchanged file is still found at its path afterwards.
#include "folder/store/basic_filesystem.h"
#include "folder/store/filesystem_guard.h"
#include "platform/file_lease.h"

namespace pelorvane::folder {

Result<File> BasicFilesystem::OpenStable(std::string_view rel) const {
  auto gn = guard(rel, false);
  if (!gn) return Fail(gn.error());
  return gn->first.regularFile(gn->second, [](const filesystemGuard& g, const std::string& native) {
    return g.openProtected(native, false);
  });
}

Status BasicFilesystem::ValidateStable(std::string_view rel, const File& f,
                                       const platform::EntryStatus& statusAtOpen) const {
  auto gn = guard(rel, false);
  if (!gn) return Fail(gn.error());
  auto current = f.Stat();
  if (!current) return Fail(stableReadError(current.error()));
  auto named = gn->first.lstat(gn->second);
  if (!named) {
    if (errors::Is(named.error(), ErrNotExist)) return Fail(errFileInUse);
    return Fail(stableReadError(named.error()));
  }
  // A writer that opened the file broke the lease (its notice gave it up).
  if (f.Leased() && platform::ReadLeaseLost(f.fd())) return Fail(errFileInUse);
  if (!sameStableFile(statusAtOpen, *current) || !sameStableFile(statusAtOpen, *named)) return Fail(errFileInUse);
  return Ok();
}

}  // namespace pelorvane::folder
