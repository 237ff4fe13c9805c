// The dialogs of the headless shell: answers queued by a test (or a script
// file) in place of a user. OpenFile, OpenDirectory and Message cancel a
// dialog with no queued answer; the headless shell asks Next first and puts
// a dialog without one to the user in the browser.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "shell/shell.h"

namespace pelorvane::shell {

enum class DialogKind { OpenFile, OpenDirectory, Message };

class DialogScript {
 public:
  struct Asked {
    DialogKind kind;
    std::string title;
    std::string message;  // message dialogs only
  };

  // Queues the answer for the next dialog of that kind: a path, or the
  // label of the button chosen.
  void Answer(DialogKind kind, std::string value);
  // Queues a failure for the next dialog of that kind.
  void Fail(DialogKind kind, std::string message);
  // Reads answers from a JSON file: [{"kind": "file"|"directory"|"message",
  // "value": "..."}, ...] (at most 1 MiB).
  Status Load(const std::string& path);

  // The queued answer for a dialog of that kind, if any; every dialog asked
  // is recorded either way.
  std::optional<Result<std::string>> Next(DialogKind kind, std::string title, std::string message = "");

  Result<std::string> OpenFile(const OpenDialogOptions& opts);
  Result<std::string> OpenDirectory(const OpenDialogOptions& opts);
  Result<std::string> Message(const MessageDialogOptions& opts);

  // Every dialog asked so far, oldest first.
  std::vector<Asked> History() const;

 private:
  struct Entry {
    DialogKind kind;
    std::string value;
    bool failure;
  };
  mutable std::mutex mu_;
  std::deque<Entry> queue_;
  std::vector<Asked> history_;
};

}  // namespace pelorvane::shell
