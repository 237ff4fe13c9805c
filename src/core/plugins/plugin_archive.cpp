// Entry names and the unpacking of a plugin archive (libzip).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "core/plugins/plugin_installer.h"

namespace pelorvane::core {

namespace {

namespace fs = std::filesystem;

char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

// A device name Windows opens in place of a file: the part before the first
// "." (trailing blanks ignored) is CON, PRN, AUX, NUL, CONIN$, CONOUT$, or
// COM / LPT with one digit 1-9 (superscripts 1, 2 and 3 included).
bool reservedDeviceName(std::string_view segment) {
  std::string_view base = segment.substr(0, segment.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (std::string_view r : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (equalFold(base, r)) return true;
  if (base.size() >= 4 && (equalFold(base.substr(0, 3), "COM") || equalFold(base.substr(0, 3), "LPT"))) {
    std::string_view rest = base.substr(3);
    if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') return true;
    if (rest == "\u00b9" || rest == "\u00b2" || rest == "\u00b3") return true;
  }
  return false;
}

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

}  // namespace

bool safePluginArchivePath(std::string_view name) {
  if (name.empty() || name == ".") return false;
  if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  if (name.front() == '/') return false;
  // Every segment non-empty (so no doubled or trailing "/"), no "." or ".."
  // (a name equal to its cleaned form), none ending in "." or a blank, none
  // a device name.
  for (std::string_view seg : splitSegments(name)) {
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (seg.back() == '.' || seg.back() == ' ') return false;
    if (reservedDeviceName(seg)) return false;
  }
  return true;
}

namespace {

// The archive, closed on every way out.
struct ZipArchive {
  zip_t* z = nullptr;
  ~ZipArchive() {
    if (z) zip_discard(z);
  }
};
struct ZipEntry {
  zip_file_t* f = nullptr;
  ~ZipEntry() {
    if (f) zip_fclose(f);
  }
};

constexpr uint8_t kOpsysUnix = ZIP_OPSYS_UNIX;
constexpr uint8_t kOpsysOSX = ZIP_OPSYS_OS_X;
constexpr uint32_t kMsdosDirectory = 0x10;

struct EntryKind {
  bool folder = false;
  bool special = false;  // link, device, pipe, socket or an unknown type
};

// The type as the creator recorded it: Unix creators in the mode bits of the
// external attributes, others in the MS-DOS folder bit.
EntryKind entryKind(zip_t* z, zip_uint64_t index, std::string_view rawName) {
  EntryKind k;
  k.folder = !rawName.empty() && rawName.back() == '/';
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(z, index, 0, &opsys, &attr) != 0) {
    k.special = true;
    return k;
  }
  if (opsys == kOpsysUnix || opsys == kOpsysOSX) {
    const uint32_t type = (attr >> 16) & S_IFMT;
    if (type == S_IFDIR) {
      k.folder = true;
    } else if (type != 0 && type != S_IFREG) {
      k.special = true;
    }
  } else if (attr & kMsdosDirectory) {
    k.folder = true;
  }
  return k;
}

// Opens (making it when missing, 0700) the folder seg below dir, never
// through a link. A folder made here has its entry in dir on disk before
// the tree is activated, like the files.
UniqueFd openChildFolder(int dir, const std::string& seg) {
  if (::mkdirat(dir, seg.c_str(), 0700) == 0) {
    if (::fsync(dir) != 0) return UniqueFd();
  } else if (errno != EEXIST) {
    return UniqueFd();
  }
  return UniqueFd(::openat(dir, seg.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Copies at most size + 1 bytes of the entry (reading on to its end, so the
// reader's checksum check runs) into fd.
Status copyEntry(const Context& ctx, zip_file_t* f, int fd, uint64_t size) {
  std::vector<char> buf(65536);
  uint64_t total = 0;
  while (total <= size) {
    if (ctx.Done()) return Fail(ErrPluginExtractionInvalid);
    const uint64_t want = std::min<uint64_t>(buf.size(), size + 1 - total);
    zip_int64_t n = zip_fread(f, buf.data(), want);
    if (n < 0) return Fail(ErrPluginExtractionInvalid);
    if (n == 0) break;
    if (!writeAll(fd, buf.data(), size_t(n))) return Fail(ErrPluginExtractionInvalid);
    total += uint64_t(n);
  }
  if (total != size) return Fail(ErrPluginExtractionInvalid);
  return Ok();
}

}  // namespace

Status extractTransportPlugin(const Context& ctx, const fs::path& archivePath, const fs::path& target,
                              uint64_t unpackedLimit) {
  ZipArchive za;
  int zerr = 0;
  za.z = zip_open(archivePath.c_str(), ZIP_RDONLY, &zerr);
  if (!za.z) return Fail(ErrPluginArchiveInvalid);
  const zip_int64_t count = zip_get_num_entries(za.z, 0);
  if (count < 0) return Fail(ErrPluginArchiveInvalid);
  if (uint64_t(count) > kMaxTransportPluginArchiveEntries) return Fail(ErrPluginArchiveLimits);

  UniqueFd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return Fail(ErrPluginExtractionFailed);

  uint64_t total = 0;
  std::set<std::string> seen;
  for (zip_uint64_t i = 0; i < zip_uint64_t(count); ++i) {
    if (ctx.Done()) return Fail(ctx.Err());
    const char* raw = zip_get_name(za.z, i, ZIP_FL_ENC_RAW);
    if (!raw) return Fail(ErrPluginArchiveInvalid);
    std::string_view rawName(raw);
    std::string name(rawName);
    if (!name.empty() && name.back() == '/') name.pop_back();

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.z, i, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
      return Fail(ErrPluginArchiveInvalid);
    const uint64_t size = st.size;
    const EntryKind kind = entryKind(za.z, i, rawName);

    std::string folded(name);
    for (char& c : folded) c = lower(c);
    if (!safePluginArchivePath(name) || seen.count(folded) || kind.special || size > unpackedLimit ||
        total > unpackedLimit - size)
      return Fail(ErrPluginArchiveEntryUnsafe);
    seen.insert(std::move(folded));

    std::vector<std::string_view> segs = splitSegments(name);
    const size_t folders = kind.folder ? segs.size() : segs.size() - 1;
    UniqueFd dir;
    int at = root.get();
    for (size_t s = 0; s < folders; ++s) {
      UniqueFd next = openChildFolder(at, std::string(segs[s]));
      if (!next) return Fail(ErrPluginExtractionFailed);
      dir = std::move(next);
      at = dir.get();
    }
    if (!kind.folder) {
      ZipEntry entry;
      entry.f = zip_fopen_index(za.z, i, 0);
      if (!entry.f) return Fail(ErrPluginExtractionFailed);
      UniqueFd out(::openat(at, std::string(segs.back()).c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!out) return Fail(ErrPluginExtractionFailed);
      if (auto ok = copyEntry(ctx, entry.f, out.get(), size); !ok) return ok;
      if (zip_fclose(entry.f) != 0) {
        entry.f = nullptr;
        return Fail(ErrPluginExtractionInvalid);
      }
      entry.f = nullptr;
      // On disk before the tree is activated by its rename.
      if (::fsync(out.get()) != 0 || ::close(out.release()) != 0 || ::fsync(at) != 0)
        return Fail(ErrPluginExtractionInvalid);
    }
    total += size;
  }
  return Ok();
}

}  // namespace pelorvane::core
