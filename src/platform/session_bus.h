// The desktop's session bus. Without one, GTK's settings store (dconf) and
// the accessibility bridge each warn on every use; the program keeps its
// settings in memory and runs without the bridge instead.
#pragma once

namespace pelorvane::platform {

// Whether a session bus is named (DBUS_SESSION_BUS_ADDRESS) or listens at
// $XDG_RUNTIME_DIR/bus.
bool SessionBusPresent();

// Without a session bus: GSETTINGS_BACKEND=memory and NO_AT_BRIDGE=1 unless
// they are set. Call first in main, before any thread starts.
void QuietDesktopWithoutSessionBus();

}  // namespace pelorvane::platform
