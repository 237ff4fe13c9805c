/*
 * Keeps the sign-in state shown to the user through login attempts, background refreshes,
 * sign-out, expiry and shutdown. Profile requests run without a lock, so their outcome is checked
 * again under transitionMu_ and then mu_, taken in that order, against closed_ and the attempt or
 * refresh it belongs to. transitionMu_ keeps whole changes in sequence, with their hooks and
 * events; mu_ guards the fields and is released before events go out. A login starts with
 * BeginManualLogin, whose id LoginByApikey accepts once.
 */
#include "auth/login_state.h"

#include <nlohmann/json.hpp>

#include "auth/auth_errors.h"
#include "auth/state_tokens.h"
#include "base/crypto.h"
#include "base/utf8.h"

namespace pelorvane::auth {

const Error ErrLoginNotReady = Error::New("登录服务尚未就绪，请稍后重试");
const Error ErrLoginCancelled = Error::New("登录已取消，请重新开始");
const Error ErrLoginNotSaved = Error::New("登录信息未能保存，请重试");
const Error ErrLogoutNotCleared = Error::New("已退出当前登录，本机登录信息暂未清除，请重试");
const Error ErrBrowserLogin = Error::New("请使用登录密钥登录");
const Error ErrBrowserNotOpened = Error::New("无法打开控制台，请复制网址后打开");

namespace {

constexpr auto kAttemptTimeout = std::chrono::seconds(8);
constexpr auto kRefreshTimeout = std::chrono::seconds(8);
constexpr auto kRefreshAfter = std::chrono::seconds(30);

// ordered_json writes the fields in the order given here; plain json would sort them by name.
nlohmann::ordered_json toJson(const MembershipInfo& i) {
  return {{"loggedIn", i.LoggedIn}, {"status", i.Status},       {"nickname", i.Nickname},
          {"masked", i.Masked},     {"loginHint", i.LoginHint}, {"loginBase", i.LoginBase}};
}

// 26 characters of the RFC 4648 base32 alphabet over 128 random bits.
Result<std::string> attemptID() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  // Twenty-six characters of 5 bits take 130 bits. Sixteen bytes hold only 128, so 17 are drawn,
  // and the last 6 of their 136 bits go unused.
  auto raw = RandomBytes(17);
  if (!raw) return Fail(raw.error());
  std::string id;
  uint32_t acc = 0;
  int bits = 0;
  for (uint8_t b : *raw) {
    // Used bits drift up and are masked off below. A first byte 10110111 yields 10110 (22, W) and
    // leaves 111; a next byte 01000000 then yields 11101 (29, the character 5).
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5 && id.size() < 26) {
      id.push_back(kAlphabet[(acc >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  return id;
}

bool keyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string MembershipInfoJSON(const MembershipInfo& info) { return toJson(info).dump(); }

// The length decides how much is shown: abcdefghijkl (12) becomes abcd****ijkl, and from 35
// characters on the first eight are shown instead of four.
std::string MaskAPIKey(std::string_view key) {
  if (key.size() <= 11) return "****";
  if (key.size() <= 34) return std::string(key.substr(0, 4)) + "****" + std::string(key.substr(key.size() - 4));
  return std::string(key.substr(0, 8)) + "****" + std::string(key.substr(key.size() - 4));
}

// Only the part after the prefix is held to keyChar. An empty prefix refuses every key, so a
// missing setting does not let arbitrary text through.
bool AcceptableAPIKey(std::string_view key, std::string_view prefix) {
  if (key.size() < 12 || key.size() > kMaxAPIKeyBytes || prefix.empty() || !key.starts_with(prefix)) return false;
  for (char c : key.substr(prefix.size())) {
    if (!keyChar(c)) return false;
  }
  return true;
}

LoginState::LoginState(LoginOptions opts) : opts_(std::move(opts)) {
  if (!opts_.clock) opts_.clock = Clock::Real();
  guard_->self = this;
  if (opts_.http) {
    // The callback shares ownership of the guard, so it may still run after this object is gone
    // and then finds self null. Holding the guard's mutex through the call makes the destructor
    // wait for a notice being handled.
    opts_.http->SetOnAuthExpiredAt([guard = guard_](uint64_t g) {
      std::lock_guard lk(guard->mu);
      if (guard->self) guard->self->NotifyAuthExpiredAt(g);
    });
  }
}

LoginState::~LoginState() {
  {
    std::lock_guard lk(guard_->mu);
    guard_->self = nullptr;
  }
  {
    std::lock_guard lk(mu_);
    cancelRefreshLocked();
    cancelAttemptLocked();
  }
  // Running tasks use this object's fields and must end before those are destroyed; the
  // cancellation above shortens the wait.
  tasks_.Join();
}

MembershipInfo LoginState::signedOut() const {
  MembershipInfo i;
  i.Status = "signed_out";
  i.LoginHint = "未登录";
  i.LoginBase = opts_.loginBaseURL;
  return i;
}

// Caller holds mu_. A verify still running has its own pointer to the attempt and later sees that
// attempt_ no longer matches.
void LoginState::cancelAttemptLocked() {
  if (!attempt_) return;
  attempt_->cancel();
  attempt_.reset();
}

// Caller holds mu_. The version moves even if the request has already been answered, so a refresh
// that is just waiting for the locks is dropped too.
void LoginState::cancelRefreshLocked() {
  if (hasRefreshCancel_) {
    refreshCancel_();
    refreshCancel_ = CancelFunc();
    hasRefreshCancel_ = false;
  }
  ++refreshVersion_;
  refreshing_ = false;
}

void LoginState::emit(std::string_view name, std::string json) {
  if (windowAlive() && opts_.hooks.emit) opts_.hooks.emit(name, std::move(json));
}

void LoginState::afterSignOut() {
  const LoginHooks& h = opts_.hooks;
  if (h.clearOfflineState) h.clearOfflineState();
  if (h.clearAccountDeviceProfile) h.clearAccountDeviceProfile();
  if (h.stopFolderEngines) h.stopFolderEngines();
}

Result<std::string> LoginState::BeginManualLogin() {
  if (!opts_.http) return Fail(ErrLoginNotReady);
  std::lock_guard t(transitionMu_);
  std::lock_guard lk(mu_);
  if (closed_ || !windowAlive()) return Fail(ErrLoginCancelled);
  cancelAttemptLocked();
  auto id = attemptID();
  if (!id) return Fail(id.error());
  // The eight seconds start here and also cover the profile request and the commit. The generation
  // noted now must still be current at the commit, so a sign-out in between makes the login fail.
  auto [ctx, cancel] = WithTimeout(opts_.window, kAttemptTimeout);
  attempt_ = std::make_shared<Attempt>(Attempt{*id, ctx, cancel, opts_.http->Generation(), false});
  return *id;
}

Result<MembershipInfo> LoginState::LoginByApikey(std::string_view rawKey, std::string_view id) {
  if (!opts_.http) return Fail(ErrLoginNotReady);
  std::string key(utf8::TrimSpace(rawKey));
  std::shared_ptr<Attempt> a;
  {
    std::lock_guard lk(mu_);
    if (closed_ || !attempt_ || attempt_->id != id || attempt_->consumed) return Fail(ErrLoginCancelled);
    if (attempt_->ctx.Done()) {
      cancelAttemptLocked();
      return Fail(ErrLoginCancelled);
    }
    // Set before mu_ is released, so two calls with the same id cannot both go on. A malformed key
    // uses up the attempt as well.
    attempt_->consumed = true;
    if (!AcceptableAPIKey(key, opts_.keyPrefix)) {
      cancelAttemptLocked();
      SecureWipe(key);
      return Fail(ErrInvalidAPIKey);
    }
    a = attempt_;
  }
  auto info = verify(std::move(a), key);
  SecureWipe(key);
  return info;
}

Result<MembershipInfo> LoginState::verify(std::shared_ptr<Attempt> a, std::string key) {
  auto profile = opts_.http->FetchProfile(a->ctx, key);
  std::lock_guard t(transitionMu_);
  MembershipInfo info;
  {
    std::unique_lock lk(mu_);
    // attempt_ is left alone here, as it may already be a newer attempt that this older answer
    // must not cancel. A time-out is not a cancellation and goes on to the checks below.
    if (closed_ || attempt_ != a || (a->ctx.Done() && errors::Is(a->ctx.Err(), ErrCanceled))) {
      return Fail(ErrLoginCancelled);
    }
    if (!profile) {
      cancelAttemptLocked();
      if (errors::Is(profile.error(), ErrCanceled)) return Fail(ErrLoginCancelled);
      return Fail(profile.error());
    }
    if (a->ctx.Done()) {
      cancelAttemptLocked();
      return Fail(ErrVerifyUnavailable);
    }
    // The key is saved before info_ changes, so a failed commit leaves the shown state as it was.
    // Success moves the client's generation, which makes a refresh begun under the earlier session
    // stale.
    if (Status st = opts_.http->CommitAPIKeyContext(a->ctx, a->generation, key); !st) {
      cancelAttemptLocked();
      if (st.error().Same(ErrSessionChanged) || errors::Is(st.error(), ErrCanceled)) return Fail(ErrLoginCancelled);
      if (errors::Is(st.error(), ErrDeadlineExceeded)) return Fail(ErrVerifyUnavailable);
      return Fail(ErrLoginNotSaved);
    }
    cancelAttemptLocked();
    cancelRefreshLocked();
    info_ = MembershipInfo{true, "verified", profile->Nickname, MaskAPIKey(key), "已登录", opts_.loginBaseURL};
    refreshedAt_ = opts_.clock->Now();
    info = info_;
  }
  SecureWipe(key);
  // State of the previous identity is cleared before the new handshake starts. transitionMu_ is
  // still held, so these hooks must not call methods that take it, such as LogoutAuth.
  const LoginHooks& h = opts_.hooks;
  if (h.clearOfflineState) h.clearOfflineState();
  if (h.clearAccountDeviceProfile) h.clearAccountDeviceProfile();
  if (h.stopFolderEngines) h.stopFolderEngines();
  if (h.startFolderHandshake) h.startFolderHandshake();
  nlohmann::ordered_json success = {{"attemptID", a->id}, {"info", toJson(info)}};
  emit("auth_login_success", success.dump());
  emit("auth_state_updated", MembershipInfoJSON(info));
  return info;
}

void LoginState::CancelLogin(std::string_view id) {
  std::lock_guard lk(mu_);
  // A late cancel carrying an old id does nothing, so it cannot end a newer attempt.
  if (attempt_ && attempt_->id == id) cancelAttemptLocked();
}

Status LoginState::LogoutAuth() {
  if (!opts_.http) return Fail(ErrLoginNotReady);
  std::lock_guard t(transitionMu_);
  Status deleted;
  MembershipInfo info;
  {
    std::lock_guard lk(mu_);
    cancelAttemptLocked();
    cancelRefreshLocked();
    // The state becomes signed out whatever this returns, because the session has ended even if
    // the key could not be deleted. That failure is reported after the hooks and the event.
    deleted = opts_.http->Logout();
    info_ = signedOut();
    refreshedAt_ = opts_.clock->Now();
    info = info_;
  }
  afterSignOut();
  emit("auth_state_updated", MembershipInfoJSON(info));
  if (!deleted) return Fail(ErrLogoutNotCleared);
  return Ok();
}

Status LoginState::OpenLoginKeyPage() {
  if (!opts_.http) return Fail(ErrLoginNotReady);
  {
    std::lock_guard lk(mu_);
    if (closed_ || !windowAlive()) return Fail(ErrLoginCancelled);
  }
  // No address (env "dev" without a console on this machine): nothing opens.
  if (opts_.loginBaseURL.empty() || !opts_.hooks.openBrowser || !opts_.hooks.openBrowser(opts_.loginBaseURL))
    return Fail(ErrBrowserNotOpened);
  return Ok();
}

void LoginState::NotifyAuthExpiredAt(uint64_t g) {
  if (!opts_.http) return;
  std::lock_guard t(transitionMu_);
  // A notice for generation 4 is dropped once a new login has made it 5. Expiry itself keeps the
  // generation, so an attempt begun under 4 can still commit.
  if (g != opts_.http->Generation() || !opts_.http->AuthExpired()) return;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    // A pending login is left alone: it can still complete.
    cancelRefreshLocked();
    info_ = signedOut();
    refreshedAt_ = opts_.clock->Now();
  }
  afterSignOut();
  if (windowAlive()) {
    if (opts_.hooks.recordAuthExpired) opts_.hooks.recordAuthExpired();
    emit("auth_expired", R"({"status":"logged_out"})");
  }
}

bool LoginState::Closed() {
  std::lock_guard lk(mu_);
  return closed_;
}

void LoginState::Stop() {
  {
    // This lock must be released before the Join below: a refresh takes it on the way to its
    // closed_ check, and neither side could go on.
    std::lock_guard t(transitionMu_);
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      cancelAttemptLocked();
      cancelRefreshLocked();
    }
    if (opts_.hooks.clearOfflineState) opts_.hooks.clearOfflineState();
    if (opts_.http) opts_.http->InvalidatePendingRequests();
    if (opts_.stateTokens) opts_.stateTokens->Stop();
  }
  // A refresh still running drops its outcome (closed); wait for it.
  tasks_.Join();
}

// Answers from the cached state without waiting for the network; a refresh started here reports
// later through auth_state_updated.
MembershipInfo LoginState::GetMembershipInfo() {
  if (!opts_.http) {
    MembershipInfo none = signedOut();
    none.LoginBase.clear();
    return none;
  }
  std::lock_guard lk(mu_);
  if (closed_ || !windowAlive() || opts_.http->AuthExpired()) return signedOut();
  if (info_.Status.empty()) info_ = MembershipInfo{false, "checking", "", "", "正在确认登录状态", opts_.loginBaseURL};
  const TimePoint now = opts_.clock->Now();
  // After a refresh at 0 s, a call at 29 s uses the cache and one at 30 s starts another. While
  // offline, a call retries at once unless a refresh is running.
  const bool due = info_.Status == "offline" || !refreshedAt_ || now - *refreshedAt_ >= kRefreshAfter;
  if (!refreshing_ && due) {
    refreshing_ = true;
    const uint64_t v = ++refreshVersion_;
    auto [ctx, cancel] = WithTimeout(opts_.window, kRefreshTimeout);
    refreshCancel_ = cancel;
    hasRefreshCancel_ = true;
    if (!tasks_.Spawn("auth-refresh", [this, ctx = ctx, v] { refresh(ctx, v); })) {
      // Without this reset refreshing_ would stay true and block later refreshes.
      cancelRefreshLocked();
    }
  }
  return info_;
}

void LoginState::refresh(Context ctx, uint64_t v) {
  SessionInfo s = opts_.http->Session();
  Error err = s.err;
  bool rejected = false;
  Profile profile;
  if (!s.expired && !s.err && !s.key.empty()) {
    auto p = opts_.http->FetchProfile(ctx, s.key);
    if (p) {
      profile = std::move(*p);
    } else {
      err = p.error();
      // FetchProfile leaves the session unchanged on a 401, so the refusal is noted here and acted
      // on once the answer proves current.
      rejected = err.Same(ErrInvalidAPIKey);
    }
  }
  const std::string masked = s.key.empty() ? std::string() : MaskAPIKey(s.key);
  SecureWipe(s.key);
  std::lock_guard t(transitionMu_);
  MembershipInfo info;
  {
    std::unique_lock lk(mu_);
    // Drops the answer after a shutdown, a newer refresh or login, a moved generation or a
    // cancellation. A time-out passes and shows as offline below.
    if (closed_ || refreshVersion_ != v || opts_.http->Generation() != s.generation ||
        (ctx.Done() && errors::Is(ctx.Err(), ErrCanceled))) {
      return;
    }
    if (rejected) {
      cancelRefreshLocked();
      lk.unlock();
      // The expiry handler signs the user out, once.
      opts_.http->Expire(s.generation);
      return;
    }
    if (s.expired || opts_.http->AuthExpired() || (err && errors::Is(err, ErrAPIKeyNotFound))) {
      info_ = signedOut();
    } else if (err) {
      // Only these three fields change, so the last known login flag, nickname and masked key stay
      // visible while the service cannot be reached.
      info_.Status = "offline";
      info_.LoginHint = "暂时无法确认登录状态";
      info_.LoginBase = opts_.loginBaseURL;
    } else if (masked.empty()) {
      info_ = signedOut();
    } else {
      info_ = MembershipInfo{true, "verified", profile.Nickname, masked, "已登录", opts_.loginBaseURL};
    }
    refreshedAt_ = opts_.clock->Now();
    cancelRefreshLocked();
    info = info_;
  }
  emit("auth_state_updated", MembershipInfoJSON(info));
}

void LoginState::WaitIdle() {
  for (;;) {
    {
      std::lock_guard lk(mu_);
      // refresh clears refreshing_ before it emits its event, so the task count is needed to know
      // that it has finished.
      if (!refreshing_ && tasks_.Running() == 0) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace pelorvane::auth
