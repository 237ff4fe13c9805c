// The service actions of an App against the service program in temporary
// roots (as root): install, stop, start, a killed service, a foreign
// registration and uninstall, each decided from the real service manager.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>

#include "app/app.h"
#include "app/app_fakes.h"
#include "base/crypto.h"
#include "base/files.h"
#include "core/relayservice/pipe_client.h"
#include "core/relayservice/service_control.h"
#include "platform/known_folders.h"
#include "platform/service_manager.h"
#include "platform/service_user.h"
#include "support/service_roots.h"
#include "support/temp_dir.h"

namespace pelorvane::app {
namespace {

namespace fs = std::filesystem;
namespace rs = core::relayservice;
using namespace std::chrono_literals;
using pelorvane::testing::ScopedEnv;

template <typename F>
bool eventually(F f, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

class ServiceActionsProcess : public ::testing::Test {
 protected:
  ServiceActionsProcess()
      : roots_(pelorvane::testing::TestServiceRoots(dir_.path())),
        env_(roots_),
        listen_("PELORVANE_SERVICE_RELAY_LISTEN", "127.0.0.1:0"),
        user_(platform::kServiceUserVar.data(), serviceUser().c_str()) {
    // The service user walks down to its files as the real roots allow.
    fs::permissions(dir_.path(), fs::perms(0755));
  }
  ~ServiceActionsProcess() override {
    app_.reset();
    (void)platform::ServiceManager(roots_.serviceRegistry).Stop(rs::kHeadlessServiceName, 30s);
    if (::geteuid() == 0) (void)platform::RemoveServiceUser(serviceUser());
  }
  // A service user of this test's own, so that tests run side by side.
  static const std::string& serviceUser() {
    static const std::string name = "pvsvca" + std::to_string(::getpid());
    return name;
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service installs as root";
    const fs::path root = dir_.path() / "inst";
    writeFile(root / ".pelorvane" / "manifest.json", "{}");
    const fs::path shipped = root / ".pelorvane" / "service" / "pelorvane-service.exe";
    fs::create_directories(shipped.parent_path());
    fs::copy_file(std::string(PV_BINARY_DIR) + "/cmd/service/pelorvane-service", shipped);
    const std::string content = readFile(shipped);
    AppOptions o = testOptions(Services{}, root / "Pelorvane-Client");
    o.logEcho = [this](std::string_view line) {
      const size_t at = line.find(kPayloadReady);
      if (at == std::string_view::npos) return;
      std::lock_guard lk(logMu_);
      heldPayloads_.emplace_back(line.substr(at + kPayloadReady.size()));
    };
    o.clock = clock_;
    o.relayServiceRecoveryPoll = 1s;
    o.relayServiceRecoveryLease = 3s;
    o.relayServicePostExpiryPoll = 5s;
    o.servicePayloadBuild.hashTable =
        "pelorvane-service.exe:" +
        Sha256Hex(ByteView(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
    o.serviceAssetPath = [shipped](std::string_view name) -> Result<std::string> {
      return (shipped.parent_path() / std::string(name)).string();
    };
    auto cfg = prodConfig();
    cfg->Env = "dev";
    cfg->ServerHost = "127.0.0.1:1";
    app_ = App::New(cfg, std::move(o));
    ASSERT_TRUE(app_->detectInstallPaths());
    app_->initLogger();
    AppTestAccess::setContext(*app_, Context::Background());
    config::RelayContributionSettings s;
    s.CanRelay = true;
    s.ShareBandwidth = true;
    ASSERT_TRUE(app_->relayContribution().SaveRelayContributionSettings(s));
  }

  AppTestAccess::RelayOwnership state() { return AppTestAccess::relayOwnership(*app_); }
  // The executables the actions held and ran, in order.
  std::vector<std::string> heldPayloads() {
    std::lock_guard lk(logMu_);
    return heldPayloads_;
  }

  static constexpr std::string_view kPayloadReady = "relay service payload ready: ";
  std::mutex logMu_;
  std::vector<std::string> heldPayloads_;

  TempDir dir_;
  platform::SystemRoots roots_;
  pelorvane::testing::ScopedServiceRoots env_;
  ScopedEnv listen_, user_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::unique_ptr<App> app_;
};

TEST_F(ServiceActionsProcess, InstallStopStartKillAndUninstall) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer build's service is larger than a service payload may be,
  // so its uninstall cannot go through the payload cache.
  GTEST_SKIP() << "release build only";
#endif
  AppTestAccess::setCurrentGroup(*app_, "room1");
  RelayContributor::ServiceActionOutcome installed = app_->relayContribution().ServiceInstall(false);
  ASSERT_FALSE(installed.err) << installed.err.Message() << "\n" << installed.output;
  auto s = state();
  EXPECT_TRUE(s.delegated);
  EXPECT_FALSE(s.handoff);
  EXPECT_FALSE(s.recovering);
  auto rt = rs::readHeadlessRuntimeStatus(5s);
  ASSERT_TRUE(rt) << rt.error().Message();
  EXPECT_EQ(rt->GroupKey, "room1");
  auto st = app_->relayContribution().observeRelayServiceStatus();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->state, "running");
  // Without systemd nothing starts it at boot.
  EXPECT_EQ(st->startType, "manual");

  // Outside a room an update keeps the running service's room.
  AppTestAccess::setCurrentGroup(*app_, "");
  installed = app_->relayContribution().ServiceInstall(false);
  ASSERT_FALSE(installed.err) << installed.err.Message() << "\n" << installed.output;
  EXPECT_TRUE(state().delegated);

  RelayContributor::ServiceActionOutcome stopped = app_->relayContribution().ServiceStop();
  ASSERT_FALSE(stopped.err) << stopped.err.Message() << "\n" << stopped.output;
  s = state();
  EXPECT_FALSE(s.delegated);
  EXPECT_TRUE(s.explicitlyStopped);
  // Stays local on later polls.
  st = app_->relayContribution().observeRelayServiceStatus();
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->state, "stopped");
  EXPECT_FALSE(state().delegated);
  EXPECT_FALSE(state().recovering);

  RelayContributor::ServiceActionOutcome started = app_->relayContribution().ServiceStart();
  ASSERT_FALSE(started.err) << started.err.Message() << "\n" << started.output;
  EXPECT_TRUE(state().delegated);
  EXPECT_FALSE(state().explicitlyStopped);

  // The service dies: without systemd nothing starts it again (as after a
  // reboot), so the role comes back at once, with no lease spent waiting.
  auto scm = rs::queryHeadlessSCMStatus(roots_);
  ASSERT_TRUE(scm && scm->PID > 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(scm->PID), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] {
    auto now = rs::queryHeadlessSCMStatus(roots_);
    return now && now->State != "running";
  }));
  (void)app_->relayContribution().observeRelayServiceStatus();
  s = state();
  EXPECT_FALSE(s.delegated);
  EXPECT_FALSE(s.recovering);

  const std::string installedBytes = readFile(rs::headlessInstalledBinaryPath(roots_));
  const size_t heldBefore = heldPayloads().size();
  RelayContributor::ServiceActionOutcome removed = app_->relayContribution().ServiceUninstall();
  ASSERT_FALSE(removed.err) << removed.err.Message() << "\n" << removed.output;
  // The uninstall held and ran the cache's copy of the installed executable.
  const std::vector<std::string> held = heldPayloads();
  ASSERT_EQ(held.size(), heldBefore + 1);
  EXPECT_NE(held.back().find("/.pelorvane/service-cache/"), std::string::npos) << held.back();
  EXPECT_EQ(readFile(held.back()), installedBytes) << held.back();
  // What ran is a cached copy of the installed executable, never the file in place.
  bool cached = false;
  for (const auto& e : fs::recursive_directory_iterator(dir_.path() / "inst"))
    if (e.path().filename() == "pelorvane-service.exe" &&
        e.path().string().find("service-cache") != std::string::npos)
      cached = cached || readFile(e.path()) == installedBytes;
  EXPECT_TRUE(cached);
  s = state();
  EXPECT_FALSE(s.delegated);
  EXPECT_FALSE(s.recovering);
  EXPECT_TRUE(s.explicitlyStopped);
  scm = rs::queryHeadlessSCMStatus(roots_);
  ASSERT_TRUE(scm);
  EXPECT_EQ(scm->State, "not_installed");
}

TEST_F(ServiceActionsProcess, AForeignRegistrationIsNeverControlled) {
  AppTestAccess::setCurrentGroup(*app_, "room1");
  RelayContributor::ServiceActionOutcome installed = app_->relayContribution().ServiceInstall(false);
  ASSERT_FALSE(installed.err) << installed.err.Message() << "\n" << installed.output;
  ASSERT_TRUE(platform::ServiceManager(roots_.serviceRegistry).Stop(rs::kHeadlessServiceName, 30s));
  // Someone else's program under the service's name.
  platform::ServiceManager scm(roots_.serviceRegistry);
  auto reg = scm.Query(rs::kHeadlessServiceName);
  ASSERT_TRUE(reg && reg->installed);
  const fs::path foreign = dir_.path() / "foreign.sh";
  writeFile(foreign, "#!/bin/sh\nexec sleep 600\n");
  fs::permissions(foreign, fs::perms::owner_all);
  ASSERT_TRUE(scm.Delete(rs::kHeadlessServiceName));
  ASSERT_TRUE(scm.Create(rs::kHeadlessServiceName, foreign.string(), platform::ServiceStartType::Automatic));

  const std::string unexpected = "unexpected service registration named pelorvane-relay";
  for (auto action : {&RelayContributor::ServiceStart, &RelayContributor::ServiceRestart,
                      &RelayContributor::ServiceStop}) {
    RelayContributor::ServiceActionOutcome out = (app_->relayContribution().*action)();
    ASSERT_TRUE(out.err);
    EXPECT_EQ(out.err.Message(),
              "refusing to control an unexpected service registration named pelorvane-relay\n" + unexpected);
    EXPECT_FALSE(state().delegated);
    EXPECT_FALSE(state().handoff);
  }
  Status st = app_->relayContribution().reconcileRelayServiceOwnership("startup", false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), unexpected);
  EXPECT_FALSE(state().delegated);
  auto after = scm.Query(rs::kHeadlessServiceName);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->commandLine, foreign.string());
}

}  // namespace
}  // namespace pelorvane::app
