#pragma once
// Include only from sources built with GTK.
#include <gtk/gtk.h>

namespace pelorvane::platform {

// Opens the default display for GTK. A busy display server can refuse a
// connection for a moment, so this tries a few times, 200 ms apart.
inline bool OpenGtkDisplay() {
  for (int attempt = 0; attempt < 10; ++attempt) {
    if (gtk_init_check(nullptr, nullptr)) return true;
    g_usleep(200 * 1000);
  }
  return false;
}

}  // namespace pelorvane::platform
