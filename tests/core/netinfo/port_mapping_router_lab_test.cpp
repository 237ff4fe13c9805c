// Port mapping against a real router: Debian's miniupnpd in the NAT's
// namespace of a NAT lab (NAT-PMP, UPnP IGD version 1 and 2), the client's
// mappings kept by a PortMappingKeeper inside the client's namespace, and
// the router's nftables table read back after every step. Needs root and
// miniupnpd (scripts/setup); skipped with the reason otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "core/netinfo/port_mapping_keeper.h"
#include "support/miniupnpd_router.h"
#include "support/nat_lab.h"

namespace pelorvane::core {
namespace {

using namespace std::chrono_literals;
using testing::MiniUPnPd;
using testing::MiniUPnPdOptions;
using testing::NatLab;

std::string forward(const std::string& proto, int port) {
  return proto + " " + std::to_string(port) + " -> " + NatLab::kClientIp + ":" + std::to_string(port);
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

struct RouterLab {
  std::unique_ptr<NatLab> lab;
  std::unique_ptr<MiniUPnPd> router;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::unique_ptr<PortMappingKeeper> keeper;
  std::mutex logMu;
  std::vector<std::string> logLines;
  std::string skip;

  // named: the gateway comes from the settings (the UPnP search goes to it
  // alone); else from the routing table, with the multicast search.
  RouterLab(MiniUPnPdOptions o, bool named) {
    lab = NatLab::Create(NatLab::Mapping::Masquerade, &skip);
    if (!lab) return;
    o.netns = lab->natNs();
    router = MiniUPnPd::Start(o, &skip);
    if (!router) return;
    PortMappingKeeperOptions k;
    k.clock = clock;
    k.mapper.clock = clock;
    if (named) {
      k.mapper.gateway = []() -> Result<std::string> { return std::string(NatLab::kNatInsideIp); };
      k.mapper.ssdpUnicast = NatLab::kNatInsideIp;
    }
    k.log = [this](std::string_view line) {
      std::lock_guard lk(logMu);
      logLines.emplace_back(line);
    };
    // The keeper's own threads are made in the client's namespace.
    NatLab::RunIn(lab->clientNs(), [&] { keeper = std::make_unique<PortMappingKeeper>(std::move(k)); });
  }
  ~RouterLab() {
    if (keeper) NatLab::RunIn(lab->clientNs(), [&] { keeper.reset(); });
    router.reset();
    lab.reset();
  }
  PortMappingOutcome map(int port, const std::string& proto) {
    PortMappingOutcome out;
    NatLab::RunIn(lab->clientNs(), [&] {
      out = keeper->Map(Context::Background(), "peer-host", std::string(NatLab::kClientIp) + ":" + std::to_string(port),
                        proto);
    });
    return out;
  }
  void close() {
    NatLab::RunIn(lab->clientNs(), [&] { keeper->Close(); });
  }
  size_t logged(std::string_view what) {
    std::lock_guard lk(logMu);
    return size_t(std::count_if(logLines.begin(), logLines.end(),
                                [&](const std::string& l) { return l.find(what) != std::string::npos; }));
  }
  std::string log() {
    std::lock_guard lk(logMu);
    std::string out;
    for (const auto& l : logLines) out += l + "\n";
    return out + "---- router ----\n" + router->Log();
  }
  // What the router forwards is exactly what the keeper holds.
  void expectRouterHoldsTheLeases() {
    std::vector<std::string> held;
    for (const auto& l : keeper->Leases()) {
      const std::string f = l.mapping.Protocol + " " + std::to_string(l.mapping.External) + " -> " +
                            l.mapping.InternalIP + ":" + std::to_string(l.mapping.Internal);
      if (std::find(held.begin(), held.end(), f) == held.end()) held.push_back(f);
    }
    std::sort(held.begin(), held.end());
    EXPECT_EQ(router->Forwards(), held) << log();
  }
};

#define ROUTER_OR_SKIP(r) \
  if (!(r).skip.empty()) GTEST_SKIP() << (r).skip

struct KindCase {
  const char* name;
  bool natpmp, upnp, igdv1, named;
  const char* device;
};

// Each protocol of the router on its own maps TCP and UDP; a clean close
// leaves the router with nothing.
TEST(PortMappingRouterLabTest, EachProtocolMapsTcpAndUdp) {
  const KindCase cases[] = {
      {"NAT-PMP", true, false, false, true, "NAT-PMP"},
      {"IGDv1 found by multicast", false, true, true, false, "IGD1"},
      {"IGDv2 at the named gateway", false, true, false, true, "IGD2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RouterLab r(MiniUPnPdOptions{.natpmp = c.natpmp, .upnp = c.upnp, .igdv1 = c.igdv1}, c.named);
    ROUTER_OR_SKIP(r);
    for (auto [port, proto] : {std::pair{4101, "TCP"}, std::pair{4102, "UDP"}}) {
      auto out = r.map(port, proto);
      ASSERT_EQ(out.mappings.size(), 1u) << (out.failures.empty() ? "" : out.failures.back()) << "\n" << r.log();
      const PortMappingResult& m = out.mappings[0];
      EXPECT_EQ(m.Device, c.device);
      EXPECT_EQ(m.Protocol, proto);
      EXPECT_EQ(m.External, port);
      EXPECT_EQ(m.InternalIP, NatLab::kClientIp);
      EXPECT_EQ(m.GatewayIP, NatLab::kNatInsideIp);
      EXPECT_EQ(m.TTLSeconds, 7200);
    }
    EXPECT_EQ(r.router->Forwards(), (std::vector<std::string>{forward("TCP", 4101), forward("UDP", 4102)}));
    r.close();
    EXPECT_TRUE(r.router->Forwards().empty()) << r.log();
    EXPECT_EQ(r.logged("Port mapping removed: "), 2u) << r.log();
  }
}

// A re-join maps the same ports again, a TURN change new ones: the router
// holds exactly the current listener's mappings, renewed at half their
// lifetime, and nothing after a clean close.
TEST(PortMappingRouterLabTest, RouterHoldsExactlyTheCurrentMappings) {
  RouterLab r(MiniUPnPdOptions{.natpmp = true, .upnp = true}, true);
  ROUTER_OR_SKIP(r);
  auto both = [&](int tcp, int udp) {
    EXPECT_FALSE(r.map(tcp, "TCP").mappings.empty()) << r.log();
    EXPECT_FALSE(r.map(udp, "UDP").mappings.empty()) << r.log();
  };
  both(4201, 4202);
  EXPECT_EQ(r.router->Forwards(), (std::vector<std::string>{forward("TCP", 4201), forward("UDP", 4202)}));
  r.expectRouterHoldsTheLeases();

  both(4201, 4202);  // the room joined again
  EXPECT_EQ(r.router->Forwards(), (std::vector<std::string>{forward("TCP", 4201), forward("UDP", 4202)}));
  r.expectRouterHoldsTheLeases();

  both(4301, 4302);  // new TURN servers: a new peer host on new ports
  EXPECT_EQ(r.router->Forwards(), (std::vector<std::string>{forward("TCP", 4301), forward("UDP", 4302)}));
  r.expectRouterHoldsTheLeases();
  for (const auto& l : r.keeper->Leases()) EXPECT_TRUE(l.mapping.Internal == 4301 || l.mapping.Internal == 4302);

  const size_t held = r.keeper->Leases().size();
  r.clock->Advance(std::chrono::seconds(3600));
  EXPECT_TRUE(eventually([&] { return r.logged("Port mapping renewed: ") == held; })) << r.log();
  EXPECT_EQ(r.logged("Port mapping warnings"), 0u) << r.log();
  r.expectRouterHoldsTheLeases();

  r.close();
  EXPECT_TRUE(r.router->Forwards().empty()) << r.log();
  EXPECT_TRUE(r.keeper->Leases().empty());
  EXPECT_EQ(r.map(4401, "TCP").mappings.size(), 0u);  // closed: nothing new
  EXPECT_TRUE(r.router->Forwards().empty());
}

// The router goes away mid-lease: the renewal fails with a warning and the
// mapping is no longer claimed.
TEST(PortMappingRouterLabTest, RouterGoneMidLeaseIsAWarning) {
  RouterLab r(MiniUPnPdOptions{.natpmp = true, .upnp = true}, true);
  ROUTER_OR_SKIP(r);
  ASSERT_FALSE(r.map(4501, "TCP").mappings.empty()) << r.log();
  const size_t held = r.keeper->Leases().size();
  ASSERT_GT(held, 0u);
  r.router->Kill();
  r.clock->Advance(std::chrono::seconds(3600));
  EXPECT_TRUE(eventually([&] { return r.logged(" lost: renewal failed: ") == held; })) << r.log();
  EXPECT_TRUE(r.keeper->Leases().empty());
  EXPECT_EQ(r.logged("Port mapping renewed: "), 0u) << r.log();
}

}  // namespace
}  // namespace pelorvane::core
