// Install and uninstall as root, and the service control the client's
// elevated runs ask for.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/files.h"
#include "config/deployment.h"
#include "config/headless_config.h"
#include "core/relayservice/bootstrap_payload.h"
#include "core/relayservice/service_control.h"
#include "platform/executable.h"
#include "platform/known_folders.h"
#include "platform/dir_at.h"
#include "platform/service_manager.h"
#include "platform/service_user.h"
#include "service_parts.h"

namespace pelorvane::service {

namespace fs = std::filesystem;
namespace rs = core::relayservice;

namespace {

// Largest executable copied.
constexpr size_t kMaxExecutableBytes = size_t(1) << 30;
// The configuration folder: its owner and the service user's group only.
constexpr mode_t kConfigFolderMode = 0770;

int fail(const Error& e) {
  std::fprintf(stderr, "%s\n", e.Message().c_str());
  return 1;
}

// The installed registration, or an error when a foreign one holds the name.
Result<platform::ServiceStatus> ownRegistration(platform::ServiceManager& scm, const platform::SystemRoots& roots) {
  auto st = scm.Query(rs::kHeadlessServiceName);
  if (!st) return Fail(st.error());
  if (!st->installed) return st;
  rs::headlessSCMStatus view;
  view.State = "stopped";
  view.BinaryPath = st->commandLine;
  if (!rs::isExpectedHeadlessSCMRegistration(view, roots)) {
    return Failf("refusing to control an unexpected service registration named {}", rs::kHeadlessServiceName);
  }
  return st;
}

// The folders root writes in, by descriptor: every level of these paths is
// root's own, so only the last one (the user's configuration folder) is a
// place another user may change, and it is worked on relative to its
// descriptor alone.
struct ConfigFolder {
  UniqueFd parent;  // <ProgramData>/Pelorvane, root's
  UniqueFd folder;  // .../Relay, the owner's and the service user's
};

std::string configFolderName(const platform::SystemRoots& roots) {
  return fs::path(rs::headlessServiceConfigPath(roots)).parent_path().filename().string();
}

Result<UniqueFd> configParent(const platform::SystemRoots& roots) {
  return platform::OpenRootDirChain(fs::path(rs::headlessServiceConfigPath(roots)).parent_path().parent_path());
}

Status copySelf(const platform::SystemRoots& roots) {
  const fs::path target = rs::headlessInstalledBinaryPath(roots);
  auto dir = platform::OpenRootDirChain(target.parent_path());
  if (!dir) return Fail(dir.error());
  // What runs now (a sealed copy, maybe): read through the running image itself.
  UniqueFd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (!self) return Fail(PathError("open", "/proc/self/exe", errno));
  struct stat me {}, there {};
  if (::fstat(self.get(), &me) != 0) return Fail(PathError("stat", "/proc/self/exe", errno));
  if (::fstatat(dir->get(), target.filename().c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
      me.st_dev == there.st_dev && me.st_ino == there.st_ino) {
    return Ok();
  }
  if (uint64_t(me.st_size) > kMaxExecutableBytes) return Fail(Error::Detailed(ErrFileTooLarge, "/proc/self/exe"));
  std::string bytes;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(self.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("read", "/proc/self/exe", errno));
    if (n == 0) break;
    if (bytes.size() + size_t(n) > kMaxExecutableBytes) return Fail(Error::Detailed(ErrFileTooLarge, "/proc/self/exe"));
    bytes.append(buf, size_t(n));
  }
  if (auto st = platform::WriteFileAt(dir->get(), target.filename().string(), bytes, 0755, 0, 0); !st) return st;
  // What later elevated runs start from there must be what runs now.
  if (!rs::rootOwnedCopyOf(target.string(), self.get())) {
    return Failf("{} is not a root-owned copy of the running service", target.string());
  }
  return Ok();
}

// The first configuration from the install settings; keys that only the
// service side knows (TURN, storage) are kept from a file already there.
// The folder is the owner's with the service user's group (0770, so nobody
// else enters); the file in it is readable by both, and either replaces it.
Status writeConfig(const platform::SystemRoots& roots, const rs::BootstrapPayload& p, uid_t owner,
                   const platform::ServiceUser& service) {
  auto parent = configParent(roots);
  if (!parent) return Fail(parent.error());
  auto folder = platform::OpenSubdirAt(parent->get(), configFolderName(roots), 0700);
  if (!folder) return Fail(folder.error());
  if (::fchown(folder->get(), owner, service.gid) != 0) return Fail(PathError("chown", configFolderName(roots), errno));
  if (::fchmod(folder->get(), kConfigFolderMode) != 0) return Fail(PathError("chmod", configFolderName(roots), errno));
  const std::string name(rs::kServiceConfigName);
  config::HeadlessConfig c;
  auto old = platform::ReadFileAt(folder->get(), name, config::kMaxHeadlessConfigBytes);
  if (!old && errors::Is(old.error(), ErrNotExist)) {
    old = platform::ReadFileAt(folder->get(), OldCompanion(name).string(), config::kMaxHeadlessConfigBytes);
  }
  if (old) {
    if (auto decoded = config::DecodeHeadlessConfig(*old)) c = std::move(*decoded);
  }
  c.Version = std::string(config::kBuildVersion);
  c.Env = p.Environment;
  c.ServerHost = p.ServerHost;
  c.ReportURL = p.ReportURL;
  c.OwnerSID = p.OwnerSID;
  c.SetRelayConfig(p.RelayConfig());
  auto text = config::EncodeHeadlessConfig(c);
  if (!text) return Fail(text.error());
  return platform::WriteFileAt(folder->get(), name, *text, config::kHeadlessConfigMode, owner, service.gid);
}

// The prompt of the later elevated runs names the service: its actions go
// among polkit's (nothing where polkit has no action folder).
Status writePolkitPolicy(const platform::SystemRoots& roots) {
  struct stat st {};
  if (::lstat(roots.polkitActions.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Ok();
  auto dir = platform::OpenRootDirChain(roots.polkitActions);
  if (!dir) return Fail(dir.error());
  return platform::WriteFileAt(dir->get(), rs::kPolkitPolicyFile, rs::servicePolkitPolicy(roots), 0644, 0, 0);
}

void removePolkitPolicy(const platform::SystemRoots& roots) {
  struct stat st {};
  if (::lstat(roots.polkitActions.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (auto dir = platform::OpenRootDirChain(roots.polkitActions)) {
    (void)::unlinkat(dir->get(), std::string(rs::kPolkitPolicyFile).c_str(), 0);
  }
}

// systemd starts the service as its user, in a folder of its own under /run
// when the command socket lies in one, with the rest of the system read-only.
platform::ServiceRunAs serviceRunAs(const platform::SystemRoots& roots, const platform::ServiceUser& user) {
  platform::ServiceRunAs as;
  as.user = user.name;
  const fs::path folder = roots.headlessSocket.parent_path();
  // It writes its configuration folder and its socket's only.
  as.readWritePaths.push_back(fs::path(rs::headlessServiceConfigPath(roots)).parent_path().string());
  if (folder.parent_path() == "/run")
    as.runtimeDirectory = folder.filename().string();
  else
    as.readWritePaths.push_back(folder.string());
  return as;
}

int install(std::string_view payloadText) {
  auto payload = rs::DecodeBootstrapPayload(payloadText);
  if (!payload) return fail(payload.error());
  auto owner = platform::ParseUserID(payload->OwnerSID);
  if (!owner) return fail(owner.error());
  const platform::SystemRoots roots = platform::CurrentSystemRoots();
  platform::ServiceManager scm = platform::ServiceManager::ForRoots(roots);
  auto existing = ownRegistration(scm, roots);
  if (!existing) return fail(existing.error());
  if (existing->installed) {
    if (auto st = scm.Stop(rs::kHeadlessServiceName); !st) return fail(st.error());
    if (auto st = scm.Delete(rs::kHeadlessServiceName); !st) return fail(st.error());
  }
  auto service = platform::EnsureServiceUser(platform::ServiceUserName());
  if (!service) return fail(Error::Wrap(service.error(), "service user"));
  if (auto st = copySelf(roots); !st) return fail(Error::Wrap(st.error(), "install service executable"));
  if (auto st = writePolkitPolicy(roots); !st) return fail(Error::Wrap(st.error(), "install polkit actions"));
  if (auto st = writeConfig(roots, *payload, *owner, *service); !st) {
    return fail(Error::Wrap(st.error(), "write service config"));
  }
  // Automatic start is systemd's: without it nothing starts the service at
  // boot, so the registration says what it is (manual) and a client after a
  // reboot takes the relay role back at once.
  const platform::ServiceStartType start =
      scm.UsesSystemd() ? platform::ServiceStartType::Automatic : platform::ServiceStartType::Manual;
  if (auto st = scm.Create(rs::kHeadlessServiceName, rs::expectedHeadlessRegistration(roots), start,
                           serviceRunAs(roots, *service));
      !st) {
    return fail(Error::Wrap(st.error(), "register service"));
  }
  if (auto st = scm.Start(rs::kHeadlessServiceName); !st) return fail(Error::Wrap(st.error(), "start service"));
  std::printf("installed %s\n", std::string(rs::kHeadlessServiceName).c_str());
  return 0;
}

int uninstall() {
  const platform::SystemRoots roots = platform::CurrentSystemRoots();
  platform::ServiceManager scm = platform::ServiceManager::ForRoots(roots);
  auto existing = ownRegistration(scm, roots);
  if (!existing) return fail(existing.error());
  if (existing->installed) {
    if (auto st = scm.Stop(rs::kHeadlessServiceName); !st) return fail(st.error());
    if (auto st = scm.Delete(rs::kHeadlessServiceName); !st) return fail(st.error());
  }
  // The config folder (config.yaml and its ".old" companion) is the owner's:
  // removed by descriptor from its root-owned parent, never through a link.
  if (auto parent = configParent(roots)) {
    if (auto st = platform::RemoveTreeAt(parent->get(), configFolderName(roots)); !st) {
      return fail(Error::Wrap(st.error(), "remove service config"));
    }
  }
  const fs::path exe = rs::headlessInstalledBinaryPath(roots);
  if (auto dir = platform::OpenRootDirChain(exe.parent_path())) {
    (void)::unlinkat(dir->get(), exe.filename().c_str(), 0);
  }
  removePolkitPolicy(roots);
  if (auto st = platform::RemoveServiceUser(platform::ServiceUserName()); !st) return fail(st.error());
  std::printf("uninstalled %s\n", std::string(rs::kHeadlessServiceName).c_str());
  return 0;
}

}  // namespace

int RunBootstrap(std::string_view action, std::string_view payload) {
  if (action == "install") return install(payload);
  if (action == "uninstall") return uninstall();
  return fail(Error::Format("unsupported service bootstrap action: {}", action));
}

int RunControl(std::string_view action) {
  const platform::SystemRoots roots = platform::CurrentSystemRoots();
  platform::ServiceManager scm = platform::ServiceManager::ForRoots(roots);
  auto existing = ownRegistration(scm, roots);
  if (!existing) return fail(existing.error());
  Status st;
  if (action == "start") {
    st = scm.Start(rs::kHeadlessServiceName);
  } else if (action == "stop") {
    st = scm.Stop(rs::kHeadlessServiceName);
  } else if (action == "restart") {
    st = scm.Restart(rs::kHeadlessServiceName);
  } else {
    return fail(Error::Format("unsupported service action: {}", action));
  }
  if (!st) return fail(st.error());
  std::printf("%s %s\n", std::string(action).c_str(), std::string(rs::kHeadlessServiceName).c_str());
  return 0;
}

}  // namespace pelorvane::service
