/*
 * Reads the relay service's registration and runs the elevated commands that control, install or
 * remove it. Start, stop and restart go to the installed executable, and only after its
 * registration matches the command line expected here; afterwards the state is polled until it
 * settles. Install and uninstall build a bootstrap argument list and run either the installed copy
 * or the caller's held descriptor. The polkit policy is tied to the same path and first arguments,
 * so the argument order and the policy have to change together.
 */
#include "core/relayservice/service_control.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/xml_text.h"
#include "base/utf8.h"
#include "core/relayservice/payload_prepare.h"
#include "platform/command_line.h"
#include "platform/dir_at.h"
#include "platform/service_manager.h"

namespace pelorvane::core::relayservice {

namespace fs = std::filesystem;

namespace {

std::string lowerTrimmed(std::string_view s) {
  std::string out(utf8::TrimSpace(s));
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which bytes above 127 can be. " Restart " becomes "restart".
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

// The trimmed text, or the path itself when nothing else comes back.
std::string trimmedOutput(const std::string& out) { return std::string(utf8::TrimSpace(out)); }

}  // namespace

// Computes a path only, without looking at the disk. The registration, the polkit policy and the
// elevated runs all take the path from here, so they cannot drift apart.
std::string headlessInstalledBinaryPath(const platform::SystemRoots& roots) {
  return (roots.programFiles / "Pelorvane" / "Relay" / kServiceExecutableName).string();
}

std::string headlessServiceConfigPath(const platform::SystemRoots& roots) {
  return (roots.programData / "Pelorvane" / "Relay" / kServiceConfigName).string();
}

// The result is compared as one whole string with the registered command line, so a change in the
// order or quoting of the arguments makes existing registrations look foreign.
std::string expectedHeadlessRegistration(const platform::SystemRoots& roots) {
  return platform::JoinWindowsCommandLine({headlessInstalledBinaryPath(roots), std::string(kConfigFlag),
                                           headlessServiceConfigPath(roots), std::string(kServiceFlag)});
}

Result<headlessSCMStatus> queryHeadlessSCMStatus(const platform::SystemRoots& roots) {
  const platform::ServiceManager scm = platform::ServiceManager::ForRoots(roots);
  auto st = scm.Query(kHeadlessServiceName);
  if (!st) return Fail(st.error());
  headlessSCMStatus out;
  // An absent service is a successful query with its own state text; a failed result is left for a
  // query that could not be answered.
  if (!st->installed) {
    out.State = "not_installed";
    out.StartType = "not_installed";
    return out;
  }
  // A paused service is reported as "unknown", so the settle loop below takes it for neither
  // "running" nor "stopped".
  out.State = st->state == platform::ServiceRunState::Paused ? "unknown"
                                                               : std::string(platform::ServiceRunStateText(st->state));
  out.StartType = std::string(platform::ServiceStartTypeText(st->startType));
  out.PID = st->pid;
  out.BinaryPath = st->commandLine;
  return out;
}

bool isExpectedHeadlessSCMRegistration(const headlessSCMStatus& status, const platform::SystemRoots& roots) {
  // With nothing registered under the name there is no foreign service to protect, so this counts
  // as expected.
  if (status.State == "not_installed") return true;
  return utf8::EqualFoldASCII(utf8::TrimSpace(status.BinaryPath), utf8::TrimSpace(expectedHeadlessRegistration(roots)));
}

namespace {

// The two annotations tie the action to one program and its first argument when pkexec starts it.
// Plain auth_admin, without the "keep" form, asks for an administrator on each use. The English
// message also serves as the description, and id is inserted without escaping, so it must be plain
// text.
std::string polkitAction(std::string_view id, std::string_view message, std::string_view messageZh,
                         std::string_view path, std::string_view argv1) {
  return fmt::format(
      "  <action id=\"{}\">\n"
      "    <description>{}</description>\n"
      "    <message>{}</message>\n"
      "    <message xml:lang=\"zh_CN\">{}</message>\n"
      "    <defaults>\n"
      "      <allow_any>auth_admin</allow_any>\n"
      "      <allow_inactive>auth_admin</allow_inactive>\n"
      "      <allow_active>auth_admin</allow_active>\n"
      "    </defaults>\n"
      "    <annotate key=\"org.freedesktop.policykit.exec.path\">{}</annotate>\n"
      "    <annotate key=\"org.freedesktop.policykit.exec.argv1\">{}</annotate>\n"
      "  </action>\n",
      id, XmlEscape(message), XmlEscape(message), XmlEscape(messageZh), XmlEscape(path), XmlEscape(argv1));
}

}  // namespace

// Both actions name the same executable and differ in their first argument, which is how polkit
// chooses between the control message and the bootstrap message.
std::string servicePolkitPolicy(const platform::SystemRoots& roots) {
  const std::string name(kHeadlessServiceName);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE policyconfig PUBLIC \"-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd\">\n"
         "<policyconfig>\n"
         "  <vendor>Pelorvane</vendor>\n" +
         polkitAction(kPolkitControlAction,
                      "Authentication is required to start, stop or restart the background relay service " + name,
                      "启动、停止或重启后台中继服务 " + name + " 需要认证", headlessInstalledBinaryPath(roots),
                      kControlActionFlag) +
         polkitAction(kPolkitBootstrapAction,
                      "Authentication is required to install or remove the background relay service " + name,
                      "安装或移除后台中继服务 " + name + " 需要认证", headlessInstalledBinaryPath(roots),
                      kBootstrapActionFlag) +
         "</policyconfig>\n";
}

Result<std::string> currentWindowsUserSID() { return platform::CurrentUserID(); }

platform::ElevatedOutcome runElevatedServiceControl(std::string_view action, const platform::SystemRoots& roots,
                                                    const platform::ElevationOptions& elevation) {
  platform::ElevatedOutcome out;
  const std::string act = lowerTrimmed(action);
  // Only these three words get past this point, so no other caller text reaches the elevated
  // command line.
  if (act != "start" && act != "stop" && act != "restart") {
    out.err = Error::Format("unsupported service action: {}", act);
    return out;
  }
  auto status = queryHeadlessSCMStatus(roots);
  if (!status) {
    out.err = status.error();
    return out;
  }
  // Another program may have registered the same service name; the check comes before the
  // elevation so that the user is not asked to authenticate for a service that is not ours.
  if (status->State != "not_installed" && !isExpectedHeadlessSCMRegistration(*status, roots)) {
    out.err = Error::Format("refusing to control an unexpected service registration named {}", kHeadlessServiceName);
    return out;
  }
  // The flag must directly follow the program, because the policy matches on the first argument.
  out = platform::RunElevated({headlessInstalledBinaryPath(roots), std::string(kControlActionFlag), act}, elevation);
  out.output = trimmedOutput(out.output);
  if (out.err) {
    out.err = Error::Wrap(out.err, fmt::format("service {} failed", act));
    return out;
  }
  // A restart waits for "running" just like a start. The old process can still satisfy that on the
  // first poll, so this does not prove that the restart is complete.
  const std::string want = act == "stop" ? "stopped" : "running";
  const auto deadline = std::chrono::steady_clock::now() + kControlSettleTimeout;
  for (;;) {
    auto now = queryHeadlessSCMStatus(roots);
    if (now && now->State == want) break;
    // Reaching the deadline is not an error: out keeps the result of the elevated run, and a
    // caller that needs the final state must query it. A failed query is simply tried again until
    // then.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kControlSettlePoll);
  }
  return out;
}

namespace {

platform::ElevatedOutcome runBootstrapArgv(const std::vector<std::string>& argv,
                                           const platform::ElevationOptions& elevation) {
  platform::ElevatedOutcome out = platform::RunElevated(argv, elevation);
  out.output = trimmedOutput(out.output);
  if (out.err) {
    // The program's own output usually says more than the exit error, so it is appended when there
    // is any.
    out.err = out.output.empty() ? Error::Wrap(out.err, "service bootstrap failed")
                                 : Error(fmt::format("service bootstrap failed: {}: {}", out.err, out.output));
  }
  return out;
}

}  // namespace

// The program itself is left out, as each caller puts its own in front. "install" with payload
// "/x/p" gives four entries: the action flag, "install", the payload flag and "/x/p"; an empty
// payload gives just the first two.
Result<std::vector<std::string>> serviceBootstrapArgv(std::string_view action, std::string_view payload) {
  const std::string act = lowerTrimmed(action);
  if (act != "install" && act != "uninstall") return Failf("unsupported service bootstrap action: {}", act);
  std::vector<std::string> args{std::string(kBootstrapActionFlag), act};
  if (!payload.empty()) {
    args.emplace_back(kBootstrapPayloadFlag);
    args.emplace_back(payload);
  }
  return args;
}

Result<std::string> serviceBootstrapArguments(std::string_view action, std::string_view payload) {
  auto args = serviceBootstrapArgv(action, payload);
  if (!args) return Fail(args.error());
  return platform::JoinWindowsCommandLine(*args);
}

platform::ElevatedOutcome runElevatedServiceBootstrap(std::string_view executable, std::string_view action,
                                                      std::string_view payload,
                                                      const platform::ElevationOptions& elevation) {
  platform::ElevatedOutcome out;
  auto args = serviceBootstrapArgv(action, payload);
  if (!args) {
    out.err = args.error();
    return out;
  }
  std::error_code ec;
  // A relative path is resolved against this process's working directory, before the elevated side
  // is involved. The file is not required to exist for this.
  fs::path exe = fs::absolute(fs::path(std::string(executable)), ec);
  if (ec) {
    out.err = Error::Format("absolute path of {}: {}", std::string(executable), ec.message());
    return out;
  }
  std::vector<std::string> argv{exe.string()};
  argv.insert(argv.end(), args->begin(), args->end());
  return runBootstrapArgv(argv, elevation);
}

// Tells whether path is a regular file that root owns, that group and others may not write, and
// that holds the same bytes as fd. A failed check gives false, which merely sends the caller to
// the held descriptor.
bool rootOwnedCopyOf(const std::string& path, int fd) {
  const fs::path p(path);
  struct stat st {};
  if (!p.is_absolute() || ::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  auto dir = platform::OpenRootDirChain(p.parent_path());
  if (!dir) return false;
  // The lstat above only sorts out the plain misses; the name could change after it, so the
  // decisive checks use this descriptor. O_NONBLOCK keeps the open from hanging should a FIFO have
  // taken the file's place.
  UniqueFd file(::openat(dir->get(), p.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat there {}, held {};
  if (!file || ::fstat(file.get(), &there) != 0 || ::fstat(fd, &held) != 0) return false;
  if (!S_ISREG(there.st_mode) || there.st_uid != 0 || (there.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  if (!S_ISREG(held.st_mode) || there.st_size != held.st_size) return false;
  char a[1 << 16], b[1 << 16];
  for (off_t off = 0; off < there.st_size;) {
    // pread leaves the offset of both descriptors alone, so the held one can still be used from
    // its start. A 100000-byte file takes at least two rounds, for instance 65536 and 34464 bytes.
    const ssize_t n = ::pread(file.get(), a, sizeof a, off);
    if (n <= 0) return false;
    // The second file may return fewer bytes than the first, so this fills b up to exactly n
    // before comparing. A file that ends early yields 0 and fails.
    for (ssize_t got = 0; got < n;) {
      const ssize_t m = ::pread(fd, b + got, size_t(n - got), off + got);
      if (m <= 0) return false;
      got += m;
    }
    if (std::memcmp(a, b, size_t(n)) != 0) return false;
    off += n;
  }
  return true;
}

platform::ElevatedOutcome runElevatedServiceBootstrap(const preparedServicePayload& executable, std::string_view action,
                                                      std::string_view payload, platform::ElevationOptions elevation,
                                                      const platform::SystemRoots& roots) {
  platform::ElevatedOutcome out;
  if (executable.fd < 0 || executable.path.empty()) {
    out.err = Error("service payload is not held");
    return out;
  }
  // The installed copy is what the service's action names.
  const std::string installed = headlessInstalledBinaryPath(roots);
  if (rootOwnedCopyOf(installed, executable.fd)) {
    // With a descriptor left in the options the path would not decide what runs, so it is cleared;
    // elevation is taken by value and the caller's copy stays as it was.
    elevation.executableFd.reset();
    return runElevatedServiceBootstrap(installed, action, payload, elevation);
  }
  auto args = serviceBootstrapArgv(action, payload);
  if (!args) {
    out.err = args.error();
    return out;
  }
  // The path appears twice: as argv[0] and as the value of the program flag. The sealed copy that
  // runs is an anonymous memory file, so it has no path of its own to go by.
  std::vector<std::string> argv{executable.path, std::string(kBootstrapProgramFlag), executable.path};
  argv.insert(argv.end(), args->begin(), args->end());
  // The descriptor is borrowed from executable, which must not be released before this call
  // returns.
  elevation.executableFd = executable.fd;
  return runBootstrapArgv(argv, elevation);
}

platform::ElevatedOutcome runHeadlessServiceAction(std::string_view action, const platform::SystemRoots& roots,
                                                   const platform::ElevationOptions& elevation) {
  const std::string act = lowerTrimmed(action);
  // Install and uninstall are refused here because they need a payload and go through
  // runElevatedServiceBootstrap instead.
  if (act == "start" || act == "stop" || act == "restart") return runElevatedServiceControl(act, roots, elevation);
  platform::ElevatedOutcome out;
  out.err = Error::Format("unsupported service action: {}", act);
  return out;
}

}  // namespace pelorvane::core::relayservice
