// The account service of the App. For now it holds this installation's route
// identity, with which room joins prove the device; the login and the key
// store come later.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "app/services.h"

namespace pelorvane::auth {
class OnlineRouteIdentity;
}

namespace pelorvane::app {

class App;

class AppAccount : public Account {
 public:
  void Bind(App* app) { app_.store(app); }
  bool Built() const override { return true; }
  // Makes the route identity of this installation (no file is touched).
  void InitAuth() override;
  void StopAuthFlow() override;
  RouteDeviceSigner RouteSigner() override;

 private:
  void log(std::string_view line);

  std::atomic<App*> app_{nullptr};
  std::mutex mu_;
  std::shared_ptr<const auth::OnlineRouteIdentity> routeIdentity_;
};

}  // namespace pelorvane::app
