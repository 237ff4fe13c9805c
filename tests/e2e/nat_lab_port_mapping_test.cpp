// Router port mapping through the client: one client process behind the NAT
// lab's router, Debian's miniupnpd (NAT-PMP and UPnP IGD version 2), with
// the router named by PELORVANE_PORT_MAPPING_GATEWAY. The router forwards
// exactly the ports of the peer host that the client's saved network
// profile names, after the join, a re-join and a TURN change, and nothing
// after a clean exit. Needs root and miniupnpd; skipped otherwise.
#include <regex>

#include "room.h"
#include "support/coturn_server.h"
#include "support/miniupnpd_router.h"
#include "support/nat_lab.h"

namespace pelorvane {
namespace {

using namespace std::chrono_literals;
using e2e::eventually;
using nlohmann::json;
using testing::NatLab;

// The forwards the router should hold for the peer host the client's
// profile names (its TCP and UDP port on the client's address).
std::vector<std::string> profileForwards(const std::filesystem::path& clientDir) {
  const auto path = clientDir / "build/bin1/.pelorvane/runtime/config.json";
  std::ifstream f(path);
  json p = json::parse(f, nullptr, false);
  if (!p.is_object()) return {};
  std::vector<std::string> out;
  static const std::regex addr(R"(^/ip4/([0-9.]+)/(tcp|udp)/([0-9]+)(/quic-v1)?$)");
  for (const auto& a : p["peer"].value("listenAddrs", json::array())) {
    std::smatch m;
    const std::string s = a.get<std::string>();
    if (!std::regex_match(s, m, addr) || m[1] != NatLab::kClientIp) continue;
    out.push_back((m[2] == "tcp" ? "TCP " : "UDP ") + m[3].str() + " -> " + NatLab::kClientIp + ":" + m[3].str());
  }
  std::sort(out.begin(), out.end());
  return out;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(PortMappingThroughTheClient, RouterHoldsThePortsTheProfileNames) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "release build only";
#endif
  std::string why;
  auto lab = NatLab::Create(NatLab::Mapping::Masquerade, &why);
  if (!lab) GTEST_SKIP() << why;
  auto router = testing::MiniUPnPd::Start({.netns = lab->natNs()}, &why);
  if (!router) GTEST_SKIP() << why;
  // A STUN server on the lab's outside, so that the client's profile is
  // built at once (and is Ready, so the room gets its network model).
  if (!testing::CoturnServer::Available()) GTEST_SKIP() << "coturn is not installed";
  testing::CoturnOptions co;
  co.netns = lab->serverNs();
  co.listeningIps = {NatLab::kServerIp1, NatLab::kServerIp2};
  auto coturn = testing::CoturnServer::Start(co, &why);
  ASSERT_TRUE(coturn) << why;
  {
    e2e::Room::Placement at;
    at.serverNs = lab->serverNs();
    at.serverIp = NatLab::kServerIp1;
    at.clientNs = {lab->clientNs()};
    e2e::Room room(1, "e2e-port-mapping",
                   {std::string("PELORVANE_PORT_MAPPING_GATEWAY=") + NatLab::kNatInsideIp,
                    "PELORVANE_PUBLIC_STUN_SERVERS=" + std::string(NatLab::kServerIp1) + ":" +
                        std::to_string(coturn->port()) + "," + NatLab::kServerIp2 + ":" +
                        std::to_string(coturn->port())},
                   &at);
    ASSERT_TRUE(room.server);
    auto& c = *room.clients[0];
    const auto dir = room.dir.path() / "a";
    auto log = [&] { return c.output() + "\n---- router ----\n" + router->Log(); };
    // The peer host runs (its ports are in the saved profile) before the join maps them.
    ASSERT_TRUE(c.waitForShell(60s)) << c.output();
    ASSERT_TRUE(eventually([&] { return profileForwards(dir).size() == 2; }, 60s)) << log();
    ASSERT_TRUE(room.join()) << c.output();
    // One round maps TCP and UDP over NAT-PMP and UPnP: four successes.
    auto mapped = [&](size_t rounds) {
      return eventually([&] { return count(c.output(), "Port mapping success: ") >= 4 * rounds; }, 90s);
    };

    ASSERT_TRUE(mapped(1)) << log();
    const auto first = profileForwards(dir);
    ASSERT_EQ(first.size(), 2u) << log();
    EXPECT_EQ(router->Forwards(), first) << log();
    // The room's network model names the same host.
    EXPECT_TRUE(eventually([&] {
      for (const auto& m : room.written(room.ids[0], "network_model")) {
        const json addrs = (*m.payload)["profile"]["peer"].value("listenAddrs", json::array());
        std::ifstream f(dir / "build/bin1/.pelorvane/runtime/config.json");
        json saved = json::parse(f, nullptr, false);
        if (saved.is_object() && addrs == saved["peer"].value("listenAddrs", json::array())) return true;
      }
      return false;
    }, 30s)) << log();

    // Joined again: the same ports, mapped once more, nothing else.
    ASSERT_TRUE(c.call("LeaveGroup").contains("result")) << c.output();
    ASSERT_TRUE(c.call("JoinGroup", {room.key}).contains("result")) << c.output();
    ASSERT_TRUE(mapped(2)) << log();
    EXPECT_EQ(profileForwards(dir), first);
    EXPECT_EQ(router->Forwards(), first) << log();

    // New TURN servers: a new peer host on new ports; the old forwards go.
    room.inject(0, "config", std::string(common::kServerSenderID),
                json{{"file_route_version", 1},
                     {"turn", {{"urls", {std::string("turn:") + NatLab::kServerIp2 + ":3478"}},
                               {"username", "u"},
                               {"credential", "p"}}}});
    ASSERT_TRUE(eventually([&] { return profileForwards(dir).size() == 2 && profileForwards(dir) != first; }, 30s))
        << log();
    ASSERT_TRUE(mapped(3)) << log();
    const auto second = profileForwards(dir);
    EXPECT_TRUE(eventually([&] { return router->Forwards() == second; }, 30s)) << log();
  }
  // The client ended cleanly (SIGTERM): its forwards went with it.
  EXPECT_TRUE(router->Forwards().empty()) << router->Log();
  coturn.reset();
}

}  // namespace
}  // namespace pelorvane
