/*
 * Builds the argument list, environment and descriptor set-up for posix_spawn and returns the pid,
 * which the caller has to reap; RunLogged does so itself on top of SpawnLogged. File actions run
 * in the child in the order they were added, so their sequence matters. The pointer arrays borrow
 * the caller's strings.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char** environ;

namespace pelorvane::testing {

pid_t SpawnLogged(const std::vector<std::string>& args, const std::string& logFile, int stdinFd, bool ownSession,
                  bool onlyStdio) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (stdinFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, stdinFd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Has to follow the open of 1: stderr then shares that open file, and both streams append to one
  // log.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // Comes last, since it would otherwise close stdinFd before the dup2 to 0 had used it.
  if (onlyStdio) posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (ownSession) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn reports failure through its return value, and pid is unspecified then.
  return rc == 0 ? pid : -1;
}

pid_t SpawnOnStdio(const std::vector<std::string>& args, int stdioFd, const std::string& logFile,
                   const std::vector<std::string>& extraEnv) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e; e++) env.push_back(*e);
  for (auto& e : extraEnv) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, stdioFd, 0);
  posix_spawn_file_actions_adddup2(&fa, stdioFd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

int RunLogged(const std::vector<std::string>& args, const std::string& logFile, bool onlyStdio) {
  pid_t pid = SpawnLogged(args, logFile, -1, false, onlyStdio);
  if (pid < 0) return -1;
  int status = 0;
  // A signal handled in the test process can interrupt the wait; without the retry the child would
  // stay unreaped.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Exit status 3 gives 3; a child killed by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace pelorvane::testing
