// The headless shell: serves the embedded page and the bridge on 127.0.0.1
// behind a random token (in the page URL, then a same-site cookie), bound
// calls over HTTP POST and events over server-sent events. Dialogs without a
// scripted answer show in the page as the shell's own chooser.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "shell/bindings.h"
#include "shell/shell.h"

namespace pelorvane::shell {

class HeadlessShell {
 public:
  struct Hooks {
    std::function<void()> pageReady;  // a page's bridge is connected
    std::function<void()> quit;       // the page or the App asked to close
  };

  HeadlessShell(const ShellOptions& opts, Bindings& bindings, Hooks hooks);
  ~HeadlessShell();
  HeadlessShell(const HeadlessShell&) = delete;
  HeadlessShell& operator=(const HeadlessShell&) = delete;

  // Listens on 127.0.0.1 (opts.port, or a free one).
  Status Start();
  // Closes every connection, waits for running calls, and makes the window inert.
  void Stop();

  uint16_t Port() const;
  const std::string& Token() const;
  // http://127.0.0.1:<port>/?token=<token>
  std::string Url() const;
  std::shared_ptr<Window> GetWindow() const;
  // The last text the page put on the clipboard.
  std::string Clipboard() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelorvane::shell
