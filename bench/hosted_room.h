// Two Apps of a room of the signalling double on the real clock, each with
// a fake plugin host of its own, for the benchmarks that run the App's
// plugin and adaptive stages.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/hub_client.h"
#include "app/transfer/transfer_signalling.h"
#include "support/transport_plugin_host_fake.h"

namespace pelorvane::app {

class HostedServices : public AppTransferServices {
 public:
  std::shared_ptr<pelorvane::testing::FakeTransportPluginHost> host =
      std::make_shared<pelorvane::testing::FakeTransportPluginHost>();
  std::shared_ptr<core::TransportPluginHost> TransportPluginManagerLocked() override { return host; }
};

struct HostedRoom {
  using Room = HubRoom<TransferSignalServices>;
  using Client = Room::Client;

  Room room;
  std::shared_ptr<HostedServices> upSvc = std::make_shared<HostedServices>(),
                                  downSvc = std::make_shared<HostedServices>();
  Client* up = nullptr;
  Client* down = nullptr;

  // Why the room is not ready; empty once "client_up" and "client_down"
  // have joined.
  std::string error;

  // The hub's options first when given.
  explicit HostedRoom(const std::optional<pelorvane::testing::HubOptions>& options = std::nullopt) {
    if (!room.start(&error)) {
      error = "signalling double: " + error;
      return;
    }
    if (options) room.hub().SetOptions(*options);
    up = &room.add("client_up", "pc-up", Clock::Real(), upSvc);
    upSvc->Bind(up->app.get());
    down = &room.add("client_down", "pc-down", Clock::Real(), downSvc);
    downSvc->Bind(down->app.get());
    if (!room.join(*up).empty() || !room.join(*down).empty()) error = "the clients did not join";
  }
};

}  // namespace pelorvane::app
