// The offline half of the account client: the identity an offline-room
// request is made in (the account's key, else this installation's guest
// token), the generation pin that drops answers of an older identity, the
// fixed shape of paths and queries, and the statuses as user texts.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "auth/account_origin.h"
#include "auth/auth_errors.h"
#include "auth/http_client.h"
#include "auth/installation_secret.h"
#include "auth/offline_query.h"
#include "base/crypto.h"
#include "base/json.h"

namespace pelorvane::auth {

// Stands for every case where the identity a call relied on is gone: a stale pin, neither a usable
// key nor a guest path, a generation that moved during the request, and a 401.
const Error ErrOfflineSwitched = Error::New("离线身份不可用或已切换，请刷新后重试");
const Error ErrGuestUnreadable = Error::New("本机离线身份暂时无法读取，请检查用户目录后重试");
const Error ErrOfflineBadRequest = Error::New("请检查所选文件、接收人和有效期");
const Error ErrOfflineForbidden = Error::New("当前身份没有操作此文件或订单的权限");
const Error ErrOfflineConflict = Error::New("文件或订单状态已变化，请刷新后重试");
const Error ErrOfflineExpired = Error::New("有效期已结束，请刷新状态");
const Error ErrOfflineRoomLimit = Error::New("房间已达到 10 GiB 或 100 个文件上限，可移除文件后再试");
const Error ErrOfflineFull = Error::New("当前离线空间已满，请稍后再试");

namespace {

constexpr std::string_view kOfflinePrefix = "/api/pv/offline/";
// 1,048,576 bytes, applied twice: as the transfer limit of a request and again when
// DecodeOfflineResult parses the body.
constexpr size_t kMaxOfflineBody = 1 << 20;
constexpr size_t kMax507Body = 2048;
constexpr auto kOfflineTimeout = std::chrono::seconds(10);

}  // namespace

void HTTPClient::SetGuestProtection(platform::DataProtection protection) {
  std::lock_guard e(expiryMu_);
  guestProtection_ = std::move(protection);
}

// Takes one consistent snapshot of identity and generations, locking credentialMu_ before
// expiryMu_; code that needs both must keep that order. An account key wins over the guest token.
// With loadGuest false a guest session comes back with an empty token, and no token is read or
// created.
Result<HTTPClient::OfflineSessionInfo> HTTPClient::offlineSession(bool loadGuest, std::optional<uint64_t> pin) {
  std::lock_guard c(credentialMu_);
  OfflineSessionInfo s;
  bool mayUseAccount = false;
  std::filesystem::path guestPath;
  std::optional<platform::DataProtection> protection;
  {
    std::lock_guard e(expiryMu_);
    s.offlineGeneration = offlineGeneration_;
    s.generation = generation_;
    mayUseAccount = !offlineGuestOnly_ && !authExpiredHandled_;
    guestPath = offlineGuestPath_;
    protection = guestProtection_;
  }
  // Checked before any credential is loaded, so a caller pinned to generation 3 gets nothing once
  // the client is at 4.
  if (pin && *pin != s.offlineGeneration) return Fail(ErrOfflineSwitched);
  if (mayUseAccount && cred_) {
    auto key = cred_->LoadAPIKey();
    // Only a key that is definitely absent may lead on to the guest identity. Falling through on a
    // failed read would make the request as somebody else while the account is still signed in.
    if (!key && !errors::Is(key.error(), ErrAPIKeyNotFound)) return Fail(ErrOfflineUnavailable);
    if (key && !key->empty()) {
      s.kind = "account";
      s.token = std::move(*key);
      return s;
    }
  }
  if (guestPath.empty()) return Fail(ErrOfflineSwitched);
  s.kind = "guest";
  if (loadGuest) {
    if (!protection) {
      auto current = platform::DataProtection::ForCurrentUser();
      if (!current) return Fail(ErrGuestUnreadable);
      protection = std::move(*current);
    }
    // The first guest session that needs a token also creates it, so callers that only want to
    // look pass loadGuest false.
    auto token = LoadOrCreateGuest(guestPath, *protection);
    if (!token) return Fail(ErrGuestUnreadable);
    s.token = std::move(*token);
  }
  return s;
}

Status HTTPClient::OfflineRequest(const Context& ctx, std::string_view method, std::string_view path,
                                  const nlohmann::json* value, nlohmann::json* result) {
  return offlineRequest(ctx, method, path, value, result, std::nullopt);
}

Status HTTPClient::OfflineRequestAt(const Context& ctx, uint64_t pin, std::string_view method, std::string_view path,
                                    const nlohmann::json* value, nlohmann::json* result) {
  return offlineRequest(ctx, method, path, value, result, pin);
}

// Validates path and query, takes the session, sends, then maps the status to a user text. The
// generation captured with the session is compared again after the answer, so even an unpinned
// request cannot deliver a result across an identity switch.
Status HTTPClient::offlineRequest(const Context& ctx, std::string_view method, std::string_view fullPath,
                                  const nlohmann::json* value, nlohmann::json* result, std::optional<uint64_t> pin) {
  const size_t q = fullPath.find('?');
  const std::string_view path = fullPath.substr(0, q);
  // The prefix is compared literally, so ".." must not be able to climb out of it afterwards.
  // Refusing "%" also stops the encoded form: "/api/pv/offline/%2e%2e/x" has no literal ".." but
  // fails here.
  if (baseURL_.empty() || !path.starts_with(kOfflinePrefix) || path.find("..") != std::string_view::npos ||
      path.find_first_of("%#\\") != std::string_view::npos) {
    return Fail(ErrSecureConnection);
  }
  // A bare trailing "?" counts as a query too: its empty text holds no parameter and is refused.
  if (q != std::string_view::npos && (method != "GET" || !ValidOfflineQuery(path, fullPath.substr(q + 1)))) {
    return Fail(ErrSecureConnection);
  }
  auto s = offlineSession(true, pin);
  if (!s) return Fail(s.error());
  http::Request req;
  req.method = std::string(method);
  req.url = baseURL_ + std::string(fullPath);
  if (value) {
    auto body = EncodeCompact(*value);
    if (!body) return Fail(ErrOfflineUnavailable);
    req.body = std::move(*body);
  }
  req.headers.emplace_back("Accept", "application/json");
  if (value) req.headers.emplace_back("Content-Type", "application/json");
  if (!s->token.empty()) {
    req.headers.emplace_back("Authorization", (s->kind == "account" ? "Bearer " : "Pelorvane-Guest ") + s->token);
  }
  // The header now carries its own copy; from here on only the kind and the generations of the
  // session are used.
  SecureWipe(s->token);
  req.maxBodyBytes = kMaxOfflineBody;
  // Only the bodies that are read: results and the 507's code.
  req.onHeaders = [](const http::Response& r) { return (r.status >= 200 && r.status <= 202) || r.status == 507; };
  auto [offlineCtx, cancelOffline] = OfflineContext(ctx, s->offlineGeneration);
  auto [reqCtx, cancel] = WithTimeout(offlineCtx, kOfflineTimeout);
  ScopedCancel doneReq(cancel);
  auto resp = doAccountRequest(reqCtx, req, "");
  cancelOffline();
  for (auto& h : req.headers) SecureWipe(h.second);
  // A switch of identity can itself abort the transfer, so the generation decides whether the
  // failure is reported as a switch or as an unreachable service.
  if (!resp) return Fail(OfflineGeneration() != s->offlineGeneration ? ErrOfflineSwitched : ErrOfflineUnavailable);
  switch (resp->status) {
    case 200:
    case 201:
    case 202: {
      // The lock is held from the comparison until the result is handed over. SetOfflineGuestOnly
      // needs the same lock, so it cannot switch the identity between the two steps.
      std::lock_guard e(expiryMu_);
      if (offlineGeneration_ != s->offlineGeneration) return Fail(ErrOfflineSwitched);
      auto doc = DecodeOfflineResult(resp->body);
      if (!doc) return Fail(doc.error());
      if (result) *result = std::move(*doc);
      return Ok();
    }
    case 400:
    case 422:
      return Fail(ErrOfflineBadRequest);
    case 401:
      // Only a refused account key ends the login; a refused guest token leaves it alone. The
      // generation is compared first because a late 401 for an old key must not expire a newer
      // login. credentialMu_ stays held through expireLocked, while expiryMu_ is released before
      // that call.
      if (s->kind == "account") {
        std::lock_guard c(credentialMu_);
        bool same = false;
        {
          std::lock_guard e(expiryMu_);
          same = offlineGeneration_ == s->offlineGeneration;
        }
        if (same) expireLocked(s->generation);
      }
      return Fail(ErrOfflineSwitched);
    case 403:
      return Fail(ErrOfflineForbidden);
    case 409:
      return Fail(ErrOfflineConflict);
    case 410:
      return Fail(ErrOfflineExpired);
    case 507:
      return Fail(OfflineStorageFullError(resp->body));
    default:
      return Fail(ErrOfflineUnavailable);
  }
}

Result<nlohmann::json> DecodeOfflineResult(std::string_view body) {
  if (body.size() > kMaxOfflineBody) return Fail(ErrOfflineUnavailable);
  auto doc = ParseJson(body, kMaxOfflineBody);
  if (!doc) return Fail(ErrOfflineUnavailable);
  return std::move(*doc);
}

Error OfflineStorageFullError(std::string_view body) {
  // The cut comes before parsing, so an object that runs on past 2,048 bytes is no longer valid
  // JSON and gives ErrOfflineFull, even if its code was "room_limit".
  auto doc = ParseJson(body.substr(0, std::min(body.size(), kMax507Body)), kMax507Body);
  if (doc && doc->is_object()) {
    auto code = doc->find("code");
    if (code != doc->end() && code->is_string() && code->get<std::string>() == "room_limit") {
      return ErrOfflineRoomLimit;
    }
  }
  return ErrOfflineFull;
}

Status HTTPClient::OfflineBinding(const Context& ctx, uint64_t pin, const nlohmann::json& value,
                                  nlohmann::json* result) {
  return offlineRequest(ctx, "POST", "/api/pv/offline/bindings", &value, result, pin);
}

Status HTTPClient::OfflineUploadRequest(const Context& ctx, uint64_t pin, std::string_view suffix,
                                        nlohmann::json* result) {
  // The null value means the POST has neither a body nor a Content-Type header.
  return offlineRequest(ctx, "POST", std::string(kOfflinePrefix) + std::string(suffix), nullptr, result, pin);
}

Status HTTPClient::OfflineDownloadRequest(const Context& ctx, uint64_t pin, std::string_view suffix,
                                          const nlohmann::json& value, nlohmann::json* result) {
  // Downloads are refused unless the origin is https, before a session is taken or a token loaded.
  if (!origin_.starts_with("https://")) return Fail(ErrSecureConnection);
  return offlineRequest(ctx, "POST", std::string(kOfflinePrefix) + std::string(suffix), &value, result, pin);
}

std::string HTTPClient::OfflineAccountHost() const {
  if (!origin_.starts_with("https://")) return {};
  std::string_view host = std::string_view(origin_).substr(8);
  host = host.substr(0, host.rfind(':'));
  if (host.starts_with("[") && host.ends_with("]")) host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// The generation returned here is what callers pass as the pin of later calls, tying these to the
// identity they saw.
Result<std::pair<uint64_t, std::string>> HTTPClient::OfflineSession() {
  auto s = offlineSession(false, std::nullopt);
  if (!s) return Fail(s.error());
  return std::pair{s->offlineGeneration, s->kind};
}

// Names the identity by a hash, so state can be kept apart per identity without exposing the
// token. The NUL keeps kind and token from running together. For a guest this may create the
// token, since the hash needs it.
Result<std::string> HTTPClient::OfflineStateScope(uint64_t pin) {
  auto s = offlineSession(true, pin);
  if (!s) return Fail(s.error());
  std::string material = s->kind;
  material.push_back('\0');
  material += s->token;
  SecureWipe(s->token);
  std::string scope = Sha256Hex(material);
  SecureWipe(material);
  return scope;
}

// Tells whether an offline identity already exists without creating one. For a guest the presence
// of the token file decides, and lstat counts a symbolic link without following it. Only ENOENT
// means no; other failures are errors, not a false answer.
Result<bool> HTTPClient::OfflineActive() {
  auto s = offlineSession(false, std::nullopt);
  if (!s) return Fail(s.error());
  if (s->kind == "account") return true;
  struct stat st {};
  if (::lstat(OfflineGuestPath().c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(ErrOfflineUnavailable);
}

// Returns whether the setting changed; repeating the current value invalidates nothing. Turning it
// on without a guest path is refused, because no identity would remain.
Result<bool> HTTPClient::SetOfflineGuestOnly(bool on) {
  CancelFunc old;
  {
    std::lock_guard c(credentialMu_);
    std::lock_guard e(expiryMu_);
    if (on && offlineGuestPath_.empty()) return Fail(ErrSecureConnection);
    if (offlineGuestOnly_ == on) return false;
    offlineGuestOnly_ = on;
    invalidateOfflineLocked(old);
  }
  // Called after both locks are released, so whatever the cancellation wakes can take them.
  old();
  return true;
}

}  // namespace pelorvane::auth
