/*
 * Takes a received file from a temporary name to its final one: createReceiveStage opens a new
 * file beside the destination, writeReceivedAt fills it by offset, verifyReceiveFile checks it
 * through the open descriptor, and publishReceivedFile gives it the destination name. The
 * functions share no state, so the caller carries the descriptor and paths between them and keeps
 * that order. Positioned reads and writes leave the descriptor's own offset alone, while the
 * digest check moves it.
 */
#include "core/receive/receive_checks.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/encoding.h"
#include "base/crypto.h"
#include "base/files.h"

namespace pelorvane::core {

const Error ErrReceivedFileIntegrity = Error::New("received file integrity check failed");
const Error ErrInvalidFileDigest = Error::New("invalid expected file digest");
const Error ErrUnexpectedEOF = Error::New("unexpected EOF");

namespace {

ReceivedFileInfo infoOf(const struct stat& st) {
  return {S_ISREG(st.st_mode), st.st_dev, st.st_ino, static_cast<int64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The file system has no hard links (as opposed to: the name exists).
bool linksRefused(int err) {
  // EEXIST is absent here, so a taken destination is reported and never retried as a move. EMLINK,
  // the limit on links to one file, counts as a refusal too.
  return err == EPERM || err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS || err == EMLINK;
}

}  // namespace

Result<std::pair<std::filesystem::path, UniqueFd>> createReceiveStage(const std::filesystem::path& dest,
                                                                      std::string_view prefix, mode_t mode) {
  for (int attempt = 0; attempt < 8; attempt++) {
    auto r = RandomBytes(8);
    if (!r) return Fail(r.error());
    uint64_t v = 0;
    // The first byte ends up highest: 0, 0, 0, 0, 0, 0, 1, 2 gives 1 * 256 + 2 = 258, written in
    // decimal into the name.
    for (uint8_t b : *r) v = v << 8 | b;
    std::filesystem::path p = dest.parent_path() / fmt::format("{}{}.tmp", prefix, v);
    auto fd = OpenFile(p, O_RDWR | O_CREAT | O_EXCL, mode);
    if (fd) return std::make_pair(p, std::move(*fd));
    // Only a taken name leads to another draw, eight at most; any other error ends the call at
    // once.
    if (!errors::Is(fd.error(), ErrExist)) return Fail(fd.error());
  }
  return Fail("could not create a unique temporary file");
}

Status writeReceivedAt(int fd, ByteView data, int64_t offset) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, off_t(offset));
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", "temporary file", errno));
    }
    // A short write is no error: if 60 of 100 bytes for offset 1000 are written, the next round
    // writes 40 at offset 1060.
    p += w;
    n -= size_t(w);
    offset += w;
  }
  return Ok();
}

Result<size_t> readAtMostAt(int fd, std::span<uint8_t> out, int64_t offset) {
  size_t got = 0;
  while (got < out.size()) {
    ssize_t r = ::pread(fd, out.data() + got, out.size() - got, off_t(offset + int64_t(got)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", "upload source", errno));
    }
    // Zero is the end of the file, so the count may stay below out.size(); readExactlyAt turns
    // that into an error.
    if (r == 0) break;
    got += size_t(r);
  }
  return got;
}

Status readExactlyAt(int fd, std::span<uint8_t> out, int64_t offset) {
  auto got = readAtMostAt(fd, out, offset);
  if (!got) return Fail(got.error());
  if (*got < out.size()) return Fail(ErrUnexpectedEOF);
  return Ok();
}

Result<ReceivedFileInfo> statFd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", "received file", errno));
  return infoOf(st);
}

Result<ReceivedFileInfo> lstatPath(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(PathError("lstat", path, errno));
  return infoOf(st);
}

Result<std::optional<Md5Digest>> decodeReceiveMD5(std::string_view text) {
  if (text.empty()) return std::optional<Md5Digest>();
  auto raw = HexDecode(text);
  // 32 digits decode to the 16 bytes of an MD5; the size test also keeps the copy below inside d.
  if (!raw || raw->size() != kMd5Size) return Fail(ErrInvalidFileDigest);
  Md5Digest d;
  std::copy(raw->begin(), raw->end(), d.begin());
  return std::optional<Md5Digest>(d);
}

Status verifyPGDownloadDigest(const Context& ctx, int fd, const Md5Digest& expected) {
  // Earlier use may have left the offset anywhere, and hashing from there would miss the start.
  // After a complete read the offset is at the end of the file.
  if (::lseek(fd, 0, SEEK_SET) < 0) return Fail(PathError("seek", "received file", errno));
  Md5Hasher md5;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    if (ctx.Done()) return Fail(ctx.Cause());
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", "received file", errno));
    }
    if (n == 0) break;
    md5.Update(ByteView(buf.data(), static_cast<size_t>(n)));
  }
  if (md5.Final() != expected) {
    return Fail(Error::Detailed(ErrReceivedFileIntegrity, "download content digest does not match"));
  }
  return Ok();
}

Result<ReceivedFileInfo> verifyReceiveFile(const Context& ctx, int fd, int64_t size,
                                           const std::optional<Md5Digest>& expected) {
  // This look must come before the hashing, since its modification time is what the second look is
  // compared with.
  auto before = statFd(fd);
  if (!before) return Fail(before.error());
  if (!before->regular || before->size != size) {
    return Fail(Error::Detailed(ErrReceivedFileIntegrity, "file size does not match"));
  }
  if (expected) {
    if (auto d = verifyPGDownloadDigest(ctx, fd, *expected); !d) return Fail(d.error());
  }
  auto after = statFd(fd);
  if (!after) return Fail(after.error());
  // A write during the hashing can touch a part already read, which the digest would not show; a
  // changed size or time does.
  if (after->size != size || after->mtimeNs != before->mtimeNs) {
    return Fail(Error::Detailed(ErrReceivedFileIntegrity, "file changed while verifying"));
  }
  return *after;
}

Status publishReceivedFile(const std::filesystem::path& temp, const std::filesystem::path& dest, LinkFunc link) {
  if (!link) link = ::link;
  // link(2) creates the name in one step and fails if it exists, which leaves no gap between a
  // test and the creation. On success a failure to remove the temporary name is ignored.
  if (link(temp.c_str(), dest.c_str()) == 0) {
    (void)RemoveFile(temp);
    return Ok();
  }
  // Keep errno before any other call can overwrite it.
  int err = errno;
  if (!linksRefused(err)) return Fail(PathError("link", dest, err));
  // No hard links on this file system: move, still never over a name.
  return MoveNoReplace(temp, dest);
}

}  // namespace pelorvane::core
