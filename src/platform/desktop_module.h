// The desktop toolkit's parts of the program are modules beside the
// executable, loaded only when their window opens, so a process that never
// shows one maps neither toolkit: the main window on WebKitGTK, and the
// start-up window on GTK (which runs in a child process of its own).
#pragma once

#include <string_view>

#include "base/error.h"

namespace pelorvane::platform {

enum class DesktopModule {
  Window,         // "pelorvane-window.so"
  StartupWindow,  // "pelorvane-startup-window.so"
};

// Raised whenever an entry point below changes; each module exports it as
// "pelorvane_desktop_module_abi", and a module of another ABI is not used.
inline constexpr int kDesktopModuleAbi = 2;

// Entry points (extern "C" in the modules).
inline constexpr const char* kWindowDisplayPresent = "pelorvane_window_display_present";
inline constexpr const char* kWindowRun = "pelorvane_window_run";
inline constexpr const char* kStartupWindowRun = "pelorvane_startup_window_run";
// int (const char* title, const char* text): an error message box, modal,
// until the user closes it; 0 once shown, else the box could not open.
inline constexpr const char* kStartupMessageBox = "pelorvane_startup_message_box";

// Whether a graphical display is named for this process (DISPLAY or
// WAYLAND_DISPLAY); whether it opens only the module can tell.
bool DisplayNamed();

// The module's file name.
std::string_view DesktopModuleFile(DesktopModule m);

// Whether the module's file exists beside the executable (nothing is loaded).
bool DesktopModulePresent(DesktopModule m);

// The module's entry point `name`; the module is loaded on the first call,
// from the executable's own folder only. An error says why it is missing.
Result<void*> DesktopModuleSymbol(DesktopModule m, const char* name);

}  // namespace pelorvane::platform
