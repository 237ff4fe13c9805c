// Where the part-store stages of the online routes find their stores
// (online/app_online_cloud.cpp); the program entry sets them in AppOptions.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "online/part_transfer.h"

namespace pelorvane::app {

struct OnlinePartStores {
  using Body = std::function<Status(online::OnlinePartStore& store)>;
  // Channel "mysql": obtains the grant for the direction, opens the store,
  // runs body with it and closes it whatever the result. Unset: the granted
  // MySQL store.
  std::function<Status(const Context& ctx, std::string_view direction, const online::OnlineCloudPlan& plan,
                       const Body& body)>
      mysql;
  // The other channels: the HTTPS store for the plan's base URL, channel,
  // object download host, attempt ID and role token, with its verification
  // heartbeat; its error ends the stage unchanged. Unset: the transfer
  // service's store.
  struct HTTPStore {
    std::unique_ptr<online::OnlinePartStore> store;
    online::BeginPriorityVerification beginPriority;
  };
  std::function<Result<HTTPStore>(const online::OnlineCloudPlan& plan)> https;
};

}  // namespace pelorvane::app
