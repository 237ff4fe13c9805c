#include "app/direct/direct_network.h"

#include <gtest/gtest.h>

#include "config/app_config.h"
#include "support/stun_fake.h"
#include "support/temp_dir.h"

namespace pelorvane::app {
namespace {

TEST(DirectNetworkTest, ProbeFallsBackToThePublicListOfItsSettings) {
  testing::ScopedEnv clear(config::kPublicSTUNServersVar, nullptr);
  config::AppConfig dev;
  dev.Env = "dev";
  EXPECT_TRUE(DirectNetworkOptionsFor(&dev).publicStunServers.empty());

  auto fake = testing::StunFake::Start();
  ASSERT_NE(fake, nullptr);
  DirectNetworkOptions o;
  o.publicStunServers = {fake->hostPort()};
  DirectNetwork net(o);
  auto r = net.ProbeStartupNetwork(Context::Background(), {}, {}, "", "");
  EXPECT_EQ(r.State, "ready");
  EXPECT_EQ(fake->Requests(), 1u);

  // A configured list replaces the public one.
  auto other = testing::StunFake::Start();
  ASSERT_NE(other, nullptr);
  r = net.ProbeStartupNetwork(Context::Background(), {other->hostPort()}, {}, "", "");
  EXPECT_EQ(r.State, "ready");
  EXPECT_EQ(fake->Requests(), 1u);
  EXPECT_EQ(other->Requests(), 1u);
}

}  // namespace
}  // namespace pelorvane::app
