// The App as the room's direct connectivity sees it (app_room_direct_host.cpp).
#pragma once

#include <memory>

#include "app/direct/room_direct.h"

namespace pelorvane::app {

// Declares the adapter that implements RoomDirect's host interface on top of the App. New is the
// way in: it makes the adapter, gives it to a RoomDirect as owned host and returns that object.
// From then on RoomDirect reaches sockets, logs, background work and task checks through these
// overrides.
class App;

class AppRoomDirectHost final : public RoomDirectHost {
 public:
  // The room's direct connectivity of app, which outlives it.
  static std::unique_ptr<RoomDirect> New(App& app);

  explicit AppRoomDirectHost(App& app) : app_(app) {}
  const Context& lifeContext() const override;
  std::shared_ptr<Clock> clock() const override;
  DirectConnectivity& direct() override;
  std::shared_ptr<const config::AppConfig> appConfig() const override;
  std::string clientID() const override;
  void windowLog(std::string_view line) override;
  void writeLog(std::string_view line) override;
  void stdLog(std::string_view line) override;
  void emitEventValues(std::string_view name, const nlohmann::json& values) override;
  std::shared_ptr<SignalConn> currentSocket() override;
  // The pointer stays the App's; callers lock it but never free it.
  std::mutex* socketWriteMu() override;
  Status writeWS(std::string_view messageJson) override;
  std::string currentGroup() const override;
  common::SignalMessage deviceProfileJoinMessage(std::string_view room, std::string_view natType,
                                                 std::string_view ip) const override;
  void sendNetworkModelIfReady() override;
  void spawnBackground(std::string name, std::function<void()> fn) override;
  bool spawnRoomTask(std::string name, std::function<void()> fn) override;
  Status checkTransferTask(const TaskRef& task) override;
  bool isTaskTerminated() override;
  void refreshTaskP2PPath(const TaskRef& task) override;
  // Empty when the path is not known, which the handshake counts as not confirmed.
  std::optional<std::string> currentP2PPathTransport() override;
  Status executeP2PTransfer(const TaskRef& task) override;

 private:
  // A plain reference, so the App has to outlive the adapter and the RoomDirect that owns it.
  App& app_;
};

}  // namespace pelorvane::app
