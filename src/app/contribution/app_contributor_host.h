// The App's side of the relay contribution: what the contributor asks of it.
#pragma once

#include <memory>

#include "app/contribution/relay_contributor.h"

namespace pelorvane::app {

class App;

std::unique_ptr<RelayContributorHost> NewAppContributorHost(App& app);

}  // namespace pelorvane::app
