// The App as the online policy sees it (app_online_transfer_host.cpp).
#pragma once

#include <memory>

#include "app/online/online_transfer.h"

namespace pelorvane::app {

class App;

// A forwarding adapter with no state of its own beyond the reference. It takes no lock in its
// methods; callers must not hold the App's mu_ across them, as the locking rule of OnlineTransfer
// demands.
class AppOnlineTransferHost final : public OnlineTransferHost {
 public:
  // The online policy of app, which outlives it.
  static std::unique_ptr<OnlineTransfer> New(App& app);

  // Public because New builds the host through std::make_unique, which cannot reach a private
  // constructor.
  explicit AppOnlineTransferHost(App& app) : app_(app) {}
  const Context& lifeContext() const override;
  std::shared_ptr<Clock> clock() const override;
  Status writeSignal(const Context& ctx, std::string_view kind, std::string_view room, std::string_view sender,
                     const common::JsonValue& payload) override;
  void emitEvent(std::string_view name, std::string_view payloadJson) override;
  bool spawnPeerTask(std::string name, std::function<void()> fn) override;
  bool spawnBackground(std::string name, std::function<void()> fn) override;
  bool sleepOnAppClock(Duration d) override;
  Status checkTransferTask(const TaskRef& task) override;
  bool isTaskTerminated() override;
  std::string terminationReason() const override;
  size_t relayPeerCount() override;
  std::filesystem::path onlineDeliveryDir() const override;
  std::shared_ptr<OnlineRoutes> onlineRoutes() override;

 private:
  // Not owned, and a reference cannot be reset, so the host must be gone before the App is.
  App& app_;
};

}  // namespace pelorvane::app
