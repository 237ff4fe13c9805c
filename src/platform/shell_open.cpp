#include "platform/shell_open.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/task.h"

extern char** environ;

namespace pelorvane::platform {

Status XdgShellOpener::OpenFolder(const std::filesystem::path& folder) {
  if (!folder.is_absolute()) return Failf("open folder {}: not an absolute path", folder.string());
  return start(folder.string());
}

Status XdgShellOpener::OpenURL(std::string_view url) {
  // Only web addresses: the text is handed to the desktop as it is.
  const bool web = url.starts_with("https://") || url.starts_with("http://");
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return Fail("open url: not a web address");
  }
  if (!web) return Fail("open url: not a web address");
  return start(std::string(url));
}

Status XdgShellOpener::start(std::string arg) {
  std::vector<char*> argv = {program_.data(), arg.data(), nullptr};

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The file manager must not write into our terminal or read our input.
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program_.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Failf("start {}: {}", program_, std::strerror(rc));
  SpawnDetached("reap " + program_, [pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return Ok();
}

std::shared_ptr<ShellOpener> SystemShellOpener() {
  static auto opener = std::make_shared<XdgShellOpener>();
  return opener;
}

}  // namespace pelorvane::platform
