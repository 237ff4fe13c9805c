// A child process that holds a file open, for the busy cases.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace pelorvane::folder::testing {

// A child that opens the file for writing (">>") or reading ("<"), says
// "ready" and holds it until its standard input closes.
class FileHolder {
 public:
  FileHolder(const std::filesystem::path& file, const std::string& redirect, const std::filesystem::path& log)
      : log_(log) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    writeEnd_ = p[1];
    const std::string script = "exec 3" + redirect + "\"$1\"; echo ready; read x";
    pid_ = pelorvane::testing::SpawnLogged({"/bin/sh", "-c", script, "sh", file.string()}, log.string(), p[0]);
    ::close(p[0]);
  }
  ~FileHolder() { Release(); }
  bool Ready() const { return pelorvane::testing::ReadText(log_).find("ready") != std::string::npos; }
  void Release() {
    if (writeEnd_ >= 0) ::close(writeEnd_);
    writeEnd_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool Started() const { return pid_ > 0; }

 private:
  std::filesystem::path log_;
  int writeEnd_ = -1;
  pid_t pid_ = -1;
};

}  // namespace pelorvane::folder::testing
