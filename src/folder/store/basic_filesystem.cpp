/*
 * Implements the path rules and the basic operations on a synced folder. A relative path goes
 * through absAndNative, which checks and cleans it as text; guard then opens the root, compares
 * its identity, rejects links among the parents and pins them. Stat, Open, Remove, RemoveDir,
 * MkdirAll and Rename each work through such a guard and the native name returned with it. The
 * order of steps inside guard matters, because later steps rely on what earlier ones have
 * established.
 */
#include "folder/store/basic_filesystem.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/utf8.h"
#include "folder/store/filesystem_guard.h"
#include "folder/store/store_internal.h"
#include "platform/file_lease.h"

namespace pelorvane::folder {

using namespace store_internal;

const Error errLinkOrReplaced = Error::New("同步目录包含链接或已被替换，已停止访问");
const Error errFileInUse = Error::New("file is in use or changing");
const Error SkipDir = Error::New("skip this directory");

namespace {

// Both limits count bytes, not characters: a name of 100 three-byte characters has 300 bytes and
// is refused.
constexpr size_t kMaxRelPath = 4096;
constexpr size_t kMaxComponent = 255;
constexpr char kDirectoryEntry[] = "/.directory-entry";

// Absolute by Windows rules: a drive letter, a colon and a separator, or
// two separators at the start. Stored and peers' paths follow these rules
// on every system.
bool windowsAbsolute(std::string_view p) {
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  const bool letter = p.size() >= 1 && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'));
  // "C:/x" matches and "C:x" does not. A single leading slash is not absolute under these rules
  // either; absAndNative takes "/a" as "a".
  if (p.size() >= 3 && letter && p[1] == ':' && sep(p[2])) return true;
  return p.size() >= 2 && sep(p[0]) && sep(p[1]);
}

Status boundRelPath(std::string_view rel) {
  if (rel.size() > kMaxRelPath) {
    return Failf("folder: rel path longer than {} bytes ({} bytes)", kMaxRelPath, rel.size());
  }
  // A NUL would end the string early in a system call, which would then act on a shorter path than
  // the one checked.
  if (rel.find('\0') != std::string_view::npos) return Failf("folder: rel path contains a NUL byte: {}", quote(rel));
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    if (end - start > kMaxComponent) {
      return Failf("folder: rel path has a name longer than {} bytes: {}", kMaxComponent, quote(rel));
    }
    start = end + 1;
  }
  return Ok();
}

}  // namespace

namespace store_internal {

std::string quote(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  while (!s.empty()) {
    const auto d = utf8::DecodeRune(s);
    const char32_t r = d.rune;
    // A genuine U+FFFD in the text also decodes to kRuneError but takes three bytes, so the size
    // tells it from a broken byte. A broken byte 0xff is written as \xff.
    if (r == utf8::kRuneError && d.size == 1) {
      const auto b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 15];
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += char(r);
    } else if (r < 0x80 && r >= 0x20 && r != 0x7f) {
      out += char(r);
    } else if (r >= 0x80 && utf8::IsPrint(r)) {
      out.append(s.substr(0, d.size));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7f) {
            out += "\\x";
            out += hex[r >> 4];
            out += hex[r & 15];
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", uint32_t(r));
          } else {
            out += fmt::format("\\U{:08x}", uint32_t(r));
          }
      }
    }
    s.remove_prefix(d.size);
  }
  out += '"';
  return out;
}

// Works on the text alone and resolves no links. "a//b/./../c" gives "a/c", and "a/.." gives ".".
std::string cleanSlash(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view c = p.substr(start, end - start);
    if (c.empty() || c == ".") {
    } else if (c == "..") {
      // A ".." removes the name before it. With no name left, a relative path keeps it, so
      // "a/../../b" becomes "../b" and absAndNative can see the escape; a rooted path drops it, so
      // "/../a" becomes "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(c);
      }
    } else {
      parts.push_back(c);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

// Native names have no leading slash, so the parent is never empty: "a/b/c" gives "a/b" and "c",
// while "c" gives "." and "c".
std::pair<std::string, std::string> splitNative(std::string_view native) {
  if (native == "." || native.empty()) return {".", "."};
  const size_t slash = native.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(native)};
  return {std::string(native.substr(0, slash)), std::string(native.substr(slash + 1))};
}

Error mapped(const Error& err) {
  if (errors::Is(err, platform::ErrRedirected)) return errLinkOrReplaced;
  return err;
}

}  // namespace store_internal

bool isFileSharingError(const Error& err) { return err && errors::Is(err, platform::ErrSharingViolation); }

Error stableReadError(const Error& err) {
  if (err && isFileSharingError(err)) return errors::Join(errFileInUse, err);
  return err;
}

// The flags have their own values, unlike the system's type bits: a directory with 0755 becomes
// ModeDir | 0755. A regular file gets no type flag, which is what isRegularMode tests, and a
// character device gets two.
uint32_t modeWord(const platform::EntryStatus& st) {
  uint32_t m = st.mode & ModePerm;
  if (st.mode & S_ISUID) m |= ModeSetuid;
  if (st.mode & S_ISGID) m |= ModeSetgid;
  if (st.mode & S_ISVTX) m |= ModeSticky;
  switch (st.mode & S_IFMT) {
    case S_IFREG: break;
    case S_IFDIR: m |= ModeDir; break;
    case S_IFLNK: m |= ModeSymlink; break;
    case S_IFBLK: m |= ModeDevice; break;
    case S_IFCHR: m |= ModeDevice | ModeCharDevice; break;
    case S_IFIFO: m |= ModeNamedPipe; break;
    case S_IFSOCK: m |= ModeSocket; break;
    default: m |= ModeIrregular;
  }
  return m;
}

std::string partFileIdentity(const platform::EntryStatus& st) {
  // Device 0x801 and inode 0x100000002 give "801:1:2"; the parts are not padded.
  return fmt::format("{:x}:{:x}:{:x}", st.device, st.inode >> 32, st.inode & 0xffffffffu);
}

Result<std::string> partFileIdentity(const File& f) {
  auto st = f.Stat();
  if (!st) return Fail(st.error());
  return partFileIdentity(*st);
}

bool sameStableFile(const platform::EntryStatus& a, const platform::EntryStatus& b) {
  // The change time catches a write whose modification time was set back afterwards, since setting
  // that time updates the change time.
  return a.IsRegular() && b.IsRegular() && a.SameFile(b) && a.size == b.size && a.mtimeNs == b.mtimeNs &&
         a.mode == b.mode && a.ctimeNs == b.ctimeNs;
}

Result<std::shared_ptr<BasicFilesystem>> NewBasicFilesystem(std::string_view root) {
  if (root.empty() || root.front() != '/' || root.find('\0') != std::string_view::npos) {
    return Failf("folder.NewBasicFilesystem: root must be absolute, got {}", quote(root));
  }
  // Cleaning drops a trailing slash and any "..", which the prefix test in absAndNative needs:
  // "/data/sync/" becomes "/data/sync".
  std::string cleaned = cleanSlash(root);
  // The status follows links: a root that is or lies below a link is
  // accepted here and refused by every operation's pins.
  UniqueFd fd(::open(cleaned.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) return Fail(Error::Wrap(PathError("stat", cleaned, errno), "folder.NewBasicFilesystem: stat root"));
  auto info = platform::StatDescriptor(fd.get(), cleaned);
  if (!info) return Fail(Error::Wrap(info.error(), "folder.NewBasicFilesystem: stat root"));
  if (!info->IsDirectory()) return Failf("folder.NewBasicFilesystem: root {} is not a directory", quote(cleaned));
  // Only this status outlives the call, as the identity guard compares with; the descriptor closes
  // on return.
  const platform::EntryStatus rootInfo = *info;
  return std::shared_ptr<BasicFilesystem>(new BasicFilesystem(std::move(cleaned), rootInfo));
}

std::shared_ptr<BasicFilesystem> MissingRootFilesystem(std::string_view root) {
  auto f = std::shared_ptr<BasicFilesystem>(new BasicFilesystem(cleanSlash(root), platform::EntryStatus{}));
  f->missingRoot_ = true;
  return f;
}

BasicFilesystem::BasicFilesystem(std::string root, platform::EntryStatus info)
    : root_(std::move(root)), rootSlash_(root_ + "/"), rootInfo_(info) {}

// With the root "/data/sync", "a//b/../c" gives "/data/sync/a/c" and "a/c". The root itself,
// whether written "", "." or "a/..", has the native name ".", which Remove, RemoveDir and Rename
// test to refuse it.
Result<std::pair<std::string, std::string>> BasicFilesystem::absAndNative(std::string_view rel) const {
  if (auto st = boundRelPath(rel); !st) return Fail(st.error());
  if (rel.empty() || rel == ".") return std::pair{root_, std::string(".")};
  if (windowsAbsolute(rel)) return Failf("folder: rel path must not be absolute: {}", quote(rel));
  if (rel.find('\\') != std::string_view::npos) {
    return Failf("folder: rel path must use UNIX separators, got {}", quote(rel));
  }
  const std::string cleaned = cleanSlash(rel);
  // The test is for "../" with its slash, so a name such as "..notes" stays allowed.
  if (cleaned == ".." || cleaned.starts_with("../")) return Failf("folder: path escapes root: {}", quote(rel));
  if (cleaned == ".") return std::pair{root_, std::string(".")};
  const std::string_view inner = std::string_view(cleaned).substr(cleaned.front() == '/' ? 1 : 0);
  const std::string joined = inner.empty() ? root_ : cleanSlash(root_ + "/" + std::string(inner));
  // The slash at the end of rootSlash_ keeps a sibling out: "/data/sync2/x" starts with
  // "/data/sync" but not with "/data/sync/".
  if (joined != root_ && !joined.starts_with(rootSlash_)) {
    return Failf("folder: path escapes root after join: {} -> {}", quote(rel), quote(joined));
  }
  std::string native = joined == root_ ? std::string(".") : joined.substr(rootSlash_.size());
  return std::pair{joined, std::move(native)};
}

Result<std::string> BasicFilesystem::abs(std::string_view rel) const {
  auto an = absAndNative(rel);
  if (!an) return Fail(an.error());
  return std::move(an->first);
}

// The path rules run first, so a bad path gives its own error even when the root is missing. The
// returned guard owns the root handle and the pins, so a caller keeps it alive for as long as it
// works on the native name.
Result<std::pair<filesystemGuard, std::string>> BasicFilesystem::guard(std::string_view rel, bool create) const {
  auto an = absAndNative(rel);
  if (!an) return Fail(an.error());
  std::string native = std::move(an->second);
  if (missingRoot_) return Fail(errSyncFolderMissing);
  filesystemGuard g;
  g.absRoot_ = root_;
  auto handle = platform::RootedDir::Open(root_);
  if (!handle) {
    if (errors::Is(handle.error(), ErrNotExist)) return Fail(errSyncFolderMissing);
    return Fail(mapped(handle.error()));
  }
  g.root_ = std::move(*handle);
  // The handle was opened by path: a root moved away and replaced, or
  // turned into a link to another directory, is caught here.
  auto now = platform::StatDescriptor(g.root_.fd(), root_);
  // The errors are joined so that a test for either one succeeds. A failed status counts as a
  // changed root.
  if (!now || !now->SameFile(rootInfo_)) return Fail(errors::Join(errSyncFolderMissing, errLinkOrReplaced));
  const std::string parent = splitNative(native).first;
  // This comes before MkdirAll so that no directory is created behind a link. Only the parents are
  // checked; the last name is left to the operation.
  if (auto st = rejectParentLinks(g.root_, parent); !st) return Fail(st.error());
  if (create) {
    if (auto st = g.root_.MkdirAll(parent, 0755); !st) return Fail(mapped(st.error()));
  }
  auto pins = pinSyncDirectories(root_, rootInfo_, parent);
  if (!pins) return Fail(pins.error());
  g.pins_ = std::move(*pins);
  g.parentRel_ = parent;
  // The first check ran before the directories were pinned, so a link put in between would go
  // unnoticed without this second one.
  if (auto st = rejectParentLinks(g.root_, parent); !st) return Fail(st.error());
  return std::pair{std::move(g), std::move(native)};
}

Result<FileMetadata> BasicFilesystem::Stat(std::string_view rel) const {
  auto gn = guard(rel, false);
  if (!gn) return Fail(gn.error());
  auto st = gn->first.lstat(gn->second);
  if (!st) return Fail(st.error());
  FileMetadata m;
  m.RelPath = std::string(rel);
  m.IsDir = st->IsDirectory();
  m.IsSymlnk = st->IsSymlink();
  m.Size = st->size;
  m.ModTime = WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(st->mtimeNs)));
  m.Mode = modeWord(*st);
  return m;
}

Result<File> BasicFilesystem::Open(std::string_view rel) const {
  auto gn = guard(rel, false);
  if (!gn) return Fail(gn.error());
  // The guard ends with this call, but the File owns its descriptor and stays usable.
  return gn->first.regularFile(gn->second, [](const filesystemGuard& g, const std::string& native) -> Result<File> {
    auto fd = g.openAt(native, O_RDONLY, 0);
    if (!fd) return Fail(fd.error());
    return File(std::move(*fd), g.display(native));
  });
}

Status BasicFilesystem::Remove(std::string_view rel) const {
  auto gn = guard(rel, false);
  if (!gn) return Fail(gn.error());
  // The test is on the native name, so "a/.." is refused just like ".".
  if (gn->second == ".") return Fail("folder: refuse to remove sync root itself");
  return gn->first.removeAt(gn->second);
}

Status BasicFilesystem::RemoveDir(std::string_view rel) const {
  auto gn = guard(rel, false);
  if (!gn) return Fail(gn.error());
  if (gn->second == ".") return Fail("folder: refuse to remove sync root itself");
  return gn->first.removeDirAt(gn->second);
}

Status BasicFilesystem::MkdirAll(std::string_view rel) const {
  if (auto a = abs(rel); !a) return Fail(a.error());
  // guard creates only the parents of a path, so an extra last name turns rel itself into a
  // parent: for "a/b" it gets "a/b/.directory-entry" and creates "a" and "a/b". The extra name
  // itself is never created.
  auto gn = guard(std::string(rel) + kDirectoryEntry, true);
  if (!gn) return Fail(gn.error());
  return Ok();
}

Status BasicFilesystem::Rename(std::string_view oldRel, std::string_view newRel) const {
  auto from = guard(oldRel, false);
  if (!from) return Fail(Error::Wrap(from.error(), "rename old"));
  auto to = guard(newRel, false);
  if (!to) return Fail(Error::Wrap(to.error(), "rename new"));
  if (from->second == "." || to->second == ".") return Fail("folder: refuse to rename sync root itself");
  const auto& [fromGuard, fromNative] = *from;
  const auto& [toGuard, toNative] = *to;
  // Both guards stay open across the rename, and each side is named by its parent's descriptor and
  // last name, so the directories are not looked up by path again.
  auto st = platform::RenameAt(fromGuard.parentFd(), splitNative(fromNative).second, toGuard.parentFd(),
                               splitNative(toNative).second, fromGuard.display(fromNative),
                               toGuard.display(toNative));
  // The target's guard closes first.
  to->first.Close();
  // The result is examined only after the target's guard has closed, so a failed rename releases
  // it in the same order.
  if (!st) return Fail(mapped(st.error()));
  return Ok();
}

}  // namespace pelorvane::folder
