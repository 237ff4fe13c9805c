// Port mapping against a fake home router on the gateway end of a veth pair
// that is the default route of the client's namespace, so that the route
// lookup, SSDP multicast and the NAT-PMP client run unchanged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <functional>

#include "core/netinfo/port_mapping.h"
#include "support/gateway_fake.h"
#include "support/nat_lab.h"

namespace pelorvane::core {
namespace {

using testing::GatewayFake;
using testing::GatewayFakeOptions;
using testing::NatLab;

struct RouterRun {
  std::unique_ptr<NatLab> lab;
  std::unique_ptr<GatewayFake> gateway;  // goes before the namespaces
  std::string skip;

  explicit RouterRun(GatewayFakeOptions o, const std::function<void(NatLab&, GatewayFakeOptions&)>& before = {}) {
    lab = NatLab::Create(NatLab::Mapping::Masquerade, &skip);
    if (!lab) return;
    if (before) before(*lab, o);
    o.address = NatLab::kNatInsideIp;
    std::string why = "could not enter the namespace";
    NatLab::RunIn(lab->natNs(), [&] { gateway = GatewayFake::Start(o, &why); });
    if (!gateway) skip = "gateway fake did not start: " + why;
  }
  ~RouterRun() {
    gateway.reset();
    lab.reset();
  }
  PortMappingOutcome map(const std::string& listen, const std::string& proto) {
    PortMappingOutcome out;
    NatLab::RunIn(lab->clientNs(), [&] { out = MapPortsForListener(Context::Background(), listen, proto); });
    return out;
  }
};

TEST(PortMappingLabTest, GatewayComesFromTheRoutingTable) {
  RouterRun run(GatewayFakeOptions{.natpmp = false, .upnp = ""});
  if (!run.skip.empty()) GTEST_SKIP() << run.skip;
  Result<std::string> gw = Fail("not run");
  NatLab::RunIn(run.lab->clientNs(), [&] { gw = DiscoverGatewayIP(); });
  ASSERT_TRUE(gw) << gw.error().Message();
  EXPECT_EQ(*gw, NatLab::kNatInsideIp);
  NatLab::RunIn(run.lab->natNs(), [&] { gw = DiscoverGatewayIP(); });  // no default route there
  ASSERT_FALSE(gw);
}

TEST(PortMappingLabTest, RouterWithBothProtocolsGivesNatPmpFirst) {
  RouterRun run(GatewayFakeOptions{.natpmp = true, .upnp = "IGD1"});
  if (!run.skip.empty()) GTEST_SKIP() << run.skip;
  auto out = run.map("0.0.0.0:4100", "udp");
  EXPECT_TRUE(out.failures.empty()) << out.failures.front();
  ASSERT_EQ(out.mappings.size(), 2u);
  EXPECT_EQ(out.mappings[0], (PortMappingResult{"UDP", NatLab::kClientIp, 4100, 14100, NatLab::kNatInsideIp, "NAT-PMP",
                                                "NAT-PMP", 3600}));
  EXPECT_EQ(out.mappings[1],
            (PortMappingResult{"UDP", NatLab::kClientIp, 4100, 4100, NatLab::kNatInsideIp, "IGD1", "UPnP", 7200}));
  ASSERT_EQ(out.leases.size(), 2u);
  EXPECT_EQ(out.leases[1].serviceType, "urn:schemas-upnp-org:service:WANIPConnection:1");
  EXPECT_TRUE(out.leases[1].controlURL.starts_with("http://192.168.77.1:")) << out.leases[1].controlURL;
  auto bodies = run.gateway->AddPortMappingBodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_NE(bodies[0].find("<NewProtocol>UDP</NewProtocol>"), std::string::npos);
  EXPECT_NE(bodies[0].find("<NewPortMappingDescription>Pelorvane-udp-"), std::string::npos);
  EXPECT_NE(bodies[0].find("<NewInternalClient>192.168.77.2</NewInternalClient>"), std::string::npos);
  EXPECT_NE(bodies[0].find("<NewLeaseDuration>7200</NewLeaseDuration>"), std::string::npos);
}

TEST(PortMappingLabTest, PPPServiceIsTheLastKindTried) {
  RouterRun run(GatewayFakeOptions{.natpmp = false, .upnp = "IGD2-PPP"});
  if (!run.skip.empty()) GTEST_SKIP() << run.skip;
  auto out = run.map("192.168.77.2:4200", "TCP");
  ASSERT_EQ(out.mappings.size(), 1u);
  EXPECT_EQ(out.mappings[0].Device, "IGD2-PPP");
  ASSERT_EQ(out.failures.size(), 1u);
  EXPECT_TRUE(out.failures[0].starts_with("nat-pmp failed: ")) << out.failures[0];
}

// Neither protocol: a closed NAT-PMP port answers at once (no 128-second
// schedule), and each UPnP kind ends at its own 2-second deadline.
TEST(PortMappingLabTest, RouterWithNeitherGivesTwoFailures) {
  RouterRun run(GatewayFakeOptions{.natpmp = false, .upnp = ""});
  if (!run.skip.empty()) GTEST_SKIP() << run.skip;
  auto out = run.map("192.168.77.2:4300", "tcp");
  EXPECT_TRUE(out.mappings.empty());
  ASSERT_EQ(out.failures.size(), 2u);
  EXPECT_TRUE(out.failures[0].starts_with("nat-pmp failed: ")) << out.failures[0];
  EXPECT_EQ(out.failures[1],
            "upnp failed: upnp mapping failed: UPnP-IGD1: UPnP-IGD1: no available client; "
            "UPnP-IGD2: UPnP-IGD2: no available client; UPnP-IGD2-PPP: UPnP-IGD2-PPP: no available client");
}

TEST(PortMappingLabTest, RefusedUPnPMappingIsAFailure) {
  RouterRun run(GatewayFakeOptions{.natpmp = true, .upnp = "IGD2", .upnpErrorCode = 718});
  if (!run.skip.empty()) GTEST_SKIP() << run.skip;
  auto out = run.map("192.168.77.2:4400", "tcp");
  ASSERT_EQ(out.mappings.size(), 1u);
  EXPECT_EQ(out.mappings[0].Method, "NAT-PMP");
  ASSERT_EQ(out.failures.size(), 1u);
  EXPECT_NE(out.failures[0].find("UPnP-IGD2: UPnP-IGD2: no available client"), std::string::npos) << out.failures[0];
  EXPECT_EQ(run.gateway->AddPortMappingBodies().size(), 1u);
}

// An IGD version 2 router offers only the version 2 connection service; a
// port it holds already gets a free one through AddAnyPortMapping.
TEST(PortMappingLabTest, VersionTwoServiceAndAnyPortOnConflict) {
  RouterRun run(GatewayFakeOptions{
      .natpmp = false, .upnp = "IGD2", .upnpErrorCode = 718, .serviceVersion = 2, .reservedPort = 45000});
  if (!run.skip.empty()) GTEST_SKIP() << run.skip;
  auto out = run.map("192.168.77.2:4500", "tcp");
  ASSERT_EQ(out.mappings.size(), 1u) << out.failures.back();
  EXPECT_EQ(out.mappings[0].Device, "IGD2");
  EXPECT_EQ(out.mappings[0].External, 45000);
  EXPECT_EQ(out.leases[0].serviceType, "urn:schemas-upnp-org:service:WANIPConnection:2");
  EXPECT_EQ(run.gateway->Actions(), (std::vector<std::string>{"AddPortMapping", "AddAnyPortMapping"}));
}

// A search answer whose LOCATION names another host is not taken: nothing
// is sent to that host and no mapping is claimed.
TEST(PortMappingLabTest, LocationOnAnotherHostIsNotFollowed) {
  int other = -1;
  RouterRun run(GatewayFakeOptions{.natpmp = false, .upnp = "IGD1"}, [&](NatLab& lab, GatewayFakeOptions& o) {
    // A listener on a host of the lab that is not the one answering.
    NatLab::RunIn(lab.serverNs(), [&] {
      other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      ::inet_pton(AF_INET, NatLab::kServerIp1, &a.sin_addr);
      if (::bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(other, 8) != 0) return;
      socklen_t len = sizeof a;
      ::getsockname(other, reinterpret_cast<sockaddr*>(&a), &len);
      o.locationURL = "http://" + std::string(NatLab::kServerIp1) + ":" + std::to_string(ntohs(a.sin_port)) +
                      "/rootDesc.xml";
    });
  });
  if (!run.skip.empty()) GTEST_SKIP() << run.skip;
  ASSERT_GE(other, 0);
  ASSERT_FALSE(run.gateway == nullptr);
  auto out = run.map("192.168.77.2:4600", "tcp");
  EXPECT_TRUE(out.mappings.empty());
  EXPECT_EQ(::accept(other, nullptr, nullptr), -1);  // nobody came
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_TRUE(run.gateway->Actions().empty());
  ::close(other);
}

}  // namespace
}  // namespace pelorvane::core
