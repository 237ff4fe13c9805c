/*
 * Loads modules that lie beside the executable and looks up entry points in them. Each module has
 * one static slot that keeps either its handle or the text of what went wrong. A symbol lookup
 * fills the slot on first use, while the presence check looks only at the file.
 */
#include "platform/desktop_module.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>

#include "platform/executable.h"

namespace pelorvane::platform {
namespace {

Result<std::string> modulePath(DesktopModule m) {
  auto dir = ExecutableDir();
  if (!dir) return Fail(dir.error());
  return (*dir / DesktopModuleFile(m)).string();
}

struct Loaded {
  std::once_flag once;
  void* handle = nullptr;
  std::string error;
};

Loaded& load(DesktopModule m) {
  static Loaded loaded[2];
  Loaded& l = loaded[m == DesktopModule::Window ? 0 : 1];
  // An early return also counts as done, so a failed load is not tried again: later calls get the
  // stored error even if the file has appeared since. Concurrent first callers wait here and then
  // read a finished slot.
  std::call_once(l.once, [&] {
    auto path = modulePath(m);
    if (!path) {
      l.error = path.error().Message();
      return;
    }
    // RTLD_NOW resolves functions up front, so a missing one fails here with a message and not
    // later in the middle of a call.
    void* h = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* e = ::dlerror();
      l.error = e ? e : "cannot load " + *path;
      return;
    }
    const auto* abi = static_cast<const int*>(::dlsym(h, "pelorvane_desktop_module_abi"));
    // Checked before the handle is stored, so no entry point of a mismatched module is handed out.
    if (!abi || *abi != kDesktopModuleAbi) {
      l.error = *path + " belongs to another build of the program";
      ::dlclose(h);
      return;
    }
    l.handle = h;  // stays loaded: the toolkit is never unloaded
  });
  return l;
}

}  // namespace

bool DisplayNamed() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(name);
    if (v && *v) return true;
  }
  return false;
}

std::string_view DesktopModuleFile(DesktopModule m) {
  return m == DesktopModule::Window ? "pelorvane-window.so" : "pelorvane-startup-window.so";
}

bool DesktopModulePresent(DesktopModule m) {
  auto path = modulePath(m);
  struct stat st{};
  return path && ::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<void*> DesktopModuleSymbol(DesktopModule m, const char* name) {
  const Loaded& l = load(m);
  if (!l.handle) return Failf("{}: {}", DesktopModuleFile(m), l.error);
  void* sym = ::dlsym(l.handle, name);
  if (!sym) return Failf("{}: no {}", DesktopModuleFile(m), name);
  return sym;
}

}  // namespace pelorvane::platform
