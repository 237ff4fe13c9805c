// Unpacking of a plugin archive; names, types, sizes and checksums are
// checked by the shared zip reader.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/zip_archive.h"
#include "core/plugins/plugin_installer.h"

namespace pelorvane::core {

namespace fs = std::filesystem;

bool safePluginArchivePath(std::string_view name) { return SafeArchivePath(name); }

namespace {

// Folds ASCII letters only, whatever the locale; bytes above 127 pass unchanged, so accented
// capitals stay distinct from their small forms.
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// The views point into name, so its string must outlive them. The list has at least one item even
// for an empty name, which keeps segs.size() - 1 from wrapping below zero.
std::vector<std::string_view> splitSegments(std::string_view name) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    out.push_back(name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Opens (making it when missing, 0700) the folder seg below dir, never
// through a link. A folder made here has its entry in dir on disk before
// the tree is activated, like the files.
UniqueFd openChildFolder(int dir, const std::string& seg) {
  // EEXIST is expected, since an earlier entry may have made the same folder. The openat below
  // then settles whether it is a real folder: a file or a link there makes it fail.
  if (::mkdirat(dir, seg.c_str(), 0700) == 0) {
    if (::fsync(dir) != 0) return UniqueFd();
  } else if (errno != EEXIST) {
    return UniqueFd();
  }
  return UniqueFd(::openat(dir, seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

// target must already exist. A failure part way leaves the entries written so far in it.
Status extractTransportPlugin(const Context& ctx, const fs::path& archivePath, const fs::path& target,
                              uint64_t unpackedLimit) {
  auto za = ZipReader::Open(archivePath);
  if (!za) return Fail(ErrPluginArchiveInvalid);
  const uint64_t count = (*za)->Count();
  if (count > kMaxTransportPluginArchiveEntries) return Fail(ErrPluginArchiveLimits);

  UniqueFd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return Fail(ErrPluginExtractionFailed);

  uint64_t total = 0;
  std::set<std::string> seen;
  for (uint64_t i = 0; i < count; ++i) {
    if (ctx.Done()) return Fail(ctx.Err());
    auto info = (*za)->Entry(i);
    if (!info) return Fail(ErrPluginArchiveInvalid);
    std::string name = info->name;
    if (!name.empty() && name.back() == '/') name.pop_back();
    const uint64_t size = info->size;

    // Names are compared without case, so Lib/A and lib/a cannot land on one file where the file
    // system ignores case.
    std::string folded(name);
    for (char& c : folded) c = lower(c);
    // The sum is tested by subtraction so that it cannot overflow, and size > unpackedLimit has to
    // come first to keep the subtraction from wrapping. With a limit of 100, a total of 70 and a
    // size of 40, 70 > 60 refuses the entry.
    if (!SafeArchivePath(name) || seen.count(folded) || info->special || size > unpackedLimit ||
        total > unpackedLimit - size)
      return Fail(ErrPluginArchiveEntryUnsafe);
    seen.insert(std::move(folded));

    std::vector<std::string_view> segs = splitSegments(name);
    // For a/b/c a file entry opens the folders a and b, a folder entry all three.
    const size_t folders = info->folder ? segs.size() : segs.size() - 1;
    UniqueFd dir;
    // at is only borrowed, from root or from dir. The next folder is opened before dir is
    // replaced, because that closes the descriptor at refers to.
    int at = root.get();
    for (size_t s = 0; s < folders; ++s) {
      UniqueFd next = openChildFolder(at, std::string(segs[s]));
      if (!next) return Fail(ErrPluginExtractionFailed);
      dir = std::move(next);
      at = dir.get();
    }
    if (!info->folder) {
      UniqueFd out(::openat(at, std::string(segs.back()).c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!out) return Fail(ErrPluginExtractionFailed);
      if (auto ok = (*za)->CopyTo(ctx, i, out.get(), size); !ok) return Fail(ErrPluginExtractionInvalid);
      // On disk before the tree is activated by its rename.
      if (::fsync(out.get()) != 0 || ::close(out.release()) != 0 || ::fsync(at) != 0)
        return Fail(ErrPluginExtractionInvalid);
    }
    total += size;
  }
  return Ok();
}

}  // namespace pelorvane::core
