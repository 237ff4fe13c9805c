/*
 * Finds the installed client that the manifest names, checks its executable and hands the path to
 * a launch function given by the caller. Process starts come in two forms: spawnDetached creates
 * an independent child, while execRepairHelper replaces the current process. Around these stand
 * the manifest writer, the version comparison and the fixed repair errors, whose own messages
 * double as the texts shown to the user.
 */
#include "stub/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "base/context.h"
#include "base/files.h"
#include "base/regex.h"
#include "core/installroot/paths.h"
#include "platform/desktop_module.h"
#include "platform/executable.h"

extern char** environ;

namespace pelorvane::stub {

namespace fs = std::filesystem;
namespace installroot = core::installroot;

const Error errRecoveryNetwork = Error::New("暂时无法连接下载服务，请检查网络后重试");
const Error errRecoveryManifest = Error::New("更新信息暂不可用，请稍后重试");
const Error errRecoveryIncomplete = Error::New("下载内容不完整，请重新尝试");
const Error errRecoveryVerification = Error::New("下载内容校验未通过，请重新尝试");
const Error errRecoveryStorage = Error::New("无法保存启动文件，请检查安装目录权限后重试");
// Missing from the list in recoveryUserMessage, so on its own it yields the fallback text.
const Error errRecoveryTemporaryResponse = Error::New("temporary recovery response");

bool versionPattern(std::string_view version) {
  static const Regex re = *Regex::Compile("^[0-9]+\\.[0-9]+\\.[0-9]+$");
  return re.FullMatch(version);
}

// Both arguments must satisfy versionPattern. Groups are compared as digit strings, so even very
// long numbers cannot overflow.
int compareVersions(std::string_view a, std::string_view b) {
  // Cuts the first group off its argument, so each call yields the next one. Leading zeros go but
  // the last digit stays: "007" gives "7" and "000" gives "0".
  auto next = [](std::string_view& s) {
    size_t dot = s.find('.');
    std::string_view g = s.substr(0, dot);
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    while (g.size() > 1 && g.front() == '0') g.remove_prefix(1);
    return g;
  };
  for (int i = 0; i < 3; ++i) {
    std::string_view x = next(a), y = next(b);
    // Without leading zeros the longer number is the larger. For 1.10.0 against 1.9.0, "10" has
    // two digits and "9" one, so the result is 1, where a plain text comparison would say the
    // opposite.
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    if (int c = x.compare(y); c != 0) return c < 0 ? -1 : 1;
  }
  return 0;
}

std::string recoveryUserMessage(const Error& err) {
  for (const Error* e : {&errRecoveryNetwork, &errRecoveryManifest, &errRecoveryIncomplete,
                         &errRecoveryVerification, &errRecoveryStorage}) {
    // Own gives the fixed message without the context wrapped around it. These are tested before
    // the deadline, so a timeout wrapped in the network error shows the network text.
    if (errors::Is(err, *e)) return e->Own();
  }
  if (errors::Is(err, ErrDeadlineExceeded)) return std::string(kTimeoutText);
  return std::string(kFallbackText);
}

Result<fs::path> stubInstallRoot() { return platform::ExecutableDir(); }

fs::path manifestPath(const fs::path& root) {
  return root / installroot::kHiddenDirName / installroot::kManifestName;
}

fs::path clientExePath(const fs::path& root, std::string_view version) {
  return root / installroot::kHiddenDirName / "bin" / std::string(version) / installroot::kClientExeName;
}

Result<std::optional<installroot::Manifest>> readManifest(const fs::path& path) {
  return installroot::ReadManifest(path);
}

Status writeManifestAtomic(const fs::path& path, installroot::Manifest manifest) {
  // The manifest was passed by value, so the caller's copy keeps its old time.
  manifest.updatedAt = static_cast<int64_t>(std::time(nullptr));
  const std::string bytes = installroot::EncodeManifest(manifest, installroot::EmptyVersions::Null);
  if (auto st = MkdirAll(path.parent_path(), 0755); !st) return st;
  AtomicWriteOptions opts;
  opts.mode = 0644;
  opts.sync = true;
  opts.tempPattern = ".manifest-*.tmp";
  return WriteFileAtomic(path, bytes, opts);
}

// rc carries the first failure through the setup: later steps are skipped, yet both spawn objects
// are still destroyed before the error is returned.
Status spawnDetached(const fs::path& exe, const std::vector<std::string>& args) {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  const std::string dir = exe.parent_path().string();
  int rc = 0;
  for (int fd = 0; fd <= 2 && rc == 0; ++fd) {
    rc = posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // Takes effect in the child before the exec, so a relative exe would be looked up from its own
  // folder; pass an absolute path.
  if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // A blocked mask and ignored signals would otherwise be inherited across the exec, and the
  // client would start with the launcher's settings.
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
  // The mask and the default set are applied only if their flags are set here as well.
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> argvText;
  argvText.push_back(exe.string());
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into argvText, which must not grow or change from here until the spawn.
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // glibc's posix_spawn reports a failed exec as its result.
  if (rc == 0) rc = posix_spawn(&pid, argvText[0].c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(PathError("start", exe, rc));
  return Ok();
}

Status launchFromManifest(const fs::path& root, const LaunchFn& launch) {
  auto m = readManifest(manifestPath(root));
  if (!m) return Fail(Error::Wrap(m.error(), "read manifest"));
  // The pattern also guarantees that the text used as a folder name below holds only digits and
  // two dots.
  if (!*m || !versionPattern((*m)->current)) return Fail("manifest missing or empty current");
  const fs::path exe = clientExePath(root, (*m)->current);
  // Lstat does not follow links, so a link fails the regular-file test even when its target is a
  // good executable.
  auto info = Lstat(exe);
  if (!info || info->kind != FileKind::Regular || info->size == 0) {
    Error why = !info ? info.error()
                      : Error(info->kind == FileKind::Missing ? "file does not exist"
                              : info->kind == FileKind::Regular ? "empty file"
                                                                : "not a regular file");
    return Fail(Error::Wrap(why, "target exe missing at " + exe.string()));
  }
  return launch(exe);
}

// The helper inherits the environment. The caller has to handle the return, which means the exec
// failed.
void execRepairHelper(const fs::path& root, const std::vector<std::string>& args) {
  std::vector<std::string> argvText{(root / kRepairHelperFile).string()};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(argvText[0].c_str(), argv.data());
}

void showError(std::string_view title, std::string_view text) {
  // The box of the start-up window's module beside the launcher; a line on
  // standard error without a display, without the module, or for a text
  // that holds a NUL.
  if (platform::DisplayNamed() && title.find('\0') == std::string_view::npos &&
      text.find('\0') == std::string_view::npos) {
    if (auto sym = platform::DesktopModuleSymbol(platform::DesktopModule::StartupWindow, platform::kStartupMessageBox)) {
      // The cast fixes the signature by agreement with the module; the compiler cannot check it.
      auto box = reinterpret_cast<int (*)(const char*, const char*)>(*sym);
      // Zero means the box was shown. Any other result falls through to standard error, so the
      // message is not lost.
      if (box(std::string(title).c_str(), std::string(text).c_str()) == 0) return;
    }
  }
  // The sizes are passed explicitly because a string_view need not end in a NUL.
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(title.size()), title.data(), static_cast<int>(text.size()),
               text.data());
}

}  // namespace pelorvane::stub
