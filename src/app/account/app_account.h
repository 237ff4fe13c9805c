// The account service of the App: the API-key store, the account HTTP
// client, the login state the pages drive, and this installation's route
// identity, with which room joins prove the device.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "app/services.h"
#include "core/installroot/paths.h"

namespace pelorvane::auth {
class APIKeyStore;
class HTTPClient;
class LoginState;
class OnlineRouteIdentity;
}  // namespace pelorvane::auth

namespace pelorvane::app {

class App;

// Where the API key's file lies: the hidden folder's "auth/conf.ini" of an
// installation, else the storage folder's "conf.ini".
std::filesystem::path APIKeyFilePath(const std::optional<core::installroot::Paths>& install,
                                     const std::filesystem::path& storage);

class AppAccount : public Account {
 public:
  AppAccount();
  ~AppAccount() override;
  void Bind(App* app) { app_.store(app); }
  bool Built() const override { return true; }
  // Builds the key store, the account client, the login state and the route
  // identity (no file is touched).
  void InitAuth() override;
  // Closes the login state; answers still in flight are dropped.
  void StopAuthFlow() override;
  RouteDeviceSigner RouteSigner() override;
  std::optional<Result<std::string>> Call(std::string_view op, std::string_view argsJson) override;

  // The account client (none before InitAuth).
  std::shared_ptr<auth::HTTPClient> HTTP();
  std::shared_ptr<auth::HTTPClient> AccountHTTP() override { return HTTP(); }
  std::shared_ptr<auth::LoginState> AccountLogin() override { return login(); }

 private:
  void log(std::string_view line);
  std::shared_ptr<auth::LoginState> login();

  std::atomic<App*> app_{nullptr};
  std::mutex mu_;
  std::shared_ptr<auth::APIKeyStore> store_;
  std::shared_ptr<auth::HTTPClient> http_;
  std::shared_ptr<auth::LoginState> login_;
  std::shared_ptr<const auth::OnlineRouteIdentity> routeIdentity_;
};

}  // namespace pelorvane::app
