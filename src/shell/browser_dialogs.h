// Internal to the headless shell: file, folder and message dialogs put to the
// user in the browser. A dialog waits here until a page of the shell answers
// it (the shell's own chooser page at /__pv/chooser.html), its context ends
// or the shell closes; the chooser lists folders only while a file or folder
// dialog waits.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "shell/bridge_protocol.h"
#include "shell/dialog_script.h"
#include "shell/shell.h"

namespace pelorvane::shell::internal {

inline constexpr size_t kMaxOpenBrowserDialogs = 8;
inline constexpr size_t kMaxListedEntries = 5000;

class BrowserDialogs {
 public:
  // notify(event, dataJson) tells the pages that a dialog opened or closed;
  // pages() counts the pages connected now.
  BrowserDialogs(std::function<void(std::string_view event, std::string dataJson)> notify,
                 std::function<size_t()> pages)
      : notify_(std::move(notify)), pages_(std::move(pages)) {}

  Result<std::string> OpenFile(const Context& ctx, const OpenDialogOptions& opts);
  Result<std::string> OpenDirectory(const Context& ctx, const OpenDialogOptions& opts);
  Result<std::string> Message(const Context& ctx, const MessageDialogOptions& opts);

  // A page's request {"op": "get"|"list"|"answer"|"cancel", "id": n, ...}.
  Reply Handle(std::string_view body);
  // The IDs of the dialogs waiting, oldest first.
  std::vector<uint64_t> Open() const;
  // Every waiting dialog is cancelled, and later ones cancel at once.
  void Close();

 private:
  struct Dialog {
    DialogKind kind;
    std::string title, message;
    OpenDialogOptions file;
    std::vector<std::string> buttons;
    std::string defaultButton, cancelValue;
    std::string startDir;
    bool done = false;
    Result<std::string> answer;
  };
  Result<std::string> ask(const Context& ctx, Dialog d);
  Reply describe(uint64_t id, const Dialog& d) const;
  Reply list(const Dialog& d, const std::string& path, int filter) const;
  Reply answer(uint64_t id, Dialog& d, const std::string& value);
  void finish(uint64_t id, Dialog& d, Result<std::string> value);

  std::function<void(std::string_view, std::string)> notify_;
  std::function<size_t()> pages_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Dialog*> open_;
  uint64_t nextId_ = 1;
  bool closed_ = false;
};

}  // namespace pelorvane::shell::internal
