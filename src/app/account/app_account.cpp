/*
 * Builds the account client and login state for the App and answers the pages' account operations.
 * InitAuth assembles the key store, HTTP client, route identity and login state as locals, then
 * publishes them together under mu_. Call parses an operation's JSON arguments, forwards it to the
 * login state and returns JSON text. Bind has to come before InitAuth, which does nothing without
 * an App. Readers copy a shared pointer under mu_ and work on it after the lock is released.
 */
#include "app/account/app_account.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "app/app.h"
#include "app/signalling/room_signalling.h"
#include "auth/api_key_store.h"
#include "auth/auth_errors.h"
#include "auth/http_client.h"
#include "auth/login_state.h"
#include "auth/route_identity.h"
#include "auth/state_tokens.h"
#include "base/crypto.h"
#include "config/app_config.h"
#include "config/deployment.h"
#include "platform/executable.h"
#include "platform/protected_data.h"
#include "platform/shell_open.h"
#include "platform/user_dirs.h"

namespace pelorvane::app {

namespace fs = std::filesystem;

AppAccount::AppAccount() = default;
AppAccount::~AppAccount() = default;

void AppAccount::log(std::string_view line) {
  // Lines written before Bind has set the App are dropped.
  if (App* a = app_.load()) a->writeLog(line);
}

std::shared_ptr<auth::LoginState> AppAccount::login() {
  std::lock_guard lk(mu_);
  // Returns a shared copy, so a slow login call neither holds mu_ nor loses its object midway.
  return login_;
}

std::shared_ptr<auth::HTTPClient> AppAccount::HTTP() {
  std::lock_guard lk(mu_);
  return http_;
}

fs::path APIKeyFilePath(const std::optional<core::installroot::Paths>& install, const fs::path& storage) {
  if (install && !install->HiddenDir.empty()) return install->HiddenDir / "auth" / "conf.ini";
  return storage / "conf.ini";
}

void AppAccount::InitAuth() {
  App* a = app_.load();
  if (!a) return;
  auto logFn = [this](std::string_view line) { log(line); };
  // Browser login is not offered, so no token is issued; the store still
  // runs its cleaner until the shutdown stops it.
  auto stateTokens = std::make_shared<auth::StateTokenStore>(auth::kStateTokenTTL, Clock::Real());
  stateTokens->StartCleaner();
  const std::optional<core::installroot::Paths> paths = a->installPaths();
  auto protection = platform::DataProtection::ForCurrentUser();
  if (!protection) {
    log("[auth] no data protection: " + protection.error().Message());
    // Leaves the members unset: Call then reports "signed_out" for the membership and
    // ErrLoginNotReady for a login, and RouteSigner gives no signer.
    return;
  }
  const fs::path confPath = APIKeyFilePath(paths, a->GetStoragePath());
  // The desktop's credential store first; the key file when it fails.
  auto store = std::make_shared<auth::APIKeyStore>(auth::SystemKeychain(), confPath, *protection, logFn);

  const std::shared_ptr<const config::AppConfig> cfg = a->appConfig();
  const std::string baseURL = cfg ? config::GetAccountAPIBaseURL(cfg.get()) : std::string();
  const bool dev = cfg && config::IsDev(cfg.get());
  // In env "dev" the account double's test CA is trusted beside the system's
  // roots, so that its https origin (the offline calls need one) verifies.
  http::ClientOptions inner;
  if (dev) inner.extraCAFile = SignalingExtraCAFile(cfg.get(), {});
  auto http = std::make_shared<auth::HTTPClient>(store, baseURL, dev, std::move(inner));
  http->SetLogger(logFn);

  std::shared_ptr<auth::OnlineRouteIdentity> identity;
  // Without this folder the login state is still built; what is missing is the offline guest
  // set-up and the identity, so RouteSigner returns null.
  if (auto configDir = platform::UserConfigDir()) {
    // The installation the identities belong to: its user-data folder, else
    // its root, else the program's folder.
    fs::path root;
    if (paths && !paths->UserDataDir.empty()) {
      root = paths->UserDataDir;
    } else if (paths && !paths->Root.empty()) {
      root = paths->Root;
    } else if (auto exe = platform::ExecutableDir()) {
      root = *exe;
    }
    http->ConfigureOfflineGuest(*configDir, root);
    identity = auth::NewOnlineRouteIdentity(*configDir, root, *protection);
  }
  if (!identity) log("[auth] no route identity: the user's configuration folder is unknown");

  auth::LoginOptions o;
  o.http = http;
  o.loginBaseURL = config::GetAccountConsoleLoginURL(cfg.get());
  o.keyPrefix = std::string(config::kAccountAPIKeyPrefix);
  o.window = a->shellContext().value_or(Context::Background());
  o.stateTokens = stateTokens;
  // The hooks keep the bare App pointer, so they must not run once the App is gone. App::shutdown
  // therefore calls StopAuthFlow before it stops the other services.
  o.hooks.clearOfflineState = [a] {
    a->offline().clearOfflineRoomBinding();
    a->offline().cancelOfflineReceives();
  };
  o.hooks.clearAccountDeviceProfile = [a] { a->clearAccountDeviceProfile(); };
  o.hooks.stopFolderEngines = [a] { a->services().folder->StopFolderEngines(); };
  o.hooks.startFolderHandshake = [a] { a->services().folder->StartFolderHandshake(); };
  // emitEvent expects an array of values, so a payload {"a":1} is sent as [{"a":1}].
  o.hooks.emit = [a](std::string_view name, std::string json) { a->emitEvent(name, "[" + json + "]"); };
  o.hooks.recordAuthExpired = [a] { a->reports().RecordClientDiagnosticEvent("auth_expired", "auth_expired", nullptr); };
  o.hooks.openBrowser = [](std::string_view url) { return platform::SystemShellOpener()->OpenURL(url); };
  auto state = std::make_shared<auth::LoginState>(std::move(o));
  {
    // The four are set under one lock, after the slow building is done, so a page's call meets
    // either none of them or a finished set.
    std::lock_guard lk(mu_);
    store_ = store;
    http_ = http;
    login_ = state;
    routeIdentity_ = identity;
  }
  log("[auth] account client ready");
  // A page that asked before the account service was up holds "signed_out":
  // the stored key's check starts now, and the page hears of the state, and
  // of the check's outcome when it ends.
  a->emitEvent("auth_state_updated", "[" + auth::MembershipInfoJSON(state->GetMembershipInfo()) + "]");
}

void AppAccount::StopAuthFlow() {
  if (auto state = login()) state->Stop();
}

Account::RouteDeviceSigner AppAccount::RouteSigner() {
  std::shared_ptr<const auth::OnlineRouteIdentity> identity;
  {
    std::lock_guard lk(mu_);
    identity = routeIdentity_;
  }
  // A null function tells the caller that this installation cannot prove its device.
  if (!identity) return nullptr;
  // The closure shares ownership of the identity, so a signer handed out earlier keeps working
  // independently of this object.
  return [identity](std::string_view endpoint, std::string_view challenge, std::string_view room,
                    std::string_view sender) { return identity->Sign(endpoint, challenge, room, sender); };
}

namespace {

std::string textArg(const nlohmann::json& args, size_t i) {
  // A missing argument, one of another type and arguments that did not parse all read as "", so
  // callers need no separate check.
  return args.is_array() && i < args.size() && args[i].is_string() ? args[i].get<std::string>() : std::string();
}

Result<std::string> infoResult(const Result<auth::MembershipInfo>& r) {
  if (!r) return Fail(r.error());
  return auth::MembershipInfoJSON(*r);
}

}  // namespace

std::optional<Result<std::string>> AppAccount::Call(std::string_view op, std::string_view argsJson) {
  static const std::string_view kOps[] = {"BeginManualLogin", "CancelLogin", "GetMembershipInfo",
                                          "HandleAuthDeepLink", "LoginByApikey", "LogoutAuth",
                                          "OpenLoginKeyPage", "StartLogin"};
  // nullopt means that op does not belong to the account, which differs from a failed Result for
  // an operation that does.
  if (std::find(std::begin(kOps), std::end(kOps), op) == std::end(kOps)) return std::nullopt;
  // Browser login is not offered: the key is pasted instead.
  if (op == "StartLogin" || op == "HandleAuthDeepLink") return Fail(auth::ErrBrowserLogin);
  // Parsing without exceptions: malformed text yields a discarded value, which is not an array, so
  // textArg returns "" for each argument.
  const nlohmann::json args = nlohmann::json::parse(argsJson.empty() ? "[]" : argsJson, nullptr, false);
  std::shared_ptr<auth::LoginState> state = login();
  if (op == "GetMembershipInfo") {
    // Pages may ask before InitAuth has finished; they get a plain signed-out state instead of an
    // error.
    if (!state) {
      auth::MembershipInfo none;
      none.Status = "signed_out";
      none.LoginHint = "未登录";
      return auth::MembershipInfoJSON(none);
    }
    return auth::MembershipInfoJSON(state->GetMembershipInfo());
  }
  if (op == "CancelLogin") {
    // With no login state there is nothing to cancel, and the call still succeeds.
    if (state) state->CancelLogin(textArg(args, 0));
    return std::string("null");
  }
  // The operations below all need the login state, so this check has to stay ahead of them.
  if (!state) return Fail(auth::ErrLoginNotReady);
  if (op == "BeginManualLogin") {
    auto id = state->BeginManualLogin();
    if (!id) return Fail(id.error());
    return nlohmann::json(*id).dump();
  }
  if (op == "LoginByApikey") {
    std::string key = textArg(args, 0);
    auto r = infoResult(state->LoginByApikey(key, textArg(args, 1)));
    // The wipe waits until the login call has returned, because LoginByApikey reads this very
    // string; r is complete by then.
    SecureWipe(key);
    return r;
  }
  // Two operations remain here. A new name in kOps without a branch of its own above would end up
  // opening the key page.
  Status st = op == "LogoutAuth" ? state->LogoutAuth() : state->OpenLoginKeyPage();
  if (!st) return Fail(st.error());
  return std::string("null");
}

}  // namespace pelorvane::app
