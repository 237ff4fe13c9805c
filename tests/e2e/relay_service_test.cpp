// The relay role handed to the background relay service and back: a
// contributing member installs the service program (temporary roots, as
// root) from the room; while the service holds the role the member's own
// listener offers nothing and the service's relay carries the room's files,
// and after the service is stopped the member's listener offers and carries
// them again.
#include <signal.h>
#include <unistd.h>

#include "base/crypto.h"
#include "base/files.h"
#include "platform/service_user.h"
#include "core/relayservice/pipe_client.h"
#include "core/relayservice/service_control.h"
#include "platform/known_folders.h"
#include "platform/service_manager.h"
#include "relay_service_room.h"
#include "support/eventually.h"

namespace pelorvane {
namespace {

using namespace std::chrono_literals;
using e2e::eventually;
using e2e::kReceiver;
using e2e::kRelay1;
using e2e::kRelay2;
using e2e::kSender;
using nlohmann::json;
namespace rs = core::relayservice;

// Short recovery intervals, so a lost service hands the role back soon.
std::vector<std::string> shortIntervals() {
  return {"PELORVANE_RELAY_SERVICE_POLL_MS=200", "PELORVANE_RELAY_SERVICE_LEASE_MS=3000",
          "PELORVANE_RELAY_SERVICE_POST_EXPIRY_POLL_MS=500"};
}

// S sends V a file over the peer-relay mode; it arrives identical, and the
// server's plan put it through exactly these relays. Returns the task id.
std::string carries(e2e::RelayRoom& f, const std::string& name, const std::set<std::string>& relays) {
  const auto src = f.room->dir.path() / name;
  e2e::writeRandomFile(src, size_t(8) << 20);
  const std::string taskID = f.deliver(src, 480s);
  EXPECT_FALSE(taskID.empty()) << f.why;
  if (taskID.empty()) return "";
  EXPECT_EQ(f.status(f.at(kReceiver), taskID).value("transport", ""), "TunnelPeerRelay");
  const std::filesystem::path storage = f.at(kReceiver).call("GetStoragePath").value("result", "");
  EXPECT_EQ(Sha256File(storage / name).value(), Sha256File(src).value());
  auto plan = f.plan(taskID);
  EXPECT_TRUE(plan && plan->assigned) << f.at(kSender).output();
  if (plan) {
    EXPECT_EQ(std::set<std::string>(plan->relays.begin(), plan->relays.end()), relays);
  }
  return taskID;
}

TEST(RelayServiceOwnership, InstallFromARoomDelegatesAndStopHandsTheRoleBack) {
  PV_RELAY_ROOM_RELEASE_ONLY();
  if (::geteuid() != 0) GTEST_SKIP() << "the service installs as root";
  testing::TempDir rootsDir;
  e2e::ServiceRoots service(rootsDir.path(), shortIntervals());
  e2e::RelayRoom f("e2erelayservice", service.env());
  ASSERT_TRUE(f.ready()) << f.why;
  ASSERT_TRUE(f.join()) << f.why;
  e2e::shipService(f, kRelay1);

  const size_t advertsBefore = f.room->written(f.id(kRelay1), "p2p_advertise").size();
  json installed = f.at(kRelay1).call("ServiceInstall", {false});
  ASSERT_TRUE(installed.contains("result")) << installed.dump() << "\n" << f.at(kRelay1).output();
  auto scm = rs::queryHeadlessSCMStatus(service.roots);
  ASSERT_TRUE(scm) << scm.error().Message();
  EXPECT_EQ(scm->State, "running");
  // It runs as its own unprivileged user, without a capability.
  auto user = platform::LookupServiceUser(service.user);
  ASSERT_TRUE(user) << user.error().Message();
  {
    // "running" is reported just before the drop.
    const std::string id = std::to_string(user->uid);
    const std::string statusPath = "/proc/" + std::to_string(scm->PID) + "/status";
    const std::string dropped = "\nUid:\t" + id + "\t" + id + "\t" + id + "\t" + id + "\n";
    testing::Eventually([&] {
      auto p = ReadFileBounded(statusPath, 64 * 1024);
      return p && p->find(dropped) != std::string::npos;
    });
    const auto proc = ReadFileBounded(statusPath, 64 * 1024);
    ASSERT_TRUE(proc);
    EXPECT_NE(proc->find("\nUid:\t" + id + "\t" + id + "\t" + id + "\t" + id + "\n"), std::string::npos) << *proc;
    EXPECT_NE(proc->find("\nCapEff:\t0000000000000000\n"), std::string::npos) << *proc;
    EXPECT_NE(proc->find("\nCapPrm:\t0000000000000000\n"), std::string::npos) << *proc;
  }
  // The service joins the room as a member of its own; the member's own
  // advertisement no longer offers its listener.
  EXPECT_TRUE(f.room->hub->WaitUntil(
      [&](const testing::SignalHub& h) { return h.Members(f.room->key).size() == 5; }))
      << "the service did not join";
  ASSERT_TRUE(eventually([&] {
    const auto ads = f.room->written(f.id(kRelay1), "p2p_advertise");
    return ads.size() > advertsBefore && !(*ads.back().payload).value("can_relay", false);
  }, 60s)) << f.at(kRelay1).output();
  EXPECT_FALSE(f.relayAddr(kRelay2).empty());

  // The service's relay and R2 carry a file between S and V.
  rs::HeadlessPipeOptions pipe;
  pipe.socketPath = service.roots.headlessSocket;
  auto rt = rs::readHeadlessRuntimeStatus(pipe, 10s);
  ASSERT_TRUE(rt) << rt.error().Message();
  const std::string serviceID = rt->ClientID;
  ASSERT_TRUE(eventually([&] {
    for (const json& d : e2e::Room::events(f.at(kSender), "p2p_peer_advertise")) {
      const json a = d.is_array() && !d.empty() ? d[0] : d;
      if (a.is_object() && a.value("client_id", "") == serviceID && a.value("can_relay", false)) return true;
    }
    return false;
  }, 60s)) << "the sender never learned the service's relay";
  const std::string first = carries(f, "through-service.bin", {serviceID, f.id(kRelay2)});
  ASSERT_FALSE(first.empty());
  EXPECT_FALSE(f.admitted(kRelay1, first));
  rt = rs::readHeadlessRuntimeStatus(pipe, 10s);
  ASSERT_TRUE(rt) << rt.error().Message();
  EXPECT_GT(rt->Stats.forwardedBytesSession, 0);

  const size_t advertsDelegated = f.room->written(f.id(kRelay1), "p2p_advertise").size();
  json stopped = f.at(kRelay1).call("ServiceStop");
  ASSERT_TRUE(stopped.contains("result")) << stopped.dump() << "\n" << f.at(kRelay1).output();
  scm = rs::queryHeadlessSCMStatus(service.roots);
  ASSERT_TRUE(scm);
  EXPECT_EQ(scm->State, "stopped");
  // The in-process listener takes the role over.
  ASSERT_TRUE(eventually([&] {
    const auto ads = f.room->written(f.id(kRelay1), "p2p_advertise");
    return ads.size() > advertsDelegated && !f.relayAddr(kRelay1).empty();
  }, 120s)) << f.at(kRelay1).output();
  // ...and carries the next file with R2.
  const std::string second = carries(f, "through-listener.bin", {f.id(kRelay1), f.id(kRelay2)});
  ASSERT_FALSE(second.empty());
  EXPECT_TRUE(f.admitted(kRelay1, second)) << f.at(kRelay1).output();

  json removed = f.at(kRelay1).call("ServiceUninstall");
  ASSERT_TRUE(removed.contains("result")) << removed.dump() << "\n" << f.at(kRelay1).output();
  scm = rs::queryHeadlessSCMStatus(service.roots);
  ASSERT_TRUE(scm);
  EXPECT_EQ(scm->State, "not_installed");
  EXPECT_FALSE(platform::LookupServiceUser(service.user));
}

// Without systemd nothing starts a killed service again: the role comes back
// without a lease spent waiting for it.
TEST(RelayServiceOwnership, AKilledServiceHandsTheRoleBack) {
  PV_RELAY_ROOM_RELEASE_ONLY();
  if (::geteuid() != 0) GTEST_SKIP() << "the service installs as root";
  testing::TempDir rootsDir;
  e2e::ServiceRoots service(rootsDir.path(), shortIntervals());
  e2e::RelayRoom f("e2erelaysvckill", service.env());
  ASSERT_TRUE(f.ready()) << f.why;
  ASSERT_TRUE(f.join()) << f.why;
  e2e::shipService(f, kRelay1);
  json installed = f.at(kRelay1).call("ServiceInstall", {false});
  ASSERT_TRUE(installed.contains("result")) << installed.dump() << "\n" << f.at(kRelay1).output();
  ASSERT_TRUE(eventually([&] { return f.relayAddr(kRelay1).empty(); }, 60s)) << f.at(kRelay1).output();

  auto scm = rs::queryHeadlessSCMStatus(service.roots);
  ASSERT_TRUE(scm && scm->PID > 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(scm->PID), SIGKILL), 0);
  ASSERT_TRUE(eventually([&] {
    auto now = rs::queryHeadlessSCMStatus(service.roots);
    return now && now->State != "running";
  }, 30s));
  // The page's look at the preferences observes the stopped service.
  (void)f.at(kRelay1).call("GetUserPreferences");
  // The member's own listener offers again.
  ASSERT_TRUE(eventually([&] { return !f.relayAddr(kRelay1).empty(); }, 120s)) << f.at(kRelay1).output();
}

}  // namespace
}  // namespace pelorvane
