// A program that runs the shell around a small fake application, for the
// browser and window tests. Options:
//   --mode auto|window|headless   --single-instance ID   --runtime-dir DIR
//   --url-file FILE   --ready-file FILE (written when a page's bridge is up)
//   --dialog-script FILE   and any other arguments are handed over as is.
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "shell/dialog_script.h"
#include "shell/shell.h"

using namespace pelorvane;
using nlohmann::json;

namespace {

// Stands in for the application behind the shell: pages reach it through Call, and the callbacks
// set up in main hand it the window and the arguments of later starts. mu_ guards window_ and
// secondArgs_, while counter_ is atomic and needs no lock.
class FakeApp : public shell::Bindings {
 public:
  std::vector<std::string> OperationNames() const override {
    return {"Echo", "Add", "Fail", "Emit", "Increment", "Counter", "SecondInstanceArgs", "SelectFile"};
  }

  // Takes the arguments as JSON text and answers with JSON text. Parsing runs with exceptions off,
  // so malformed input becomes a discarded value that the array check refuses along with objects
  // and plain values.
  Result<std::string> Call(std::string_view name, std::string_view argsJson) override {
    json args = json::parse(argsJson, nullptr, false);
    if (!args.is_array()) return Fail("arguments must be an array");
    // Returns the whole argument array, not its first element: ["a"] comes back as ["a"].
    if (name == "Echo") return args.dump();
    if (name == "Add") {
      if (args.size() != 2 || !args[0].is_number() || !args[1].is_number()) {
        return Fail("Add: arguments must be two numbers");
      }
      // Both numbers are added as doubles, so 1 and 2 give 3.0 rather than 3.
      return json(args[0].get<double>() + args[1].get<double>()).dump();
    }
    if (name == "Fail") return Fail("操作失败: boom");
    if (name == "Emit") {
      if (args.size() != 2 || !args[0].is_string()) return Fail("Emit: arguments must be a name and a value");
      auto w = window();
      if (!w) return Fail("Emit: shell not started");
      // The value is serialised again, so a text argument x is passed on as "x" with its quotes.
      w->Events().Emit(args[0].get<std::string>(), args[1].dump());
      return std::string("null");
    }
    if (name == "Increment") {
      if (!args.empty()) return Fail("Increment: takes no arguments");
      // The incremented value itself is returned, so two calls at the same time get different
      // numbers.
      return json(++counter_).dump();
    }
    if (name == "Counter") return json(counter_.load()).dump();
    if (name == "SecondInstanceArgs") {
      std::lock_guard lk(mu_);
      return json(secondArgs_).dump();
    }
    if (name == "SelectFile") {
      auto w = window();
      if (!w) return Fail("SelectFile: shell not started");
      auto path = w->OpenFileDialog(Context::Background(), shell::OpenDialogOptions{.title = "选择文件"});
      if (!path) return Fail(path.error());
      return json(*path).dump();
    }
    return Failf("{}: not available", name);
  }

  void SetWindow(std::shared_ptr<shell::Window> w) {
    std::lock_guard lk(mu_);
    window_ = std::move(w);
  }
  // The arguments are stored before the event goes out, so a page that answers the event by
  // calling SecondInstanceArgs finds the new list. The inner block releases mu_ first because
  // window() locks the same non-recursive mutex and would otherwise deadlock.
  void SecondInstance(std::vector<std::string> args) {
    {
      std::lock_guard lk(mu_);
      secondArgs_ = args;
    }
    if (auto w = window()) w->Events().Emit("second_instance", json(args).dump());
  }

 private:
  // Hands out a copy of the pointer, so the caller's window stays alive without the lock even if
  // SetWindow(nullptr) runs meanwhile.
  std::shared_ptr<shell::Window> window() {
    std::lock_guard lk(mu_);
    return window_;
  }
  std::mutex mu_;
  std::shared_ptr<shell::Window> window_;
  std::vector<std::string> secondArgs_;
  std::atomic<int> counter_{0};
};

}  // namespace

int main(int argc, char** argv) {
  shell::ShellOptions opts = shell::MainWindowOptions();
  std::string readyFile, dialogScript;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the following argument by advancing i, so a value is not read again as an option.
    // An option at the very end gets an empty text.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--mode") {
      std::string m = next();
      // Any other value, a missing one included, selects Auto.
      opts.mode = m == "window" ? shell::ShellMode::Window
                  : m == "headless" ? shell::ShellMode::Headless
                                    : shell::ShellMode::Auto;
    } else if (a == "--single-instance") {
      opts.singleInstanceId = next();
    } else if (a == "--runtime-dir") {
      opts.runtimeDir = next();
    } else if (a == "--url-file") {
      opts.urlFile = next();
    } else if (a == "--ready-file") {
      readyFile = next();
    } else if (a == "--dialog-script") {
      dialogScript = next();
    } else {
      opts.args.push_back(a);
    }
  }
  // The script is loaded before the shell starts; a failure ends with exit code 2, while a failed
  // run gives 1.
  if (!dialogScript.empty()) {
    opts.dialogs = std::make_shared<shell::DialogScript>();
    if (auto s = opts.dialogs->Load(dialogScript); !s) {
      std::fprintf(stderr, "%s\n", s.error().Message().c_str());
      return 2;
    }
  }
  FakeApp app;
  shell::Callbacks cb;
  cb.onStartup = [&](const Context&, const std::shared_ptr<shell::Window>& w) { app.SetWindow(w); };
  cb.onDomReady = [&](const Context&, const std::shared_ptr<shell::Window>&) {
    if (!readyFile.empty()) std::ofstream(readyFile) << "ready\n";
  };
  cb.onShutdown = [&](const Context&) {
    // From here on, Emit and SelectFile answer "shell not started".
    app.SetWindow(nullptr);
    std::fprintf(stderr, "shutdown done\n");
  };
  cb.onSecondInstance = [&](std::vector<std::string> args) { app.SecondInstance(std::move(args)); };
  if (auto s = shell::Run(opts, app, cb); !s) {
    std::fprintf(stderr, "Error: %s\n", s.error().Message().c_str());
    return 1;
  }
  return 0;
}
