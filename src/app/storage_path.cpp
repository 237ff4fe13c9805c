/*
 * Turns a configured or picked folder into the path where received files go. Both entry points
 * anchor relative text at the installation root, or at the executable's folder when no
 * installation paths are given, and normalise it before testing it against the internal folders.
 * They differ on an internal path: a configured value falls back to the default, while a user's
 * choice is refused with an error.
 */
#include "app/storage_path.h"

#include "base/utf8.h"
#include "core/installroot/paths.h"

namespace pelorvane::app {

namespace fs = std::filesystem;

const Error ErrStorageInsideInstall = Error::New("请选择软件内部目录之外的保存位置");

namespace {

// Resolves "." and "..", single separators, no trailing separator.
fs::path clean(const fs::path& p) {
  fs::path n = p.lexically_normal();
  // Normalising keeps a trailing separator, so "/srv/files/" has an empty file name and its parent
  // "/srv/files" is taken. A bare root is left as it is.
  if (!n.has_filename() && n.has_parent_path() && n != n.root_path()) n = n.parent_path();
  if (n.empty()) n = ".";
  return n;
}

fs::path baseDir(const core::installroot::Paths* paths, const fs::path& exeDir) {
  return paths ? paths->Root : exeDir;
}

fs::path joined(const fs::path& base, std::string_view value) {
  fs::path p{std::string(value)};
  return clean(p.is_absolute() ? p : base / p);
}

}  // namespace

fs::path ResolveStoragePath(const core::installroot::Paths* paths, const fs::path& exeDir, std::string_view configured) {
  fs::path base = baseDir(paths, exeDir);
  fs::path def = paths && !paths->FilesDir.empty() ? paths->FilesDir : clean(base / "data");
  std::string_view v = utf8::TrimSpace(configured);
  if (v.empty()) return def;
  fs::path p = joined(base, v);
  if (paths && paths->IsInternalPath(p)) return def;
  return p;
}

Result<fs::path> ValidateStorageSelection(const core::installroot::Paths* paths, const fs::path& exeDir,
                                          std::string_view chosen) {
  // Blank text gets no default here: it resolves to the base folder itself, which then faces the
  // same internal check.
  fs::path p = joined(baseDir(paths, exeDir), utf8::TrimSpace(chosen));
  std::error_code ec;
  if (!p.is_absolute()) {
    fs::path abs = fs::absolute(p, ec);
    if (!ec) p = clean(abs);
  }
  if (paths && paths->IsInternalPath(p)) return Fail(ErrStorageInsideInstall);
  return p;
}

}  // namespace pelorvane::app
