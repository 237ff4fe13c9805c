/*
 * Checks the signalling helpers and the path derivation of peer connections as plain functions,
 * with no network or live peer. The signal tests feed environment lookups, policies and JSON
 * payloads in and compare the resulting TURN settings, ICE configuration, candidates and error
 * texts. The path tests build selected pairs by hand and run them through a table of connection
 * states. The tables hold the rules: a new case is a new row, and the loop below it does the
 * checking.
 */
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "core/p2p/p2p_path.h"
#include "core/p2p/p2p_signal.h"

namespace pelorvane::core {
namespace {

using webrtc::CandidateType;
using webrtc::PeerConnectionState;

// The map is captured by value, so the lookup stays usable after the caller's temporary map is
// gone. A name that is not in the map gives an empty string, which the loaders treat like a blank
// value.
EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars](std::string_view k) {
    auto it = vars.find(std::string(k));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(P2PSignal, TURNFromTheEnvironmentFallsBackPerValue) {
  // The list splits at commas and semicolons, each piece is trimmed, and the empty piece between
  // the two semicolons is dropped, leaving three URLs. Fallback is decided per value: the blank
  // prefixed username gives way to TURN_USERNAME, while TURN_URLS is ignored because the prefixed
  // list has entries.
  auto cfg = LoadTURNConfigFromEnv(envOf({{"PELORVANE_TURN_URLS", " turn:a:1, turn:b:2;;turn:c:3\n"},
                                          {"PELORVANE_TURN_USERNAME", "  "},
                                          {"TURN_USERNAME", " plain-user "},
                                          {"TURN_URLS", "turn:ignored"},
                                          {"PELORVANE_TURN_CREDENTIAL", "secret"}}));
  EXPECT_EQ(cfg.urls, (std::vector<std::string>{"turn:a:1", "turn:b:2", "turn:c:3"}));
  EXPECT_EQ(cfg.username, "plain-user");
  EXPECT_EQ(cfg.credential, "secret");
}

TEST(P2PSignal, ConfigurationPerPolicy) {
  const std::vector<std::string> stun = {"stun:s1:3478", "stun:s2:3478", "stun:s3:3478", "stun:s4:3478"};
  common::TURNServerConfig server{{"turn:server:3478"}, "u", "c"};
  auto env = envOf({{"TURN_URLS", "turn:env:3478"}, {"TURN_USERNAME", "eu"}, {"TURN_CREDENTIAL", "ec"}});
  struct Case {
    bool relayOnly;
    common::TURNServerConfig turn;
    EnvLookup env;
    std::vector<std::string> turnURLs;  // empty: no TURN entry
  };
  // A complete server passed in wins over the environment, and an empty one is replaced by it. In
  // the last row the credential is missing and the environment has nothing, so no TURN entry is
  // made, even though the policy is still relay-only.
  const std::vector<Case> cases = {
      {false, server, env, {"turn:server:3478"}},
      {true, server, env, {"turn:server:3478"}},
      {true, {}, env, {"turn:env:3478"}},
      {true, {{"turn:x"}, "u", ""}, envOf({}), {}},
  };
  for (const auto& c : cases) {
    auto cfg = BuildWebRTCConfigurationWithPolicy(c.relayOnly, c.turn, stun, c.env);
    EXPECT_EQ(cfg.policy, c.relayOnly ? webrtc::IceTransportPolicy::Relay : webrtc::IceTransportPolicy::All);
    // STUN servers share one entry and TURN adds a second. The assertion is fatal because the
    // lines below index into the list.
    ASSERT_EQ(cfg.iceServers.size(), c.turnURLs.empty() ? 1u : 2u);
    EXPECT_EQ(cfg.iceServers[0].urls, stun);
    if (!c.turnURLs.empty()) {
      EXPECT_EQ(cfg.iceServers[1].urls, c.turnURLs);
    }
  }
  EXPECT_EQ(DefaultPeerSTUNURLs().size(), 4u);
  for (const auto& u : DefaultPeerSTUNURLs()) EXPECT_TRUE(u.starts_with("stun:") && u.ends_with(":3478")) << u;
}

TEST(P2PSignal, CandidatePayloadsAsTextOrObject) {
  webrtc::IceCandidateInit c{"candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host", std::string("0"), 0,
                             std::string("abcd")};
  // The same candidate is read back twice: once as a JSON string that holds JSON text, once as the
  // JSON object itself. Both must equal the original in all fields.
  const std::string text = SerializeICECandidatePayload(c);
  auto fromText = ParseICECandidatePayload(common::JsonValue(nlohmann::json(text)));
  ASSERT_TRUE(fromText) << fromText.error().Message();
  EXPECT_EQ(*fromText, c);
  auto fromObject = ParseICECandidatePayload(common::JsonValue(nlohmann::json::parse(text)));
  ASSERT_TRUE(fromObject);
  EXPECT_EQ(*fromObject, c);
  // The integer 3 is reported as float64: the message has one name for numbers, whether or not
  // they have a fraction.
  EXPECT_EQ(ParseICECandidatePayload(common::JsonValue(nlohmann::json(3))).error().Message(),
            "unsupported ICE candidate payload type float64");
  EXPECT_EQ(ParseICECandidatePayload(common::JsonValue(nlohmann::json::array())).error().Message(),
            "unsupported ICE candidate payload type []interface {}");
  // As a JSON value this is a valid string; the failure comes from parsing its content.
  EXPECT_FALSE(ParseICECandidatePayload(common::JsonValue(nlohmann::json("{not json"))));
}

// The relay protocol is set on the local candidate alone, since that is the side
// SelectedLocalRelayProtocol reads.
webrtc::CandidatePairInfo pair(CandidateType l, CandidateType r, std::string lp = "udp", std::string rp = "udp",
                               std::string relayProtocol = "") {
  webrtc::CandidatePairInfo p;
  p.local.type = l;
  p.local.protocol = std::move(lp);
  p.local.relayProtocol = std::move(relayProtocol);
  p.remote.type = r;
  p.remote.protocol = std::move(rp);
  return p;
}

TEST(P2PPath, Derivation) {
  using CT = CandidateType;
  using S = PeerConnectionState;
  struct Case {
    std::optional<webrtc::CandidatePairInfo> pair;
    S state;
    bool open;
    // route, phase, protocol, ice protocol, relay protocol, local, remote
    std::vector<std::string> want;
  };
  // A route is named only when the state is Connected and the channel is open, and one relay
  // candidate on either side makes it "relay". The relay protocol is lower-cased, so TLS gives
  // "tls", and an unknown one such as quic gives an empty text. With a remote relay the protocol
  // stays empty too. The ICE protocol is filled when both sides agree, so udp with tcp leaves it
  // empty.
  const std::vector<Case> cases = {
      {std::nullopt, S::Connecting, false, {"unknown", "connecting", "", "", "", "", ""}},
      {std::nullopt, S::Failed, false, {"unknown", "failed", "", "", "", "", ""}},
      {pair(CT::Host, CT::Host), S::Connected, true, {"p2p", "active", "udp", "udp", "", "host", "host"}},
      {pair(CT::ServerReflexive, CT::PeerReflexive), S::Connected, true,
       {"p2p", "active", "udp", "udp", "", "srflx", "prflx"}},
      // Connected, channel not open yet: still connecting, texts filled.
      {pair(CT::Host, CT::Host), S::Connected, false, {"unknown", "connecting", "udp", "udp", "", "host", "host"}},
      {pair(CT::Relay, CT::Host, "udp", "udp", "TLS"), S::Connected, true,
       {"relay", "active", "tls", "udp", "tls", "relay", "host"}},
      {pair(CT::Relay, CT::Host, "udp", "udp", "quic"), S::Connected, true,
       {"relay", "active", "", "udp", "", "relay", "host"}},
      {pair(CT::Host, CT::Relay), S::Connected, true, {"relay", "active", "", "udp", "", "host", "relay"}},
      {pair(CT::Host, CT::Host, "udp", "tcp"), S::Disconnected, true,
       {"unknown", "disconnected", "", "", "", "host", "host"}},
      {pair(CT::Host, CT::Host), S::Closed, false, {"unknown", "closed", "udp", "udp", "", "host", "host"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    std::string relay = c.pair ? SelectedLocalRelayProtocol(*c.pair) : "";
    P2PPathState p = DeriveP2PPath(c.pair, c.state, c.open, relay);
    EXPECT_EQ((std::vector<std::string>{p.Route, p.Phase, p.Protocol, p.ICEProtocol, p.RelayProtocol,
                                        p.LocalCandidateType, p.RemoteCandidateType}),
              c.want);
    EXPECT_EQ(p.Source, c.pair ? "ice-selected-pair" : "");
    // Derivation leaves the generation at zero; numbers come from NextP2PPathGeneration.
    EXPECT_EQ(p.Generation, 0u);
  }
}

TEST(P2PPath, GenerationsGrowAcrossTheProcess) {
  // Compared with an earlier value and not with a fixed number, because the counter is shared by
  // the whole process.
  const uint64_t a = NextP2PPathGeneration();
  EXPECT_GT(NextP2PPathGeneration(), a);
}

}  // namespace
}  // namespace pelorvane::core
