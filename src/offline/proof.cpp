/*
 * Gives the SHA-256 of a shared file once its size and MD5 match what the caller expects, and
 * separately judges whether a finished TLS handshake reached one of two permitted hosts. The two
 * functions share no state. The file must still be the same regular file after the read, and the
 * certificates must be in date at the time the caller passes.
 */
#include "offline/proof.h"

#include <fcntl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/crypto.h"
#include "base/websocket_client.h"

namespace pelorvane::offline {

const Error ErrFileUnverified("无法验证共享文件，请重新添加文件后再试");

namespace {

bool sameTime(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

}  // namespace

Result<std::string> FileDigest(const Context& ctx, const std::filesystem::path& path, int64_t size,
                               std::string_view md5Hex) {
  if (size < 0 || md5Hex.size() != 32) return Fail(ErrFileUnverified);
  // O_NONBLOCK keeps the open of a FIFO from hanging, and O_NOFOLLOW refuses a symbolic link as
  // the last path element; fstat then turns away whatever is not a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return Fail(ErrFileUnverified);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat first{};
  if (::fstat(fd, &first) != 0 || !S_ISREG(first.st_mode) || first.st_size != size) return Fail(ErrFileUnverified);
  Sha256Hasher sha;
  Md5Hasher md5;
  std::vector<uint8_t> buf(kDigestReadBytes);
  int64_t total = 0;
  for (;;) {
    if (ctx.Done()) return Fail(ctx.Err());
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrFileUnverified);
    }
    if (n == 0) break;
    total += n;
    // Stops early on a file that grows; one that ends short is caught by total != size below.
    if (total > size) return Fail(ErrFileUnverified);
    ByteView block(buf.data(), size_t(n));
    sha.Update(block);
    md5.Update(block);
  }
  struct stat again{};
  // The path is looked up again because it may name another file by now: device and inode show a
  // replacement, the modification time a write.
  if (::lstat(path.c_str(), &again) != 0 || !S_ISREG(again.st_mode) || again.st_dev != first.st_dev ||
      again.st_ino != first.st_ino || total != size || !sameTime(first, again))
    return Fail(ErrFileUnverified);
  if (md5.FinalHex() != lower(md5Hex)) return Fail(ErrFileUnverified);
  return sha.FinalHex();
}

bool VerifiedOfflineTLS(std::string_view accountHost, std::string_view defaultHost, const websocket::TLSState* st,
                        WallTime now) {
  if (!st || !st->handshakeComplete || accountHost.empty()) return false;
  if (st->verifiedChains.empty() || st->verifiedChains.front().empty()) return false;
  const std::string name = lower(st->serverName);
  if (name.empty() || (name != lower(defaultHost) && name != lower(accountHost))) return false;
  const time_t t = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(now));
  bool ok = true;
  for (size_t i = 0; ok && i < st->verifiedChains.front().size(); ++i) {
    const Bytes& der = st->verifiedChains.front()[i];
    const unsigned char* p = der.data();
    X509* c = d2i_X509(nullptr, &p, long(der.size()));
    if (!c) return false;
    time_t at = t;
    // Not before its start (start <= now) and strictly before its end.
    ok = X509_cmp_time(X509_get0_notBefore(c), &at) == -1 && X509_cmp_time(X509_get0_notAfter(c), &at) == 1;
    // Only the first certificate, the server's own, has to carry the name; the others need valid
    // dates alone. X509_cmp_time returns 0 for an unreadable time, which satisfies neither date
    // test.
    if (ok && i == 0)
      ok = X509_check_host(c, name.data(), name.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
    X509_free(c);
  }
  return ok;
}

}  // namespace pelorvane::offline
