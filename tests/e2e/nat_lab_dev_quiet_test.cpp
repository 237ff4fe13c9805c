// A client in env "dev" never reaches past this machine: it runs in a
// namespace whose default route leads into a capture namespace (its server
// on the namespace's own loopback), and not one frame arrives there while
// it idles for a minute and while it joins a room (the join's port mapping,
// NAT checks and announcements included). Needs root; skipped otherwise.
#include "client_process.h"

namespace pelorvane {
namespace {

using namespace std::chrono_literals;
using e2e::ClientProcess;
using e2e::eventually;

TEST(DevClientStaysOnTheMachine, NothingReachesTheDefaultRoute) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "release build only (a minute of idling)";
#endif
  std::string why;
  auto lab = testing::CaptureLab::Create(&why);
  if (!lab) GTEST_SKIP() << why;
  auto server =
      testing::ProductServer::StartInNetns(lab->clientNs(), "127.0.0.1", testing::ListenMode::Both, &why);
  ASSERT_TRUE(server) << why;
  auto hub = testing::SignalHub::Attach(*server);
  testing::TempDir dir;
  {
    ClientProcess c(server->hostPort(), server->caFile(), dir.path() / "a", {}, lab->clientNs());
    ASSERT_TRUE(c.started());
    ASSERT_TRUE(c.waitForShell(60s)) << c.output();
    std::this_thread::sleep_for(60s);
    EXPECT_EQ(lab->Frames(), 0u) << lab->Summary() << c.output();

    ASSERT_TRUE(c.call("JoinGroup", {"dev-quiet"}).contains("result")) << c.output();
    EXPECT_TRUE(hub->WaitUntil([](const testing::SignalHub& h) { return h.Members("dev-quiet").size() == 1; }));
    EXPECT_TRUE(eventually([&] { return c.output().find("Port mapping off: ") != std::string::npos; }, 30s))
        << c.output();
    // The join's checks and announcements get their time.
    std::this_thread::sleep_for(15s);
    EXPECT_EQ(c.output().find("Port mapping success"), std::string::npos) << c.output();
    EXPECT_EQ(lab->Frames(), 0u) << lab->Summary() << c.output();
  }
  // Its shutdown too.
  EXPECT_EQ(lab->Frames(), 0u) << lab->Summary();
}

}  // namespace
}  // namespace pelorvane
