#include <gtest/gtest.h>

#include "core/webrtc/ice_candidate.h"
#include "core/webrtc/stun_uri.h"

namespace pelorvane::core::webrtc {
namespace {

TEST(IceCandidateText, ParsesAndWritesBackWhatWebRtcPeersSend) {
  struct Case {
    const char* text;
    CandidateType type;
    const char* address;
    uint16_t port;
  };
  const Case cases[] = {
      {"candidate:842163049 1 udp 2122260223 192.168.1.5 54321 typ host generation 0 ufrag EsTB network-id 1",
       CandidateType::Host, "192.168.1.5", 54321},
      {"candidate:1467250027 1 udp 1686052607 203.0.113.7 61000 typ srflx raddr 192.168.1.5 rport 54321 generation 0 "
       "ufrag EsTB network-id 1 network-cost 10",
       CandidateType::ServerReflexive, "203.0.113.7", 61000},
      {"candidate:3 1 udp 41885439 198.51.100.2 50000 typ relay raddr 203.0.113.7 rport 61000 generation 0 ufrag EsTB",
       CandidateType::Relay, "198.51.100.2", 50000},
      {"candidate:4 1 tcp 1518280447 192.168.1.5 9 typ host tcptype active generation 0 ufrag EsTB network-id 1",
       CandidateType::Host, "192.168.1.5", 9},
      {"candidate:5 1 udp 2122262783 2001:db8::5 54400 typ host generation 0", CandidateType::Host, "2001:db8::5", 54400},
      {"candidate:6 1 udp 2122260223 4b1f2c7e-1b2a-4c3d-9e8f-0a1b2c3d4e5f.local 54321 typ host generation 0",
       CandidateType::Host, "4b1f2c7e-1b2a-4c3d-9e8f-0a1b2c3d4e5f.local", 54321},
      {"candidate:predicted1 1 udp 1853817087 203.0.113.9 40001 typ prflx", CandidateType::PeerReflexive, "203.0.113.9",
       40001},
  };
  for (const auto& c : cases) {
    auto p = IceCandidate::Parse(c.text);
    ASSERT_TRUE(p) << c.text << ": " << p.error().Message();
    EXPECT_EQ(p->type, c.type) << c.text;
    EXPECT_EQ(p->address, c.address) << c.text;
    EXPECT_EQ(p->port, c.port) << c.text;
    EXPECT_EQ(p->ToString(), c.text);
  }
  auto srflx = IceCandidate::Parse(cases[1].text);
  EXPECT_EQ(srflx->relatedAddress, "192.168.1.5");
  EXPECT_EQ(srflx->relatedPort, 54321);
  EXPECT_EQ(srflx->ufrag, "EsTB");
  EXPECT_EQ(*srflx->networkCost, 10u);
  EXPECT_EQ(srflx->Endpoint()->ToString(), "203.0.113.7:61000");
  EXPECT_FALSE(IceCandidate::Parse(cases[5].text)->Endpoint());  // host names are not endpoints
  // SDP attribute form and a trailing line end.
  auto attr = IceCandidate::Parse(std::string("a=") + cases[0].text + "\r\n");
  ASSERT_TRUE(attr);
  EXPECT_EQ(attr->ToString(), cases[0].text);
}

TEST(IceCandidateText, RefusesBrokenLines) {
  const char* bad[] = {
      "",
      "candidate:1 1 udp 1 1.2.3.4 5 typ",
      "candidate:1 1 sctp 1 1.2.3.4 5 typ host",
      "candidate:1 0 udp 1 1.2.3.4 5 typ host",
      "candidate:1 1 udp -1 1.2.3.4 5 typ host",
      "candidate:1 1 udp 1 1.2.3.4 70000 typ host",
      "candidate:1 1 udp 1 1.2.3.4 5 type host",
      "candidate:1 1 udp 1 1.2.3.4 5 typ bogus",
      "candidate:1 1 udp 1 1.2.3.4 5 typ srflx raddr 1.2.3.4",
      "candidate:1 1 udp 1 1.2.3.4 5 typ host generation",
      "candidate:1 1 udp 1 1.2.3.4 5 typ host generation x",
  };
  for (const char* t : bad) {
    auto p = IceCandidate::Parse(t);
    EXPECT_FALSE(p) << t;
    if (!p) {
      EXPECT_TRUE(errors::Is(p.error(), ErrBadCandidate)) << t;
    }
  }
  EXPECT_FALSE(IceCandidate::Parse(std::string(2000, 'a')));
}

TEST(IceCandidateText, PriorityFormula) {
  EXPECT_EQ(CandidatePriority(CandidateType::Host, 65535), 2130706431u);
  EXPECT_EQ(CandidatePriority(CandidateType::ServerReflexive, 65535), 1694498815u);
  EXPECT_EQ(CandidatePriority(CandidateType::Relay, 0), 255u);
}

TEST(StunUriParse, SchemesPortsAndTransports) {
  struct Case {
    const char* text;
    StunUri::Scheme scheme;
    const char* host;
    uint16_t port;
    const char* transport;
  };
  const Case ok[] = {
      {"stun:stun.example.org", StunUri::Scheme::Stun, "stun.example.org", 3478, "udp"},
      {"stun:1.2.3.4:19302", StunUri::Scheme::Stun, "1.2.3.4", 19302, "udp"},
      {"stuns:example.org", StunUri::Scheme::Stuns, "example.org", 5349, "tcp"},
      {"turn:example.org?transport=tcp", StunUri::Scheme::Turn, "example.org", 3478, "tcp"},
      {"turn:[2001:db8::1]:3479?transport=udp", StunUri::Scheme::Turn, "2001:db8::1", 3479, "udp"},
      {"TURNS:example.org:443?transport=tcp", StunUri::Scheme::Turns, "example.org", 443, "tcp"},
  };
  for (const auto& c : ok) {
    auto u = ParseStunUri(c.text);
    ASSERT_TRUE(u) << c.text << ": " << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->transport, c.transport) << c.text;
  }
  const char* bad[] = {"example.org", "http://x", "stun:", "stun::3478", "stun:a:0", "stun:a:65536", "stun:a:x",
                       "stun:user@host", "stun:a?transport=udp", "turn:a?transport=sctp", "turn:2001:db8::1",
                       "turn:[::1", "stun:[[]", "stun:a]b:3478", "stun:[[::1]]:3478"};
  for (const char* t : bad) EXPECT_FALSE(ParseStunUri(t)) << t;
  EXPECT_FALSE(ParseStunUri("stun:" + std::string(1100, 'a')));
}

}  // namespace
}  // namespace pelorvane::core::webrtc
