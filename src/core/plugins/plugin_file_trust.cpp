/*
 * Decides whether plugin files and folders may be used, and checks a plugin program against its
 * configured digest. A path is first made absolute and tidy, then walked from the entry up to the
 * root in search of links; a system account triggers a second walk over owners and write rights.
 * Folder creation wraps these walks around the making of missing directories. The program check
 * runs the configuration tests first, then the path walk, then opens the file and hashes it
 * through that one descriptor. File status, ownership and user identity come from the FileTrust
 * object the caller passes in, while opening and reading use system calls directly.
 */
#include "core/plugins/plugin_file_trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "core/plugins/private_relay.h"

namespace pelorvane::core {

const Error ErrUnsafePluginPath("unsafe transport plugin path");
const Error ErrPluginIdentityUnavailable("transport plugin execution identity unavailable");
const Error ErrPluginPermissionsUnavailable("transport plugin service permissions unavailable");
const Error ErrPluginUntrustedOwner("transport plugin service path has an untrusted owner");
const Error ErrPluginNotProtected("transport plugin service path is not protected");
const Error ErrPluginPermissionsUnsupported("transport plugin service permissions are unsupported");
const Error ErrPluginUserWritable("transport plugin service path is user-writable");
const Error ErrPluginReleaseExpired("transport plugin release has expired");
const Error ErrPluginVersionUnsupported("unsupported transport plugin version");
const Error ErrBuiltinTransportUnavailable("built-in transport configuration is unavailable");
const Error ErrPluginSHA256Required("transport plugin executable SHA256 is required");
const Error ErrPluginExecutableNotAbsolute("transport plugin executable must use an absolute path");
const Error ErrPluginExecutableUntrusted("transport plugin executable path is not trusted");
const Error ErrPluginExecutableUnbounded("transport plugin executable is not a bounded regular file");
const Error ErrPluginExecutableUnreadable("transport plugin executable cannot be read");
const Error ErrPluginIntegrityCancelled("transport plugin integrity validation timed out or cancelled");
const Error ErrPluginSHA256Mismatch("transport plugin executable SHA256 mismatch");

namespace {

namespace fs = std::filesystem;
using Tag = platform::TrustAclEntry::Tag;

// The write bit of an rwx triple, in which read is 4 and execute is 1.
constexpr uint16_t kAclWrite = 2;

bool trustedOwner(uint32_t owner, uint32_t uid) { return owner == 0 || owner == uid; }

// 64 hex digits stand for the 32 bytes of a SHA-256; the length test comes first because shorter
// hex text would decode as well.
bool validDigestText(std::string_view s) { return s.size() == 64 && HexDecode(s).has_value(); }

}  // namespace

// Works on the text alone, so links are not resolved: "/a/b/../c/" normalizes to "/a/c/", and the
// empty file name then makes the parent step drop the final separator, giving "/a/c". If the
// current folder cannot be read, the path stays relative.
fs::path cleanPluginPath(const fs::path& path) {
  std::error_code ec;
  fs::path abs = path.is_absolute() ? path : fs::absolute(path, ec);
  if (ec) abs = path;
  fs::path clean = abs.lexically_normal();
  if (clean != clean.root_path() && !clean.has_filename()) clean = clean.parent_path();
  return clean;
}

// A missing entry also counts as true, so a false result means that the entry exists and is not a
// link.
bool pluginPathReparsePoint(platform::FileTrust& trust, const fs::path& path) {
  auto st = trust.LinkStatus(path);
  return !st || !st->exists || st->symlink;
}

Status validatePluginPath(platform::FileTrust& trust, const fs::path& path) {
  const fs::path clean = cleanPluginPath(path);
  // For "/opt/p/run" this looks at "/opt/p/run", "/opt/p", "/opt" and "/". Checking the parents
  // matters because a link in the middle would redirect everything below it.
  for (fs::path p = clean;; p = p.parent_path()) {
    auto st = trust.LinkStatus(p);
    if (!st || !st->exists || st->symlink) return Fail(ErrUnsafePluginPath);
    // The root is its own parent, so without this stop the walk would not end. It follows the
    // check, so the root is examined too.
    if (p == p.root_path() || !p.has_relative_path()) break;
  }
  return validatePluginServicePath(trust, clean);
}

Status validatePluginPath(const fs::path& path) { return validatePluginPath(*platform::DefaultFileTrust(), path); }

// For an ordinary user this succeeds without looking at owners or modes; the link walk in
// validatePluginPath still applies to callers that come through there.
Status validatePluginServicePath(platform::FileTrust& trust, const fs::path& path) {
  auto uid = trust.ProcessUser();
  if (!uid) return Fail(ErrPluginIdentityUnavailable);
  if (!trust.SystemAccount(*uid)) return Ok();
  return validateProtectedPluginPath(trust, path, *uid);
}

Status validateProtectedPluginPath(platform::FileTrust& trust, const fs::path& path, uint32_t uid) {
  const fs::path clean = cleanPluginPath(path);
  for (fs::path p = clean;; p = p.parent_path()) {
    auto sec = trust.Security(p);
    if (!sec) return Fail(ErrPluginPermissionsUnavailable);
    // The first entry that breaks a rule ends the walk and its specific error is passed on.
    // Parents count because whoever can write to a folder can replace what lies in it.
    if (auto ok = validatePluginServiceDescriptor(*sec, uid); !ok) return ok;
    if (p == p.root_path() || !p.has_relative_path()) break;
  }
  return Ok();
}

// The owner is judged first, so the sticky-folder exception cannot excuse a foreign owner. After
// that, write access through the access list and the mode is refused unless it belongs to root or
// uid.
Status validatePluginServiceDescriptor(const platform::TrustSecurity& sec, uint32_t uid) {
  if (!trustedOwner(sec.owner, uid)) return Fail(ErrPluginUntrustedOwner);
  // A root-owned sticky folder (the system temporary folder): others may add
  // entries but cannot replace ours, which are checked in their own turn.
  if (S_ISDIR(sec.mode) && (sec.mode & S_ISVTX) && sec.owner == 0) return Ok();
  // With an access list the group bits of the mode are its mask, which
  // limits the named and group entries; without one they are the group's.
  uint16_t mask = 7;
  // A separate pass finds the mask before it is applied, so the order of the list does not matter.
  // Without a mask entry the value 7 limits nothing.
  for (const auto& e : sec.access)
    if (e.tag == Tag::Mask) mask = e.perm;
  for (const auto& e : sec.access) {
    switch (e.tag) {
      case Tag::UserObj:
      case Tag::Mask:
        break;
      case Tag::User:
        // With perm 6 and mask 4, 6 & 4 & 2 is 0 and the entry passes; with mask 6 the result is
        // 2, which is accepted just for root or uid.
        if ((e.perm & mask & kAclWrite) && !trustedOwner(e.id, uid)) return Fail(ErrPluginUserWritable);
        break;
      case Tag::GroupObj:
      case Tag::Group:
        // Group write is refused whichever group it is, since membership is not examined here.
        if (e.perm & mask & kAclWrite) return Fail(ErrPluginUserWritable);
        break;
      case Tag::Other:
        if (e.perm & kAclWrite) return Fail(ErrPluginUserWritable);
        break;
      case Tag::Unknown:
        // An entry of unknown meaning might grant write access, so it is refused instead of
        // skipped.
        return Fail(ErrPluginPermissionsUnsupported);
    }
  }
  // With a list present, the group bit in the mode shows the mask and not a grant: mode 0770
  // passes if the group entries hold just r-x. The bit for others means the same in both cases.
  const uint32_t writeBits = sec.access.empty() ? (S_IWGRP | S_IWOTH) : S_IWOTH;
  if (sec.mode & writeBits) return Fail(ErrPluginUserWritable);
  return Ok();
}

Status ensurePluginDirectory(platform::FileTrust& trust, const fs::path& path) {
  const fs::path clean = cleanPluginPath(path);
  fs::path existing = clean;
  // Climbs to the nearest entry that exists. If "/srv" exists and "/srv/a/b" is wanted, existing
  // ends as "/srv" and MkdirAll later makes the two levels below it.
  for (;;) {
    auto st = trust.LinkStatus(existing);
    if (!st) return Fail(st.error());
    if (st->exists) break;
    if (existing == existing.root_path() || !existing.has_relative_path())
      return Fail(PathError("lstat", existing, ENOENT));
    existing = existing.parent_path();
  }
  // Checked before anything is created, so no folder is made beneath an untrusted parent.
  if (auto ok = validatePluginPath(trust, existing); !ok) return ok;
  if (existing != clean) {
    if (auto ok = MkdirAll(clean, 0700); !ok) return ok;
  }
  // Covers the new levels as well, and catches a path that changed while the folders were being
  // made.
  return validatePluginPath(trust, clean);
}

Status ensurePluginDirectory(const fs::path& path) { return ensurePluginDirectory(*platform::DefaultFileTrust(), path); }

// Tests run from cheap to costly, and the first failure decides the error. On success the caller
// owns the descriptor, positioned at the start of the file.
Result<VerifiedTransportPluginProgram> openVerifiedTransportPluginExecutable(const Context& ctx,
                                                                             const TransportPluginConfig& cfg,
                                                                             platform::FileTrust& trust) {
  const int64_t now = ctx.clock()->UnixSeconds();
  // The second of expiry itself is already too late; a value of zero or below means that no expiry
  // is applied.
  if (cfg.TrustExpiresAt > 0 && now >= cfg.TrustExpiresAt) return Fail(ErrPluginReleaseExpired);
  if (cfg.Relay) {
    if (auto ok = validatePrivateRelayConfig(cfg.ID, *cfg.Relay, now); !ok) return Fail(ok.error());
  }
  for (const auto& node : cfg.Relays) {
    if (auto ok = validatePrivateRelayConfig(cfg.ID, node, now); !ok) return Fail(ok.error());
  }
  if (!transportPluginVersionSupported(cfg)) return Fail(ErrPluginVersionUnsupported);
  if (cfg.Builtin) {
    // The built-in transport succeeds for this one ID and version with at least one relay
    // configured, and yields an empty descriptor. Callers must allow for that before using fd.
    if (cfg.ID == "tailcat" && cfg.Version == "0.7.0" && (cfg.Relay || !cfg.Relays.empty())) {
      if (ctx.Done()) return Fail(ctx.Err());
      return VerifiedTransportPluginProgram{};
    }
    return Fail(ErrBuiltinTransportUnavailable);
  }
  if (!validDigestText(cfg.SHA256)) return Fail(ErrPluginSHA256Required);
  const fs::path exe(cfg.Executable);
  if (cfg.Executable.empty() || !exe.is_absolute()) return Fail(ErrPluginExecutableNotAbsolute);
  if (!validatePluginPath(trust, exe)) return Fail(ErrPluginExecutableUntrusted);

  auto st = trust.LinkStatus(exe);
  // Size and type are tested before the open so that a device or pipe is normally not opened at
  // all; the same test is repeated on the descriptor because the path may point elsewhere by then.
  if (!st || !st->exists || !st->regular || st->size < 1 || st->size > kMaxTransportPluginExecutableBytes)
    return Fail(ErrPluginExecutableUnbounded);

  // From here on one descriptor: what is hashed is what a caller starts.
  UniqueFd fd(::open(exe.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return Fail(ErrPluginExecutableUnreadable);
  auto fst = trust.DescriptorStatus(fd.get());
  if (!fst) return Fail(ErrPluginExecutableUnreadable);
  if (!fst->regular || fst->size < 1 || fst->size > kMaxTransportPluginExecutableBytes)
    return Fail(ErrPluginExecutableUnbounded);
  auto uid = trust.ProcessUser();
  if (!uid) return Fail(ErrPluginIdentityUnavailable);
  // Applies to ordinary users too, unlike the owner walk. On a file with an access list the group
  // bit is the mask, so a mask that permits write is refused here even if no entry uses it.
  if (!trustedOwner(fst->owner, *uid) || (fst->mode & (S_IWGRP | S_IWOTH))) return Fail(ErrPluginExecutableUntrusted);

  Sha256Hasher hasher;
  std::vector<uint8_t> buf(kTransportPluginHashReadBytes);
  uint64_t total = 0;
  for (;;) {
    if (ctx.Done()) return Fail(ErrPluginIntegrityCancelled);
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrPluginExecutableUnreadable);
    }
    if (n == 0) break;
    total += uint64_t(n);
    // Counts the bytes actually read, because the file may grow after its size was taken.
    if (total > kMaxTransportPluginExecutableBytes) return Fail(ErrPluginExecutableUnbounded);
    hasher.Update(ByteView(buf.data(), size_t(n)));
  }
  const auto want = HexDecode(cfg.SHA256);
  // Decoding and encoding the configured digest again gives it the same letter case as the
  // computed one, so upper-case hex still matches.
  if (!want || hasher.FinalHex() != HexEncode(*want)) return Fail(ErrPluginSHA256Mismatch);
  // Hashing left the offset at the end; without the rewind a caller reading from this descriptor
  // would get nothing.
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) return Fail(ErrPluginExecutableUnreadable);
  return VerifiedTransportPluginProgram{std::move(fd), total};
}

// The descriptor closes on return, so success describes the file at that moment. Code that goes on
// to start the program needs the open variant to keep the checked content.
Status validateTransportPluginExecutable(const Context& ctx, const TransportPluginConfig& cfg,
                                         platform::FileTrust& trust) {
  auto r = openVerifiedTransportPluginExecutable(ctx, cfg, trust);
  if (!r) return Fail(r.error());
  return Ok();
}

Status validateTransportPluginExecutable(const Context& ctx, const TransportPluginConfig& cfg) {
  return validateTransportPluginExecutable(ctx, cfg, *platform::DefaultFileTrust());
}

}  // namespace pelorvane::core
