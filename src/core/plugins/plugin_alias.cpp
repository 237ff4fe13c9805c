/*
 * Makes and shares verified copies of plugin programs, so that callers asking for the same
 * executable, digest and runtime start one copy. Acquire looks the key up under aliasMu_: the
 * first caller prepares the copy outside the lock, and later ones wait on the record, then check
 * the result for themselves. Preparation verifies the source, copies from that same descriptor,
 * and verifies the copy before handing it on as an open descriptor. Each lease holds one
 * reference; the last release drops the record and runs its cleanup, which exists only for copies
 * made without a cache root.
 */
#include "core/plugins/plugin_alias.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "core/plugins/private_relay.h"

namespace pelorvane::core {

const Error ErrPluginCacheNotAbsolute("transport plugin executable cache must use an absolute path");
const Error ErrPluginCacheUnsafe("transport plugin executable cache is unsafe");
const Error ErrPluginAliasDirectory("transport plugin alias directory unavailable");
const Error ErrPluginCachedCopyInvalid("transport plugin cached executable failed integrity validation");
const Error ErrPluginCacheUninspectable("transport plugin executable cache cannot be inspected");
const Error ErrPluginAliasSource("transport plugin alias source unavailable");
const Error ErrPluginAliasCreate("transport plugin alias cannot be created");
const Error ErrPluginAliasInvalid("transport plugin alias failed integrity validation");
const Error ErrPluginCacheUntrustedOwner("transport plugin cache has an untrusted owner");
const Error ErrPluginCacheInherited("transport plugin cache permissions are inherited");
const Error ErrPluginCacheUnrelated("transport plugin cache permits an unrelated principal");

namespace {

namespace fs = std::filesystem;
using Tag = platform::TrustAclEntry::Tag;

// The digest serves as folder name and as part of the record key, so "AB12" and "ab12" must come
// out the same.
std::string lowerHex(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
  return s;
}

// Removes the temporary file it recorded and the fresh folder, once.
struct AliasCleanup {
  std::mutex mu;
  fs::path temp;
  fs::path folder;
  bool done = false;

  void Run() {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    // Removal errors are dropped: cleanup runs on paths that already have a result to report.
    std::error_code ec;
    if (!temp.empty()) fs::remove(temp, ec);
    if (!folder.empty()) fs::remove_all(folder, ec);
  }
};

// Copies the whole source descriptor into the target descriptor.
Status copyProgram(const Context& ctx, int from, int to) {
  // Rewinds first, so the copy does not depend on where the verification left the descriptor's
  // offset.
  if (::lseek(from, 0, SEEK_SET) < 0) return Fail(ErrPluginAliasInvalid);
  std::vector<uint8_t> buf(kTransportPluginHashReadBytes);
  uint64_t total = 0;
  for (;;) {
    if (ctx.Done()) return Fail(ErrPluginAliasInvalid);
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrPluginAliasInvalid);
    }
    if (n == 0) return Ok();
    total += uint64_t(n);
    // Counted before the write, so a source that grows past the limit while being read stops here
    // and the excess chunk is never written.
    if (total > kMaxTransportPluginExecutableBytes) return Fail(ErrPluginAliasInvalid);
    size_t off = 0;
    while (off < size_t(n)) {
      // A write may be short: with 100 bytes read and 60 taken, off becomes 60 and the next round
      // writes the remaining 40.
      ssize_t w = ::write(to, buf.data() + off, size_t(n) - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return Fail(ErrPluginAliasInvalid);
      off += size_t(w);
    }
  }
}

}  // namespace

std::string_view transportPluginAliasName(std::string_view runtime) {
  if (runtime == kEtcatRuntime) return "Pelorvane-et-加速组件.exe";
  if (runtime == kTailcatRuntime) return "Pelorvane-ts-加速组件.exe";
  return {};
}

Status ensureCachedPluginDirectory(platform::FileTrust& trust, const fs::path& dir) {
  const fs::path clean = cleanPluginPath(dir);
  if (auto ok = ensurePluginDirectory(trust, clean.parent_path()); !ok) return ok;
  auto uid = trust.ProcessUser();
  if (!uid) return Fail(uid.error());
  // The umask can strip bits from mkdir's mode, hence the chmod on a folder just made. A folder
  // that already existed keeps its mode and has to pass the checks below as it is.
  if (::mkdir(clean.c_str(), 0700) != 0) {
    if (errno != EEXIST) return Fail(PathError("mkdir", clean, errno));
  } else if (::chmod(clean.c_str(), 0700) != 0) {
    return Fail(PathError("chmod", clean, errno));
  }
  if (auto ok = validatePluginPath(trust, clean); !ok) return ok;
  auto sec = trust.Security(clean);
  if (!sec) return Fail(sec.error());
  if (!S_ISDIR(sec->mode)) return Fail(PathError("mkdir", clean, ENOTDIR));
  if (sec->owner != 0 && sec->owner != *uid) return Fail(ErrPluginCacheUntrustedOwner);
  if (sec->hasDefaultAcl) return Fail(ErrPluginCacheInherited);
  // For example, 0750 & 077 leaves 050 and is refused, while 0700 leaves 0.
  if (sec->mode & 077) return Fail(ErrPluginCacheUnrelated);
  for (const auto& e : sec->access)
    if (e.tag != Tag::UserObj && e.perm != 0) return Fail(ErrPluginCacheUnrelated);
  return Ok();
}

// With a root, the copy stays at root/runtime/digest for later runs and no cleanup is returned;
// with an empty root it goes into a fresh folder that the returned cleanup removes. In both cases
// the returned descriptor comes from a check of the copy at its final path.
Result<PreparedTransportPluginAlias> prepareTransportPluginAlias(const Context& ctx, const fs::path& root,
                                                                 const TransportPluginConfig& cfg,
                                                                 platform::FileTrust& trust) {
  const std::string_view runtime = effectiveTransportPluginRuntime(cfg);
  const std::string_view name = transportPluginAliasName(runtime);
  if (name.empty()) return Fail(ErrPluginAliasCreate);
  // The copy is made from the very descriptor that was checked.
  auto source = openVerifiedTransportPluginExecutable(ctx, cfg, trust);
  if (!source) return Fail(source.error());

  auto cleanup = std::make_shared<AliasCleanup>();
  fs::path folder;
  if (!root.empty()) {
    if (!root.is_absolute()) return Fail(ErrPluginCacheNotAbsolute);
    folder = root / std::string(runtime) / lowerHex(cfg.SHA256);
    // Outermost first, because mkdir creates a single level and each folder's parent must already
    // be there.
    for (const fs::path& d : {root, root / std::string(runtime), folder})
      if (!ensureCachedPluginDirectory(trust, d)) return Fail(ErrPluginCacheUnsafe);
  } else {
    auto fresh = newPrivateRelayDirectory();
    if (!fresh) return Fail(ErrPluginAliasDirectory);
    folder = *fresh;
    cleanup->folder = folder;
  }
  // Passing the name as char8_t makes the path read it as UTF-8, which its non-ASCII characters
  // need.
  const fs::path copy = folder / fs::path(std::u8string(name.begin(), name.end()));
  auto checkAt = [&](const fs::path& p) {
    TransportPluginConfig at = cfg;
    at.Executable = p.string();
    return openVerifiedTransportPluginExecutable(ctx, at, trust);
  };

  if (!root.empty()) {
    auto st = trust.LinkStatus(copy);
    if (!st) return Fail(ErrPluginCacheUninspectable);
    if (st->exists) {
      auto cached = checkAt(copy);
      // An existing copy that fails the check ends the call; it is neither overwritten nor
      // removed.
      if (!cached) return Fail(ErrPluginCachedCopyInvalid);
      return PreparedTransportPluginAlias{copy.string(), nullptr, std::move(*cached)};
    }
  }

  fs::path target = copy;
  if (!root.empty()) {
    auto random = RandomBytes(12);
    if (!random) {
      cleanup->Run();
      return Fail(ErrPluginAliasCreate);
    }
    // The copy is built under a random name in the same folder, so the rename below stays on one
    // file system and replaces the name atomically. Other processes never find a half-written
    // program under the final name.
    target = folder / (".prepare-" + HexEncode(*random));
  }
  // O_EXCL and O_NOFOLLOW make the open fail on any existing file or link. The temporary path is
  // recorded only after this succeeds, so cleanup cannot delete a file this call did not create.
  UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!out) {
    cleanup->Run();
    return Fail(ErrPluginAliasCreate);
  }
  {
    std::lock_guard lock(cleanup->mu);
    cleanup->temp = target;
  }
  auto fail = [&]() -> Result<PreparedTransportPluginAlias> {
    cleanup->Run();
    return Fail(ErrPluginAliasInvalid);
  };
  if (!copyProgram(ctx, source->fd.get(), out.get())) return fail();
  if (::fchmod(out.get(), 0700) != 0 || ::fsync(out.get()) != 0) return fail();
  // Closed before the check so that a late write error still counts, and because Linux refuses to
  // execute a file that is open for writing.
  if (!out.Close()) return fail();
  auto written = checkAt(target);
  if (!written) return fail();
  if (!root.empty()) {
    if (::rename(target.c_str(), copy.c_str()) != 0) return fail();
    {
      // The temporary name no longer exists after the rename, so cleanup must forget it.
      std::lock_guard lock(cleanup->mu);
      cleanup->temp.clear();
    }
    written = checkAt(copy);
    if (!written) return fail();
  } else {
    std::lock_guard lock(cleanup->mu);
    cleanup->temp.clear();  // the folder goes, and the copy with it
  }
  std::function<void()> run;
  if (!cleanup->folder.empty()) run = [cleanup] { cleanup->Run(); };
  return PreparedTransportPluginAlias{copy.string(), std::move(run), std::move(*written)};
}

// One shared copy, with its fields guarded by the manager's aliasMu_. Once ready is set, either
// err is set or path is valid.
struct TransportPluginAliases::Record {
  std::condition_variable cv;
  bool ready = false;
  std::string path;
  Error err;
  std::function<void()> cleanup;
  size_t references = 0;
};

TransportPluginAliases::TransportPluginAliases(fs::path root, std::shared_ptr<platform::FileTrust> trust)
    : root_(std::move(root)), trust_(trust ? std::move(trust) : platform::DefaultFileTrust()) {}

size_t TransportPluginAliases::Records() {
  std::lock_guard lock(aliasMu_);
  return aliases_.size();
}

// Builds the release function of one reference. The once flag lets a lease be released repeatedly
// while counting down once. The function keeps a raw pointer to the manager, which must therefore
// outlive its leases.
std::function<void()> TransportPluginAliases::releaser(const Key& key, const std::shared_ptr<Record>& rec) {
  auto once = std::make_shared<std::once_flag>();
  return [this, key, rec, once] {
    std::call_once(*once, [&] {
      std::function<void()> cleanup;
      {
        std::lock_guard lock(aliasMu_);
        // With a creator and two waiters the count is 3, and only the third release goes past this
        // line.
        if (--rec->references != 0) return;
        auto it = aliases_.find(key);
        if (it != aliases_.end() && it->second == rec) aliases_.erase(it);
        cleanup = rec->cleanup;
      }
      // Run outside aliasMu_, so deleting files does not hold up other callers.
      if (cleanup) cleanup();
    });
  };
}

Result<TransportPluginAliases::Lease> TransportPluginAliases::Acquire(const Context& ctx,
                                                                      const TransportPluginConfig& cfg) {
  const std::string_view runtime = effectiveTransportPluginRuntime(cfg);
  if (transportPluginAliasName(runtime).empty()) {
    // Not copied: the installed program itself, checked on the descriptor
    // that is handed on.
    auto verified = openVerifiedTransportPluginExecutable(ctx, cfg, *trust_);
    if (!verified) return Fail(verified.error());
    return Lease{cfg.Executable, std::move(verified->fd), [] {}};
  }
  const Key key{cfg.Executable, lowerHex(cfg.SHA256), std::string(runtime)};
  std::shared_ptr<Record> rec;
  bool creator = false;
  {
    std::lock_guard lock(aliasMu_);
    // A missing key yields a null slot, which marks this caller as the creator. The reference is
    // taken under the same lock, so the record cannot be dropped between lookup and use.
    auto& slot = aliases_[key];
    if (!slot) {
      slot = std::make_shared<Record>();
      creator = true;
    }
    rec = slot;
    ++rec->references;
  }
  auto release = releaser(key, rec);

  if (creator) {
    auto prepared = prepareTransportPluginAlias(ctx, root_, cfg, *trust_);
    {
      std::lock_guard lock(aliasMu_);
      if (prepared) {
        rec->path = prepared->path;
        rec->cleanup = prepared->cleanup;
      } else {
        rec->err = prepared.error();
      }
      // Set on failure too, otherwise the waiters would sleep until their own contexts ended. A
      // failed record keeps its error until the last reference goes; the next Acquire after that
      // tries afresh.
      rec->ready = true;
    }
    rec->cv.notify_all();
    if (!prepared) {
      release();
      return Fail(prepared.error());
    }
    return Lease{prepared->path, std::move(prepared->program.fd), std::move(release)};
  }

  // Cancellation has to wake the wait below. The callback takes aliasMu_ so its notification
  // cannot slip in between the predicate test and the sleep, which is also why it is registered
  // and removed with the mutex not held.
  const uint64_t wake = ctx.OnDone([this, rec] {
    std::lock_guard lock(aliasMu_);
    rec->cv.notify_all();
  });
  Error err;
  std::string path;
  {
    std::unique_lock lock(aliasMu_);
    rec->cv.wait(lock, [&] { return rec->ready || ctx.Done(); });
    // A finished record wins over a cancelled context here.
    if (rec->ready) {
      err = rec->err;
      path = rec->path;
    } else {
      err = ctx.Err();
    }
  }
  ctx.RemoveOnDone(wake);
  if (err) {
    release();
    return Fail(err);
  }
  // The creator's checks do not stand in for this caller's: the installed program is validated
  // again, then the copy is opened and verified for a descriptor of its own. Each failure gives
  // the reference back.
  if (auto ok = validateTransportPluginExecutable(ctx, cfg, *trust_); !ok) {
    release();
    return Fail(ok.error());
  }
  TransportPluginConfig at = cfg;
  at.Executable = path;
  auto copy = openVerifiedTransportPluginExecutable(ctx, at, *trust_);
  if (!copy) {
    release();
    return Fail(copy.error());
  }
  return Lease{path, std::move(copy->fd), std::move(release)};
}

}  // namespace pelorvane::core
