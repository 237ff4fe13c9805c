#include "core/netinfo/port_mapping.h"

#include <gtest/gtest.h>

#include "core/netinfo/network_profile.h"
#include "core/netinfo/upnp_igd.h"

namespace pelorvane::core {
namespace {

TEST(PortMappingTest, ListenPorts) {
  struct Case {
    const char* addr;
    const char* proto;
    int port;       // 0: fails
    const char* err;
  } cases[] = {
      {"[::1]:4001", "tcp", 4001, ""},
      {" 10.0.0.2:http ", "", 80, ""},
      {"10.0.0.2:53", "udp", 53, ""},
      {"", "tcp", 0, "empty addr"},
      {"4001", "tcp", 0, "address 4001: missing port in address"},
      {":4001", "tcp", 0, "invalid addr"},
      {"10.0.0.2:", "tcp", 0, "invalid addr"},
      {"10.0.0.2:nosuchservice", "tcp", 0, "lookup tcp/nosuchservice: unknown port"},
  };
  for (const auto& c : cases) {
    auto p = ParseListenPort(c.addr, c.proto);
    if (c.port) {
      ASSERT_TRUE(p) << c.addr << ": " << p.error().Message();
      EXPECT_EQ(*p, c.port);
    } else {
      ASSERT_FALSE(p) << c.addr;
      EXPECT_EQ(p.error().Message(), c.err);
    }
  }
}

TEST(PortMappingTest, SpecsAndEarlyFailures) {
  auto s = PreparePortMappingSpec(" udp ", " 10.0.0.2 ", 4001, 7200, " d ");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->protocol, "UDP");
  EXPECT_EQ(s->internalIP, "10.0.0.2");
  EXPECT_EQ(s->externalPort, 4001);
  EXPECT_EQ(s->description, "d");
  EXPECT_EQ(PreparePortMappingSpec("", "ip", 1, 1, "")->protocol, "TCP");
  EXPECT_EQ(PreparePortMappingSpec("sctp", "ip", 1, 1, "").error().Message(), "unsupported protocol: sctp");
  EXPECT_EQ(PreparePortMappingSpec("tcp", "ip", 65536, 1, "").error().Message(), "invalid internal port: 65536");

  Context ctx = Context::Background();
  PortMapper noIP{[] { return std::string("Unknown"); }, nullptr, nullptr};
  EXPECT_EQ(noIP.Ensure(ctx, "TCP", 80, "d").failures, std::vector<std::string>{"local ip not found"});
  PortMapper noGateway{[] { return std::string("10.0.0.2"); }, [] { return Result<std::string>(Fail("no gateway detected")); },
                       nullptr};
  EXPECT_EQ(noGateway.Ensure(ctx, "tcp", 80, "d").failures,
            std::vector<std::string>{"gateway detect failed: no gateway detected"});
  EXPECT_EQ(noGateway.MapPortsForListener(ctx, ":80", "tcp").failures, std::vector<std::string>{"invalid addr"});
  EXPECT_EQ(noGateway.Ensure(ctx, "icmp", 80, "d").failures, std::vector<std::string>{"unsupported protocol: icmp"});
}

TEST(PortMappingTest, ListenAddressesAndSummary) {
  struct Case {
    const char* addr;
    const char* proto;
    const char* want;
  } cases[] = {
      {"/ip4/0.0.0.0/udp/4001/quic-v1", "udp", "10.0.0.2:4001"},
      {"/ip4/0.0.0.0/udp/4001/quic-v1", "tcp", ""},
      {"/ip4/192.168.1.5/tcp/4002", "", "192.168.1.5:4002"},
      {"/ip6/fe80::1/tcp/4003", "TCP", "[fe80::1]:4003"},
      {"/ip6/::/tcp/4004", "tcp", "10.0.0.2:4004"},
      {"  ", "tcp", ""},
      {"/ip4/1.2.3.4/tcp", "tcp", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractListenAddr(c.addr, c.proto, "10.0.0.2"), c.want) << c.addr;
  EXPECT_EQ(ExtractListenAddr("/ip4/0.0.0.0/tcp/1", "tcp", "Unknown"), "");

  NetworkProfile p;
  EXPECT_FALSE(CollectPortMappingInfo(&p, "10.0.0.2"));
  EXPECT_FALSE(CollectPortMappingInfo(nullptr, "10.0.0.2"));
  p.Peer.ListenAddrs = {"/ip4/0.0.0.0/udp/4001/quic-v1"};
  auto info = CollectPortMappingInfo(&p, "10.0.0.2");
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->enabled);
  EXPECT_EQ(info->protocols, std::vector<std::string>{"UDP"});
  EXPECT_EQ(info->note, "local port mapping enabled");
  EXPECT_FALSE(CollectPortMappingInfo(&p, "Unknown"));
}

TEST(PortMappingTest, OrderAndUPnPFailureText) {
  std::vector<PortMappingResult> m = {
      {"UDP", "ip", 1, 9, "gw", "IGD1", "UPnP", 7200},
      {"TCP", "ip", 1, 5, "gw", "NAT-PMP", "NAT-PMP", 7200},
      {"TCP", "ip", 1, 3, "gw", "IGD1", "UPnP", 7200},
  };
  auto sorted = SortedPortMappings(m);
  EXPECT_EQ(sorted[0].Method, "NAT-PMP");
  EXPECT_EQ(sorted[1].External, 3);
  EXPECT_EQ(sorted[2].Protocol, "UDP");

  EXPECT_EQ(BuildUPnPFailure({}).Message(), "no UPnP IGD available");
  EXPECT_EQ(BuildUPnPFailure({{"UPnP-IGD1", Error::New("a"), std::nullopt},
                              {"UPnP-IGD2", {}, std::nullopt},
                              {"UPnP-IGD2-PPP", Error::New("b"), std::nullopt}})
                .Message(),
            "upnp mapping failed: UPnP-IGD1: a; UPnP-IGD2-PPP: b");
}

TEST(UPnPParseTest, SearchAnswersDescriptionsAndFaults) {
  const std::string st = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
  EXPECT_EQ(upnp::ParseSSDPAnswer("HTTP/1.1 200 OK\r\nst: " + st + "\r\nLocation: http://10.0.0.1:5000/d.xml\r\n\r\n", st),
            "http://10.0.0.1:5000/d.xml");
  EXPECT_FALSE(upnp::ParseSSDPAnswer("HTTP/1.1 200 OK\r\nST: other\r\nLOCATION: http://10.0.0.1/d\r\n\r\n", st));
  EXPECT_FALSE(upnp::ParseSSDPAnswer("NOTIFY * HTTP/1.1\r\nST: " + st + "\r\nLOCATION: http://a/\r\n\r\n", st));
  EXPECT_FALSE(upnp::ParseSSDPAnswer("HTTP/1.1 200 OK\r\nST: " + st + "\r\nLOCATION: file:///etc/passwd\r\n\r\n", st));

  const std::string xml = R"(<?xml version="1.0"?><root xmlns="urn:schemas-upnp-org:device-1-0">
    <device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><deviceList><device>
    <serviceList>
      <service><serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1</serviceType><controlURL>/ppp</controlURL></service>
      <service><serviceType> urn:schemas-upnp-org:service:WANIPConnection:1 </serviceType><controlURL>ctl/ip</controlURL></service>
      <service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><controlURL>http://10.0.0.1:6000/abs</controlURL></service>
    </serviceList></device></deviceList></device></root>)";
  EXPECT_EQ(upnp::ParseControlURLs(xml, "http://10.0.0.1:5000/dev/d.xml", "urn:schemas-upnp-org:service:WANIPConnection:1"),
            (std::vector<std::string>{"http://10.0.0.1:5000/dev/ctl/ip", "http://10.0.0.1:6000/abs"}));
  EXPECT_EQ(upnp::ParseControlURLs(xml, "http://10.0.0.1:5000/d.xml", "urn:schemas-upnp-org:service:WANPPPConnection:1"),
            std::vector<std::string>{"http://10.0.0.1:5000/ppp"});
  EXPECT_TRUE(upnp::ParseControlURLs("<service><serviceType>x", "http://a/", "x").empty());

  EXPECT_EQ(upnp::DescribeControlFailure(
                500, "<s:Envelope><s:Body><s:Fault><detail><UPnPError><errorCode>718</errorCode>"
                     "<errorDescription>ConflictInMappingEntry</errorDescription></UPnPError></detail></s:Fault>"),
            "UPnP error 718 ConflictInMappingEntry");
  EXPECT_EQ(upnp::DescribeControlFailure(403, "nope"), "HTTP status 403");
}

// Only the host that answered is ever asked: its LOCATION must name it, and
// its description's control URLs must stay on it.
TEST(UPnPParseTest, AnswersAndServicesStayOnTheAnsweringHost) {
  const std::string st = "urn:schemas-upnp-org:device:InternetGatewayDevice:2";
  const std::string answer = "HTTP/1.1 200 OK\r\nST: " + st + "\r\nLOCATION: http://192.168.1.1:5000/d.xml\r\n\r\n";
  EXPECT_EQ(upnp::ParseSSDPAnswerFrom(answer, st, "192.168.1.1"), "http://192.168.1.1:5000/d.xml");
  EXPECT_FALSE(upnp::ParseSSDPAnswerFrom(answer, st, "192.168.1.66"));
  EXPECT_FALSE(upnp::ParseSSDPAnswerFrom(answer, st, ""));
  const std::string byName = "HTTP/1.1 200 OK\r\nST: " + st + "\r\nLOCATION: http://router.lan:5000/d.xml\r\n\r\n";
  EXPECT_FALSE(upnp::ParseSSDPAnswerFrom(byName, st, "192.168.1.1"));
  const std::string withUser = "HTTP/1.1 200 OK\r\nST: " + st + "\r\nLOCATION: http://192.168.1.1@10.0.0.9/d\r\n\r\n";
  EXPECT_FALSE(upnp::ParseSSDPAnswerFrom(withUser, st, "192.168.1.1"));
  EXPECT_EQ(upnp::URLHost("http://[fe80::1]:80/x"), "fe80::1");

  const std::vector<std::string> ip = {"urn:schemas-upnp-org:service:WANIPConnection:1",
                                       "urn:schemas-upnp-org:service:WANIPConnection:2"};
  const std::string v2 = R"(<root><URLBase>http://10.9.9.9:1/</URLBase><device>
    <deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:2</deviceType><serviceList>
      <service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:2</serviceType><controlURL>/v2</controlURL></service>
      <service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><controlURL>/v1</controlURL></service>
      <service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><controlURL>http://10.9.9.9:1/elsewhere</controlURL></service>
    </serviceList></device></root>)";
  // Version 1 first; the URLBase and the absolute URL on another host are ignored.
  EXPECT_EQ(upnp::ParseServices(v2, "http://192.168.1.1:5000/d.xml", st, ip),
            (std::vector<upnp::Service>{{"http://192.168.1.1:5000/v1", ip[0]}, {"http://192.168.1.1:5000/v2", ip[1]}}));
  // A description of another device type offers nothing to that kind.
  EXPECT_TRUE(upnp::ParseServices(v2, "http://192.168.1.1:5000/d.xml",
                                  "urn:schemas-upnp-org:device:InternetGatewayDevice:1", ip)
                  .empty());

  EXPECT_EQ(upnp::ControlErrorCode("<UPnPError><errorCode> 718 </errorCode></UPnPError>"), 718);
  EXPECT_EQ(upnp::ControlErrorCode("<UPnPError><errorCode>x</errorCode></UPnPError>"), 0);
  EXPECT_EQ(upnp::ControlErrorCode("nothing"), 0);
  EXPECT_EQ(upnp::ParseReservedPort("<u:R><NewReservedPort>45000</NewReservedPort></u:R>"), 45000);
  EXPECT_FALSE(upnp::ParseReservedPort("<NewReservedPort>0</NewReservedPort>"));
  EXPECT_FALSE(upnp::ParseReservedPort("<NewReservedPort>70000</NewReservedPort>"));
  EXPECT_FALSE(upnp::ParseReservedPort("<NewReservedPort>-1</NewReservedPort>"));
}

TEST(PortMappingTest, UPnPKindsAcceptVersionTwoAfterVersionOne) {
  for (const auto& k : UPnPKinds()) {
    ASSERT_EQ(k.serviceTypes.size(), 2u) << k.attempt;
    EXPECT_TRUE(k.serviceTypes[0].ends_with(":1")) << k.attempt;
    EXPECT_TRUE(k.serviceTypes[1].ends_with(":2")) << k.attempt;
  }
  EXPECT_EQ(DescribeMapping({"UDP", "10.0.0.2", 4001, 4001, "10.0.0.1", "IGD2", "UPnP", 7200}),
            "UDP 4001 -> 4001 via UPnP at 10.0.0.1");
}

}  // namespace
}  // namespace pelorvane::core
