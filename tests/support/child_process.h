// Child processes of the test fixtures: started with posix_spawn, stdin
// from a descriptor or /dev/null, stdout and stderr appended to a log file.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace pelorvane::testing {

// The started child's pid, or -1. args[0] is a path (no PATH search). With
// ownSession the child leads a new session, so signals to the test's
// process group miss it. With onlyStdio the child inherits no descriptor
// beyond 0-2 (a server's child then holds none of its sockets).
pid_t SpawnLogged(const std::vector<std::string>& args, const std::string& logFile, int stdinFd = -1,
                  bool ownSession = false, bool onlyStdio = false);
// The started child's pid, or -1: stdin and stdout both on stdioFd (a
// socket), stderr appended to logFile, extraEnv ("NAME=value") added to the
// environment.
pid_t SpawnOnStdio(const std::vector<std::string>& args, int stdioFd, const std::string& logFile,
                   const std::vector<std::string>& extraEnv = {});
// Runs to the end; the exit status, or -1 when it did not start or exit.
int RunLogged(const std::vector<std::string>& args, const std::string& logFile, bool onlyStdio = false);

}  // namespace pelorvane::testing
