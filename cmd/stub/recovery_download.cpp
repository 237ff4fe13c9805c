/*
 * Obtains the client package in two stages: a small JSON manifest is fetched, parsed and checked,
 * then the package it names is downloaded into a .part file, verified by digest and published.
 * Both stages make up to three attempts, each under a shorter token derived from the caller's, and
 * look at the caller's own token before retrying, so a cancelled repair is not mistaken for a slow
 * server. Received bytes survive between attempts in the .part file, whose size becomes the start
 * of the next Range request. Transient errors lead to a wait and another try, the rest end the
 * stage.
 */
#include "stub/recovery_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "config/upgrade_settings.h"
#include "core/updater/content_range.h"
#include "core/updater/update_manifest.h"

namespace pelorvane::stub {

using core::updater::kMaxPackageBytes;

namespace {

// With three attempts and waits of 1 s and 2 s between them, the limits add up to 228 s for the
// manifest (3 x 75 + 3) and 543 s for the package (3 x 180 + 3), hashing not counted.
constexpr auto kManifestAttemptLimit = std::chrono::seconds(75);
constexpr auto kPackageAttemptLimit = std::chrono::seconds(180);
constexpr int kAttempts = 3;

bool hexDigest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// None for a missing, empty, negative or overflowing value and for trailing characters: "512"
// gives 512, "512 " gives none. The sign needs its own test because from_chars accepts a leading
// minus.
std::optional<int64_t> declaredLength(const http::Response& r) {
  auto v = r.HeaderValue("Content-Length");
  if (!v || v->empty()) return std::nullopt;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || p != v->data() + v->size() || n < 0) return std::nullopt;
  return n;
}

// Statuses that may pass by themselves. Another one, 500 included, ends the tries at once.
bool retryableStatus(int s) { return s == 429 || s == 502 || s == 503 || s == 504; }

}  // namespace

std::optional<serverManifest> parseServerManifest(std::string_view body) {
  if (body.size() > kMaxRecoveryManifestBytes) return std::nullopt;
  auto doc = ParseJson(body, kMaxRecoveryManifestBytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  serverManifest m;
  struct Text {
    std::string_view key;
    std::string* out;
  };
  for (const Text& f : {Text{"channel", &m.channel}, Text{"latestVersion", &m.latestVersion},
                        Text{"downloadUrl", &m.downloadUrl}, Text{"sha256", &m.sha256},
                        Text{"signature", &m.signature}, Text{"releaseNotes", &m.releaseNotes}}) {
    // There are two levels of none: the outer one rejects the manifest, the inner one leaves the
    // field empty. A missing sha256 therefore gets through here and is refused by
    // validateRecoveryManifest, as an empty digest is not 64 characters long.
    auto v = GetOptionalString(*doc, f.key);
    if (!v) return std::nullopt;
    if (*v) *f.out = std::move(**v);
  }
  auto force = GetOptionalBool(*doc, "forceUpdate");
  if (!force) return std::nullopt;
  m.forceUpdate = force->value_or(false);
  return m;
}

Status validateRecoveryManifest(const std::optional<serverManifest>& m, const LauncherSettings& settings,
                                bool signed_) {
  if (!m) return Fail(errRecoveryManifest);
  if (m->latestVersion.size() > 32 || !versionPattern(m->latestVersion)) return Fail(errRecoveryManifest);
  if (!hexDigest(m->sha256)) return Fail(errRecoveryManifest);
  // Both addresses are rebuilt from the settings, the version and the digest and compared as whole
  // strings, so a different host, an added query or another file name is refused. The digest
  // stands in the path in lowercase: a manifest may give sha256 in uppercase, but its downloadUrl
  // must still spell it in lowercase.
  const std::string base = "https://" + settings.downloadHost;
  const std::string versioned = base + "/assets/pelorvane-releases/" + m->latestVersion + "/" + lower(m->sha256) +
                                "/Pelorvane-Client-" + m->latestVersion + ".zip";
  const std::string fixed = base + "/assets/Pelorvane-Client.zip";
  if (m->downloadUrl != versioned && m->downloadUrl != fixed) return Fail(errRecoveryManifest);
  if (!signed_) return Ok();
  // The manifest comes over plain http: only the publisher's signature
  // makes its version and digest trustworthy.
  core::updater::UpgradeManifest um;
  um.Channel = m->channel;
  um.LatestVersion = m->latestVersion;
  um.DownloadURL = m->downloadUrl;
  um.SHA256 = m->sha256;
  um.Signature = m->signature;
  core::updater::ManifestTrust trust;
  // A key that does not parse leaves the key list empty and the decision to
  // VerifyManifestSignature and allowUnsigned.
  if (auto k = config::ParseUpdatePublisherKey(settings.publisherKey)) trust.keys.push_back(std::move(*k));
  trust.allowUnsigned = settings.allowUnsigned;
  if (!core::updater::VerifyManifestSignature(um, settings.channel, trust)) return Fail(errRecoveryManifest);
  return Ok();
}

http::Client recoveryHTTPClient(const LauncherSettings& settings) {
  http::ClientOptions o;
  // No limit of its own: the callers' tokens bound every attempt.
  o.timeout = std::chrono::hours(24);
  o.connectTimeout = std::chrono::seconds(12);
  o.tlsTimeout = http::kDefaultPhaseTimeout;
  o.headerTimeout = http::kDefaultPhaseTimeout;
  o.maxHeaderBytes = 64 << 10;
  o.extraCAFile = settings.extraCAFile;
  o.userAgent = "Pelorvane";
  return http::Client(std::move(o));
}

// An empty error is not transient. ErrDeadlineExceeded is listed because an attempt that hits its
// own limit deserves another try; both retry loops check the caller's token before they act on the
// answer.
bool recoveryTransient(const Error& err) {
  if (!err) return false;
  for (const Error* e : {&http::ErrTimeout, &http::ErrTransport, &http::ErrBodyIncomplete, &http::ErrBodyTruncated,
                         &errRecoveryTemporaryResponse, &ErrDeadlineExceeded}) {
    if (errors::Is(err, *e)) return true;
  }
  return false;
}

Status recoveryRetryWait(const Context& ctx, int index) {
  if (!ctx.Sleep(std::chrono::seconds(index + 1))) return Fail(ctx.Err());
  return Ok();
}

Result<serverManifest> fetchRecoveryManifest(const Context& ctx, const LauncherSettings& settings,
                                             const http::Client& client,
                                             const std::vector<AttemptObserver>& observers) {
  for (int n = 1; n <= kAttempts; ++n) {
    if (ctx.Done()) return Fail(ctx.Err());
    for (const auto& o : observers) o(n);
    auto [actx, release] = WithTimeout(ctx, kManifestAttemptLimit);
    http::Request req;
    req.url = "http://" + settings.serverHost + ":" + settings.serverPort + "/api/upgrade/manifest";
    req.headers.emplace_back("Accept-Encoding", "identity");
    req.maxBodyBytes = kMaxRecoveryManifestBytes;
    req.onHeaders = [](const http::Response& r) {
      // Only a plain 200 answer is read.
      return r.status == 200 && !r.HeaderValue("Content-Encoding");
    };
    auto res = client.Do(actx, req);
    release();
    Error transport;
    if (!res) {
      // A request the client rejects or a body above the limit would fail the same way again, so
      // neither is retried.
      if (errors::Is(res.error(), http::ErrBadRequest)) return Fail(errRecoveryManifest);
      if (errors::Is(res.error(), http::ErrResponseTooLarge)) return Fail(errRecoveryManifest);
      transport = res.error();
    } else if (res->status != 200) {
      if (!retryableStatus(res->status)) return Fail(errRecoveryManifest);
      transport = errRecoveryTemporaryResponse;
    } else {
      if (res->HeaderValue("Content-Encoding")) return Fail(errRecoveryManifest);
      auto m = parseServerManifest(res->body);
      if (!validateRecoveryManifest(m, settings)) return Fail(errRecoveryManifest);
      if (ctx.Done()) return Fail(ctx.Err());
      return *m;
    }
    // Has to come before the transient test: the end of the caller's token can look just like an
    // attempt that timed out, and must not start another one.
    if (ctx.Done()) return Fail(ctx.Err());
    // The cause is folded into errRecoveryNetwork, so the caller does not learn whether it was a
    // status, a timeout or a broken connection.
    if (!recoveryTransient(transport) || n == kAttempts) return Fail(errRecoveryNetwork);
    // Waits 1 s after the first attempt and 2 s after the second; the third has already returned
    // above.
    if (auto w = recoveryRetryWait(ctx, n - 1); !w) return Fail(w.error());
  }
  return Fail(errRecoveryNetwork);
}

// Runs one request and tells in retry whether another may help. onHeaders opens the file and
// settles offset and total, bodySink writes, and the code after Do turns the state they leave
// behind into one result. A partial file is kept on failure so that the next call can resume.
AttemptResult downloadRecoveryAttempt(const Context& ctx, const http::Client& client, const serverManifest& m,
                                      const RecoveryDir& dir, const std::string& partName,
                                      const DownloadProgress& progress) {
  const int dfd = dir.fd.get();
  int64_t offset = 0;
  {
    struct stat st{};
    // The size of what an earlier attempt left becomes the resume offset. ENOENT is the ordinary
    // first run and leaves it at 0; a link or another non-regular file is refused.
    if (::fstatat(dfd, partName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return {false, errRecoveryStorage};
    } else {
      if (!S_ISREG(st.st_mode) || st.st_size > kMaxPackageBytes) return {false, errRecoveryStorage};
      offset = st.st_size;
    }
  }
  http::Request req;
  req.url = m.downloadUrl;
  req.headers.emplace_back("Accept-Encoding", "identity");
  // With 1000 bytes on disk this asks for "bytes=1000-"; positions count from 0, so that is the
  // first byte still lacking.
  if (offset > 0) req.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
  // One above the package limit leaves room for the extra byte that bodySink accepts when total is
  // at the limit itself.
  req.maxBodyBytes = static_cast<size_t>(kMaxPackageBytes) + 1;
  req.receiveBufferBytes = 256 << 10;

  // Decided from the status line and headers, before any byte is taken.
  std::optional<AttemptResult> refused;
  // Stays empty until the headers are accepted, so after Do it tells a failure before the body
  // from one during it.
  UniqueFd part;
  int64_t total = 0;
  int64_t written = offset;
  bool writeFailed = false;
  bool overLong = false;
  req.onHeaders = [&](const http::Response& r) -> bool {
    // Encoded bytes would match neither the offsets nor the digest of the package.
    if (r.HeaderValue("Content-Encoding")) {
      refused = AttemptResult{false, errRecoveryIncomplete};
      return false;
    }
    const auto length = declaredLength(r);
    if (r.status == 200) {
      // Without an announced length nothing would tell a complete body from one cut short.
      if (!length || *length < 1 || *length > kMaxPackageBytes) {
        refused = AttemptResult{false, errRecoveryIncomplete};
        return false;
      }
      // A whole answer starts over: what was there is set aside, not cut.
      if (auto st = retainRecoveryFile(dir, partName); !st) {
        refused = AttemptResult{false, st.error()};
        return false;
      }
      offset = 0;
      written = 0;
      total = *length;
      // The name has just been freed; O_EXCL makes the open fail if something took it again.
      part.reset(::openat(dfd, partName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    } else if (r.status == 206) {
      auto cr = r.HeaderValue("Content-Range");
      auto t = cr ? core::updater::recoveryContentRange(*cr, offset) : std::nullopt;
      // The range sent must run to the end of the package: with offset 1000 and a total of 5000,
      // Content-Length has to be 4000. A 206 although no range was asked for (offset 0) is refused
      // too.
      if (!t || offset < 1 || !length || *length != *t - offset) {
        refused = AttemptResult{false, errRecoveryIncomplete};
        return false;
      }
      total = *t;
      // O_APPEND puts the new bytes behind the kept ones. Without O_CREAT a vanished file is an
      // error, not a new file that lacks its start.
      part.reset(::openat(dfd, partName.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    } else {
      refused = AttemptResult{retryableStatus(r.status), errRecoveryNetwork};
      return false;
    }
    if (!part) {
      refused = AttemptResult{false, errRecoveryStorage};
      return false;
    }
    // Reports the starting point, so a resumed download does not seem to begin at zero.
    if (progress) progress(offset, total);
    return true;
  };
  req.bodySink = [&](std::string_view piece) -> Status {
    // At most one byte past the announced end is taken, so a longer body shows.
    const int64_t room = total - written + 1;
    // With a total of 100 and 90 written, room is 11: a piece of 20 is cut to 11 and written
    // reaches 101.
    if (static_cast<int64_t>(piece.size()) > room) {
      piece = piece.substr(0, static_cast<size_t>(std::max<int64_t>(room, 0)));
      overLong = true;
    }
    size_t done = 0;
    // write may take fewer bytes than offered, so written advances by what was really taken.
    while (done < piece.size()) {
      ssize_t n = ::write(part.get(), piece.data() + done, piece.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        writeFailed = true;
        return Fail(errRecoveryStorage);
      }
      done += static_cast<size_t>(n);
      written += n;
      if (progress && n > 0) progress(written, total);
    }
    if (overLong) return Fail(errRecoveryIncomplete);
    return Ok();
  };
  auto res = client.Do(ctx, req);
  // The refusal decided in onHeaders is the precise reason, so it goes before whatever error Do
  // gave for the stop.
  if (refused) return *refused;
  if (!res && !part) {
    if (errors::Is(res.error(), http::ErrBadRequest)) return {false, errRecoveryManifest};
    return {recoveryTransient(res.error()), errRecoveryNetwork};
  }
  if (part) {
    // Done after a broken transfer too, so that the bytes a later attempt resumes from are on
    // disk. Close runs even when fsync failed.
    const bool synced = ::fsync(part.get()) == 0;
    if (!part.Close() || !synced) return {false, errRecoveryStorage};
  }
  // ctx is the attempt's own token here, so its end is worth a retry; downloadRecoveryPackage
  // checks the outer token itself.
  if (ctx.Done()) return {true, errRecoveryNetwork};
  // The two flags are read before res, because a failing sink can make Do fail as well and would
  // then pass for a network error.
  if (writeFailed) return {false, errRecoveryStorage};
  if (overLong) return {true, errRecoveryIncomplete};
  if (!res) return {recoveryTransient(res.error()), errRecoveryNetwork};
  // The body ended early. With 3000 of 5000 bytes written, the retry asks for the rest from 3000.
  if (written - offset != total - offset || written != total) return {true, errRecoveryIncomplete};
  return {false, Error()};
}

Status downloadRecoveryPackage(const Context& ctx, const LauncherSettings& settings, const http::Client& client,
                               const serverManifest& m, const RecoveryDir& dir, const std::string& packageName,
                               const DownloadProgress& progress, const std::vector<AttemptObserver>& observers) {
  // Its signature was checked where it was obtained (the embedded one has none).
  if (!validateRecoveryManifest(m, settings, /*signed_=*/false)) return Fail(errRecoveryManifest);
  if (ctx.Done()) return Fail(ctx.Err());
  const std::string partName = packageName + ".part";
  // The cheapest outcomes come first: a package already in place needs no network, and a complete
  // .part from an earlier run needs just publishing. A failed check is no error here unless the
  // token ended during the hashing, hence the tests of ctx that follow.
  if (verifyRecoveryPackage(dir, packageName, m.sha256, ctx)) {
    if (ctx.Done()) return Fail(ctx.Err());
    return Ok();
  }
  if (ctx.Done()) return Fail(ctx.Err());
  if (verifyRecoveryPackage(dir, partName, m.sha256, ctx))
    return publishRecoveryPackage(ctx, dir, partName, packageName, m.sha256);
  if (ctx.Done()) return Fail(ctx.Err());
  for (int n = 1; n <= kAttempts; ++n) {
    if (ctx.Done()) return Fail(ctx.Err());
    for (const auto& o : observers) o(n);
    auto [actx, release] = WithTimeout(ctx, kPackageAttemptLimit);
    AttemptResult r = downloadRecoveryAttempt(actx, client, m, dir, partName, progress);
    release();
    if (ctx.Done()) return Fail(ctx.Err());
    if (!r.err) {
      // A wrong digest is final. The file is moved aside so that a later run starts afresh instead
      // of resuming wrong bytes.
      if (!verifyRecoveryPackage(dir, partName, m.sha256, ctx)) {
        if (ctx.Done()) return Fail(ctx.Err());
        (void)retainRecoveryFile(dir, partName);
        return Fail(errRecoveryVerification);
      }
      // Checked just above: published without hashing it twice in a row.
      return publishRecoveryPackage(ctx, dir, partName, packageName, m.sha256, /*partVerified=*/true);
    }
    // Returns the attempt's own error, for example errRecoveryStorage for a failed write, so the
    // caller can tell the causes apart.
    if (!r.retry || n == kAttempts) return Fail(r.err);
    if (auto w = recoveryRetryWait(ctx, n - 1); !w) return Fail(w.error());
  }
  return Fail(errRecoveryNetwork);
}

}  // namespace pelorvane::stub
