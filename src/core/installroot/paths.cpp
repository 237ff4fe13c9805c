/*
 * Derives the paths of an installation, finds or checks its root, and makes names fit for folders.
 * NewPaths only joins names, and IsInternalPath compares against the resulting fields lexically,
 * so neither needs the disk. A root is obtained in one of two ways: FindRoot climbs from a
 * starting folder until it meets the marker, while CheckNamedRoot takes a given path and verifies
 * it level by level through open descriptors, including owner and permissions. Both look for the
 * same marker, but only FindRoot settles for a bare hidden folder.
 */
#include "core/installroot/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
  // Cleaning here also cleans the fields built from HiddenDir: a root of "/opt/a/../b" gives
  // "/opt/b/.pelorvane/bin" for BinDir.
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
  // UserDataDir and CacheDir may be unset; an empty base contains nothing.
  if (base.empty()) return false;
  if (base.is_absolute() != path.is_absolute()) return false;
  // Against base "/r/.pelorvane", "/r/.pelorvane/bin" gives "bin" (inside), the base itself gives
  // "." (inside) and "/r/.pelorvane2" gives "../.pelorvane2" (outside). A plain string prefix test
  // would take the last one for inside.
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
  // With NewPaths' layout this is HiddenDir again; it matters once a caller has pointed LogPath
  // elsewhere.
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
  // "/opt/app/" has an empty last element, and its parent_path would be "/opt/app", the same
  // folder. Dropping the slash first makes each step of the walk go up one level.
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
      // Only the first bare folder met is remembered, which is the deepest. A full marker higher
      // up still beats it: with a bare "/a/b/.pelorvane" and an existing
      // "/a/.pelorvane/manifest.json", a start at "/a/b" returns "/a".
      if (!fallback) fallback = dir;
    }
    fs::path parent = dir.parent_path();
    // The parent of "/" is "/" itself, which ends the loop.
    if (parent == dir || parent.empty()) break;
    dir = parent;
  }
  if (fallback) return *fallback;
  return Fail(Error(fmt::format("{} marker not found upward from {}", kHiddenDirName, start.string()), ErrRootNotFound));
}

namespace {

// A folder only this user (or root) may change.
Status ownFolder(int fd, const fs::path& shown) {
  // Works on the open descriptor, so the folder judged is the one the caller goes on to use, even
  // if its path is renamed meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", shown, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(PathError("open", shown, ENOTDIR));
  // Mode 0755 passes; 0775 fails on the group write bit.
  if ((st.st_uid != ::geteuid() && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return Failf("{}: owned by another user or writable by others", shown.string());
  return Ok();
}

bool regularAt(int dirfd, std::string_view name) {
  struct stat st {};
  // Without following links, a link that bears the right name is not a regular file and does not
  // count as a marker. The copy into std::string supplies the terminating null that a string_view
  // does not promise.
  return ::fstatat(dirfd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Status CheckNamedRoot(const fs::path& root) {
  if (!root.is_absolute()) return Failf("installation root {} is not absolute", root.string());
  // The walk starts at "/" and opens each level relative to the one before, so a level already
  // passed is not looked up by name again.
  UniqueFd cur(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cur) return Fail(PathError("open", "/", errno));
  fs::path reached = "/";
  for (const fs::path& part : root.relative_path()) {
    const std::string name = part.string();
    if (name.empty()) continue;  // a trailing "/"
    // O_NOFOLLOW would not stop "..", which is a folder and not a link, so such elements are
    // refused by name.
    if (name == "." || name == "..") return Failf("installation root {} is not a clean path", root.string());
    reached /= name;
    // O_NOFOLLOW: a link at any level is refused, never followed.
    UniqueFd next(::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return Fail(PathError("open", reached, errno));
    cur = std::move(next);
  }
  if (auto st = ownFolder(cur.get(), reached); !st) return st;
  const fs::path hiddenPath = reached / kHiddenDirName;
  UniqueFd hidden(::openat(cur.get(), std::string(kHiddenDirName).c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!hidden) return Fail(PathError("open", hiddenPath, errno));
  if (auto st = ownFolder(hidden.get(), hiddenPath); !st) return st;
  // Looks the names up through the two descriptors just checked, so the marker is sought in those
  // very folders.
  if (!regularAt(cur.get(), kLauncherName) && !regularAt(hidden.get(), kManifestName))
    return Failf("{}: neither {} nor {} is there", reached.string(), kLauncherName,
                 (hiddenPath / kManifestName).string());
  return Ok();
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
  // Searching backwards from position 0 can match only there, so this is a starts-with test.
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
    // The size test comes first because a longer sequence must not be cast to char. Each decoded
    // rune gives one character, so "é1" becomes "_1".
    bool keep = d.size == 1 && ((r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') ||
                                r == '.' || r == '_' || r == '-');
    out.push_back(keep ? static_cast<char>(r) : '_');
    t.remove_prefix(d.size);
  }
  std::string res;
  res.reserve(out.size());
  for (size_t i = 0; i < out.size();) {
    // Pairs are consumed from left to right: "a..b" becomes "a__b" and "..." becomes "__.", so no
    // two dots remain adjacent. A second pass changes nothing, which IsSafeDirName relies on.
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
    // += appends to the file name itself, giving "<exe>.old"; the / operator would name a child of
    // the executable.
    p += suffix;
    // A failed removal is ignored: the file stays, and the caller is not told.
    if (IsRegularFile(p)) (void)RemoveFile(p);
  }
}

}  // namespace pelorvane::core::installroot
