// The window is a module beside the program (platform/desktop_module.h),
// loaded only when a display is named: without one the headless shell runs
// and no toolkit is mapped; with one that does not open, a window is refused
// with the reason and Auto mode runs headless.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>

#include "shell/shell.h"
#include "support/temp_dir.h"

namespace pelorvane::shell {
namespace {

class NoCalls : public Bindings {
 public:
  std::vector<std::string> OperationNames() const override { return {}; }
  Result<std::string> Call(std::string_view, std::string_view) override { return pelorvane::Fail("none"); }
};

bool toolkitMapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find("libwebkit2gtk") != std::string::npos || line.find("libgtk-3") != std::string::npos ||
        line.find("pelorvane-window.so") != std::string::npos)
      return true;
  return false;
}

// Runs the shell in Auto mode until its start-up callback has run; whether it did.
bool runsHeadless(NoCalls& app) {
  ShellOptions opts;
  opts.handleSignals = false;
  opts.onListening = [](const std::string&) {};
  std::atomic<bool> started{false};
  Callbacks cb;
  cb.onStartup = [&](const Context&, const std::shared_ptr<Window>& w) {
    started = true;
    w->Quit();
  };
  return shell::Run(opts, app, cb) && started;
}

TEST(DesktopModule, LoadedOnlyForANamedDisplayAndANoDisplayMeansHeadless) {
  NoCalls app;
  {
    testing::ScopedEnv x("DISPLAY", nullptr), w("WAYLAND_DISPLAY", nullptr);
    EXPECT_FALSE(WindowAvailable());
    EXPECT_TRUE(runsHeadless(app));
    EXPECT_FALSE(toolkitMapped());
  }
  // A display that is named but never opens (a socket that does not exist).
  testing::ScopedEnv x("DISPLAY", nullptr), w("WAYLAND_DISPLAY", "pv-no-such-wayland-socket");
  EXPECT_FALSE(WindowAvailable());
  ShellOptions opts;
  opts.handleSignals = false;
  opts.mode = ShellMode::Window;
  auto refused = shell::Run(opts, app, Callbacks{});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("no window can be opened here"), std::string::npos)
      << refused.error().Message();
  EXPECT_TRUE(runsHeadless(app));
}

}  // namespace
}  // namespace pelorvane::shell
