/*
 * Reads zip archives through libzip and decides which entry names may be unpacked. Open and OpenFd
 * both end in adopt, which turns a libzip handle into a ZipReader or an error code into text; the
 * reader then owns the handle until its destructor. Entry reports what the archive records about
 * one index, and CopyTo starts from Entry before it streams the content. Neither checks the name,
 * so a caller that builds a path from it has to call SafeArchivePath first.
 */
#include "base/zip_archive.h"

#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/files.h"

namespace pelorvane {

const Error ErrZipEntryTooLarge("archive entry exceeds size limit");
const Error ErrZipEntryDamaged("archive entry is damaged");

namespace {

// ASCII only and independent of the locale, unlike toupper; bytes of multi-byte characters stay as
// they are.
char upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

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
  // "nul.tar.gz" gives "nul", and "con .txt" gives "con" once the blank is dropped. Without a dot,
  // find returns npos and the whole segment is taken.
  std::string_view base = segment.substr(0, segment.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  for (std::string_view r : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (equalFold(base, r)) return true;
  if (base.size() >= 4 && (equalFold(base.substr(0, 3), "COM") || equalFold(base.substr(0, 3), "LPT"))) {
    std::string_view rest = base.substr(3);
    if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') return true;
    // A superscript digit takes two bytes in UTF-8, so it cannot pass the one-byte test above and
    // is compared as a whole text.
    if (rest == "\u00b9" || rest == "\u00b2" || rest == "\u00b3") return true;
  }
  return false;
}

constexpr uint32_t kMsdosDirectory = 0x10;

bool writeAll(int fd, const char* p, size_t n) {
  // write may take fewer bytes than asked, so p moves on by what was taken. After EINTR the call
  // is repeated; after another failure errno is still set for the message in CopyTo.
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

}  // namespace

bool SafeArchivePath(std::string_view name) {
  if (name.empty() || name == ".") return false;
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  if (name.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  if (name.front() == '/') return false;
  // Every segment non-empty (so no doubled or trailing "/"), no "." or ".."
  // (a name equal to its cleaned form), none ending in "." or a blank, none
  // a device name.
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    // For "a/b" the segments are "a" (start 0, slash 1) and "b" (start 2, no slash, so the last).
    // For "a/" the second one is empty, so a folder name with its trailing "/" is refused unless
    // the caller strips it.
    std::string_view seg = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (seg.back() == '.' || seg.back() == ' ') return false;
    if (reservedDeviceName(seg)) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

std::string_view ArchiveBaseName(std::string_view name) {
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

bool LooksLikeZip(const std::filesystem::path& path) {
  auto f = OpenFile(path, O_RDONLY);
  if (!f) return false;
  char head[4];
  // A file shorter than four bytes or a failed read leaves n different from 4, and head is then
  // not looked at.
  ssize_t n = ::read(f->get(), head, sizeof head);
  return n == 4 && head[0] == 'P' && head[1] == 'K' &&
         ((head[2] == 3 && head[3] == 4) || (head[2] == 5 && head[3] == 6));
}

ZipReader::~ZipReader() {
  // zip_discard frees the archive without writing anything back.
  if (z_) zip_discard(static_cast<zip_t*>(z_));
}

Result<std::unique_ptr<ZipReader>> ZipReader::Open(const std::filesystem::path& path) {
  int zerr = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &zerr);
  return adopt(z, zerr);
}

Result<std::unique_ptr<ZipReader>> ZipReader::OpenFd(int fd) {
  // libzip owns the descriptor it is given: a duplicate, at the start.
  if (::lseek(fd, 0, SEEK_SET) != 0) return Fail("zip archive cannot be read from its start");
  // The duplicate shares its file offset with fd, so the lseek above rewinds both.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return Fail("zip archive descriptor cannot be duplicated");
  int zerr = 0;
  zip_t* z = zip_fdopen(own, ZIP_RDONLY, &zerr);
  // A failed zip_fdopen leaves the descriptor with us; after success libzip closes it.
  if (!z) ::close(own);
  return adopt(z, zerr);
}

// Takes ownership of the handle: it ends up in the ZipReader or is discarded here. A null handle
// means the open failed and zerr says why.
Result<std::unique_ptr<ZipReader>> ZipReader::adopt(void* archive, int zerr) {
  zip_t* z = static_cast<zip_t*>(archive);
  if (!z) {
    zip_error_t e;
    zip_error_init_with_code(&e, zerr);
    Error err(zip_error_strerror(&e));
    zip_error_fini(&e);
    return Fail(std::move(err));
  }
  const zip_int64_t count = zip_get_num_entries(z, 0);
  if (count < 0) {
    zip_discard(z);
    return Fail("zip archive has no readable directory");
  }
  return std::unique_ptr<ZipReader>(new ZipReader(z, uint64_t(count)));
}

Result<ZipEntryInfo> ZipReader::Entry(uint64_t index) const {
  zip_t* z = static_cast<zip_t*>(z_);
  const char* raw = zip_get_name(z, index, ZIP_FL_ENC_RAW);
  if (!raw) return Fail(ErrZipEntryDamaged);
  ZipEntryInfo info;
  info.name = raw;
  zip_stat_t st;
  zip_stat_init(&st);
  // libzip flags the fields it filled in; without the size bit st.size means nothing, and CopyTo
  // bases its limits on it.
  if (zip_stat_index(z, index, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return Fail(ErrZipEntryDamaged);
  info.size = st.size;
  // The type as the creator recorded it: Unix creators in the mode bits of
  // the external attributes, others in the MS-DOS folder bit.
  info.folder = !info.name.empty() && info.name.back() == '/';
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(z, index, 0, &opsys, &attr) != 0) {
    info.special = true;
  } else if (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X) {
    // The upper 16 bits hold the Unix mode: 0x41ED0000 gives octal 040755, a directory, and
    // 0xA1FF0000 gives octal 0120777, a symbolic link, so special. Type 0 means that no type was
    // recorded and does not make the entry special.
    const uint32_t type = (attr >> 16) & S_IFMT;
    if (type == S_IFDIR) {
      info.folder = true;
    } else if (type != 0 && type != S_IFREG) {
      info.special = true;
    }
  } else if (attr & kMsdosDirectory) {
    info.folder = true;
  }
  return info;
}

// Pieces written before a failure stay in fd, so the caller has to drop the target when this
// fails. Cancellation is looked at before each read of at most 1 MiB.
Status ZipReader::CopyTo(const Context& ctx, uint64_t index, int fd, uint64_t maxBytes,
                         const std::function<void(const char*, size_t)>& tap) const {
  auto info = Entry(index);
  if (!info) return Fail(info.error());
  if (info->size > maxBytes) return Fail(ErrZipEntryTooLarge);
  const uint64_t size = info->size;
  zip_file_t* f = zip_fopen_index(static_cast<zip_t*>(z_), index, 0);
  if (!f) return Fail(ErrZipEntryDamaged);
  std::vector<char> buf(1 << 20);
  uint64_t total = 0;
  Status out = Ok();
  // At most size + 1 bytes, reading on to the entry's end so the reader's
  // CRC check runs.
  while (total <= size) {
    if (ctx.Done()) {
      out = Fail(ctx.Err());
      break;
    }
    // For size 5 the first read asks for up to 6 bytes. If it gives 5, the next asks for 1 and
    // gets 0 at the end of the entry. A sixth byte shows that the declared size is wrong, and its
    // piece is refused before it is written.
    const uint64_t want = std::min<uint64_t>(buf.size(), size + 1 - total);
    zip_int64_t n = zip_fread(f, buf.data(), want);
    if (n < 0) {
      out = Fail(ErrZipEntryDamaged);
      break;
    }
    if (n == 0) break;
    if (total + uint64_t(n) > size) {
      out = Fail(ErrZipEntryDamaged);
      break;
    }
    if (fd >= 0 && !writeAll(fd, buf.data(), size_t(n))) {
      out = Fail(Error::Format("write: {}", std::strerror(errno)));
      break;
    }
    if (tap) tap(buf.data(), size_t(n));
    total += uint64_t(n);
  }
  // The content ended early. Here and at the close below, an earlier failure is kept, so a
  // cancellation is not reported as damage.
  if (out && total != size) out = Fail(ErrZipEntryDamaged);
  if (zip_fclose(f) != 0 && out) out = Fail(ErrZipEntryDamaged);
  return out;
}

}  // namespace pelorvane
