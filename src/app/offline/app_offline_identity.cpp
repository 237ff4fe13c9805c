// What an identity change asks of the offline rooms. The offline rooms keep
// no binding or receive of their own yet, so there is nothing to clear.
#include "app/app.h"

namespace pelorvane::app {

void App::clearOfflineRoomBinding() {}

void App::cancelOfflineReceives() {}

}  // namespace pelorvane::app
