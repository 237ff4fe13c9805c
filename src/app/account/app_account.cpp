#include "app/account/app_account.h"

#include "app/app.h"
#include "auth/route_identity.h"
#include "platform/executable.h"
#include "platform/protected_data.h"
#include "platform/user_dirs.h"

namespace pelorvane::app {

namespace fs = std::filesystem;

void AppAccount::log(std::string_view line) {
  if (App* a = app_.load()) a->writeLog(line);
}

void AppAccount::InitAuth() {
  App* a = app_.load();
  if (!a) return;
  auto configDir = platform::UserConfigDir();
  auto protection = platform::DataProtection::ForCurrentUser();
  std::shared_ptr<auth::OnlineRouteIdentity> identity;
  if (configDir && protection) {
    // The installation the identity belongs to: its user-data folder, else
    // its root, else the program's folder.
    fs::path root;
    if (auto paths = a->installPaths(); paths && !paths->UserDataDir.empty()) {
      root = paths->UserDataDir;
    } else if (paths && !paths->Root.empty()) {
      root = paths->Root;
    } else if (auto exe = platform::ExecutableDir()) {
      root = *exe;
    }
    identity = auth::NewOnlineRouteIdentity(*configDir, root, std::move(*protection));
  }
  {
    std::lock_guard lk(mu_);
    routeIdentity_ = identity;
  }
  if (!identity) log("[auth] no route identity: the user's configuration folder is unknown");
  log("[auth] initAuth: sign-in not built yet");
}

void AppAccount::StopAuthFlow() { log("[auth] stopAuthFlow: sign-in not built yet"); }

Account::RouteDeviceSigner AppAccount::RouteSigner() {
  std::shared_ptr<const auth::OnlineRouteIdentity> identity;
  {
    std::lock_guard lk(mu_);
    identity = routeIdentity_;
  }
  if (!identity) return nullptr;
  return [identity](std::string_view endpoint, std::string_view challenge, std::string_view room,
                    std::string_view sender) { return identity->Sign(endpoint, challenge, room, sender); };
}

}  // namespace pelorvane::app
