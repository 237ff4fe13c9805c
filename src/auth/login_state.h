// The login state of the application: sign-in by API key (verified with the
// profile query before it is stored), sign-out, the expiry the account
// client reports, shutdown, and the cached state the interface reads, kept
// fresh by one background profile refresh at a time.
//
// Every identity change (sign-in, sign-out, expiry, shutdown) runs whole
// under the transition lock, side effects included, so two never
// interleave. Lock order: transition lock, state lock, then the account
// client's locks. The state lock is never held across a request or a hook.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "auth/http_client.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/task.h"

namespace pelorvane::auth {

class StateTokenStore;

// The user texts of the login flow.
extern const Error ErrLoginNotReady;     // "登录服务尚未就绪，请稍后重试"
extern const Error ErrLoginCancelled;    // "登录已取消，请重新开始"
extern const Error ErrLoginNotSaved;     // "登录信息未能保存，请重试"
extern const Error ErrLogoutNotCleared;  // "已退出当前登录，本机登录信息暂未清除，请重试"
extern const Error ErrBrowserLogin;      // "请使用登录密钥登录"
extern const Error ErrBrowserNotOpened;  // "无法打开控制台，请复制网址后打开"

// Keys longer than this are refused as invalid.
inline constexpr size_t kMaxAPIKeyBytes = 4096;

struct MembershipInfo {
  bool LoggedIn = false;  // "loggedIn"
  std::string Status;     // "status": "signed_out", "checking", "offline", "verified"
  std::string Nickname;   // "nickname"
  std::string Masked;     // "masked"
  std::string LoginHint;  // "loginHint"
  std::string LoginBase;  // "loginBase"
  bool operator==(const MembershipInfo&) const = default;
};
std::string MembershipInfoJSON(const MembershipInfo& info);

// "****" up to 11 bytes; first 4 + "****" + last 4 up to 34; first 8 + "****" + last 4 beyond.
std::string MaskAPIKey(std::string_view key);
// At least 12 bytes, at most kMaxAPIKeyBytes, the fixed prefix, then only
// ASCII letters, digits, "-" and "_".
bool AcceptableAPIKey(std::string_view key, std::string_view prefix);

// What other subsystems do on an identity change; any may be empty.
struct LoginHooks {
  std::function<void()> clearOfflineState;  // the offline-room binding and receives
  // The account-sourced device name goes; the folder handshake brings the
  // new account's one.
  std::function<void()> clearAccountDeviceProfile;
  std::function<void()> stopFolderEngines;
  std::function<void()> startFolderHandshake;
  // Events to the interface: called only while the window context lives.
  std::function<void(std::string_view name, std::string json)> emit;
  std::function<void()> recordAuthExpired;  // the client diagnostic event
  std::function<Status(std::string_view url)> openBrowser;
};

struct LoginOptions {
  std::shared_ptr<HTTPClient> http;
  std::string loginBaseURL;
  std::string keyPrefix;
  Context window;  // the window context: attempts and refreshes derive from it
  std::shared_ptr<Clock> clock;
  // The one-time tokens of browser login; stopped with the login state.
  std::shared_ptr<StateTokenStore> stateTokens;
  LoginHooks hooks;
};

class LoginState {
 public:
  // Installs itself as the client's expiry handler.
  explicit LoginState(LoginOptions opts);
  // Waits for running refreshes and expiry handlers.
  ~LoginState();
  LoginState(const LoginState&) = delete;
  LoginState& operator=(const LoginState&) = delete;

  Result<std::string> BeginManualLogin();
  Result<MembershipInfo> LoginByApikey(std::string_view key, std::string_view attemptID);
  void CancelLogin(std::string_view attemptID);
  Status LogoutAuth();
  Status OpenLoginKeyPage();
  // The cached state; starts a refresh when one is due.
  MembershipInfo GetMembershipInfo();
  // The expiry handler of the account client.
  void NotifyAuthExpiredAt(uint64_t generation);
  // Shutdown: nothing starts afterwards.
  void Stop();

  // Waits until no refresh runs (tests).
  void WaitIdle();

  // The identity transition lock: held by every identity change; others
  // that must not interleave with one (the offline room binding) take it
  // first too.
  std::mutex& TransitionMutex() { return transitionMu_; }
  // Whether Stop ran (read under the state lock).
  bool Closed();

 private:
  struct Attempt {
    std::string id;
    Context ctx;
    CancelFunc cancel;
    uint64_t generation = 0;
    bool consumed = false;
  };
  MembershipInfo signedOut() const;
  void cancelAttemptLocked();
  void cancelRefreshLocked();
  void afterSignOut();
  bool windowAlive() const { return !opts_.window.Done(); }
  void emit(std::string_view name, std::string json);
  Result<MembershipInfo> verify(std::shared_ptr<Attempt> attempt, std::string key);
  void refresh(Context ctx, uint64_t version);

  struct HookGuard {
    std::mutex mu;
    LoginState* self = nullptr;
  };

  LoginOptions opts_;
  std::shared_ptr<HookGuard> guard_ = std::make_shared<HookGuard>();
  std::mutex transitionMu_;
  std::mutex mu_;  // guards the fields below
  std::shared_ptr<Attempt> attempt_;
  MembershipInfo info_;
  std::optional<TimePoint> refreshedAt_;
  bool refreshing_ = false;
  CancelFunc refreshCancel_;
  bool hasRefreshCancel_ = false;
  uint64_t refreshVersion_ = 0;
  bool closed_ = false;
  TaskGroup tasks_;
};

}  // namespace pelorvane::auth
