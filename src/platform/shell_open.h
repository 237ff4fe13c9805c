// Opening a folder in the desktop's file manager, or a web address in the
// user's browser (xdg-open). The call starts the program and returns; a
// background task reaps it.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelorvane::platform {

class ShellOpener {
 public:
  virtual ~ShellOpener() = default;
  // Shows an existing folder (absolute path); an error when the file manager
  // cannot be started.
  virtual Status OpenFolder(const std::filesystem::path& folder) = 0;
  // Opens an http or https address; an error for any other text or when the
  // browser cannot be started.
  virtual Status OpenURL(std::string_view url) = 0;
};

// Starts "xdg-open <folder>" (or the given program), never through a shell.
class XdgShellOpener : public ShellOpener {
 public:
  explicit XdgShellOpener(std::string program = "xdg-open") : program_(std::move(program)) {}
  Status OpenFolder(const std::filesystem::path& folder) override;
  Status OpenURL(std::string_view url) override;

 private:
  Status start(std::string arg);
  std::string program_;
};

std::shared_ptr<ShellOpener> SystemShellOpener();

// Records the folders and answers with a scripted result.
class FakeShellOpener : public ShellOpener {
 public:
  Status OpenFolder(const std::filesystem::path& folder) override {
    std::lock_guard lk(mu_);
    opened_.push_back(folder);
    return result_;
  }
  Status OpenURL(std::string_view url) override {
    std::lock_guard lk(mu_);
    urls_.emplace_back(url);
    return result_;
  }
  std::vector<std::string> URLs() const {
    std::lock_guard lk(mu_);
    return urls_;
  }
  void SetResult(Status s) {
    std::lock_guard lk(mu_);
    result_ = std::move(s);
  }
  std::vector<std::filesystem::path> Opened() const {
    std::lock_guard lk(mu_);
    return opened_;
  }

 private:
  mutable std::mutex mu_;
  Status result_;
  std::vector<std::filesystem::path> opened_;
  std::vector<std::string> urls_;
};

}  // namespace pelorvane::platform
