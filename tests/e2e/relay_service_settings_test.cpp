// The relay settings a member saves reach its background relay service in
// the room (temporary roots, as root): the service relays as told, and a
// withdrawal saved while the service cannot answer is written into its
// config.yaml, so that after a restart it offers no relay capacity.
#include <signal.h>
#include <unistd.h>

#include "config/headless_config.h"
#include "core/relayservice/pipe_client.h"
#include "core/relayservice/service_control.h"
#include "platform/known_folders.h"
#include "platform/service_manager.h"
#include "platform/service_user.h"
#include "relay_service_room.h"

namespace pelorvane {
namespace {

using namespace std::chrono_literals;
using e2e::eventually;
using e2e::kRelay1;
using nlohmann::json;
namespace rs = core::relayservice;

TEST(RelayServiceSettings, ASaveReachesTheServiceAndAWithdrawalSurvivesItsRestart) {
  PV_RELAY_ROOM_RELEASE_ONLY();
  if (::geteuid() != 0) GTEST_SKIP() << "the service installs as root";
  testing::TempDir rootsDir;
  e2e::ServiceRoots service(rootsDir.path());
  e2e::RelayRoom f("e2erelaysvcsettings", service.env());
  ASSERT_TRUE(f.ready()) << f.why;
  ASSERT_TRUE(f.join()) << f.why;
  e2e::shipService(f, kRelay1);
  json installed = f.at(kRelay1).call("ServiceInstall", {false});
  ASSERT_TRUE(installed.contains("result")) << installed.dump() << "\n" << f.at(kRelay1).output();
  ASSERT_TRUE(f.room->hub->WaitUntil(
      [&](const testing::SignalHub& h) { return h.Members(f.room->key).size() == 5; }))
      << "the service did not join";
  auto rt = rs::readHeadlessRuntimeStatus(rs::HeadlessPipeOptions{service.roots.headlessSocket}, 5s);
  ASSERT_TRUE(rt) << rt.error().Message();
  const std::string serviceID = rt->ClientID;
  auto serviceOffers = [&] {
    const auto ads = f.room->written(serviceID, "p2p_advertise");
    return !ads.empty() && (*ads.back().payload).value("can_relay", false);
  };
  ASSERT_TRUE(eventually(serviceOffers, 60s)) << "the service offers no relay";

  // A save reaches the running service, which relays with it.
  json s = {{"canRelay", true}, {"shareBandwidth", true}, {"alwaysRelay", true}, {"maxSlots", 3},
            {"idleBandwidthMbps", 4000}, {"activeBandwidthMbps", 4000}};
  json saved = f.at(kRelay1).call("SaveRelayContributionSettings", {s});
  ASSERT_TRUE(saved.contains("result")) << saved.dump() << "\n" << f.at(kRelay1).output();
  const std::string configPath = rs::headlessServiceConfigPath(service.roots);
  auto file = config::LoadHeadlessConfig(configPath);
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_TRUE(file->RelayEnabled);
  EXPECT_EQ(file->RelayMaxSlots, 3);
  EXPECT_EQ(file->GroupKey, f.room->key);
  rt = rs::readHeadlessRuntimeStatus(rs::HeadlessPipeOptions{service.roots.headlessSocket}, 5s);
  ASSERT_TRUE(rt) << rt.error().Message();
  EXPECT_EQ(rt->Relay.maxSlots, 3);
  EXPECT_TRUE(serviceOffers());

  // The service stops answering (its process held); the withdrawal goes into its file.
  auto scm = rs::queryHeadlessSCMStatus(service.roots);
  ASSERT_TRUE(scm && scm->PID > 0);
  service.stoppedPID = static_cast<pid_t>(scm->PID);
  ASSERT_EQ(::kill(service.stoppedPID, SIGSTOP), 0);
  s["shareBandwidth"] = false;
  saved = f.at(kRelay1).call("SaveRelayContributionSettings", {s});
  ASSERT_TRUE(saved.contains("result")) << saved.dump() << "\n" << f.at(kRelay1).output();
  file = config::LoadHeadlessConfig(configPath);
  ASSERT_TRUE(file) << file.error().Message();
  EXPECT_FALSE(file->RelayEnabled);
  EXPECT_EQ(file->GroupKey, f.room->key);

  // After its restart the service reads the withdrawal and leaves the room's relays.
  ASSERT_EQ(::kill(service.stoppedPID, SIGCONT), 0);
  service.stoppedPID = 0;
  {
    // The service started from here finds its roots as the client's start did.
    testing::ScopedServiceRoots roots(service.roots);
    testing::ScopedEnv listen("PELORVANE_SERVICE_RELAY_LISTEN", "127.0.0.1:0");
    testing::ScopedEnv user(platform::kServiceUserVar.data(), service.user.c_str());
    Status restarted = platform::ServiceManager(service.roots.serviceRegistry).Restart(rs::kHeadlessServiceName, 30s);
    ASSERT_TRUE(restarted) << restarted.error().Message();
  }
  rt = rs::readHeadlessRuntimeStatus(rs::HeadlessPipeOptions{service.roots.headlessSocket}, 5s);
  ASSERT_TRUE(rt) << rt.error().Message();
  EXPECT_FALSE(rt->Relay.enabled);
  const std::string restartedID = rt->ClientID;
  EXPECT_TRUE(f.room->hub->WaitUntil(
      [&](const testing::SignalHub& h) { return h.Members(f.room->key).size() == 4; }))
      << "the service stayed in the room";
  const auto ads = f.room->written(restartedID, "p2p_advertise");
  EXPECT_TRUE(ads.empty() || !(*ads.back().payload).value("can_relay", false));
}

}  // namespace
}  // namespace pelorvane
