/*
 * Turns a signed-off release description into an installed program and the configuration needed to
 * run it. After the release passes its checks, a one-slot gate lets one installation proceed at a
 * time among the copies that share it. A package already in the cache is checked again and reused;
 * otherwise the archive is downloaded, hashed, unpacked and checked in a staging folder. The
 * finished tree is then moved into a folder named after the archive digest, so a partly built
 * package does not appear under its final name. Cleanup objects remove the staging folder and free
 * the gate on success and failure alike.
 */
#include "core/plugins/plugin_installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/chan.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/scope_exit.h"
#include "core/plugins/plugin_file_trust.h"

namespace pelorvane::core {

const Error ErrPluginPackageIncompatible("transport plugin package is incompatible");
const Error ErrPluginCacheNotProtected("transport plugin cache is not protected");
const Error ErrPluginVersionDirUnsafe("transport plugin version directory is unsafe");
const Error ErrPluginCachedPackageInvalid("transport plugin cached package failed validation");
const Error ErrPluginCacheUnreadable("transport plugin cache cannot be read");
const Error ErrPluginStagingFailed("transport plugin staging failed");
// Within download this serves as detail text: a refused redirect is returned as
// ErrPluginDownloadFailed carrying this message.
const Error ErrPluginRedirectRejected("transport plugin redirect rejected");
const Error ErrPluginDownloadRequestFailed("transport plugin download request failed");
const Error ErrPluginDownloadFailed("transport plugin download failed");
const Error ErrPluginDownloadRejected("transport plugin download response rejected");
const Error ErrPluginArchiveInvalidated("transport plugin archive failed validation");
const Error ErrPluginArchiveInvalid("invalid transport plugin archive");
const Error ErrPluginArchiveLimits("transport plugin archive exceeds limits");
const Error ErrPluginArchiveEntryUnsafe("unsafe transport plugin archive entry");
const Error ErrPluginExtractionFailed("transport plugin extraction failed");
const Error ErrPluginExtractionInvalid("transport plugin extraction failed validation");
const Error ErrPluginProgramMissing("transport plugin program is missing");
const Error ErrPluginActivationFailed("transport plugin activation failed");

namespace {

namespace fs = std::filesystem;
using common::TransportPluginRelease;

std::string lowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// True when the text before the first other character is a scheme followed by a colon. "https:"
// qualifies, while "a/b:c" stops at the slash and counts as relative; digits and + - . are
// accepted after the first letter.
bool hasScheme(std::string_view ref) {
  size_t i = 0;
  while (i < ref.size() && ((ref[i] >= 'a' && ref[i] <= 'z') || (ref[i] >= 'A' && ref[i] <= 'Z') ||
                            (i > 0 && ((ref[i] >= '0' && ref[i] <= '9') || ref[i] == '+' || ref[i] == '-' ||
                                       ref[i] == '.'))))
    ++i;
  return i > 0 && i < ref.size() && ref[i] == ':';
}

// The target of a Location header, resolved against the URL it came from.
std::string resolveLocation(const common::ParsedURL& base, std::string_view baseURL, std::string_view loc) {
  // The forms are tried from most to least complete. The double slash must be tested before the
  // single one, or "//host/x" would be taken as a path on the current host.
  if (hasScheme(loc)) return std::string(loc);
  if (loc.starts_with("//")) return base.scheme + ":" + std::string(loc);
  const std::string origin = base.scheme + "://" + base.host;
  if (loc.starts_with("/")) return origin + std::string(loc);
  const std::string path = base.path.empty() ? "/" : base.path;
  if (loc.empty() || loc.starts_with("#")) return std::string(baseURL) + std::string(loc);
  if (loc.starts_with("?")) return origin + path + std::string(loc);
  // Replaces what follows the last slash: from path "/a/b.zip", "c.zip" leads to "/a/c.zip". The
  // query of the old URL is dropped.
  return origin + path.substr(0, path.rfind('/') + 1) + std::string(loc);
}

bool redirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// An absent, empty or non-numeric header gives nullopt, which the caller treats as an undeclared
// length and leaves to the byte count.
std::optional<uint64_t> declaredLength(const http::Response& r) {
  auto v = r.HeaderValue("Content-Length");
  if (!v) return std::nullopt;
  uint64_t n = 0;
  if (v->empty()) return std::nullopt;
  for (char c : *v) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before multiplying: at the limit 1844674407370955160, n * 10 + 9 still fits in 64
    // bits. Anything larger saturates, so a huge declaration compares as too long instead of
    // wrapping to a small number.
    if (n > (UINT64_MAX - 9) / 10) return UINT64_MAX;
    n = n * 10 + uint64_t(c - '0');
  }
  return n;
}

// A write may take just part of the data, so the rest is sent again; an interrupted call is
// repeated, and other errors end the copy.
bool writeAllFd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t w = ::write(fd, bytes.data(), bytes.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(size_t(w));
  }
  return true;
}

// Eight random bytes become 16 hex digits, which keeps the staging folders of separate
// installations apart.
Result<std::string> randomSuffix() {
  auto r = RandomBytes(8);
  if (!r) return Fail(r.error());
  return HexEncode(ByteView(*r));
}

// The program path inside a package folder.
fs::path programIn(const fs::path& folder, std::string_view program) {
  fs::path p = folder;
  size_t start = 0;
  for (;;) {
    size_t slash = program.find('/', start);
    // Adding one segment at a time turns "bin/tool" into folder/bin/tool. Appending a whole path
    // with a leading slash would discard the folder instead.
    p /= std::string(program.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return p;
}

// Makes the unpacked program 0500; the mode is on disk before the tree is
// activated, so a reused package never comes back without it.
bool makeProgram(const fs::path& program) {
  // Non-blocking mode keeps the open from hanging on a pipe, and the regular-file test then
  // refuses it. Changing the mode through the descriptor avoids looking the path up a second time.
  UniqueFd fd(::open(program.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  return fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && ::fchmod(fd.get(), 0500) == 0 &&
         ::fsync(fd.get()) == 0;
}

}  // namespace

std::string_view transportPluginHostOS() { return "linux"; }

std::string_view transportPluginHostArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

// The gate is a shared pointer, so plain copies of an installer wait for each other. A missing
// clock or trust object is filled in here, which lets the methods use both without a null test.
TransportPluginInstaller::TransportPluginInstaller(TransportPluginInstallerOptions options)
    : opts_(std::move(options)), gate_(std::make_shared<Chan<char>>(1)) {
  if (!opts_.clock) opts_.clock = Clock::Real();
  if (!opts_.fileTrust) opts_.fileTrust = platform::DefaultFileTrust();
}

// The copy keeps the options but no longer waits for the original or its other copies.
TransportPluginInstaller TransportPluginInstaller::WithOwnGate() const {
  TransportPluginInstaller copy = *this;
  copy.gate_ = std::make_shared<Chan<char>>(1);
  return copy;
}

int64_t TransportPluginInstaller::NowUnix() const { return opts_.clock->UnixSeconds(); }

// Depends on the current time as well as on the release, so an earlier success does not settle a
// later call; installLocked relies on this by calling it again.
Status TransportPluginInstaller::Verify(const TransportPluginRelease& release) const {
  if (auto ok = release.Verify(opts_.keys, NowUnix()); !ok) return ok;
  // The program path is checked here before programIn joins it to a folder.
  if (release.os != opts_.os || release.arch != opts_.arch || !safePluginArchivePath(release.program))
    return Fail(ErrPluginPackageIncompatible);
  // The version rule takes a configuration, so a temporary one carries the three fields from the
  // release.
  TransportPluginConfig probe;
  probe.ID = release.id;
  probe.Runtime = release.runtime;
  probe.Version = release.version;
  if (!transportPluginVersionSupported(probe)) return Fail(ErrPluginVersionUnsupported);
  return Ok();
}

Result<TransportPluginConfig> TransportPluginInstaller::Install(const Context& ctx,
                                                                const TransportPluginRelease& release) const {
  if (auto ok = Verify(release); !ok) return Fail(ok.error());
  // Filling the single slot takes the gate, and a second caller waits until it is emptied or its
  // context ends. The release object is created after a successful send, so a caller that gave up
  // cannot free someone else's turn.
  if (!gate_->Send(ctx, 0)) return Fail(ctx.Err() ? ctx.Err() : ErrCanceled);
  OnExit giveBack{[&] { gate_->TryRecv(); }};
  return installLocked(ctx, release);
}

// Expects a verified release and a held gate, which Install provides.
Result<TransportPluginConfig> TransportPluginInstaller::installLocked(const Context& ctx,
                                                                      const TransportPluginRelease& release) const {
  platform::FileTrust& trust = *opts_.fileTrust;
  const fs::path root(opts_.root);
  if (!root.is_absolute() || !ensurePluginDirectory(trust, root)) return Fail(ErrPluginCacheNotProtected);
  const fs::path versionDir = cleanPluginPath(root) / release.id / release.version;
  if (!ensurePluginDirectory(trust, versionDir)) return Fail(ErrPluginVersionDirUnsafe);

  // Lower-casing makes one folder serve the same digest in either letter case. A different archive
  // for the same version gets its own folder.
  const fs::path packageDir = versionDir / lowerText(release.archive_sha256);
  TransportPluginConfig cfg;
  cfg.ID = release.id;
  cfg.Enabled = true;
  // Names the final location although nothing may be there yet; the staged check further down uses
  // a copy with another path.
  cfg.Executable = programIn(packageDir, release.program).string();
  cfg.SHA256 = release.program_sha256;
  cfg.Version = release.version;
  cfg.Runtime = release.runtime;
  cfg.TrustExpiresAt = release.expires_at;

  auto st = trust.LinkStatus(packageDir);
  if (!st) return Fail(ErrPluginCacheUnreadable);
  if (st->exists) {
    // Reuse repeats the path walk and the program hash. A cached folder that fails is reported and
    // left in place, not replaced by a fresh download.
    if (!validatePluginPath(trust, packageDir) || !validateTransportPluginExecutable(ctx, cfg, trust))
      return Fail(ErrPluginCachedPackageInvalid);
    return cfg;
  }

  auto suffix = randomSuffix();
  if (!suffix) return Fail(ErrPluginStagingFailed);
  // Staging sits beside the package folder, under the same parent, so activation can be a rename
  // and not a copy.
  const fs::path staging = versionDir / (".stage-" + *suffix);
  if (::mkdir(staging.c_str(), 0700) != 0) return Fail(ErrPluginStagingFailed);
  // After activation the unpacked tree has moved away, so this removes just the archive and the
  // remaining folder.
  OnExit removeStaging{[&] { (void)RemoveAll(staging); }};

  if (auto ok = download(ctx, staging / "package.zip", release); !ok) return Fail(ok.error());
  const fs::path unpacked = staging / "unpacked";
  if (::mkdir(unpacked.c_str(), 0700) != 0) return Fail(ErrPluginExtractionFailed);
  if (auto ok = extractTransportPlugin(ctx, staging / "package.zip", unpacked, uint64_t(release.unpacked_bytes));
      !ok)
    return Fail(ok.error());

  const fs::path stagedProgram = programIn(unpacked, release.program);
  // Comes before validation so that the check sees the final mode: 0500 has no group or other
  // write bit, which the program check would refuse.
  if (!makeProgram(stagedProgram)) return Fail(ErrPluginProgramMissing);
  TransportPluginConfig staged = cfg;
  staged.Executable = stagedProgram.string();
  // The program has its own digest, tested here in addition to the archive digest tested by
  // download.
  if (auto ok = validateTransportPluginExecutable(ctx, staged, trust); !ok) return Fail(ok.error());
  if (ctx.Done()) return Fail(ctx.Err());
  // Download and unpacking take time, so the release is verified again at the current time before
  // it is activated.
  if (auto ok = Verify(release); !ok) return Fail(ok.error());

  if (MoveNoReplace(unpacked, packageDir)) {
    (void)SyncDir(versionDir);
    return cfg;
  }
  // The move may fail because another process, which does not share this gate, activated the same
  // package first. If a valid program is now at the final path the goal is met; otherwise the
  // failure stands.
  if (validateTransportPluginExecutable(ctx, cfg, trust)) return cfg;
  return Fail(ErrPluginActivationFailed);
}

// Follows redirects itself so that each target passes the same host rule. The archive file is
// created when an acceptable 200 answer arrives, and success means that its size and digest both
// match the release.
Status TransportPluginInstaller::download(const Context& ctx, const fs::path& archivePath,
                                          const TransportPluginRelease& release) const {
  // Accepts https without user info or fragment, on a host that the release lists. The comparison
  // is exact, so a subdomain of a listed host needs its own entry.
  auto allowed = [&](std::string_view url) -> std::optional<common::ParsedURL> {
    auto u = common::ParseURL(url);
    if (!u || u->scheme != "https" || u->hasUserInfo || u->hasFragment) return std::nullopt;
    if (std::find(release.download_hosts.begin(), release.download_hosts.end(), u->hostname) ==
        release.download_hosts.end())
      return std::nullopt;
    return *u;
  };
  auto current = allowed(release.url);
  if (!current) return Fail(common::ErrPluginSourceNotAllowed);
  if (release.archive_bytes < 1) return Fail(ErrPluginDownloadRejected);
  const uint64_t archiveBytes = uint64_t(release.archive_bytes);

  http::ClientOptions co;
  Context dctx = ctx;
  CancelFunc cancel;
  if (opts_.client) {
    co = *opts_.client;
  } else {
    co.timeout = kTransportPluginDownloadTimeout;
    co.extraCAFile = opts_.extraCAFile;
    // One deadline spans the whole redirect chain. With caller-supplied client options no extra
    // deadline is set here, and the caller's context and options govern.
    std::tie(dctx, cancel) = WithTimeout(ctx, kTransportPluginDownloadTimeout);
  }
  ScopedCancel endDownload{cancel};
  const http::Client client(co);

  std::string url = release.url;
  for (int requests = 1;; ++requests) {
    // The callbacks record here why they stopped a transfer, since the client's result alone does
    // not tell a redirect from a refusal or a local file error. Declared inside the loop, they
    // start afresh for each request.
    bool redirect = false, rejected = false, stagingFailed = false, accepted = false, copyFailed = false;
    std::optional<std::string> location;
    UniqueFd file;
    Sha256Hasher hasher;
    uint64_t written = 0;

    http::Request req;
    req.method = "GET";
    req.url = url;
    req.headers = {{"Accept-Encoding", "identity"}};
    req.followRedirects = false;
    // One byte of slack lets an oversized body be noticed instead of being mistaken for a complete
    // one.
    req.maxBodyBytes = size_t(archiveBytes + 1);
    req.onHeaders = [&](const http::Response& r) {
      // A redirect status without a Location header falls through and is rejected as a non-200
      // answer.
      if (redirectStatus(r.status) && (location = r.HeaderValue("Location"))) {
        redirect = true;
        return false;
      }
      auto encoding = r.HeaderValue("Content-Encoding");
      auto length = declaredLength(r);
      // A content encoding is refused because size and digest are defined over the archive bytes
      // as sent. A declared length that is too short passes here and is settled by the final
      // count.
      if (r.status != 200 || (length && *length > archiveBytes) || (encoding && !encoding->empty())) {
        rejected = true;
        return false;
      }
      // Exclusive creation refuses a file or link already at this path. Redirect answers return
      // earlier, so they do not use up the name.
      file = UniqueFd(
          ::open(archivePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!file) {
        stagingFailed = true;
        return false;
      }
      accepted = true;
      return true;
    };
    req.bodySink = [&](std::string_view chunk) -> Status {
      // With 100 expected bytes, 90 written and a chunk of 20, room is 11; the chunk is cut to 11
      // and written reaches 101, which fails. The excess on disk is thus at most one byte.
      const uint64_t room = archiveBytes + 1 - written;
      const bool over = chunk.size() > room;
      if (over) chunk = chunk.substr(0, size_t(room));
      if (!writeAllFd(file.get(), chunk)) {
        copyFailed = true;
        return Fail(ErrPluginArchiveInvalidated);
      }
      hasher.Update(ByteView(chunk));
      written += chunk.size();
      if (over || written > archiveBytes) return Fail(ErrPluginArchiveInvalidated);
      return Ok();
    };

    auto resp = client.Do(dctx, req);
    if (redirect) {
      // The counter starts at 1, so with a limit of 5 the fifth redirect is followed and the sixth
      // is refused.
      if (requests > kMaxTransportPluginRedirects)
        return Fail(Error::Detailed(ErrPluginDownloadFailed, ErrPluginRedirectRejected.Message()));
      std::string next = resolveLocation(*current, url, *location);
      // Checked after resolution, so a relative target is judged by the full URL that would be
      // requested.
      auto target = allowed(next);
      if (!target) return Fail(Error::Detailed(ErrPluginDownloadFailed, ErrPluginRedirectRejected.Message()));
      url = std::move(next);
      current = std::move(target);
      continue;
    }
    if (stagingFailed) return Fail(ErrPluginStagingFailed);
    if (rejected) return Fail(ErrPluginDownloadRejected);
    if (!accepted) {
      if (!resp && errors::Is(resp.error(), http::ErrBadRequest)) return Fail(ErrPluginDownloadRequestFailed);
      return Fail(ErrPluginDownloadFailed);
    }
    // A clean end of transfer is not enough: a body that stops early has written below
    // archiveBytes and fails.
    bool valid = resp.has_value() && !copyFailed && written == archiveBytes;
    if (::fsync(file.get()) != 0) valid = false;
    // Sync and close run even if the transfer has already failed, and an error from either one
    // marks the archive invalid, because delayed write errors can surface there.
    if (!file.Close()) valid = false;
    if (!valid || hasher.FinalHex() != lowerText(release.archive_sha256)) return Fail(ErrPluginArchiveInvalidated);
    if (ctx.Done()) return Fail(ctx.Err());
    return Ok();
  }
}

}  // namespace pelorvane::core
