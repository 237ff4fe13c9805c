/*
 * Checks that WebRTC session descriptions and ICE candidates survive parsing, building and JSON,
 * and that broken input is refused. Text goes through ParseSdp into a DataSection for the data
 * channel, with the other media sections kept beside it, and BuildSdp turns both back into text
 * that must parse again. One valid browser offer serves as the base that the refusal test damages
 * in one place at a time. The JSON tests compare exact output before reading it back, so key order
 * and escaping count too.
 */
#include "core/webrtc/sdp.h"

#include <gtest/gtest.h>

namespace pelorvane::core::webrtc {
namespace {

// 32 bytes, the size of a SHA-256 digest. The browser offer spells the first three in lower case,
// so comparing its parsed fingerprint with this constant also tests the change of case.
const std::string kFp =
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";

// A data-only offer as a standard browser peer writes it.
const std::string kBrowserOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=extmap-allow-mixed\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=candidate:1467250027 1 udp 2122260223 192.168.0.196 46243 typ host generation 0\r\n"
    "a=ice-ufrag:5AxH\r\n"
    "a=ice-pwd:l3BwDrHQFkIYvCbVHcpQ2+6U\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 " + std::string("ab:cd:ef:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89") + "\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

TEST(Sdp, ParsesABrowserOffer) {
  auto p = ParseSdp(kBrowserOffer);
  ASSERT_TRUE(p) << p.error().Message();
  const auto& d = p->data;
  EXPECT_EQ(d.mid, "0");
  EXPECT_EQ(d.mlineIndex, 0u);
  EXPECT_EQ(d.iceUfrag, "5AxH");
  EXPECT_EQ(d.icePwd, "l3BwDrHQFkIYvCbVHcpQ2+6U");
  EXPECT_TRUE(d.trickle);
  EXPECT_EQ(d.fingerprint.algorithm, "sha-256");
  EXPECT_EQ(d.fingerprint.value, kFp);  // normalised to upper case
  EXPECT_EQ(d.setup, SdpSetup::ActPass);
  EXPECT_EQ(d.sctpPort, 5000);
  EXPECT_EQ(d.maxMessageSize, 262144u);
  ASSERT_EQ(d.candidates.size(), 1u);
  // rfind with position 0 is a prefix test: the stored candidate keeps the "candidate:" name but
  // not the "a=" before it.
  EXPECT_EQ(d.candidates[0].rfind("candidate:1467250027 1 udp", 0), 0u);
  EXPECT_EQ(RemoteMaxMessageSize(d, 1 << 20), 262144u);
}

TEST(Sdp, BuildThenParseKeepsEverything) {
  DataSection d;
  d.mid = "data";
  d.iceUfrag = "abcd";
  // 22 characters is the shortest password ICE allows, as four is the shortest ufrag; anything
  // shorter would not parse back.
  d.icePwd = "0123456789abcdefghijkl";
  d.fingerprint = {"sha-256", kFp};
  d.setup = SdpSetup::Active;
  d.maxMessageSize = 262144;
  // A section placed ahead of the data section. BuildSdp writes it with port 0, which marks it as
  // rejected, and leaves "a0" out of the BUNDLE group. It still takes m-line index 0, so the data
  // section must read back with index 1.
  std::vector<OtherSection> before{{"audio", "UDP/TLS/RTP/SAVPF", "111", "a0"}};
  std::string text = BuildSdp(d, 42, 2, before);
  EXPECT_NE(text.find("a=group:BUNDLE data\r\n"), std::string::npos);
  EXPECT_NE(text.find("m=audio 0 UDP/TLS/RTP/SAVPF 111\r\n"), std::string::npos);
  EXPECT_NE(text.find("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"), std::string::npos);
  auto p = ParseSdp(text);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->data.mid, "data");
  EXPECT_EQ(p->data.mlineIndex, 1u);
  EXPECT_EQ(p->data.setup, SdpSetup::Active);
  EXPECT_EQ(p->data.iceUfrag, "abcd");
  ASSERT_EQ(p->sectionsBefore.size(), 1u);
  EXPECT_EQ(p->sectionsBefore[0].mid, "a0");
}

// The ICE credentials and fingerprint stand before the m= line and must reach the data section
// from there. With no ice-options line trickle is false, and with no max-message-size the limit is
// 65536, even though the caller passes 1 << 20.
TEST(Sdp, SessionLevelAttributesApplyAndAbsentLimitIs64K) {
  std::string text =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "a=ice-ufrag:sess\r\na=ice-pwd:0123456789012345678901\r\na=fingerprint:sha-256 " + kFp + "\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=setup:passive\r\na=mid:1\r\n";
  auto p = ParseSdp(text);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->data.iceUfrag, "sess");
  EXPECT_EQ(p->data.setup, SdpSetup::Passive);
  EXPECT_FALSE(p->data.trickle);
  EXPECT_EQ(RemoteMaxMessageSize(p->data, 1 << 20), 65536u);
}

// Older peers give the SCTP port as the first field of a=sctpmap, so "5001 webrtc-datachannel
// 1024" yields 5001. A zero, unreadable or empty value does not fail the parse but yields 5000.
TEST(Sdp, LegacySctpmapPort) {
  struct Case {
    const char* sctpmap;
    uint16_t port;
  } cases[] = {{"5001 webrtc-datachannel 1024", 5001}, {"0 webrtc-datachannel 1024", 5000}, {"x", 5000}, {"", 5000}};
  for (const auto& c : cases) {
    std::string text =
        "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
        "m=application 9 DTLS/SCTP 5000\r\na=ice-ufrag:abcd\r\na=ice-pwd:0123456789012345678901\r\n"
        "a=fingerprint:sha-256 " + kFp + "\r\na=sctpmap:" + c.sctpmap + "\r\n";
    auto p = ParseSdp(text);
    ASSERT_TRUE(p) << c.sctpmap << ": " << p.error().Message();
    EXPECT_EQ(p->data.sctpPort, c.port) << c.sctpmap;
    // What is read is written so that it reads back.
    auto again = ParseSdp(BuildSdp(p->data, 1, 2, p->sectionsBefore, p->sectionsAfter));
    // The port is 5001 in the first case, so a builder that always wrote 5000 would fail the
    // comparison below.
    ASSERT_TRUE(again) << c.sctpmap << ": " << again.error().Message();
    EXPECT_EQ(again->data.sctpPort, c.port);
  }
}

TEST(Sdp, MalformedDescriptionsRefused) {
  auto replace = [](std::string s, const std::string& from, const std::string& to) {
    auto at = s.find(from);
    // A pattern missing from the offer is reported here by name; the replace that follows would
    // then throw out_of_range.
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  // The texts cut from kBrowserOffer differ from a description known to parse by one edit, which
  // ties the refusal to the named rule. For example, the wrong-length fingerprint swaps its last 8
  // bytes for 2, leaving 26 instead of 32, and port 70000 does not fit in 16 bits.
  struct Case {
    const char* rule;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"not SDP at all", "hello world"},
      {"must start with v=0", replace(kBrowserOffer, "v=0\r\n", "")},
      {"line without '='", replace(kBrowserOffer, "s=-\r\n", "s-\r\n")},
      {"no data section", replace(kBrowserOffer, "m=application 9 UDP/DTLS/SCTP", "m=video 9 UDP/TLS/RTP/SAVPF")},
      {"data section rejected", replace(kBrowserOffer, "m=application 9 ", "m=application 0 ")},
      {"media port not a number", replace(kBrowserOffer, "m=application 9 ", "m=application x ")},
      {"no ufrag", replace(kBrowserOffer, "a=ice-ufrag:5AxH\r\n", "")},
      {"ufrag too short", replace(kBrowserOffer, "a=ice-ufrag:5AxH", "a=ice-ufrag:5A")},
      {"pwd too short", replace(kBrowserOffer, "a=ice-pwd:l3BwDrHQFkIYvCbVHcpQ2+6U", "a=ice-pwd:short")},
      {"pwd bad chars", replace(kBrowserOffer, "l3BwDrHQFkIYvCbVHcpQ2+6U", "l3BwDrHQFkIYvCbVHcpQ2\"6U")},
      {"no fingerprint", replace(kBrowserOffer, "a=fingerprint:sha-256 ", "a=x-fingerprint:sha-256 ")},
      {"fingerprint wrong length", replace(kBrowserOffer, "AB:CD:EF:01:23:45:67:89\r\n", "AB:CD\r\n")},
      {"fingerprint unknown algorithm", replace(kBrowserOffer, "a=fingerprint:sha-256", "a=fingerprint:md2")},
      {"setup unknown", replace(kBrowserOffer, "a=setup:actpass", "a=setup:holdconn")},
      {"sctp-port zero", replace(kBrowserOffer, "a=sctp-port:5000", "a=sctp-port:0")},
      {"sctp-port too big", replace(kBrowserOffer, "a=sctp-port:5000", "a=sctp-port:70000")},
      {"max-message-size negative", replace(kBrowserOffer, "max-message-size:262144", "max-message-size:-1")},
      {"too large", kBrowserOffer + std::string(kMaxSdpBytes, 'a')},
  };
  for (const auto& c : cases) {
    auto p = ParseSdp(c.text);
    ASSERT_FALSE(p) << c.rule;
    EXPECT_TRUE(errors::Is(p.error(), ErrSdpMalformed)) << c.rule << ": " << p.error().Message();
  }
}

TEST(Sdp, DescriptionJson) {
  SessionDescription d{"offer", "v=0\r\n<&>"};
  std::string j = SessionDescriptionToJson(d);
  EXPECT_EQ(j, "{\"type\":\"offer\",\"sdp\":\"v=0\\r\\n\\u003c\\u0026\\u003e\"}");
  auto back = ParseSessionDescriptionJson(j);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->type, "offer");
  EXPECT_EQ(back->sdp, d.sdp);
  for (const char* bad : {"", "[]", "{\"type\":\"offer\"}", "{\"type\":\"rollback\",\"sdp\":\"\"}",
                          "{\"type\":1,\"sdp\":\"v=0\"}", "{\"type\":\"answer\",\"sdp\":{}}", "{\"type\":"}) {
    EXPECT_FALSE(ParseSessionDescriptionJson(bad)) << bad;
  }
}

TEST(Sdp, CandidateJson) {
  IceCandidateInit c{"candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host", "0", 0, "abcd"};
  std::string j = IceCandidateInitToJson(c);
  EXPECT_EQ(j,
            "{\"candidate\":\"candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host\",\"sdpMid\":\"0\","
            "\"sdpMLineIndex\":0,\"usernameFragment\":\"abcd\"}");
  EXPECT_EQ(*ParseIceCandidateInitJson(j), c);
  // Absent optional fields are written as null, while the reader also accepts a missing key as
  // absent: the one-key object below equals this value.
  IceCandidateInit bare{"candidate:x", std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(IceCandidateInitToJson(bare),
            "{\"candidate\":\"candidate:x\",\"sdpMid\":null,\"sdpMLineIndex\":null,\"usernameFragment\":null}");
  EXPECT_EQ(*ParseIceCandidateInitJson("{\"candidate\":\"candidate:x\"}"), bare);
  // Only the candidate is required. An index must fit in 16 bits without a sign, so 70000 and -1
  // are refused, and a numeric sdpMid is not converted to a string.
  for (const char* bad : {"{}", "{\"candidate\":5}", "{\"candidate\":\"c\",\"sdpMLineIndex\":70000}",
                          "{\"candidate\":\"c\",\"sdpMLineIndex\":-1}", "{\"candidate\":\"c\",\"sdpMid\":0}", "7"}) {
    EXPECT_FALSE(ParseIceCandidateInitJson(bad)) << bad;
  }
}

}  // namespace
}  // namespace pelorvane::core::webrtc
