// The desktop shell: a web-view window where a display exists, else a
// headless shell serving the same page and bridge on 127.0.0.1. Both run the
// application's start-up, document-ready and shutdown callbacks, forward the
// page's bound calls to Bindings and the back end's events to the page.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "shell/bindings.h"
#include "shell/single_instance.h"

namespace pelorvane::shell {

class DialogScript;

struct Rgba {
  uint8_t r = 255, g = 255, b = 255, a = 255;
};

// A file-type filter of the open-file dialog; pattern is "*.txt;*.md".
struct FileFilter {
  std::string displayName;
  std::string pattern;
};

struct OpenDialogOptions {
  std::string defaultDirectory;
  std::string defaultFilename;
  std::string title;
  std::vector<FileFilter> filters;
  bool showHiddenFiles = false;
  bool canCreateDirectories = false;
};

enum class MessageKind { Info, Warning, Error, Question };

struct MessageDialogOptions {
  MessageKind type = MessageKind::Info;
  std::string title;
  std::string message;
  // Button labels in order; empty means one "OK" button.
  std::vector<std::string> buttons;
  std::string defaultButton;
  // Answered when the dialog is closed without a button.
  std::string cancelButton;
};

// What the application may ask of the running shell. Safe to call from any
// thread; after the shell has closed every call is a no-op (dialogs answer
// "cancelled").
class Window {
 public:
  virtual ~Window() = default;
  // Events to the page.
  virtual EventSink& Events() = 0;
  // The chosen path, or "" when the user cancelled.
  virtual Result<std::string> OpenFileDialog(const Context& ctx, const OpenDialogOptions& opts) = 0;
  virtual Result<std::string> OpenDirectoryDialog(const Context& ctx, const OpenDialogOptions& opts) = 0;
  // The label of the button chosen (the cancel button when closed).
  virtual Result<std::string> MessageDialog(const Context& ctx, const MessageDialogOptions& opts) = 0;
  // Asks the shell to close; Run then runs the shutdown callback and returns.
  virtual void Quit() = 0;
  virtual void Show() = 0;
  virtual void Unminimise() = 0;
  virtual void Minimise() = 0;
  // A plain line in the shell's log (standard error).
  virtual void PrintLog(std::string_view line) = 0;
};

// Life-cycle callbacks. Each runs on a task of its own (never on the UI
// loop), so it may block. ctx ends when the shell begins to close.
struct Callbacks {
  // Runs once when the shell is up; the page may load meanwhile.
  std::function<void(const Context& ctx, const std::shared_ptr<Window>& window)> onStartup;
  // Runs each time a page has loaded its bridge (again after a reload).
  std::function<void(const Context& ctx, const std::shared_ptr<Window>& window)> onDomReady;
  // Runs once after onStartup and every onDomReady have returned, before Run returns.
  std::function<void(const Context& ctx)> onShutdown;
  // The arguments (without program path) of a later start of the program.
  std::function<void(std::vector<std::string> args)> onSecondInstance;
};

enum class ShellMode {
  Auto,      // a window when a display is present, else headless
  Window,    // fail when no window can be opened
  Headless,
};

struct ShellOptions {
  std::string title;
  int width = 1280, height = 800;
  int minWidth = 0, minHeight = 0;  // 0: none
  int maxWidth = 0, maxHeight = 0;  // 0: none
  bool frameless = false;
  Rgba background;
  bool fileDrop = false;

  // Single-instance lock: empty means none. A later start with the same
  // identifier hands its arguments to the first and Run returns at once.
  std::string singleInstanceId;
  // Arguments handed over when this start is not the first (without the program path).
  std::vector<std::string> args;
  // Folder of the lock and socket; default $XDG_RUNTIME_DIR, else a 0700
  // folder per user under /tmp.
  std::string runtimeDir;

  ShellMode mode = ShellMode::Auto;

  // Headless shell.
  uint16_t port = 0;  // 0: a free port
  // Told the page URL (with its token) once listening; default prints it on standard output.
  std::function<void(const std::string& url)> onListening;
  // When set, the URL is also written to this file (mode 0600).
  std::string urlFile;
  // Answers the dialogs of the headless shell first; a dialog without an
  // answer there is put to the user in the browser page.
  std::shared_ptr<DialogScript> dialogs;
  // Opens URLs the page asks for; default: the window uses xdg-open, the
  // headless shell prints the URL on standard error.
  std::function<void(const std::string& url)> openUrl;

  // SIGINT and SIGTERM close the shell in order while Run runs.
  bool handleSignals = true;
};

// The client's main window: title, size and its limits, frame, background
// and file drop.
ShellOptions MainWindowOptions();

// Whether a window can be opened here: built with the web view and the
// display opens. Call from the main thread (it initialises the toolkit).
bool WindowAvailable();

// This start's place under the single-instance lock, decided before the
// program does anything else that a second start must not do.
struct InstanceClaim {
  // Another instance runs and was handed opts.args: this start ends.
  bool handedOver = false;
  // Held while this start runs (none without an identifier).
  std::unique_ptr<SingleInstance> lock;
};

// Takes the lock named opts.singleInstanceId (always first when it is empty).
Result<InstanceClaim> ClaimInstance(const ShellOptions& opts);

// Runs the shell until it closes. Call from the main thread. Returns an error
// when the shell could not start; a start that handed its arguments to the
// running instance returns Ok at once without running any callback.
Status Run(const ShellOptions& opts, Bindings& bindings, Callbacks callbacks);
// The same with the claim taken beforehand (handed over: returns Ok at once).
Status Run(const ShellOptions& opts, Bindings& bindings, Callbacks callbacks, InstanceClaim claim);

}  // namespace pelorvane::shell
