/*
 * Checks service payload files against a table of expected SHA-256 digests and keeps descriptors
 * open on what was checked. One path walks a cache folder down from the root, creating missing
 * levels; another opens and hashes a list of files, then holds their ancestor folders and confirms
 * that the paths still lead to the same files. Both collect descriptors in a shared record and
 * return a release function that closes them. Separately, a payload can be copied into a sealed
 * memory file whose own bytes are hashed. Decisions rest on open descriptors rather than on names,
 * since a name can change its target between two calls.
 */
#include "core/relayservice/payload_lock.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/crypto.h"
#include "base/files.h"
#include "base/utf8.h"
#include "platform/rooted_open.h"

namespace pelorvane::core::relayservice {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes above 127 become where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

Error errnoError(int err) { return Error(std::strerror(err)); }

std::string cleaned(std::string_view p) {
  // Works on the text alone: "/a/b/../c/" becomes "/a/c" without looking at the disk. The loop
  // below leaves a lone "/" intact.
  std::string s = fs::path(std::string(p)).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Descriptors that close together when the last owner lets go.
struct heldDescriptors {
  std::vector<UniqueFd> files;
  std::vector<UniqueFd> dirs;
  void closeAll() {
    files.clear();  // payload files first, then their folders
    dirs.clear();
  }
};

servicePayloadRelease releaseOf(std::shared_ptr<heldDescriptors> held) {
  // The record and its mutex are shared, so copies of the returned function act on the same
  // descriptors. A second call finds both lists empty and does nothing.
  auto mu = std::make_shared<std::mutex>();
  return [held = std::move(held), mu] {
    std::lock_guard lk(*mu);
    held->closeAll();
  };
}

// Who may change an entry: root or this user only, and nobody through the
// group or other bits (a root-owned sticky folder excepted).
Status checkOwnership(const struct stat& st, bool directory) {
  const uid_t me = ::geteuid();
  if (st.st_uid != 0 && st.st_uid != me) return Fail("owned by another user");
  // Mode 0755 passes and 0775 fails. A root-owned folder with 1777, as /tmp usually has, passes
  // because the sticky bit stops users from renaming or removing entries of others.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    if (directory && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0) return Ok();
    return Fail("writable by group or others");
  }
  return Ok();
}

bool networkFileSystem(int fd) {
  struct statfs sf {};
  // A file system that can't be queried counts as a network one, so the caller refuses it.
  if (::fstatfs(fd, &sf) != 0) return true;
  switch (static_cast<unsigned long>(sf.f_type)) {
    case NFS_SUPER_MAGIC:
    case SMB_SUPER_MAGIC:
    case 0xFF534D42UL:  // cifs
    case 0xFE534D42UL:  // smb2
    case CODA_SUPER_MAGIC:
    case AFS_SUPER_MAGIC:
    case 0x6B414653UL:  // kafs
    case V9FS_MAGIC:
    case 0x00C36400UL:  // ceph
    case NCP_SUPER_MAGIC:
    case 0x47504653UL:  // gpfs
    case 0x013111A8UL:  // ibrix
    case 0x0BD00BD0UL:  // lustre
      return true;
    default:
      return false;
  }
}

// One path element below dirfd, never through a link (refused, never
// resolved another way, where the kernel has no openat2).
int openLevel(int dirfd, const std::string& name, int flags) {
  // O_NOFOLLOW covers just the last element, while RESOLVE_NO_SYMLINKS covers the whole name. That
  // matters for the callers that pass AT_FDCWD with a full absolute path.
  return platform::Openat2(dirfd, name.c_str(), flags | O_NOFOLLOW, 0, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
}

servicePayloadFileIdentity identityOf(const struct stat& st) {
  // Device and inode together identify a file, and the inode number can't be reused while a
  // descriptor holds the file open.
  return servicePayloadFileIdentity{uint64_t(st.st_dev), uint64_t(st.st_ino)};
}

Result<std::string> hashThrough(int fd) {
  Sha256Hasher h;
  std::vector<uint8_t> buf(1 << 16);
  off_t off = 0;
  for (;;) {
    // pread leaves the descriptor's own offset alone, so hashing doesn't disturb a later reader of
    // the same descriptor.
    ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(errnoError(errno));
    if (n == 0) break;
    h.Update(ByteView(buf.data(), size_t(n)));
    off += n;
  }
  return h.FinalHex();
}

}  // namespace

// Parses "name:digest" entries separated by commas, lower-casing both parts: "A.so:
// 12AB,b.so:34cd" gives a.so → 12ab and b.so → 34cd. An entry without a colon is skipped, and a
// repeated name keeps its last digest. "a.so:" yields an empty digest, which the callers treat as
// not authenticated.
std::map<std::string, std::string> expectedServicePayloadHashMap(std::string_view table) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start <= table.size()) {
    size_t end = table.find(',', start);
    if (end == std::string_view::npos) end = table.size();
    std::string_view entry = utf8::TrimSpace(table.substr(start, end - start));
    const size_t colon = entry.find(':');
    if (colon != std::string_view::npos) {
      out[lower(utf8::TrimSpace(entry.substr(0, colon)))] = lower(utf8::TrimSpace(entry.substr(colon + 1)));
    }
    start = end + 1;
  }
  return out;
}

Result<UniqueFd> sealedServicePayloadCopy(int fd, std::string_view name, std::string_view hashTable) {
  const auto expected = expectedServicePayloadHashMap(hashTable);
  auto want = expected.find(lower(name));
  // Tested before anything is copied, so a name that is not in the table costs no memory file.
  if (want == expected.end() || want->second.empty()) return Failf("service payload is not authenticated: {}", name);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Error("stat service payload", errnoError(errno)));
  if (!S_ISREG(st.st_mode)) return Fail("service payload is not a regular file");
  UniqueFd copy(::memfd_create("pelorvane-service", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!copy) return Fail(Error("create sealed service payload", errnoError(errno)));
  std::vector<uint8_t> buf(1 << 16);
  off_t off = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error("read service payload", errnoError(errno)));
    if (n == 0) break;
    // A write may take fewer bytes than asked, so the rest of the buffer is offered again until it
    // is used up.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(copy.get(), buf.data() + done, size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return Fail(Error("write sealed service payload", errnoError(errno)));
      done += w;
    }
    off += n;
  }
  // Sealing comes before hashing, so the bytes can't change after the digest is taken. F_SEAL_SEAL
  // also fixes the set of seals itself.
  if (::fcntl(copy.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    return Fail(Error("seal service payload", errnoError(errno)));
  }
  // The copy is what runs: its own bytes are the ones checked.
  auto digest = hashThrough(copy.get());
  if (!digest) return Fail(Error("hash sealed service payload", digest.error()));
  if (lower(*digest) != want->second) return Failf("service payload authentication failed: {}", name);
  // Read-only from here: a descriptor of its own, opened for reading.
  UniqueFd ro(::open(fmt::format("/proc/self/fd/{}", copy.get()).c_str(), O_RDONLY | O_CLOEXEC));
  if (!ro) return Fail(Error("reopen sealed service payload", errnoError(errno)));
  // The writable descriptor closes on return and the memory file lives on through this one. Linux
  // refuses to execute a file that is still open for writing.
  return ro;
}

Result<std::string> finalServicePayloadPath(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buf(260, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(errnoError(errno));
    // readlink doesn't report truncation, so a result that fills the buffer may be cut short and
    // is read again with more room: 260, then 521, then 1043 bytes. Only a shorter result is known
    // to be whole.
    if (size_t(n) < buf.size()) {
      buf.resize(size_t(n));
      break;
    }
    if (buf.size() >= (1u << 16)) return Fail("final path too long");
    buf.resize(buf.size() * 2 + 1);
  }
  // A removed entry ("... (deleted)") or an anonymous file has no path to hand on.
  if (buf.empty() || buf[0] != '/' || buf.ends_with(" (deleted)")) return Fail("descriptor has no final path");
  return cleaned(buf);
}

// Lists the nearest folder first and leaves out the root: "/opt/app/x.so" gives "/opt/app", then
// "/opt". The validation below relies on index 0 being the file's own folder.
std::vector<std::string> servicePayloadAncestorDirectories(std::string_view path) {
  std::vector<std::string> out;
  fs::path dir = fs::path(cleaned(path)).parent_path();
  while (!dir.empty() && dir != dir.root_path()) {
    out.push_back(dir.string());
    fs::path up = dir.parent_path();
    if (up == dir) break;
    dir = up;
  }
  return out;
}

Result<servicePayloadRelease> lockServicePayloadDownloadDirectory(std::string_view directory) {
  const std::string given(directory);
  if (given.empty() || given[0] != '/' || given.starts_with("//")) {
    return Fail("service cache must be on a local absolute path");
  }
  // Dots are resolved in the text beforehand, so the walk doesn't meet a ".." element.
  const fs::path dir(cleaned(given));
  auto held = std::make_shared<heldDescriptors>();
  const Error redirected("service cache directory is redirected or unavailable");

  UniqueFd cur(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur) return Fail(PathError("open", "/", errno));
  if (networkFileSystem(cur.get())) return Fail("service cache must be on a local absolute path");
  fs::path listed = "/";
  for (const auto& part : dir.relative_path()) {
    const std::string name = part.string();
    listed /= name;
    // Each level is opened relative to its parent's descriptor, so renaming a folder higher up
    // can't steer the walk elsewhere.
    int fd = openLevel(cur.get(), name, O_PATH | O_DIRECTORY);
    if (fd < 0 && errno == ENOENT) {
      // EEXIST is accepted because another process may have created the folder in between; the new
      // open and the checks below treat it like a folder found in place.
      if (::mkdirat(cur.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        return Fail(PathError("mkdir", listed.string(), errno));
      }
      fd = openLevel(cur.get(), name, O_PATH | O_DIRECTORY);
    }
    if (fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR || errno == EXDEV) return Fail(redirected);
      return Fail(PathError("open", listed.string(), errno));
    }
    UniqueFd level(fd);
    struct stat st {};
    if (::fstat(level.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(redirected);
    auto final = finalServicePayloadPath(level.get());
    // The kernel's path for the descriptor must equal the path walked so far; a level that was
    // moved or removed meanwhile shows up here.
    if (!final || *final != listed.string()) return Fail(redirected);
    if (networkFileSystem(level.get())) return Fail("service cache must be on a local absolute path");
    if (auto ok = checkOwnership(st, true); !ok) return Fail(Error::Wrap(ok.error(), redirected.Message()));
    // The parent is stored once its child has passed. An early return drops the record, and with
    // it the descriptors gathered so far.
    held->dirs.push_back(std::move(cur));
    cur = std::move(level);
  }
  held->dirs.push_back(std::move(cur));
  return releaseOf(std::move(held));
}

Result<acceptedServicePayload> lockAndValidateServicePayload(const std::vector<std::string>& paths,
                                                             std::string_view hashTable) {
  if (paths.empty()) return Fail("service payload is empty");
  const auto expected = expectedServicePayloadHashMap(hashTable);
  auto held = std::make_shared<heldDescriptors>();
  acceptedServicePayload out;
  // Runs parallel to out.paths and out.fds: index i means the same file in the three lists, which
  // the last loop depends on.
  std::vector<servicePayloadFileIdentity> identities;

  for (const std::string& given : paths) {
    std::error_code ec;
    const fs::path abs = fs::absolute(fs::path(given), ec);
    if (ec) return Failf("absolute path of {}: {}", given, ec.message());
    const std::string name = abs.filename().string();
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the regular-file test
    // then refuses it. O_NOFOLLOW makes a link in the last place fail with ELOOP.
    UniqueFd fd(::open(abs.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
      if (errno == ELOOP) return Failf("service asset is not a regular file: {}", abs.string());
      return Fail(Error(fmt::format("lock service asset {}", name), errnoError(errno)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Fail(Error(fmt::format("lock service asset {}", name), errnoError(errno)));
    if (!S_ISREG(st.st_mode)) return Failf("service asset is not a regular file: {}", abs.string());
    auto canonical = finalServicePayloadPath(fd.get());
    if (!canonical) return Failf("wrap service asset handle: {}", abs.string());
    // The table is searched by the name the descriptor really has, not by the one passed in, as
    // links in the folders above may have led elsewhere.
    const std::string base = lower(fs::path(*canonical).filename().string());
    if (auto ok = checkOwnership(st, false); !ok) {
      return Fail(Error(fmt::format("service asset may be changed by others: {}", *canonical), ok.error()));
    }
    auto want = expected.find(base);
    if (want == expected.end() || want->second.empty()) return Failf("service payload is not authenticated: {}", base);
    // Hashed through the descriptor that is kept, so the digest belongs to this very file whatever
    // happens to its path.
    auto digest = hashThrough(fd.get());
    if (!digest) return Fail(Error(fmt::format("hash service asset {}", base), digest.error()));
    if (lower(*digest) != want->second) return Failf("service payload authentication failed: {}", base);
    out.paths.push_back(*canonical);
    // A bare number owned by the held record: it is valid until release runs, and the caller must
    // not close it.
    out.fds.push_back(fd.get());
    identities.push_back(identityOf(st));
    held->files.push_back(std::move(fd));
  }

  std::set<std::string> seen;
  for (const std::string& canonical : out.paths) {
    const auto dirs = servicePayloadAncestorDirectories(canonical);
    for (size_t i = 0; i < dirs.size(); i++) {
      const std::string& dir = dirs[i];
      // Folders shared by several files are checked and held once: for /opt/a/x and /opt/a/y the
      // second file adds nothing.
      if (!seen.insert(dir).second) continue;
      UniqueFd fd(openLevel(AT_FDCWD, dir, O_PATH | O_DIRECTORY));
      if (!fd) {
        const int err = errno;
        // The folder directly around a payload must be held, so failing there is fatal. errno was
        // saved above because later calls may overwrite it.
        if (i == 0) return Fail(Error(fmt::format("lock service payload directory {}", dir), errnoError(err)));
        // A higher level that cannot be held is only inspected, and ends the walk.
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0) {
          return Fail(Error(fmt::format("inspect service payload ancestor {}", dir), errnoError(errno)));
        }
        if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
          return Fail(Error(fmt::format("inspect service payload ancestor {}", dir), Error("ancestor is a reparse point")));
        }
        break;
      }
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) {
        return Fail(Error(fmt::format("validate service payload ancestor {}", dir), errnoError(errno)));
      }
      auto final = finalServicePayloadPath(fd.get());
      if (!S_ISDIR(st.st_mode) || !final || *final != dir) {
        return Fail(Error(fmt::format("validate service payload ancestor {}", dir), Error("ancestor is a reparse point")));
      }
      if (auto ok = checkOwnership(st, true); !ok) {
        return Fail(Error(fmt::format("validate service payload ancestor {}", dir), ok.error()));
      }
      held->dirs.push_back(std::move(fd));
    }
  }

  const Error moved("canonical path no longer identifies the authenticated file");
  for (size_t i = 0; i < out.paths.size(); i++) {
    const std::string& canonical = out.paths[i];
    // Opening by path once more, after the folders are held, catches a file that was swapped since
    // it was hashed.
    UniqueFd again(openLevel(AT_FDCWD, canonical, O_PATH));
    if (!again) {
      return Fail(Error(fmt::format("re-open canonical service asset {}", canonical), errnoError(errno)));
    }
    struct stat st {};
    if (::fstat(again.get(), &st) != 0) {
      return Fail(Error(fmt::format("verify canonical service asset {}", canonical), errnoError(errno)));
    }
    // With O_PATH and O_NOFOLLOW a link in the last place can open as the link itself, so the type
    // test is needed beside the comparison of identities.
    if (!S_ISREG(st.st_mode) || identityOf(st) != identities[i]) {
      return Fail(Error(fmt::format("verify canonical service asset {}", canonical), moved));
    }
  }
  // Set on success alone; on the failure returns above the record goes out of scope and closes
  // what it held.
  out.release = releaseOf(std::move(held));
  return out;
}

}  // namespace pelorvane::core::relayservice
