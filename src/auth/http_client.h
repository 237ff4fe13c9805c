// The account HTTP client: the one way requests reach the account console's
// API. It pins every request to the account origin (no redirect is followed,
// no other host reached), attaches the stored key as "Bearer <key>", keeps
// the auth generation that moves whenever the signed-in identity changes,
// and turns a 401 to a request sent with the key into a one-time expiry of
// that generation's session.
//
// Generation rules:
//   verified login committed  generation + 1, expired flag cleared, key saved
//   sign-out (Logout)         generation + 1, expired flag set, key deleted
//   401 (Expire)              generation kept, expired flag set once, key deleted
//   shutdown                  generation + 1, flag and key untouched
// Each of them also ends the offline generation (its contexts are cancelled).
//
// Lock order: credential lock, then expiry lock. No lock is held while a
// request is on the network; the expiry callback runs on a task of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include <optional>

#include "auth/credential_store.h"
#include "auth/profile.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/task.h"
#include "platform/protected_data.h"

namespace pelorvane::auth {

using AuthLog = std::function<void(std::string_view)>;

struct SessionInfo {
  uint64_t generation = 0;
  std::string key;       // empty while expired or when none is stored
  bool expired = false;  // the expired flag; the key store was not read
  Error err;             // the key store's error (ErrAPIKeyNotFound when none)
};

class HTTPClient {
 public:
  // Never fails: a refused base URL leaves the origin empty and every
  // request then fails with ErrSecureConnection. inner: the underlying
  // client's settings (extra trusted authorities for tests); its overall
  // time-out is lifted, callers bound requests with their contexts.
  HTTPClient(std::shared_ptr<CredentialStore> cred, std::string_view baseURL, bool allowLoopbackHTTP,
             http::ClientOptions inner = {});
  // Waits for running expiry callbacks.
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // "" when the base URL was refused.
  const std::string& accountBaseURL() const { return baseURL_; }
  const std::string& accountOrigin() const { return origin_; }
  bool allowLoopbackHTTP() const { return allowLoopbackHTTP_; }

  void SetLogger(AuthLog log);
  // The expiry hook (runs on a task of its own with the expired generation).
  void SetOnAuthExpiredAt(std::function<void(uint64_t)> fn);
  // Used only when no generation hook is set.
  void SetOnAuthExpired(std::function<void()> fn);

  // Sends req with the current key. A 401 to a request sent with a key
  // expires the session of the generation it was sent under and fails with
  // ErrSessionExpired; without a key it is only that error.
  Result<http::Response> Do(const Context& ctx, const http::Request& req);

  // One GET "/api/pv/me/profile" with key, bounded by 8 s. Does not change
  // the session. Errors: ErrSecureConnection, ErrInvalidAPIKey (401),
  // ErrVerifyUnavailable, or ErrCanceled when ctx was cancelled.
  Result<Profile> FetchProfile(const Context& ctx, std::string_view key);

  // The generation and, unless the session is expired, the stored key.
  SessionInfo Session();
  uint64_t Generation();
  bool AuthExpired();

  // Stores a verified key unless the generation moved since expected
  // (ErrSessionChanged) or ctx is done (its error).
  Status CommitAPIKeyContext(const Context& ctx, uint64_t expected, std::string_view key);
  Status CommitAPIKey(uint64_t expected, std::string_view key);
  // Signs out; returns the key store's delete error (the sign-out itself
  // has taken effect either way).
  Status Logout();
  // Expires the session of generation g once.
  void Expire(uint64_t g);
  // Makes every answer still in flight stale (shutdown).
  void InvalidatePendingRequests();

  uint64_t OfflineGeneration();
  // A child of parent that is cancelled when offline generation g ends
  // (at once when g is no longer current), and its cancel operation.
  std::pair<Context, std::function<void()>> OfflineContext(const Context& parent, uint64_t g);

  // The guest identity's secret file: set when both folders are absolute
  // and the origin is the production console's (or, with loopback http
  // allowed, https on a loopback IP literal); touches no file. Empty while
  // the guest identity is unavailable.
  void ConfigureOfflineGuest(const std::filesystem::path& userConfigDir, const std::filesystem::path& scopeDir);
  std::filesystem::path OfflineGuestPath();
  // The protection of the guest secret (the current user's by default).
  void SetGuestProtection(platform::DataProtection protection);

  // ---- offline requests (the offline-room API under "/api/pv/offline/") ----
  struct OfflineSessionInfo {
    uint64_t offlineGeneration = 0;
    uint64_t generation = 0;
    std::string kind;   // "account" or "guest"
    std::string token;  // the key, the guest token, or empty when not loaded
  };
  // A request in the name of the current offline identity, pinned to
  // offline generation pin when given; result receives the decoded JSON of
  // a 200, 201 or 202. Every failure is one of the user texts.
  Status OfflineRequest(const Context& ctx, std::string_view method, std::string_view path,
                        const nlohmann::json* value, nlohmann::json* result);
  Status OfflineRequestAt(const Context& ctx, uint64_t pin, std::string_view method, std::string_view path,
                          const nlohmann::json* value, nlohmann::json* result);
  // POST "/api/pv/offline/bindings".
  Status OfflineBinding(const Context& ctx, uint64_t pin, const nlohmann::json& value, nlohmann::json* result);
  // POST "/api/pv/offline/" + suffix without a body.
  Status OfflineUploadRequest(const Context& ctx, uint64_t pin, std::string_view suffix, nlohmann::json* result);
  // POST "/api/pv/offline/" + suffix; only to an https origin.
  Status OfflineDownloadRequest(const Context& ctx, uint64_t pin, std::string_view suffix,
                                const nlohmann::json& value, nlohmann::json* result);
  // The origin's host (no port) when it is https, else "".
  std::string OfflineAccountHost() const;
  // The generation and kind of the identity, without creating the guest secret.
  Result<std::pair<uint64_t, std::string>> OfflineSession();
  // 64 hexadecimal characters naming the identity's local state.
  Result<std::string> OfflineStateScope(uint64_t pin);
  Result<bool> OfflineActive();
  // Whether the setting changed.
  Result<bool> SetOfflineGuestOnly(bool on);

  // The pinned sending path: origin and host checks, the key as bearer, no
  // redirect. Failures other than network ones become ErrVerifyUnavailable.
  Result<http::Response> doAccountRequest(const Context& ctx, const http::Request& req, std::string_view key);

 private:
  void logf(std::string_view line);
  void expireLocked(uint64_t g);
  // Caller holds expiryMu_; the old offline context goes to cancelLater.
  void invalidateOfflineLocked(CancelFunc& cancelLater);
  Result<OfflineSessionInfo> offlineSession(bool loadGuest, std::optional<uint64_t> pin);
  Status offlineRequest(const Context& ctx, std::string_view method, std::string_view path,
                        const nlohmann::json* value, nlohmann::json* result, std::optional<uint64_t> pin);

  const std::shared_ptr<CredentialStore> cred_;
  const bool allowLoopbackHTTP_;
  std::string baseURL_;
  std::string origin_;
  http::Client inner_;

  std::mutex hooksMu_;
  AuthLog logger_;
  std::function<void(uint64_t)> onExpiredAt_;
  std::function<void()> onExpired_;

  std::mutex credentialMu_;
  std::mutex expiryMu_;  // guards the fields below
  bool authExpiredHandled_ = false;
  uint64_t generation_ = 0;
  uint64_t offlineGeneration_ = 0;
  Context offlineCtx_;
  CancelFunc cancelOffline_;
  std::filesystem::path offlineGuestPath_;
  bool offlineGuestOnly_ = false;
  std::optional<platform::DataProtection> guestProtection_;

  TaskGroup tasks_;
};

}  // namespace pelorvane::auth
