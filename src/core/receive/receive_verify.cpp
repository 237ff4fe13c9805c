/*
 * Decides whether a file already on disk is the expected one, and opens the staging file of a
 * direct transfer. The search tries the destination first, then lists its folder for numbered
 * names and runs the same verification on each regular file until one passes. Verification and the
 * reopening of a staging file both look at the path first, open it, and compare the descriptor
 * with that look, so a file exchanged in between is not taken for the one examined. No state is
 * kept between calls.
 */
#include "core/receive/receive_verify.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.h"

namespace pelorvane::core {

namespace fs = std::filesystem;

const Error ErrReceiveCheckpointChanged = Error::New("receive checkpoint changed before opening");

namespace {

// Stem and extension of the last element of path.
std::pair<std::string_view, std::string_view> splitExtension(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  // A dot before the last separator belongs to a folder: "a.b/c" has no extension. For
  // "x/report.tar.gz" the stem is "x/report.tar" and the extension ".gz".
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {path, {}};
  return {path.substr(0, dot), path.substr(dot)};
}

std::string_view lastElement(std::string_view name) {
  size_t sep = name.find_last_of("/\\");
  return sep == std::string_view::npos ? name : name.substr(sep + 1);
}

bool md5Text(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    // The cast is needed because isxdigit is undefined for negative char values.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool sameHex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

int64_t mtimeNs(const struct stat& st) {
  // Whole nanoseconds make two times comparable as one number: 2 s and 5 ns give 2000000005.
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

Result<DirectStaging> freshTemp(const fs::path& dir) {
  // mkostemps replaces the six X characters inside name itself, so the string holds the real path
  // afterwards. The 4 passed below is the length of ".tmp", which has to stay behind the X
  // characters.
  std::string name = (dir / (std::string(kDirectStagingPrefix) + "XXXXXX.tmp")).string();
  // mkostemps: O_EXCL, mode 0600.
  const int fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
  if (fd < 0) return Fail(PathError("create", name, errno));
  return DirectStaging{UniqueFd(fd), fs::path(name), true};
}

}  // namespace

std::string onlineReceiveName(std::string_view path, int n) {
  // The number is not checked against kMaxReceiveNameNumber here; isOnlineReceiveName would not
  // recognise a name made with 1000.
  if (n == 0) return std::string(path);
  auto [stem, ext] = splitExtension(path);
  return fmt::format("{} ({}){}", stem, n, ext);
}

bool isOnlineReceiveName(std::string_view name, std::string_view fileName) {
  fileName = lastElement(fileName);
  if (fileName.empty()) return false;
  if (name == fileName) return true;
  auto [stem, ext] = splitExtension(fileName);
  // The shortest addition is " (1)", 4 characters. The length test also keeps stem and extension
  // from overlapping and the subtraction below from wrapping.
  if (name.size() < stem.size() + ext.size() + 4 || !name.starts_with(stem) || !name.ends_with(ext)) return false;
  std::string_view mid = name.substr(stem.size(), name.size() - stem.size() - ext.size());
  if (!mid.starts_with(" (") || !mid.ends_with(")")) return false;
  // For "a.txt" and "a (12).txt", mid is " (12)" with 5 characters, and the 2 from index 2 are
  // "12".
  std::string_view digits = mid.substr(2, mid.size() - 3);
  // Three digits without a leading zero bound the number to 1 to 999, so each number has a single
  // spelling.
  if (digits.empty() || digits.size() > 3 || digits[0] == '0') return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Result<bool> verifyOnlineReceiveFile(const Context& ctx, const fs::path& path, int64_t size, std::string_view md5) {
  return receive_verify_internal::verify(ctx, path, size, md5, nullptr);
}

Result<bool> receive_verify_internal::verify(const Context& ctx, const fs::path& path, int64_t size,
                                             std::string_view md5, const std::function<void()>& afterPiece) {
  if (ctx.Done()) return Fail(ctx.Err());
  // An unusable size or digest cannot match a file, so the answer is false without touching the
  // disk.
  if (size < 0 || !md5Text(md5)) return false;
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return Fail(PathError("lstat", path, errno));
  }
  if (!S_ISREG(seen.st_mode) || seen.st_size != size) return false;
  // Never through a link; O_NONBLOCK so that a FIFO swapped in cannot block.
  auto fd = OpenFile(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return Fail(fd.error());
  struct stat opened {};
  if (::fstat(fd->get(), &opened) != 0) return Fail(PathError("stat", path, errno));
  // Device and inode show that the opened file is the one seen by lstat; size and time show that
  // it was not altered in between.
  if (!S_ISREG(opened.st_mode) || !sameFile(seen, opened) || opened.st_size != size ||
      mtimeNs(opened) != mtimeNs(seen)) {
    return false;
  }

  Md5Hasher hash;
  std::vector<uint8_t> buf(kVerifyReadBytes);
  int64_t read = 0;
  for (;;) {
    if (ctx.Done()) return Fail(ctx.Err());
    ssize_t n = ::read(fd->get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    read += n;
    // Grown beyond the size: no need to read on.
    if (read > size) return false;
    hash.Update(ByteView(buf.data(), static_cast<size_t>(n)));
    if (afterPiece) afterPiece();
  }
  if (ctx.Done()) return Fail(ctx.Err());
  struct stat after {};
  if (::fstat(fd->get(), &after) != 0) return Fail(PathError("stat", path, errno));
  // A file cut short during the read ends early with read below size. The time is compared with
  // the look taken at opening, which also covers changes that keep the size.
  if (read != size || after.st_size != size || mtimeNs(after) != mtimeNs(opened)) return false;
  return sameHex(hash.FinalHex(), md5);
}

Result<fs::path> findVerifiedOnlineReceiveFile(const Context& ctx, const fs::path& dest, int64_t size,
                                               std::string_view md5) {
  // Without a digest nothing can be proved intact, so the result is the empty path even if dest
  // exists.
  if (md5.empty()) return fs::path();
  auto own = verifyOnlineReceiveFile(ctx, dest, size, md5);
  if (own && *own) return dest;
  // An error on the destination does not end the search, since a sibling may still be intact; it
  // is reported only if none is.
  Error first = own ? Error() : own.error();
  if (ctx.Done()) return Fail(ctx.Err());
  // first is captured by reference, so an error recorded later in the search is seen when this
  // runs.
  auto result = [&]() -> Result<fs::path> {
    if (first) return Fail(first);
    return fs::path();
  };

  const std::string destName = dest.filename().string();
  const fs::path dir = dest.parent_path().empty() ? fs::path(".") : dest.parent_path();
  // Only numbered names are kept (at most 999), however large the folder.
  std::set<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // A missing folder holds no siblings, which is an ordinary negative result unless an error was
    // recorded before.
    if (ec == std::errc::no_such_file_or_directory) return result();
    return Fail(Error(fmt::format("list {}: {}", dir.string(), ec.message())));
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Fail(Error(fmt::format("list {}: {}", dir.string(), ec.message())));
    std::string name = it->path().filename().string();
    if (name != destName && isOnlineReceiveName(name, destName)) names.insert(std::move(name));
    if (ctx.Done()) return Fail(ctx.Err());
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops and the error
  // has to be picked up here.
  if (ec) return Fail(Error(fmt::format("list {}: {}", dir.string(), ec.message())));

  // The set gives text order, not numeric order: "a (1).txt", "a (10).txt", "a (2).txt".
  for (const std::string& name : names) {
    const fs::path candidate = dir / name;
    auto kind = LstatKind(candidate);
    if (!kind || *kind != FileKind::Regular) continue;
    auto v = verifyOnlineReceiveFile(ctx, candidate, size, md5);
    if (v && *v) return candidate;
    if (ctx.Done()) return Fail(ctx.Err());
    // Only the first error is kept; later ones are dropped, and an intact candidate outweighs them
    // all.
    if (!v && !first) first = v.error();
  }
  return result();
}

Result<DirectStaging> openOnlineDirectStaging(const fs::path& staging, bool reuse) {
  return receive_verify_internal::openStaging(staging, reuse, nullptr);
}

Result<DirectStaging> receive_verify_internal::openStaging(const fs::path& staging, bool reuse,
                                                           const std::function<void()>& beforeOpen) {
  const fs::path dir = staging.parent_path().empty() ? fs::path(".") : staging.parent_path();
  struct stat seen {};
  if (::lstat(staging.c_str(), &seen) != 0) {
    if (errno != ENOENT) return Fail(PathError("lstat", staging, errno));
    auto fd = OpenFile(staging, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd) return DirectStaging{std::move(*fd), staging, false};
    // The name appeared after lstat found it missing. That entry belongs to someone else, so a
    // temporary file is used even when reuse is set.
    if (!errors::Is(fd.error(), ErrExist)) return Fail(fd.error());
    return freshTemp(dir);
  }
  // A link, folder or other special entry is not reopened even with reuse set.
  if (!reuse || !S_ISREG(seen.st_mode)) return freshTemp(dir);
  if (beforeOpen) beforeOpen();
  auto fd = OpenFile(staging, O_RDWR | O_NONBLOCK);
  if (!fd) return Fail(fd.error());
  struct stat opened {};
  if (::fstat(fd->get(), &opened) != 0) return Fail(PathError("stat", staging, errno));
  // The caller may resume on the strength of the content seen earlier, so a different or altered
  // file is an error here and not a reason to start a fresh one.
  if (!S_ISREG(opened.st_mode) || !sameFile(seen, opened) || opened.st_size != seen.st_size ||
      mtimeNs(opened) != mtimeNs(seen)) {
    return Fail(ErrReceiveCheckpointChanged);
  }
  // Writes go on blocking.
  if (int flags = ::fcntl(fd->get(), F_GETFL); flags >= 0) (void)::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK);
  return DirectStaging{std::move(*fd), staging, false};
}

}  // namespace pelorvane::core
