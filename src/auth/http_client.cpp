/*
 * Sends account requests with the stored key and tracks which sign-in each belongs to. Do takes a
 * Session snapshot, doAccountRequest holds the request to the accepted origin, and a 401 to a
 * request that carried the key expires the snapshot's generation. Commit, logout and
 * InvalidatePendingRequests raise generation_, so late answers for an earlier identity have no
 * effect; these three and expiry also replace the offline context. credentialMu_ is taken before
 * expiryMu_: the first spans key-store calls, the second covers just the counters, the flag and
 * the offline context.
 */
#include "auth/http_client.h"

#include <algorithm>

#include "auth/account_origin.h"
#include "auth/auth_errors.h"
#include "base/crypto.h"
#include "base/utf8.h"

namespace pelorvane::auth {

const Error ErrSecureConnection = Error::New("账号服务的安全连接不可用，请检查服务配置后重试");
const Error ErrVerifyUnavailable = Error::New("暂时无法验证登录，请检查网络后重试");
const Error ErrInvalidAPIKey = Error::New("API Key 无效，请检查后重试");
const Error ErrSessionExpired = Error::New("auth: session expired (server returned 401)");
const Error ErrSessionChanged = Error::New("auth: session changed");
const Error ErrOfflineUnavailable = Error::New("离线传输服务暂不可用");
const Error ErrAPIKeyNotFound = Error::New("auth/keychain: api key not found");

namespace {

http::ClientOptions withoutOverallTimeout(http::ClientOptions o) {
  // Every caller bounds its request with its context.
  o.timeout = std::chrono::hours(24);
  return o;
}

// Stops reading at the headers when stop(status) holds, then asks the
// caller's own hook.
std::function<bool(const http::Response&)> stopAt(std::function<bool(int)> stop,
                                                  std::function<bool(const http::Response&)> inner) {
  // stop is asked first, so the caller's own hook never sees a redirect or, through Do, a 401.
  return [stop = std::move(stop), inner = std::move(inner)](const http::Response& r) {
    if (stop(r.status)) return false;
    return inner ? inner(r) : true;
  };
}

bool isRedirect(int status) { return status >= 300 && status <= 399; }

}  // namespace

HTTPClient::HTTPClient(std::shared_ptr<CredentialStore> cred, std::string_view baseURL, bool allowLoopbackHTTP,
                       http::ClientOptions inner)
    : cred_(std::move(cred)), allowLoopbackHTTP_(allowLoopbackHTTP), inner_(withoutOverallTimeout(std::move(inner))) {
  // A refused base URL leaves origin_ empty. The client still constructs, but doAccountRequest
  // then refuses every request.
  if (auto base = AcceptAccountBaseURL(baseURL, allowLoopbackHTTP)) {
    baseURL_ = std::move(base->baseURL);
    origin_ = std::move(base->origin);
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  offlineCtx_ = std::move(ctx);
  cancelOffline_ = std::move(cancel);
}

HTTPClient::~HTTPClient() {
  // Expiry callbacks still running are waited for while the members they may use are alive.
  tasks_.Join();
  cancelOffline_();
}

void HTTPClient::SetLogger(AuthLog log) {
  std::lock_guard lk(hooksMu_);
  logger_ = std::move(log);
}

void HTTPClient::SetOnAuthExpiredAt(std::function<void(uint64_t)> fn) {
  std::lock_guard lk(hooksMu_);
  onExpiredAt_ = std::move(fn);
}

void HTTPClient::SetOnAuthExpired(std::function<void()> fn) {
  std::lock_guard lk(hooksMu_);
  onExpired_ = std::move(fn);
}

void HTTPClient::logf(std::string_view line) {
  // Copied so that the logger runs without hooksMu_ and may itself set hooks.
  AuthLog log;
  {
    std::lock_guard lk(hooksMu_);
    log = logger_;
  }
  if (log) log(line);
}

Result<http::Response> HTTPClient::doAccountRequest(const Context& ctx, const http::Request& req,
                                                    std::string_view key) {
  if (origin_.empty() || req.url.empty() || AccountOrigin(req.url, allowLoopbackHTTP_) != origin_) {
    return Fail(ErrSecureConnection);
  }
  // Connection overrides would send the request to another address.
  if (!req.connectTo.empty()) return Fail(ErrSecureConnection);
  const std::optional<std::string> hostField = URLHostField(req.url);
  for (const auto& [name, value] : req.headers) {
    if (utf8::EqualFoldASCII(name, "Host") && (!hostField || !utf8::EqualFoldASCII(value, *hostField))) {
      return Fail(ErrSecureConnection);
    }
  }
  http::Request r = req;
  // Following a redirect could carry the key to another origin, so the answer is cut at its
  // headers and refused below.
  r.followRedirects = false;
  r.onHeaders = stopAt(isRedirect, std::move(r.onHeaders));
  // The key replaces any Authorization header of the caller's; without a key, the caller's header
  // is sent unchanged.
  if (!key.empty()) {
    std::erase_if(r.headers, [](const http::Header& h) { return utf8::EqualFoldASCII(h.first, "Authorization"); });
    r.headers.emplace_back("Authorization", "Bearer " + std::string(key));
  }
  auto resp = inner_.Do(ctx, r);
  // Done before the result is examined, so the copy in r is wiped on failure as well.
  for (auto& h : r.headers) {
    if (utf8::EqualFoldASCII(h.first, "Authorization")) SecureWipe(h.second);
  }
  if (!resp) {
    const Error& e = resp.error();
    // Network trouble, cancellation and cut streams are the caller's to
    // read; anything else (a certificate that fails, say) is one text.
    if (errors::Is(e, http::ErrTLS) || errors::Is(e, http::ErrBadRequest)) return Fail(ErrVerifyUnavailable);
    return Fail(e);
  }
  if (isRedirect(resp->status)) return Fail(ErrSecureConnection);
  return resp;
}

Result<http::Response> HTTPClient::Do(const Context& ctx, const http::Request& req) {
  SessionInfo s = Session();
  // A missing key is normal and not logged; the request then goes out without one.
  if (s.err && !errors::Is(s.err, ErrAPIKeyNotFound)) logf("[auth] LoadAPIKey err: " + s.err.Message());
  http::Request r = req;
  // A 401's body is never read.
  r.onHeaders = stopAt([](int status) { return status == 401; }, std::move(r.onHeaders));
  auto resp = doAccountRequest(ctx, r, s.key);
  const bool sentKey = !s.key.empty();
  SecureWipe(s.key);
  if (!resp || resp->status != 401) return resp;
  // A 401 to a request sent without the key says nothing about the stored key, so only the error
  // is returned and the session stays as it is.
  if (sentKey) Expire(s.generation);
  return Fail(ErrSessionExpired);
}

SessionInfo HTTPClient::Session() {
  // Held across the load so that key and generation belong together: commit, logout and expiry
  // take the same lock.
  std::lock_guard c(credentialMu_);
  SessionInfo s;
  {
    std::lock_guard e(expiryMu_);
    s.generation = generation_;
    s.expired = authExpiredHandled_;
  }
  // The store is not asked once the session has expired, so a key whose deletion failed is not
  // used again.
  if (s.expired) return s;
  auto key = cred_ ? cred_->LoadAPIKey() : Result<std::string>(Fail(ErrAPIKeyNotFound));
  if (key) {
    s.key = std::move(*key);
  } else {
    s.err = key.error();
  }
  return s;
}

uint64_t HTTPClient::Generation() {
  std::lock_guard e(expiryMu_);
  return generation_;
}

bool HTTPClient::AuthExpired() {
  std::lock_guard e(expiryMu_);
  return authExpiredHandled_;
}

// Call with expiryMu_ held, and run cancelLater after releasing it, since hooks on the old context
// may ask for the generation. A fresh context is in place at once for the next generation.
void HTTPClient::invalidateOfflineLocked(CancelFunc& cancelLater) {
  ++offlineGeneration_;
  cancelLater = std::move(cancelOffline_);
  auto [ctx, cancel] = WithCancel(Context::Background());
  offlineCtx_ = std::move(ctx);
  cancelOffline_ = std::move(cancel);
}

// Saves the key only if the identity is still the one the caller saw. If a login read generation 3
// and a logout has since made it 4, the commit fails with ErrSessionChanged instead of undoing the
// logout.
Status HTTPClient::CommitAPIKeyContext(const Context& ctx, uint64_t expected, std::string_view key) {
  std::lock_guard c(credentialMu_);
  if (ctx.Done()) return Fail(ctx.Err());
  {
    std::lock_guard e(expiryMu_);
    if (expected != generation_) return Fail(ErrSessionChanged);
  }
  if (!cred_) return Fail(Error::New("auth: no key store"));
  // Saved before the generation moves, so a failed save leaves the session as it was. generation_
  // cannot change meanwhile, because every place that raises it holds credentialMu_.
  if (Status st = cred_->SaveAPIKey(key); !st) return st;
  CancelFunc old;
  {
    std::lock_guard e(expiryMu_);
    ++generation_;
    invalidateOfflineLocked(old);
    authExpiredHandled_ = false;
  }
  // The old offline contexts end outside the lock: their hooks may call back.
  old();
  return Ok();
}

Status HTTPClient::CommitAPIKey(uint64_t expected, std::string_view key) {
  return CommitAPIKeyContext(Context::Background(), expected, key);
}

// The session is marked expired before the key is deleted, so the logout holds in this process
// even if the delete fails and its error is returned. The expiry hooks are not called.
Status HTTPClient::Logout() {
  std::lock_guard c(credentialMu_);
  CancelFunc old;
  {
    std::lock_guard e(expiryMu_);
    ++generation_;
    invalidateOfflineLocked(old);
    authExpiredHandled_ = true;
  }
  old();
  return cred_ ? cred_->DeleteAPIKey() : Ok();
}

void HTTPClient::Expire(uint64_t g) {
  std::lock_guard c(credentialMu_);
  expireLocked(g);
}

// Call with credentialMu_ held. A request sent in generation 5 and answered 401 after a commit
// made it 6 changes nothing here. generation_ is not raised, so a login that read g can still
// commit its new key.
void HTTPClient::expireLocked(uint64_t g) {
  CancelFunc old;
  {
    std::lock_guard e(expiryMu_);
    if (g != generation_ || authExpiredHandled_) return;
    invalidateOfflineLocked(old);
    authExpiredHandled_ = true;
  }
  old();
  std::function<void(uint64_t)> at;
  std::function<void()> plain;
  {
    std::lock_guard lk(hooksMu_);
    at = onExpiredAt_;
    plain = onExpired_;
  }
  // Once per generation at most: the flag stays set until the next commit.
  if (at) {
    // Run as a task because credentialMu_ is still held here and the hook may want the session.
    // The plain hook is used only when this one is unset.
    tasks_.Spawn("auth-expired", [at = std::move(at), g] { at(g); });
  } else if (plain) {
    tasks_.Spawn("auth-expired", [plain = std::move(plain)] { plain(); });
  }
  // Still under credentialMu_, so a key committed later cannot be the one deleted. The result can
  // be ignored, as the flag already keeps Session from loading the key.
  if (cred_) (void)cred_->DeleteAPIKey();
}

// Leaves the key and the expired flag alone: the user stays signed in, but pending requests can
// neither expire the session nor commit a key. Both locks are released before the old context is
// cancelled.
void HTTPClient::InvalidatePendingRequests() {
  CancelFunc old;
  {
    std::lock_guard c(credentialMu_);
    std::lock_guard e(expiryMu_);
    ++generation_;
    invalidateOfflineLocked(old);
  }
  old();
}

uint64_t HTTPClient::OfflineGeneration() {
  std::lock_guard e(expiryMu_);
  return offlineGeneration_;
}

std::pair<Context, std::function<void()>> HTTPClient::OfflineContext(const Context& parent, uint64_t g) {
  auto [child, cancel] = WithCancel(parent);
  std::function<void()> cancelFn = [cancel] { cancel(); };
  Context offline;
  {
    std::lock_guard e(expiryMu_);
    // A stale generation is no error: the caller gets a context that has already ended, so its
    // work stops at once.
    if (g != offlineGeneration_) {
      cancel();
      return {child, cancelFn};
    }
    offline = offlineCtx_;
  }
  // Tied to the offline generation until either ends; an offline context
  // that ended meanwhile runs the hook at once.
  const uint64_t id = offline.OnDone([cancel] { cancel(); });
  // Removes the hook when the child ends; otherwise a long-lived offline context would gather one
  // for every finished request.
  child.OnDone([offline, id] { offline.RemoveOnDone(id); });
  return {child, cancelFn};
}

}  // namespace pelorvane::auth
