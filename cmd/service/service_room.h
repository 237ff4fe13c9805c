// The service's membership in its room: the join through the project's
// signalling dial, the relay capacity it advertises, and the leases of the
// server's tunnel assignments naming this relay.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/task.h"
#include "config/headless_config.h"

namespace pelorvane::core {
struct NetworkProfile;
}
namespace pelorvane::websocket {
class Conn;
}

namespace pelorvane::service {

class ServiceRelay;

class ServiceRoom {
 public:
  using LogFunc = std::function<void(std::string_view)>;
  ServiceRoom(ServiceRelay& relay, LogFunc log);
  ~ServiceRoom();

  // Joins cfg's room on its server while relaying is on (a change of room,
  // server or relay state rejoins); leaves it otherwise.
  void Apply(const config::HeadlessConfig& cfg);
  // Sends the relay capacity again (after the listener changed).
  void Advertise();
  void Stop();
  bool Connected() const { return connected_.load(); }

 private:
  void run(const Context& ctx, config::HeadlessConfig cfg);
  void readLoop(const std::shared_ptr<websocket::Conn>& conn, const config::HeadlessConfig& cfg);
  Status sendNetworkModel(const std::shared_ptr<websocket::Conn>& conn, const config::HeadlessConfig& cfg);
  // A member's "p2p_relay" request to this relay: accepted while the
  // listener runs, refused otherwise.
  void answerRelayRequest(const std::shared_ptr<websocket::Conn>& conn, const config::HeadlessConfig& cfg,
                          const std::string& requester, const nlohmann::json& request);

  ServiceRelay& relay_;
  LogFunc log_;
  std::mutex mu_;
  config::HeadlessConfig cfg_;
  bool joined_ = false;  // a member task runs for cfg_
  CancelFunc cancel_;
  std::shared_ptr<websocket::Conn> conn_;
  std::atomic<bool> connected_{false};
  TaskGroup tasks_;
};

}  // namespace pelorvane::service
