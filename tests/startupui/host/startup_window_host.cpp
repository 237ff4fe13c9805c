// Opens the GTK start-up window for the window test. Modes:
//   show FILE    shows the window until FILE exists (at most 300 s) or the window ends, then closes it
//   close-early  closes the window at once, waits for its end
// Both print "shown=0" or "shown=1" when the window has ended; exit 77
// when no GTK window can be opened here.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "startupui/startup_window.h"

using namespace pelorvane;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
  if (auto code = startupui::RunChildIfRequested(argc, argv)) return *code;
  if (argc < 2) return 2;
  std::unique_ptr<startupui::View> view = startupui::NewGtkView();
  if (!view) {
    std::puts("no GTK window here");
    return 77;
  }
  startupui::View* raw = view.get();
  auto window = startupui::Window::Open(std::move(view));
  if (std::strcmp(argv[1], "close-early") == 0) {
    window->Close();
  } else if (std::strcmp(argv[1], "show") == 0 && argc >= 3) {
    window->Update(startupui::kPreparing, 20);
    std::printf("open\n");
    std::fflush(stdout);
    for (auto end = std::chrono::steady_clock::now() + 300s;
         std::chrono::steady_clock::now() < end && !std::filesystem::exists(argv[2]) && !raw->Done().Fired();)
      std::this_thread::sleep_for(50ms);
    window->Close();
  } else {
    return 2;
  }
  if (!raw->Done().WaitFor(60s)) {
    std::puts("the window never ended");
    return 1;
  }
  std::printf("shown=%d\n", raw->EverShown() ? 1 : 0);
  return 0;
}
