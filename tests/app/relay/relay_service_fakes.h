// What the relay service tests share: temporary service roots, a scripted
// service-manager answer, a scripted command channel and the service
// program itself registered in the roots.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/transfer/transfer_fixture.h"
#include "base/files.h"
#include "base/utf8.h"
#include "config/headless_config.h"
#include "core/relayservice/service_control.h"
#include "platform/known_folders.h"
#include "platform/service_manager.h"
#include "platform/service_user.h"
#include "support/service_roots.h"
#include "support/temp_dir.h"

namespace pelorvane::app {

// The service roots under d, exported for this process and what it starts.
struct TempRoots {
  explicit TempRoots(const std::filesystem::path& d)
      : roots(pelorvane::testing::TestServiceRoots(d)), env(roots) {
    std::filesystem::create_directories(roots.serviceRegistry);
  }
  platform::SystemRoots roots;
  pelorvane::testing::ScopedServiceRoots env;
};

// A service-manager answer: this installation's registration unless foreign.
inline core::relayservice::headlessSCMStatus svc(std::string state, std::string startType = "automatic",
                                                 bool foreign = false) {
  core::relayservice::headlessSCMStatus s;
  s.State = state;
  if (state == "not_installed") {
    s.StartType = "not_installed";
    return s;
  }
  s.StartType = std::move(startType);
  s.PID = state == "running" ? 4242 : 0;
  s.BinaryPath = foreign ? "/tmp/another-service -run" : core::relayservice::expectedHeadlessRegistration();
  return s;
}

// The service's replies by command word (none: the pipe is missing), and
// every command sent.
class ScriptedServicePipe {
 public:
  void reply(std::string word, Result<std::string> r) {
    std::lock_guard lk(mu_);
    replies_[std::move(word)] = std::move(r);
  }
  std::vector<std::string> commands() {
    std::lock_guard lk(mu_);
    return commands_;
  }
  Result<std::string> call(std::string_view command, Duration) {
    std::lock_guard lk(mu_);
    commands_.emplace_back(command);
    const std::string_view word = command.substr(0, command.find(' '));
    auto it = replies_.find(std::string(word));
    if (it == replies_.end()) return Fail(std::string("dial unix: no such file or directory"));
    return it->second;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Result<std::string>> replies_;
  std::vector<std::string> commands_;
};

// A valid service configuration for room.
inline config::HeadlessConfig serviceConfig(std::string room, bool relaying) {
  config::HeadlessConfig c;
  c.Version = "2.11.29";
  c.Env = "prod";
  c.ServerHost = "example.test:50010";
  c.OwnerSID = "0";
  c.GroupKey = std::move(room);
  c.RelayEnabled = relaying;
  c.RelayMaxSlots = 2;
  c.RelayAlwaysRelay = false;
  c.RelayWindowStart = "00:00";
  c.RelayWindowEnd = "23:59";
  c.RelayIdleBandwidthMbps = 20;
  c.RelayActiveBandwidthMbps = 10;
  return c;
}

// The App's in-process relay listener's bound address ("" when none runs).
inline std::string relayListenerBound(App& app) { return TransferTestAccess::relayListener(app).first; }
// Starts the in-process relay listener on loopback, as a relay-capable pass would.
inline std::string startLoopbackRelayListener(App& app) {
  TransferTestAccess::setRelayListenAddress(app, "127.0.0.1:0");
  core::NetworkProfile p;
  p.Relay.CanRelay = true;
  p.Relay.ShareBandwidthMbps = 20;
  p.Relay.MaxSlots = 2;
  app.relayContribution().applyRelayRuntime(p);
  return relayListenerBound(app);
}

// The service program registered in the roots (as root) with cfg; stopped
// again at the end.
struct StandInService {
  StandInService(const std::filesystem::path& d, const config::HeadlessConfig& cfg,
                 platform::ServiceStartType start = platform::ServiceStartType::Automatic)
      : roots(d),
        scm(roots.roots.serviceRegistry),
        listen("PELORVANE_SERVICE_RELAY_LISTEN", "127.0.0.1:0"),
        userName("pvsvcs" + std::to_string(::getpid()) + "x" + std::to_string(counter()++)),
        userEnv(platform::kServiceUserVar.data(), userName.c_str()) {
    namespace rs = core::relayservice;
    const std::filesystem::path bin = rs::headlessInstalledBinaryPath();
    std::filesystem::create_directories(bin.parent_path());
    std::filesystem::copy_file(std::string(PV_BINARY_DIR) + "/cmd/service/pelorvane-service", bin);
    if (Status st = config::WriteHeadlessConfig(rs::headlessServiceConfigPath(), cfg); !st) why = st.error().Message();
    // The service runs as a user of its own, as an install makes it.
    auto user = platform::EnsureServiceUser(userName);
    if (!user) {
      why = user.error().Message();
    } else {
      const std::filesystem::path folder = std::filesystem::path(rs::headlessServiceConfigPath()).parent_path();
      std::filesystem::permissions(d, std::filesystem::perms(0755));
      if (::chown(folder.c_str(), ::geteuid(), user->gid) != 0 || ::chmod(folder.c_str(), 0770) != 0)
        why = "config folder not handed to the service user";
    }
    if (Status st = scm.Create(rs::kHeadlessServiceName, rs::expectedHeadlessRegistration(), start); !st)
      why = st.error().Message();
  }
  ~StandInService() {
    (void)scm.Stop(core::relayservice::kHeadlessServiceName, std::chrono::seconds(30));
    (void)platform::RemoveServiceUser(userName);
  }
  static int& counter() {
    static int n = 0;
    return n;
  }
  Status start() { return scm.Start(core::relayservice::kHeadlessServiceName, std::chrono::seconds(30)); }
  Status stop() { return scm.Stop(core::relayservice::kHeadlessServiceName, std::chrono::seconds(30)); }
  Result<config::HeadlessConfig> file() {
    return config::LoadHeadlessConfig(core::relayservice::headlessServiceConfigPath());
  }

  TempRoots roots;
  platform::ServiceManager scm;
  pelorvane::testing::ScopedEnv listen;
  std::string userName;
  pelorvane::testing::ScopedEnv userEnv;
  std::string why;  // why it could not be registered
};

}  // namespace pelorvane::app
