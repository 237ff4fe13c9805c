// The offline rooms' host of the App.
#pragma once

#include <memory>

#include "app/offline/offline_rooms.h"

namespace pelorvane::app {

class App;

// The host that reaches app's account, room, offers, window, paths and log;
// app outlives the offline rooms it is given to.
std::unique_ptr<OfflineRoomsHost> NewAppOfflineHost(App& app);

}  // namespace pelorvane::app
