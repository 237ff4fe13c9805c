#include "app/direct/direct_network.h"

#include <gtest/gtest.h>

#include "config/app_config.h"
#include "core/relay/relay_contribution_policy.h"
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

// The rebuild over a STUN fake: the first run detects, a later one reuses
// the cached type and probes the server that answered.
TEST(DirectNetworkTest, ProfileRebuildSavesAnnouncesAndAdvertises) {
  testing::TempDir dir;
  auto stun = testing::StunFake::Start();
  ASSERT_NE(stun, nullptr);
  DirectNetworkOptions o;
  o.networkProfilePath = dir / "runtime" / "config.json";
  o.bandwidthHistoryPath = dir / "runtime" / "bandwidth_history.json";
  o.stdLog = [](std::string_view) {};
  o.natCheck = [](const Context&, const std::string&, const std::vector<std::string>&) -> Result<std::string> {
    return std::string("Full Cone");
  };
  DirectNetwork net(o);
  EXPECT_FALSE(net.P2PAdvertiseMessage("room", "c1", false));  // no profile yet

  std::mutex mu;
  std::string nat;
  std::vector<std::string> sent, logs;
  ProfileHooks h;
  h.clientID = [] { return std::string("c1"); };
  h.cachedNATType = [&] {
    std::lock_guard lk(mu);
    return nat;
  };
  h.setNATType = [&](std::string_view t) {
    std::lock_guard lk(mu);
    nat = t;
  };
  h.stunServers = [&] { return std::vector<std::string>{stun->hostPort()}; };
  h.windowLog = [](std::string_view) {};
  h.writeLog = [&](std::string_view l) { logs.emplace_back(l); };
  h.sendNetworkModel = [&] { sent.push_back("network_model"); };
  h.sendP2PAdvertise = [&] { sent.push_back("p2p_advertise"); };
  net.SetProfileHooks(h);

  net.InitNetworkProfile(Context::Background());
  auto p = core::LoadNetworkProfileFromPath(o.networkProfilePath);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->Status, "Ready");
  EXPECT_EQ(p->Network.NATType, "Full Cone NAT");
  EXPECT_EQ(p->Network.LastDetectionServer, stun->hostPort());
  EXPECT_TRUE(p->Network.STUNReachable);
  ASSERT_NE(net.peerHost(), nullptr);
  EXPECT_EQ(p->Peer.PeerID, net.peerHost()->PeerID());
  EXPECT_EQ(nat, "Full Cone");
  EXPECT_EQ(sent, (std::vector<std::string>{"network_model", "p2p_advertise"}));

  auto adv = net.P2PAdvertiseMessage("room", "c1", false);
  ASSERT_TRUE(adv) << adv.error().Message();
  EXPECT_NE(adv->find("\"peer_id\":\"" + p->Peer.PeerID + "\""), std::string::npos);
  EXPECT_TRUE(net.NetworkModelMessage("room", "c1"));

  const uint64_t before = stun->Requests();
  net.InitNetworkProfile(Context::Background());
  p = core::LoadNetworkProfileFromPath(o.networkProfilePath);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Network.LastDetectionServer, "cached");
  EXPECT_EQ(p->Network.STUNServer, stun->hostPort());
  EXPECT_TRUE(p->Network.STUNReachable);
  EXPECT_GT(stun->Requests(), before);

  // New TURN servers: the running host restarts under a new identity.
  const std::string id = net.peerHost()->PeerID();
  net.RefreshPeerHost();
  EXPECT_TRUE(net.peerHost()->IsReady());
  EXPECT_NE(net.peerHost()->PeerID(), id);
  // The saved profile and the room's network model name the new host and
  // its ports (the ones mapped next), never the closed ones.
  p = core::LoadNetworkProfileFromPath(o.networkProfilePath);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Peer.PeerID, net.peerHost()->PeerID());
  EXPECT_EQ(p->Peer.ListenAddrs, net.peerHost()->ListenAddrs());
  EXPECT_EQ(p->Status, "Ready");
  auto model = net.NetworkModelMessage("room", "c1");
  ASSERT_TRUE(model);
  EXPECT_NE(model->find("\"peerID\":\"" + net.peerHost()->PeerID() + "\""), std::string::npos) << *model;
  EXPECT_EQ(model->find(id), std::string::npos);
}

// Without a router named (env "dev"), port mapping says so once and asks no one.
TEST(DirectNetworkTest, PortMappingOffWithoutARouter) {
  std::mutex mu;
  std::vector<std::string> lines;
  DirectNetworkOptions o;
  o.stdLog = [&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  };
  DirectNetwork net(o);
  net.EnsureLocalPortMapping(Context::Background());
  net.EnsureLocalPortMapping(Context::Background());
  EXPECT_EQ(lines, std::vector<std::string>{
                       "Port mapping off: no router named for this environment (PELORVANE_PORT_MAPPING_GATEWAY)"});
  EXPECT_TRUE(net.PortMappings().empty());
  net.ClosePortMappings();
}

// What the room learns of the relay offer goes through the user's settings:
// an eligible profile offers nothing until they contribute.
TEST(DirectNetworkTest, RelayOfferFollowsTheSettings) {
  testing::TempDir dir;
  DirectNetworkOptions o;
  o.networkProfilePath = dir / "config.json";
  auto clock = std::make_shared<FakeClock>();
  o.clock = clock;
  DirectNetwork net(o);
  core::NetworkProfile p = core::BuildNetworkProfile("c1", "Cone NAT", "stun:3478", "network profile ready",
                                                     clock->WallNow());
  p.Relay.CanRelay = p.Relay.AutoEligible = p.Flags.RelayEnabled = true;
  ASSERT_TRUE(core::SaveNetworkProfileToPath(o.networkProfilePath, &p));

  auto offer = [&] {
    auto adv = net.P2PAdvertiseMessage("room", "c1", false);
    auto model = net.NetworkModelMessage("room", "c1");
    EXPECT_TRUE(adv && model);
    return std::pair{adv ? *adv : "", model ? *model : ""};
  };
  auto [adv, model] = offer();
  EXPECT_NE(adv.find("\"can_relay\":false"), std::string::npos) << adv;
  EXPECT_EQ(adv.find("relay_opt_in"), std::string::npos) << adv;
  EXPECT_NE(model.find("\"can_relay\":false,\"relay_opt_in\":false"), std::string::npos) << model;

  ProfileHooks h;
  h.applyRelayPolicy = [&](const core::NetworkProfile& in) {
    core::RelayPolicyState st;
    st.settings.CanRelay = st.settings.ShareBandwidth = true;
    st.now = clock->WallNow();
    return core::ApplyRelayContributionPolicy(in, st);
  };
  h.relayOptIn = [] { return true; };
  net.SetProfileHooks(h);
  std::tie(adv, model) = offer();
  EXPECT_NE(adv.find("\"can_relay\":true"), std::string::npos) << adv;
  EXPECT_NE(adv.find("\"relay_opt_in\":true"), std::string::npos) << adv;
  EXPECT_NE(adv.find("\"relay_type\":\"volunteer\""), std::string::npos) << adv;
  EXPECT_NE(model.find("\"can_relay\":true,\"relay_opt_in\":true"), std::string::npos) << model;
}

}  // namespace
}  // namespace pelorvane::app
