/*
 * Handles the package on disk: opens the folders, checks files by SHA-256, publishes a finished
 * download and unpacks the client. Files are opened and created relative to open folder
 * descriptors, which keep meaning the same folder even if its path changes meanwhile. Reading goes
 * through hashFd, which verification uses alone and extraction uses while it fills a sealed copy.
 * A file is replaced in two steps: the old one is moved to a retained name, then the new one is
 * renamed to the free name.
 */
#include "stub/recovery_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <functional>
#include <cstdlib>
#include <optional>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/zip_archive.h"
#include "core/installroot/paths.h"
#include "core/updater/content_range.h"
#include "core/updater/update_package.h"
#include "stub/launch.h"

namespace pelorvane::stub {

namespace fs = std::filesystem;
using core::updater::kMaxPackageBytes;

namespace {

constexpr size_t kReadPiece = 256 << 10;

// Atomic, so it can be set while another thread extracts; null means that nothing is called.
std::atomic<RecoveryHashedHook> g_hashedHook{nullptr};

bool hexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Just expected is folded to lowercase, so lowerHex must already be in lowercase.
bool sameDigest(std::string_view lowerHex, std::string_view expected) {
  if (lowerHex.size() != expected.size()) return false;
  for (size_t i = 0; i < expected.size(); ++i) {
    char c = expected[i];
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerHex[i]) return false;
  }
  return true;
}

// A folder below the root may be changed only by this user (or root).
bool ownedSafely(const struct stat& st) {
  // Mode 0755 passes and 0775 does not, whatever the group is.
  const uid_t me = ::geteuid();
  if (st.st_uid != me && st.st_uid != 0) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

struct Hashed {
  std::string digest;
  uint64_t bytes = 0;
};

// SHA-256 of fd from its start, reading at most limit bytes; every read
// first looks at the token. Each piece read also goes to copy when set.
Result<Hashed> hashFd(const Context& ctx, int fd, uint64_t limit,
                      const std::function<Status(const uint8_t*, size_t)>& copy = {}) {
  // Callers pass one byte more than the size they accept as limit, so a file that is too long
  // shows in bytes without being read to its end.
  Sha256Hasher h;
  std::vector<uint8_t> buf(kReadPiece);
  Hashed out;
  off_t at = 0;
  while (out.bytes < limit) {
    if (ctx.Done()) return Fail(ctx.Err());
    // For a limit of 300001 the first read asks for 262144 bytes and the second for the remaining
    // 37857.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - out.bytes));
    // pread takes its own offset, so the result does not depend on the descriptor's position and
    // does not move it.
    const ssize_t n = ::pread(fd, buf.data(), want, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errRecoveryVerification);
    }
    if (n == 0) break;
    h.Update(ByteView(buf.data(), static_cast<size_t>(n)));
    if (copy) {
      if (auto st = copy(buf.data(), static_cast<size_t>(n)); !st) return Fail(st.error());
    }
    out.bytes += static_cast<uint64_t>(n);
    at += n;
  }
  out.digest = h.FinalHex();
  return out;
}

// The package's bytes, read once into a sealed memory file that nobody can
// change any more, with their digest: what is hashed is what is extracted.
struct SealedCopy {
  UniqueFd fd;
  Hashed hashed;
};

Result<SealedCopy> sealedCopy(const Context& ctx, int src, uint64_t size) {
  SealedCopy out;
  // Without MFD_ALLOW_SEALING the F_ADD_SEALS below would be refused.
  out.fd.reset(::memfd_create("pelorvane-package", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!out.fd) return Fail(errRecoveryStorage);
  // One byte more than announced is read, so a file that grew shows.
  auto hashed = hashFd(ctx, src, size + 1, [&](const uint8_t* p, size_t n) -> Status {
    for (size_t off = 0; off < n;) {
      const ssize_t w = ::write(out.fd.get(), p + off, n - off);
      if (w < 0 && errno == EINTR) continue;
      // A write that takes nothing counts as a failure, since repeating it could loop without end.
      if (w <= 0) return Fail(errRecoveryStorage);
      off += static_cast<size_t>(w);
    }
    return Ok();
  });
  if (!hashed) return Fail(hashed.error());
  // Has to follow the last write, because the seals forbid writing, growing and shrinking from
  // then on. F_SEAL_SEAL fixes the set of seals itself.
  if (::fcntl(out.fd.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
    return Fail(errRecoveryStorage);
  out.hashed = std::move(*hashed);
  return out;
}

Result<std::string> randomHex12() {
  // 12 random bytes become 24 hexadecimal digits.
  auto b = RandomBytes(12);
  if (!b) return Fail(errRecoveryStorage);
  return HexEncode(ByteView(b->data(), b->size()));
}

// err separates a name that is not there (ENOENT) from a lookup that failed, which
// retainRecoveryFile depends on. A link is described as a link, so the callers' S_ISREG tests
// refuse it.
std::optional<struct stat> statAt(int dir, const std::string& name, int* err) {
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    *err = errno;
    return std::nullopt;
  }
  *err = 0;
  return st;
}

// A new file in dir named ".restore-<random>.tmp", 0755.
Result<std::pair<UniqueFd, std::string>> createRestoreTemp(const RecoveryDir& dir) {
  // A name already taken gives EEXIST and gets a fresh random one, up to 8 times. Another error
  // would merely repeat, so it ends the loop.
  for (int tries = 0; tries < 8; ++tries) {
    auto r = randomHex12();
    if (!r) return Fail(r.error());
    std::string name = ".restore-" + *r + ".tmp";
    int fd = ::openat(dir.fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (fd >= 0) {
      ::fchmod(fd, 0755);  // not narrowed by the umask
      return std::pair<UniqueFd, std::string>(UniqueFd(fd), std::move(name));
    }
    if (errno != EEXIST) break;
  }
  return Fail(errRecoveryStorage);
}

}  // namespace

void SetRecoveryHashedHook(RecoveryHashedHook hook) { g_hashedHook.store(hook); }

std::string recoveryPackageName(std::string_view version) { return "upgrade_" + std::string(version) + ".pkg"; }

Result<RecoveryDir> ensureRecoveryDirectory(const fs::path& root, const std::vector<std::string>& components) {
  // realpath fails for a root that does not exist, so the root itself is not created here, just
  // the components below it. The buffer it returns must be released with free.
  char* resolved = ::realpath(root.c_str(), nullptr);
  if (!resolved) return Fail(errRecoveryStorage);
  RecoveryDir cur;
  cur.path = resolved;
  std::free(resolved);
  cur.fd.reset(::open(cur.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cur.fd) return Fail(errRecoveryStorage);
  for (const std::string& c : components) {
    // A component must be one single name: a slash would let openat pass through folders that this
    // loop has not checked.
    if (c.empty() || c == "." || c == ".." || c.find('/') != std::string::npos) return Fail(errRecoveryStorage);
    // EEXIST says merely that the name is taken, perhaps by a file or a link; the open and fstat
    // below decide whether it will do.
    if (::mkdirat(cur.fd.get(), c.c_str(), 0755) != 0 && errno != EEXIST) return Fail(errRecoveryStorage);
    // O_NOFOLLOW: a link in place of the folder is refused, never followed.
    UniqueFd next(::openat(cur.fd.get(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return Fail(errRecoveryStorage);
    struct stat st{};
    // Examines the opened folder and not its name, so what is checked is what the next component
    // is created in.
    if (::fstat(next.get(), &st) != 0 || !S_ISDIR(st.st_mode) || !ownedSafely(st)) return Fail(errRecoveryStorage);
    cur.fd = std::move(next);
    cur.path /= c;
  }
  return cur;
}

Status verifyRecoveryPackage(const RecoveryDir& dir, const std::string& name, std::string_view digest,
                             const Context& ctx) {
  if (!hexDigest(digest)) return Fail(errRecoveryVerification);
  int err = 0;
  // The type is looked at before opening, because opening a FIFO for reading would wait for a
  // writer. The fstat after the open confirms that the opened file is regular and still has this
  // size.
  auto st = statAt(dir.fd.get(), name, &err);
  if (!st || !S_ISREG(st->st_mode) || st->st_size < 1 || st->st_size > kMaxPackageBytes)
    return Fail(errRecoveryVerification);
  UniqueFd fd(::openat(dir.fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Fail(errRecoveryStorage);
  struct stat now{};
  if (::fstat(fd.get(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_size != st->st_size)
    return Fail(errRecoveryVerification);
  auto h = hashFd(ctx, fd.get(), static_cast<uint64_t>(kMaxPackageBytes) + 1);
  // hashFd also fails when the token ends; that error is passed on so that a cancelled check is
  // not taken for a bad package.
  if (!h) return Fail(ctx.Done() ? h.error() : errRecoveryVerification);
  if (h->bytes != static_cast<uint64_t>(st->st_size) || !sameDigest(h->digest, digest))
    return Fail(errRecoveryVerification);
  return Ok();
}

Status retainRecoveryFile(const RecoveryDir& dir, const std::string& name) {
  int err = 0;
  auto st = statAt(dir.fd.get(), name, &err);
  // A missing file is a success: the callers need the name to be free, and it is.
  if (!st) return err == ENOENT ? Ok() : Status(Fail(errRecoveryStorage));
  if (!S_ISREG(st->st_mode)) return Fail(errRecoveryStorage);
  auto r = randomHex12();
  if (!r) return Fail(r.error());
  const std::string retained = name + ".retained-" + *r;
  if (!MoveNoReplaceAt(dir.fd.get(), name, dir.fd.get(), retained, dir.path / name, dir.path / retained))
    return Fail(errRecoveryStorage);
  return Ok();
}

Status publishRecoveryPackage(const Context& ctx, const RecoveryDir& dir, const std::string& partName,
                              const std::string& packageName, std::string_view digest, bool partVerified) {
  // partVerified skips just this first check; the one after the rename runs in both cases.
  if (auto st = partVerified ? Status() : verifyRecoveryPackage(dir, partName, digest, ctx); !st) {
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(errRecoveryVerification);
  }
  if (ctx.Done()) return Fail(ctx.Err());
  // renameat would silently replace a file that holds packageName, so that file is moved aside
  // first.
  if (auto st = retainRecoveryFile(dir, packageName); !st) return st;
  if (::renameat(dir.fd.get(), partName.c_str(), dir.fd.get(), packageName.c_str()) != 0)
    return Fail(errRecoveryStorage);
  // Checks again under the final name, as the file may have changed since the first check. A file
  // that fails here stays in place until a later publish sets it aside.
  if (auto st = verifyRecoveryPackage(dir, packageName, digest, ctx); !st) return st;
  if (ctx.Done()) return Fail(ctx.Err());
  return Ok();
}

Status extractRecoveryTarget(const Context& ctx, const RecoveryDir& downloads, const std::string& packageName,
                             const RecoveryDir& binDir, std::string_view version, std::string_view digest) {
  UniqueFd file(::openat(downloads.fd.get(), packageName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return Fail(errRecoveryStorage);
  struct stat st{};
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 || st.st_size > kMaxPackageBytes)
    return Fail(errRecoveryIncomplete);
  if (!hexDigest(digest)) return Fail(errRecoveryVerification);
  // The file in the folder may still change; its sealed copy cannot.
  auto copy = sealedCopy(ctx, file.get(), static_cast<uint64_t>(st.st_size));
  if (!copy) return Fail(ctx.Done() ? ctx.Err() : copy.error());
  file.reset();
  // With a size of 1000 from fstat, up to 1001 bytes were read: a count of 1001 means the file
  // grew meanwhile, 999 that it shrank.
  if (copy->hashed.bytes != static_cast<uint64_t>(st.st_size) || !sameDigest(copy->hashed.digest, digest))
    return Fail(errRecoveryVerification);
  if (RecoveryHashedHook hook = g_hashedHook.load()) hook();
  const UniqueFd& pkg = copy->fd;

  // The reader gets a plain descriptor that copy still owns, so copy has to outlive zip.
  auto zip = ZipReader::OpenFd(pkg.get());
  if (!zip) return Fail(errRecoveryIncomplete);
  const std::string clientName(core::installroot::kClientExeName);
  const std::string versioned = ".pelorvane/bin/" + std::string(version) + "/" + clientName;
  struct Pick {
    uint64_t index;
    std::string name;  // written under this name
  };
  std::optional<Pick> client;
  std::vector<ZipEntryInfo> infos;
  // Entries go into infos in archive order and none is left out, so an index means the same in
  // both; the picks below rely on that.
  for (uint64_t i = 0; i < (*zip)->Count(); ++i) {
    auto e = (*zip)->Entry(i);
    if (!e) return Fail(errRecoveryIncomplete);
    if (e->name == versioned || e->name == clientName) {
      // A second match is refused, also when one entry of each spelling is present, as nothing
      // would tell which of them is the client.
      if (client) return Fail(errRecoveryIncomplete);
      if (e->folder || e->special || e->size == 0 || e->size > static_cast<uint64_t>(kMaxPackageBytes))
        return Fail(errRecoveryIncomplete);
      client = Pick{i, clientName};
    }
    infos.push_back(std::move(*e));
  }
  if (!client) return Fail(errRecoveryIncomplete);
  // The window modules in the client entry's folder come along.
  const std::string& clientEntry = infos[client->index].name;
  // Cuts the client's name off its entry: ".pelorvane/bin/1.4.0/<client>" leaves
  // ".pelorvane/bin/1.4.0/", and a bare client name leaves an empty prefix.
  const std::string prefix = clientEntry.substr(0, clientEntry.size() - clientName.size());
  std::vector<Pick> picks{*client};
  for (std::string_view module : core::updater::kWindowModuleNames) {
    // A module that the archive lacks is skipped without an error; of several entries with the
    // same name the first usable one counts.
    for (uint64_t i = 0; i < infos.size(); ++i) {
      const auto& e = infos[i];
      if (e.name != prefix + std::string(module) || e.folder || e.special) continue;
      if (e.size > static_cast<uint64_t>(kMaxPackageBytes)) return Fail(errRecoveryIncomplete);
      picks.push_back(Pick{i, std::string(module)});
      break;
    }
  }

  std::vector<std::string> temps;
  auto dropTemps = [&] {
    // Files already renamed have an empty string here, and unlinkat fails on an empty path without
    // removing anything.
    for (const auto& t : temps) ::unlinkat(binDir.fd.get(), t.c_str(), 0);
  };
  // First pass: the picks are unpacked and synced under temporary names, so a damaged archive, a
  // full disk or a cancelled token leaves the installed files untouched.
  for (const Pick& p : picks) {
    auto tmp = createRestoreTemp(binDir);
    if (!tmp) {
      dropTemps();
      return Fail(tmp.error());
    }
    // Recorded before the copy starts, so dropTemps also removes a half-written file.
    temps.push_back(tmp->second);
    auto copied = (*zip)->CopyTo(ctx, p.index, tmp->first.get(), static_cast<uint64_t>(kMaxPackageBytes));
    // Asked before copied is looked at, so cancelling during the copy is not reported as a damaged
    // package.
    if (ctx.Done()) {
      dropTemps();
      return Fail(ctx.Err());
    }
    if (!copied) {
      dropTemps();
      return Fail(errRecoveryIncomplete);
    }
    // The contents must be on disk before the rename gives them their final name; otherwise a
    // crash could leave that name with an incomplete file.
    if (::fsync(tmp->first.get()) != 0 || !tmp->first.Close()) {
      dropTemps();
      return Fail(errRecoveryStorage);
    }
  }
  // Second pass: renames in the order of picks, the client first. When one fails, files already
  // switched stay switched, the previous ones remain under their retained names and the leftover
  // temporary files are removed.
  for (size_t i = 0; i < picks.size(); ++i) {
    if (auto st = retainRecoveryFile(binDir, picks[i].name); !st) {
      dropTemps();
      return st;
    }
    if (::renameat(binDir.fd.get(), temps[i].c_str(), binDir.fd.get(), picks[i].name.c_str()) != 0) {
      dropTemps();
      return Fail(errRecoveryStorage);
    }
    temps[i].clear();
  }
  ::fsync(binDir.fd.get());
  return Ok();
}

}  // namespace pelorvane::stub
