/*
 * Asks for the package's length, streams the package into a partial file and renames that to the
 * destination before comparing the digest. Both requests go through one redirect loop that checks
 * each hop. A single Transfer carries the offset, the open file, the hasher and the error between
 * the header callback, the body callback and the code that flushes and closes. Order matters: the
 * headers decide between starting over and appending before any body byte is written, and the file
 * is closed before it is removed or renamed.
 */
#include "core/updater/update_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/crypto.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/utf8.h"
#include "core/updater/content_range.h"
#include "core/updater/update_url.h"

namespace fs = std::filesystem;

namespace pelorvane::core::updater {

const Error ErrDownloadURLRequired = Error::New("download url is required");
const Error ErrDestinationRequired = Error::New("destination path is required");
const Error ErrExpectedSHA256Required = Error::New("expected sha256 is required");
const Error ErrSHA256Mismatch = Error::New("sha256 mismatch");
const Error ErrHeadRequestFailed = Error::New("head request failed");
const Error ErrDownloadRequestFailed = Error::New("download request failed");
const Error ErrPackageTooLarge = Error::New("update package exceeds size limit");
const Error ErrContentRangeMismatch = Error::New("download answer does not continue the partial file");
const Error ErrTooManyRedirects = Error::New("too many redirects");

namespace {

constexpr Duration kHeadTimeout = std::chrono::seconds(20);
// The transfer itself is bounded by the caller's context and Timeout.
constexpr Duration kNoRequestLimit = std::chrono::hours(24 * 365);
// Redirects followed for one request: the first address is asked at hop 0, so an eleventh
// redirect, seen at hop 10, fails.
constexpr int kMaxRedirects = 10;

std::string trimmed(std::string_view s) { return std::string(utf8::TrimSpace(s)); }

bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Takes digits only, so a sign, a space or an empty string gives no value. Eighteen digits reach
// at most 999999999999999999, which fits int64_t, so the sum below cannot overflow.
std::optional<int64_t> decimal(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::optional<int64_t> contentLength(const http::Response& res) {
  auto v = res.HeaderValue("Content-Length");
  if (!v) return std::nullopt;
  return decimal(trimmed(*v));
}

http::Client downloadClient(const DownloadOptions& o) {
  http::ClientOptions co;
  co.timeout = kNoRequestLimit;
  // Connection, handshake and headers each have their bound; the body only
  // the caller's.
  co.connectTimeout = http::kDefaultPhaseTimeout;
  co.tlsTimeout = http::kDefaultPhaseTimeout;
  co.headerTimeout = http::kDefaultPhaseTimeout;
  co.maxHeaderBytes = 64 << 10;
  co.extraCAFile = o.ExtraCAFile;
  return http::Client(std::move(co));
}

// Sends the request built for each address, following redirects by hand
// so that every hop is checked: https only, and the origin's host.
Result<http::Response> sendFollowing(const Context& ctx, const http::Client& client, std::string url,
                                     const config::UpdatePackageOrigin& origin,
                                     const std::function<http::Request(const std::string&)>& build) {
  for (int hop = 0;; ++hop) {
    http::Request req = build(url);
    auto res = client.Do(ctx, req);
    if (!res) return res;
    if (!isRedirect(res->status)) return res;
    auto location = res->HeaderValue("Location");
    if (!location) return res;
    if (hop == kMaxRedirects) return Fail(ErrTooManyRedirects);
    // Location may be relative, so it is resolved against the address that sent it, which is why
    // url moves along with each hop.
    auto next = ResolveLocation(url, *location);
    if (!next) return Fail(Error::Wrap(ErrPackageURLNotAllowed, "redirect"));
    // https is demanded of every hop, whatever CheckPackageURL accepts for the origin. The first
    // address is checked by DownloadWithResume, not in this loop.
    auto parsed = ParseUpdateURL(*next);
    if (!parsed || parsed->scheme != "https") return Fail(Error::Wrap(ErrPackageURLNotAllowed, "redirect"));
    if (auto st = CheckPackageURL(*next, origin); !st) return Fail(Error::Wrap(st.error(), "redirect"));
    url = std::move(*next);
  }
}

// The announced length: -1 when unknown. A length over the bound is
// reported as it is.
Result<int64_t> remoteContentLength(const Context& ctx, const http::Client& client, const DownloadOptions& o) {
  auto [hctx, cancel] = WithTimeout(ctx, kHeadTimeout);
  ScopedCancel guard(cancel);
  auto res = sendFollowing(hctx, client, o.URL, o.Origin, [](const std::string& url) {
    http::Request r;
    r.method = "HEAD";
    r.url = url;
    r.timeout = kHeadTimeout;
    return r;
  });
  if (!res) return Fail(res.error());
  if (res->status < 200 || res->status > 299)
    return Fail(Error::Detailed(ErrHeadRequestFailed, std::to_string(res->status)));
  // A length of 0 counts as unknown, so callers can test for a known length with announced > 0.
  if (auto n = contentLength(*res); n && *n > 0) return *n;
  return int64_t{-1};
}

// State shared by the two callbacks and streamDownload. The callbacks can only stop the request,
// so they leave the reason in err. The next byte belongs at offset + written.
struct Transfer {
  fs::path partPath;
  int64_t offset = 0;     // where the file continues
  int64_t announced = -1;  // from the length request
  int64_t total = -1;      // the package's size when known
  int64_t written = 0;     // bytes written in this transfer
  UniqueFd fd;
  Error err;
  bool dropPartial = false;  // the partial file cannot be continued
  // The digest of a whole package, taken as it is written (a resumed one is
  // hashed from the file afterwards).
  std::optional<Sha256Hasher> hasher;
  const DownloadOptions* opts = nullptr;

  // Accepts or refuses an answer by its status and opens the partial file only for an accepted
  // one. Returning false stops the request; err then holds the reason, except for a redirect,
  // which sendFollowing handles.
  bool onHeaders(const http::Response& res) {
    // Must come before the file is opened: a redirect leaves the partial file and err untouched
    // for the next hop.
    if (isRedirect(res.status) && res.HeaderValue("Location")) return false;
    int flags = O_WRONLY | O_CREAT;
    // A server may ignore the range and answer 200 with the whole package, even when a resume was
    // asked for.
    if (res.status == 200) {
      auto len = contentLength(res);
      if (len && *len > kMaxPackageBytes) {
        err = ErrPackageTooLarge;
        dropPartial = true;
        return false;
      }
      // The whole package: the partial file starts over.
      offset = 0;
      flags |= O_TRUNC;
      hasher.emplace();
      if (len) total = *len;
      else if (announced > 0) total = announced;
    } else if (res.status == 206) {
      auto range = res.HeaderValue("Content-Range");
      const int64_t rangeTotal = range ? recoveryContentRange(*range, offset).value_or(-1) : -1;
      const int64_t len = contentLength(res).value_or(-1);
      // A 206 is taken only when a range was asked for and the sizes agree. With offset 1000 and a
      // total of 5000, a readable Content-Length must be 4000 and a known announced length must be
      // 5000.
      if (offset < 1 || rangeTotal < 0 || (len >= 0 && len != rangeTotal - offset) ||
          (announced > 0 && announced != rangeTotal)) {
        err = ErrContentRangeMismatch;
        dropPartial = true;
        return false;
      }
      total = rangeTotal;
      flags |= O_APPEND;
    } else {
      err = Error::Detailed(ErrDownloadRequestFailed, std::to_string(res.status));
      return false;
    }
    auto f = OpenFile(partPath, flags, 0644);
    if (!f) {
      err = Error::Wrap(f.error(), "open partial file");
      return false;
    }
    fd = std::move(*f);
    return true;
  }

  Status onBody(std::string_view piece) {
    if (!fd) return Fail("partial file not open");
    if (offset + written + static_cast<int64_t>(piece.size()) > kMaxPackageBytes) {
      // Nothing past the bound reaches the disk.
      err = ErrPackageTooLarge;
      dropPartial = true;
      return Fail(err);
    }
    // write may take fewer bytes than offered: if 300 of 1000 go out, those 300 are hashed and
    // counted and the loop goes on with the remaining 700.
    while (!piece.empty()) {
      ssize_t n = ::write(fd.get(), piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        err = Error::Format("write partial file: {}", std::strerror(errno));
        return Fail(err);
      }
      if (hasher) hasher->Update(ByteView(reinterpret_cast<const uint8_t*>(piece.data()), static_cast<size_t>(n)));
      written += n;
      piece.remove_prefix(static_cast<size_t>(n));
      if (opts->OnProgress) opts->OnProgress(offset + written, total);
    }
    return Ok();
  }
};

Status streamDownload(const Context& ctx, const http::Client& client, Transfer& t) {
  const DownloadOptions& o = *t.opts;
  // Kept apart from t.offset, which onHeaders sets to 0 on a 200. Each hop asks for this same
  // range and starts from the same state.
  const int64_t requested = t.offset;
  auto res = sendFollowing(ctx, client, o.URL, o.Origin, [&](const std::string& url) {
    http::Request r;
    r.method = "GET";
    r.url = url;
    r.timeout = kNoRequestLimit;
    if (requested > 0) r.range = http::ByteRange{static_cast<uint64_t>(requested), std::nullopt};
    // The sink enforces the package bound; this only keeps the client from
    // stopping first.
    r.maxBodyBytes = static_cast<size_t>(kMaxPackageBytes) + (1 << 20);
    r.onHeaders = [&t, requested](const http::Response& res) {
      t.offset = requested;
      t.written = 0;
      return t.onHeaders(res);
    };
    r.bodySink = [&t](std::string_view piece) { return t.onBody(piece); };
    // Fewer, larger pieces: a package is long.
    r.receiveBufferBytes = 512 << 10;
    return r;
  });
  Status closed = Ok();
  // The file is open only if onHeaders accepted an answer. It is flushed and closed after a failed
  // transfer too, since the partial file may be continued by the next call.
  if (t.fd) {
    // Flushed so a crash after the rename cannot leave a hole in the package.
    if (::fsync(t.fd.get()) != 0 && !t.err) t.err = Error::Format("flush partial file: {}", std::strerror(errno));
    closed = t.fd.Close();
  }
  if (t.dropPartial) (void)RemoveFile(t.partPath);
  // err goes before the client's error because it names the cause, such as a full disk, where the
  // client may only know that the request was stopped.
  if (t.err) return Fail(t.err);
  if (!res) return Fail(res.error());
  if (isRedirect(res->status)) return Fail(Error::Detailed(ErrDownloadRequestFailed, std::to_string(res->status)));
  if (res->stoppedAtHeaders) return Fail(Error::Detailed(ErrDownloadRequestFailed, std::to_string(res->status)));
  if (!closed) return Fail(Error::Wrap(closed.error(), "close partial file"));
  return Ok();
}

}  // namespace

Result<std::string> ComputeFileSHA256(const fs::path& path, const Context& ctx) { return Sha256File(path, ctx); }

Result<DownloadResult> DownloadWithResume(const Context& parent, const DownloadOptions& o) {
  if (trimmed(o.URL).empty()) return Fail(ErrDownloadURLRequired);
  if (trimmed(o.DestPath.string()).empty()) return Fail(ErrDestinationRequired);
  if (auto st = CheckPackageURL(o.URL, o.Origin); !st) return Fail(st.error());
  const fs::path part = trimmed(o.PartPath.string()).empty() ? fs::path(o.DestPath.string() + ".part") : o.PartPath;
  if (auto st = MkdirAll(o.DestPath.parent_path(), 0755); !st) return Fail(st.error());

  Context ctx = parent;
  CancelFunc cancel;
  if (o.Timeout > Duration::zero()) std::tie(ctx, cancel) = WithTimeout(parent, o.Timeout);
  struct CancelOnExit {
    CancelFunc& c;
    ~CancelOnExit() { c(); }
  } cancelOnExit{cancel};

  const http::Client client = downloadClient(o);
  Transfer t;
  t.partPath = part;
  t.opts = &o;
  // A failed length request is no error: the length is then unknown.
  if (auto n = remoteContentLength(ctx, client, o)) t.announced = *n;
  // The length request's own error was dropped, so a cancelled or expired context has to be caught
  // here, before the download starts.
  if (ctx.Done()) return Fail(ctx.Err());
  if (t.announced > kMaxPackageBytes) return Fail(ErrPackageTooLarge);

  // Lstat looks at the entry itself, so a symbolic link is seen as a link and not as the file it
  // points to.
  auto info = Lstat(part);
  if (!info) return Fail(info.error());
  if (info->kind != FileKind::Missing && info->kind != FileKind::Regular) {
    // Never written through: a link or other entry in its place goes.
    if (auto st = RemoveFile(part); !st) return Fail(st.error());
  } else if (info->kind == FileKind::Regular) {
    t.offset = static_cast<int64_t>(info->size);
  }
  DownloadResult result;
  result.Path = o.DestPath;
  result.Resumed = t.offset > 0;
  // A partial file longer than the package cannot be its beginning: with 6000 bytes on disk and
  // 5000 announced, it is removed and the download starts at 0. One already over the size limit
  // goes the same way.
  if ((t.announced > 0 && t.announced < t.offset) || t.offset > kMaxPackageBytes) {
    if (auto st = RemoveFile(part); !st) return Fail(st.error());
    t.offset = 0;
  }
  t.total = t.announced;

  if (auto st = streamDownload(ctx, client, t); !st) return Fail(st.error());
  // After a resume from 1000 with 4000 bytes received this is 5000. After a 200 the offset is 0,
  // so only the new bytes count.
  result.BytesDownloaded = t.offset + t.written;
  result.TotalBytes = t.announced;

  if (auto st = Rename(part, o.DestPath); !st) {
    (void)RemoveFile(o.DestPath);
    if (auto again = Rename(part, o.DestPath); !again) return Fail(again.error());
  }
  if (o.OnVerify) o.OnVerify();
  // hasher is set only when this call received the package from byte 0. After a resume it never
  // saw the earlier bytes, so the whole file is read instead.
  if (t.hasher) {
    result.SHA256 = t.hasher->FinalHex();
  } else {
    auto digest = ComputeFileSHA256(o.DestPath, ctx);
    if (!digest) return Fail(digest.error());
    result.SHA256 = *digest;
  }
  const std::string* digest = &result.SHA256;
  const std::string expected = trimmed(o.ExpectedSHA256);
  if (expected.empty()) return Fail(ErrExpectedSHA256Required);
  if (!utf8::EqualFoldASCII(expected, *digest))
    return Fail(Error::Detailed(ErrSHA256Mismatch, "expected " + expected + " got " + *digest));
  return result;
}

}  // namespace pelorvane::core::updater
