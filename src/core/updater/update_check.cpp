/*
 * Fetches the update manifest for a channel and returns it only after its signature check has
 * succeeded. CheckManifest builds the address and runs up to three attempts under one overall
 * deadline; checkManifestAttempt does a single request with its redirects, size limit, parsing and
 * signature check. Each attempt reports whether its failure may pass with time, and only such
 * failures are tried again. Cancelling the caller's context or running out of overall time ends
 * the check.
 */
#include "core/updater/update_check.h"

#include "base/http_client.h"
#include "base/utf8.h"
#include "core/updater/update_download.h"
#include "core/updater/update_url.h"

namespace pelorvane::core::updater {

const Error ErrManifestRequestFailed = Error::New("manifest request failed");
const Error ErrManifestTooLarge = Error::New("update manifest exceeds size limit");
const Error ErrManifestRedirectNotAllowed = Error::New("manifest redirect not allowed");

namespace {

// The overall time does not cover three full attempts: after one of 45 seconds and a pause of 1, a
// second has 29 seconds left.
constexpr Duration kDefaultCheckTimeout = std::chrono::seconds(75);
constexpr Duration kAttemptTimeout = std::chrono::seconds(45);
constexpr int kAttempts = 3;
constexpr int kMaxRedirects = 10;

// Other 3xx answers, such as 304, are not followed and fail as an unexpected status.
bool isRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

http::Client updateHTTPClient(const std::string& extraCAFile) {
  http::ClientOptions o;
  o.timeout = kAttemptTimeout;
  // A slow or silent server gives up its attempt early.
  o.connectTimeout = http::kDefaultPhaseTimeout;
  o.tlsTimeout = http::kDefaultPhaseTimeout;
  o.headerTimeout = http::kDefaultPhaseTimeout;
  o.maxHeaderBytes = 64 << 10;
  o.maxBodyBytes = kMaxManifestBytes + 1;
  o.extraCAFile = extraCAFile;
  return http::Client(std::move(o));
}

// Sets transient only for network errors and temporary statuses. A bad redirect, an oversized
// body, a parse error or a failed signature leaves it false, as asking again at once is not
// expected to help.
Result<UpgradeManifest> checkManifestAttempt(const Context& ctx, const http::Client& client, const std::string& url,
                                             std::string_view channel, const CheckOptions& options,
                                             bool& transient) {
  transient = false;
  http::Request req;
  req.method = "GET";
  req.url = url;
  req.timeout = kAttemptTimeout;
  // One byte over the bound shows an over-long body.
  req.maxBodyBytes = kMaxManifestBytes + 1;
  // Redirects are followed by hand, at most 10 and only to https: the
  // manifest may move to a secure address, never to a plain one.
  Result<http::Response> res = client.Do(ctx, req);
  // Hops 0 to 9 are followed and an eleventh redirect fails, so one attempt sends at most 11
  // requests.
  for (int hop = 0; res && isRedirect(res->status); ++hop) {
    auto location = res->HeaderValue("Location");
    // A redirect without a Location ends the loop and is then reported below as a status other
    // than 200.
    if (!location) break;
    if (hop == kMaxRedirects) return Fail(ErrTooManyRedirects);
    // The location is resolved against the address of the latest hop, not the first one, so a
    // relative redirect stays correct along a chain.
    auto next = ResolveLocation(req.url, *location);
    auto parsed = next ? ParseUpdateURL(*next) : Result<UpdateURL>(Fail(ErrManifestRedirectNotAllowed));
    if (!parsed || parsed->scheme != "https") return Fail(ErrManifestRedirectNotAllowed);
    req.url = std::move(*next);
    res = client.Do(ctx, req);
  }
  if (!res) {
    // The client's own limit and the size check further down both end in the same error for the
    // caller.
    if (errors::Is(res.error(), http::ErrResponseTooLarge)) return Fail(ErrManifestTooLarge);
    transient = updateTransient(res.error());
    return Fail(res.error());
  }
  if (res->status != 200) {
    transient = updateTemporaryStatus(res->status);
    return Fail(Error::Detailed(ErrManifestRequestFailed, std::to_string(res->status)));
  }
  if (res->body.size() > kMaxManifestBytes) return Fail(ErrManifestTooLarge);
  auto m = ParseUpgradeManifest(res->body);
  if (!m) return Fail(m.error());
  if (auto st = VerifyManifestSignature(*m, channel, options.trust); !st) return Fail(st.error());
  return m;
}

}  // namespace

// Statuses worth another attempt; others, including 500 and 404, end the check at once.
bool updateTemporaryStatus(int status) { return status == 429 || status == 502 || status == 503 || status == 504; }

// Cancellation is tested first, so an error that matches both it and a transport failure is not
// retried.
bool updateTransient(const Error& err) {
  if (!err || errors::Is(err, ErrCanceled)) return false;
  return errors::Is(err, http::ErrTimeout) ||
         errors::Is(err, http::ErrTransport) || errors::Is(err, http::ErrBodyIncomplete) ||
         errors::Is(err, http::ErrBodyTruncated) || errors::Is(err, ErrDeadlineExceeded);
}

Result<UpgradeManifest> CheckManifest(const Context& ctx, std::string_view baseURL, std::string_view channel,
                                      std::string_view currentVersion, Duration timeout,
                                      const CheckOptions& options) {
  auto url = ManifestRequestURL(baseURL, channel, currentVersion);
  if (!url) return Fail(url.error());
  // Without a key nothing can be verified: no request is made.
  if (!options.trust.allowUnsigned && options.trust.keys.empty()) return Fail(ErrUpdateUnverifiable);
  // The channel sent, which the manifest must be signed for.
  const std::string askedChannel = utf8::TrimSpace(channel).empty() ? std::string("stable") : std::string(channel);
  // A zero or negative timeout selects the default of 75 seconds.
  auto [overall, cancel] = WithTimeout(ctx, timeout > Duration::zero() ? timeout : kDefaultCheckTimeout);
  ScopedCancel guard(cancel);
  const http::Client client = updateHTTPClient(options.extraCAFile);
  Error last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (overall.Done()) return Fail(overall.Err());
    // Derived from the overall context, so an attempt ends after 45 seconds or at the overall
    // deadline, whichever comes first.
    auto [attemptCtx, attemptCancel] = WithTimeout(overall, kAttemptTimeout);
    bool transient = false;
    auto m = checkManifestAttempt(attemptCtx, client, *url, askedChannel, options, transient);
    attemptCancel();
    if (m) return m;
    last = m.error();
    // Once the overall context has ended, its own error is returned in place of the attempt's. An
    // attempt that merely ran out of its 45 seconds goes on to the retry decision.
    if (overall.Done()) return Fail(overall.Err());
    if (!transient || attempt == kAttempts) return Fail(last);
    // The pause grows with the attempt: 1 second after the first, 2 after the second. It is cut
    // short when the overall context ends.
    if (!overall.Sleep(std::chrono::seconds(attempt))) return Fail(overall.Err());
  }
  return Fail(last);
}

}  // namespace pelorvane::core::updater
