#include "core/installroot/paths.h"

#include <optional>
#include <system_error>

#include "base/files.h"
#include "base/utf8.h"
#include "platform/executable.h"

namespace pelorvane::core::installroot {

namespace fs = std::filesystem;

const Error ErrRootNotFound = Error::New("installation root not found");

Paths NewPaths(const fs::path& root) {
  Paths p;
  p.Root = root;
  p.HiddenDir = (root / kHiddenDirName).lexically_normal();
  p.ManifestPath = p.HiddenDir / kManifestName;
  p.BinDir = p.HiddenDir / "bin";
  p.RuntimeDir = p.HiddenDir / "runtime";
  p.ConfPath = p.HiddenDir / kConfName;
  p.LogPath = p.HiddenDir / kLogName;
  p.SQLitePath = p.HiddenDir / kSQLiteName;
  p.FilesDir = (root / kFilesDirName).lexically_normal();
  return p;
}

namespace {

// True when path is base or lies below it (lexically, after cleaning).
bool within(const fs::path& base, const fs::path& path) {
  if (base.empty()) return false;
  if (base.is_absolute() != path.is_absolute()) return false;
  fs::path rel = path.lexically_normal().lexically_relative(base.lexically_normal());
  if (rel.empty()) return false;
  if (rel.is_absolute()) return false;
  auto first = rel.begin();
  if (first == rel.end()) return false;
  return *first != "..";
}

}  // namespace

bool Paths::IsInternalPath(const fs::path& path) const {
  if (utf8::TrimSpace(path.native()).empty()) return false;
  fs::path logDir = LogPath.empty() ? fs::path() : LogPath.parent_path();
  for (const fs::path& base : {HiddenDir, UserDataDir, CacheDir, logDir}) {
    if (within(base, path)) return true;
  }
  return false;
}

fs::path Paths::VersionedBinDir(std::string_view version) const { return BinDir / std::string(version); }

fs::path Paths::VersionedExePath(std::string_view version) const {
  return VersionedBinDir(version) / kClientExeName;
}

Result<fs::path> FindRoot(const fs::path& start) {
  std::error_code ec;
  fs::path dir = fs::absolute(start, ec);
  if (ec) return Failf("absolute {}: {}", start.string(), ec.message());
  dir = dir.lexically_normal();
  if (!dir.has_filename() && dir != dir.root_path()) dir = dir.parent_path();
  // An existing entry that is not a folder starts the walk from its folder;
  // a path that does not exist is taken as a folder.
  auto st = fs::status(dir, ec);
  if (!ec && fs::exists(st) && !fs::is_directory(st)) dir = dir.parent_path();
  std::optional<fs::path> fallback;
  for (;;) {
    fs::path hidden = dir / kHiddenDirName;
    if (IsDirectory(hidden)) {
      if (IsRegularFile(dir / kLauncherName) || IsRegularFile(hidden / kManifestName)) return dir;
      if (!fallback) fallback = dir;
    }
    fs::path parent = dir.parent_path();
    if (parent == dir || parent.empty()) break;
    dir = parent;
  }
  if (fallback) return *fallback;
  return Fail(Error(fmt::format("{} marker not found upward from {}", kHiddenDirName, start.string()), ErrRootNotFound));
}

Result<fs::path> FindRootFromExe() {
  auto dir = platform::ExecutableDir();
  if (!dir) return Fail(dir.error());
  return FindRoot(*dir);
}

Status EnsureHiddenAttr(const fs::path& path) {
  // Names that begin with a dot are hidden on this platform; there is no
  // attribute to set, only the folder to check.
  if (!IsDirectory(path)) return Fail(PathError("hide", path, ENOENT));
  if (path.filename().native().rfind('.', 0) != 0) return Failf("hide {}: name does not begin with a dot", path.string());
  return Ok();
}

std::string SafeDirName(std::string_view text) {
  std::string_view t = utf8::TrimSpace(text);
  if (t.empty()) return "unknown";
  std::string out;
  out.reserve(t.size());
  while (!t.empty()) {
    auto d = utf8::DecodeRune(t);
    char32_t r = d.rune;
    bool keep = d.size == 1 && ((r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') ||
                                r == '.' || r == '_' || r == '-');
    out.push_back(keep ? static_cast<char>(r) : '_');
    t.remove_prefix(d.size);
  }
  std::string res;
  res.reserve(out.size());
  for (size_t i = 0; i < out.size();) {
    if (i + 1 < out.size() && out[i] == '.' && out[i + 1] == '.') {
      res += "__";
      i += 2;
    } else {
      res.push_back(out[i++]);
    }
  }
  return res;
}

void CleanupStaleOldBinary(const fs::path& exePath) {
  if (exePath.empty()) return;
  for (const char* suffix : {".old", ".next"}) {
    fs::path p = exePath;
    p += suffix;
    if (IsRegularFile(p)) (void)RemoveFile(p);
  }
}

}  // namespace pelorvane::core::installroot
