// Install and uninstall as root, and the service control the client's
// elevated runs ask for.
#include <pwd.h>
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
#include "platform/service_manager.h"
#include "service_parts.h"

namespace pelorvane::service {

namespace fs = std::filesystem;
namespace rs = core::relayservice;

namespace {

// Largest executable copied.
constexpr size_t kMaxExecutableBytes = size_t(1) << 30;

int fail(const Error& e) {
  std::fprintf(stderr, "%s\n", e.Message().c_str());
  return 1;
}

gid_t primaryGroup(uid_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found) return pw.pw_gid;
  return gid_t(-1);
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

Status copySelf(const fs::path& target) {
  auto self = platform::ExecutablePath();
  if (!self) return Fail(self.error());
  std::error_code ec;
  if (fs::equivalent(*self, target, ec)) return Ok();
  auto bytes = ReadFileBounded(*self, kMaxExecutableBytes);
  if (!bytes) return Fail(bytes.error());
  if (auto st = MkdirAll(target.parent_path(), 0755); !st) return st;
  return WriteFileAtomic(target, *bytes, 0755);
}

// The first configuration from the install settings; keys that only the
// service side knows (TURN, storage) are kept from a file already there.
Status writeConfig(const fs::path& path, const rs::BootstrapPayload& p, uid_t owner) {
  const fs::path folder = path.parent_path();
  if (auto st = MkdirAll(folder.parent_path(), 0755); !st) return st;
  if (auto st = MkdirAll(folder, 0700); !st) return st;
  config::HeadlessConfig c;
  if (auto old = config::LoadHeadlessConfig(path)) c = std::move(*old);
  c.Version = std::string(config::kBuildVersion);
  c.Env = p.Environment;
  c.ServerHost = p.ServerHost;
  c.ReportURL = p.ReportURL;
  c.OwnerSID = p.OwnerSID;
  c.SetRelayConfig(p.RelayConfig());
  if (auto st = config::WriteHeadlessConfig(path, c); !st) return st;
  // The owner rewrites the file while the service is stopped.
  const gid_t gid = primaryGroup(owner);
  if (::lchown(folder.c_str(), owner, gid) != 0) return Fail(PathError("chown", folder, errno));
  if (::chmod(folder.c_str(), 0700) != 0) return Fail(PathError("chmod", folder, errno));
  if (::lchown(path.c_str(), owner, gid) != 0) return Fail(PathError("chown", path, errno));
  return Ok();
}

int install(std::string_view payloadText) {
  auto payload = rs::DecodeBootstrapPayload(payloadText);
  if (!payload) return fail(payload.error());
  auto owner = platform::ParseUserID(payload->OwnerSID);
  if (!owner) return fail(owner.error());
  const platform::SystemRoots roots = platform::CurrentSystemRoots();
  platform::ServiceManager scm(roots.serviceRegistry);
  auto existing = ownRegistration(scm, roots);
  if (!existing) return fail(existing.error());
  if (existing->installed) {
    if (auto st = scm.Stop(rs::kHeadlessServiceName); !st) return fail(st.error());
    if (auto st = scm.Delete(rs::kHeadlessServiceName); !st) return fail(st.error());
  }
  const fs::path exe = rs::headlessInstalledBinaryPath(roots);
  if (auto st = copySelf(exe); !st) return fail(Error::Wrap(st.error(), "install service executable"));
  if (auto st = writeConfig(rs::headlessServiceConfigPath(roots), *payload, *owner); !st) {
    return fail(Error::Wrap(st.error(), "write service config"));
  }
  if (auto st = scm.Create(rs::kHeadlessServiceName, rs::expectedHeadlessRegistration(roots),
                           platform::ServiceStartType::Automatic);
      !st) {
    return fail(Error::Wrap(st.error(), "register service"));
  }
  if (auto st = scm.Start(rs::kHeadlessServiceName); !st) return fail(Error::Wrap(st.error(), "start service"));
  std::printf("installed %s\n", std::string(rs::kHeadlessServiceName).c_str());
  return 0;
}

int uninstall() {
  const platform::SystemRoots roots = platform::CurrentSystemRoots();
  platform::ServiceManager scm(roots.serviceRegistry);
  auto existing = ownRegistration(scm, roots);
  if (!existing) return fail(existing.error());
  if (existing->installed) {
    if (auto st = scm.Stop(rs::kHeadlessServiceName); !st) return fail(st.error());
    if (auto st = scm.Delete(rs::kHeadlessServiceName); !st) return fail(st.error());
  }
  // The config folder holds config.yaml and its ".old" companion.
  (void)RemoveAll(fs::path(rs::headlessServiceConfigPath(roots)).parent_path());
  (void)RemoveFile(rs::headlessInstalledBinaryPath(roots));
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
  platform::ServiceManager scm(roots.serviceRegistry);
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
