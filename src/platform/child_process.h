// Hidden child processes started from an open program descriptor: the
// child leads a session and process group of its own, has only its three
// pipes open, is killed when the starting process ends however it ends
// (never to outlive the client), and is reaped by exactly one waiter.
// Killing reaches the whole group and never a reused process ID.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"

namespace pelorvane::platform {

struct ChildLaunch {
  int program = -1;               // the program file, open (not owned); started as it is
  std::string name;               // argv[0]
  std::vector<std::string> args;  // after argv[0]
  std::vector<std::string> env;   // exactly the child's environment, "NAME=value"
  std::string workDir;            // empty: the parent's
};

// The three pipes of a child; the parent keeps stdinWrite, stdoutRead and
// stderrRead.
struct ChildPipeSet {
  UniqueFd stdinRead, stdinWrite;
  UniqueFd stdoutRead, stdoutWrite;
  UniqueFd stderrRead, stderrWrite;
};
// One pipe, close-on-exec on both ends.
Status MakeChildPipe(UniqueFd& readEnd, UniqueFd& writeEnd);

class ChildProcess {
 public:
  // Starts the program with the child ends of the pipes as its standard
  // streams; the parent's copies of those ends are closed on return.
  // Fails with the reason when the program cannot be started.
  static Result<std::unique_ptr<ChildProcess>> Start(const ChildLaunch& launch, ChildPipeSet& pipes);
  // Kills the group and reaps the child if nobody waited.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // Blocks until the child has exited, kills what is left of its group and
  // reaps it; later calls return the same status. Meant for one reaper.
  // The wait(2) status.
  int Wait();
  // SIGKILL to the child's process group while the child is not reaped.
  void Kill();
  bool Reaped();

  // True when the status is a normal exit with code 0.
  static bool Succeeded(int status);

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}

  const pid_t pid_;
  std::mutex mu_;       // guards reaped_ and status_; held while killing
  std::mutex waitMu_;   // one waiter at a time
  bool reaped_ = false;
  int status_ = 0;
};

}  // namespace pelorvane::platform
