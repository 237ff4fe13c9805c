#include "core/netinfo/network_profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/time_format.h"
#include "common/signal_message.h"
#include "support/temp_dir.h"

namespace pelorvane::core {
namespace {

using namespace std::chrono_literals;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

const WallTime kT0 = WallTime(std::chrono::seconds(1700000000)) + 250ms;

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

ProfileInputs readyInputs() {
  ProfileInputs in;
  in.clientID = "client-1";
  in.natType = "锥型NAT (Cone NAT)";
  in.server = "stun.example.net:3478";
  in.host = {true, "12D3KooWPeer", {"/ip4/192.168.1.5/tcp/4001", "/ip4/192.168.1.5/udp/4001/quic-v1"}, "Unknown"};
  return in;
}

NetworkAssessment goodAssessment() {
  NetworkAssessment a;
  a.PublicIP = "203.0.113.9";
  a.Country = "China";
  a.Region = "Zhejiang";
  a.City = "Hangzhou";
  a.STUNServer = "stun.example.net:3478";
  a.STUNReachable = true;
  a.TURNServer = "turn.example.net:3478";
  a.TURNReachable = true;
  a.UploadMbps = 12;
  a.DownloadMbps = 50;
  return a;
}

TEST(NetworkProfileTest, ReadyProfileFileIsExact) {
  auto [p, reason] = ComposeNetworkProfile(readyInputs(), goodAssessment(), 2.5, kT0);
  EXPECT_EQ(reason, "network profile ready");
  const std::string want = replaceAll(replaceAll(R"({
  "version": 1,
  "status": "Ready",
  "generatedAt": "GEN",
  "expiresAt": "EXP",
  "peer": {
    "clientID": "client-1",
    "peerID": "12D3KooWPeer",
    "listenAddrs": [
      "/ip4/192.168.1.5/tcp/4001",
      "/ip4/192.168.1.5/udp/4001/quic-v1"
    ]
  },
  "network": {
    "natType": "Cone NAT",
    "autoNATReachability": "Private",
    "publicIP": "203.0.113.9",
    "stunServer": "stun.example.net:3478",
    "stunReachable": true,
    "turnServer": "turn.example.net:3478",
    "turnReachable": true,
    "country": "China",
    "province": "Zhejiang",
    "city": "Hangzhou",
    "upBandwidthMbps": 12,
    "upBandwidthActiveMbps": 12,
    "upBandwidthHistoryMbps": 2.5,
    "downBandwidthMbps": 50,
    "latencyMs": 0,
    "lastDetectionServer": "stun.example.net:3478",
    "lastDetectionMessage": "network profile ready"
  },
  "relay": {
    "canRelay": true,
    "autoEligible": true,
    "relayScore": 80,
    "maxSlots": 4,
    "usedSlots": 0,
    "reservationTTLSeconds": 300,
    "shareBandwidth": false,
    "shareBandwidthMbps": 0,
    "idleBandwidthMbps": 0,
    "activeBandwidthMbps": 0,
    "alwaysRelay": false
  },
  "transportPriority": [
    "DirectP2P",
    "PeerRelay",
    "PGRelay"
  ],
  "featureFlags": {
    "directTransferEnabled": true,
    "relayEnabled": true,
    "folderSyncEnabled": false,
    "tunnelEnabled": false
  }
})",
                                                 "GEN", FormatRFC3339(kT0)),
                                      "EXP", FormatRFC3339(kT0 + 24h));
  EXPECT_EQ(EncodeNetworkProfile(p), want);

  auto back = DecodeNetworkProfile(want);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(EncodeNetworkProfile(*back), want);
}

TEST(NetworkProfileTest, AdvertiseAndModelMessagesAreExact) {
  auto [p, reason] = ComposeNetworkProfile(readyInputs(), goodAssessment(), 0, kT0);
  p.Relay.RelayListenAddr = "192.168.1.5:7001";
  const WallTime at = kT0 + 5s;
  auto adv = EncodeSignalMessage(BuildP2PAdvertiseMessageAuto("room-1", "client-1", "client-1", p, true, at));
  ASSERT_TRUE(adv);
  EXPECT_EQ(*adv,
            R"({"type":"p2p_advertise","group_key":"room-1","sender_id":"client-1","payload":{"peer_id":"12D3KooWPeer",)"
            R"("addrs":["/ip4/192.168.1.5/tcp/4001","/ip4/192.168.1.5/udp/4001/quic-v1"],"can_relay":true,)"
            R"("relay_score":80,"max_slots":4,"reservation_ttl_seconds":300,"relay_opt_in":true,"allow_relay":true,)"
            R"("relay_listen_addr":"192.168.1.5:7001","nat_type":"Cone NAT","reachable":"Private",)"
            R"("client_id":"client-1","group_key":"room-1","version":1,"advertise_at":1700000005,)"
            R"("port_mapping":{"enabled":true,"protocols":["TCP","UDP"],"note":"local port mapping enabled"}}})");

  auto model = EncodeSignalMessage(BuildNetworkModelMessage("room-1", "client-1", p, false, at));
  ASSERT_TRUE(model);
  const std::string profile = EncodeNetworkProfile(p);
  auto compact = nlohmann::ordered_json::parse(profile).dump();
  EXPECT_EQ(*model, R"({"type":"network_model","group_key":"room-1","sender_id":"client-1","payload":{"client_id":"client-1","at":1700000005,"profile":)" +
                        compact +
                        R"(,"can_relay":true,"relay_opt_in":false,"share_bandwidth":false,"share_bandwidth_mbps":0,"max_slots":4,"used_slots":0,"relay_listen_addr":"192.168.1.5:7001"}})");
}

TEST(NetworkProfileTest, AdvertisementGatesCanRelayByValidity) {
  auto [p, reason] = ComposeNetworkProfile(readyInputs(), goodAssessment(), 0, kT0);
  p.Peer.ListenAddrs.clear();
  const WallTime late = kT0 + 24h + 1s;
  auto adv = BuildP2PAdvertiseMessage("room", "c", "c", p, false, std::nullopt, late, "race-1");
  EXPECT_FALSE(adv.payload->at("can_relay").get<bool>());
  EXPECT_TRUE(adv.payload->at("addrs").is_null());
  EXPECT_EQ(adv.payload->at("port_mapping"), nlohmann::json({{"enabled", false}}));
  EXPECT_EQ(adv.payload->at("race_token"), "race-1");
  EXPECT_TRUE(BuildNetworkModelMessage("room", "c", p, false, late).payload->at("can_relay").get<bool>());

  NetworkProfile failed = MarkProfileFailed(p, "boom", kT0);
  failed.Relay.CanRelay = true;
  EXPECT_FALSE(BuildP2PAdvertiseMessage("room", "c", "c", failed, false, std::nullopt, kT0, "")
                   .payload->at("can_relay")
                   .get<bool>());
}

TEST(NetworkProfileTest, ScoreAndEligibility) {
  struct Case {
    const char* name;
    std::string nat, hostReach, publicIP;
    bool stun, hostReady;
    double up, down, history;
    int64_t score;
    bool eligible;
    int64_t slots, ttl;
  } cases[] = {
      {"cone public fast", "Cone NAT", "public", "1.2.3.4", true, true, 10, 50, 0, 100, true, 4, 300},
      {"symmetric unknown slow", "Symmetric NAT", "", "", false, true, 0.5, 50, 0, 25, false, 0, 0},
      {"cone private 12/50", "Cone NAT", "", "1.2.3.4", true, true, 12, 50, 0, 80, true, 4, 300},
      {"restricted private below 1.5", "Restricted NAT", "", "1.2.3.4", true, true, 1.4, 50, 0, 55, false, 0, 0},
      {"history wins over measurement", "Full Cone NAT", "", "1.2.3.4", true, true, 3, 50, 20, 80, true, 6, 360},
      {"fast uplink", "Open Internet", "", "", true, true, 40, 100, 0, 100, true, 8, 420},
      {"small uplink", "Cone NAT", "Public", "", true, true, 2, 5, 0, 90, true, 2, 240},
      {"port restricted private 5 Mbps scores 55", "Port Restricted NAT", "", "1.2.3.4", true, true, 5, 50, 0, 55, true, 2, 240},
      {"no host", "Cone NAT", "", "1.2.3.4", true, false, 12, 50, 0, 80, false, 0, 0},
      {"download below 3", "Cone NAT", "", "1.2.3.4", true, true, 12, 2.9, 0, 80, false, 0, 0},
      {"stun unreachable", "Cone NAT", "Public", "1.2.3.4", false, true, 12, 50, 0, 100, false, 0, 0},
      {"reachability unknown", "Symmetric NAT", "", "", true, true, 12, 50, 0, 45, false, 0, 0},
  };
  // The port-restricted case scores 20 + 10 + 25 = 55: eligible; one point less
  // (Port Restricted, Private, 2 Mbps: 20 + 10 + 20 = 50) is not.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProfileInputs in = readyInputs();
    in.natType = c.nat;
    in.host.ready = c.hostReady;
    in.host.reachability = c.hostReach;
    NetworkAssessment a = goodAssessment();
    a.PublicIP = c.publicIP;
    a.STUNReachable = c.stun;
    a.UploadMbps = c.up;
    a.DownloadMbps = c.down;
    auto [p, reason] = ComposeNetworkProfile(in, a, c.history, kT0);
    EXPECT_EQ(p.Relay.RelayScore, c.score);
    EXPECT_EQ(p.Relay.CanRelay, c.eligible);
    EXPECT_EQ(p.Relay.AutoEligible, c.eligible);
    EXPECT_EQ(p.Flags.RelayEnabled, c.eligible);
    EXPECT_EQ(p.Relay.MaxSlots, c.slots);
    EXPECT_EQ(p.Relay.ReservationTTLSeconds, c.ttl);
    EXPECT_EQ(p.Flags.DirectTransferEnabled, c.hostReady);
    EXPECT_EQ(p.TransportPriority.size(), c.eligible ? 3u : 2u);
  }
  EXPECT_EQ(CalculateRelayScore("Port Restricted NAT", "Private", 2), 50);
}

TEST(NetworkProfileTest, Names) {
  struct Case {
    const char* in;
    const char* want;
  } nat[] = {
      {"", "Unknown"},
      {" UNKNOWN ", "Unknown"},
      {"锥型NAT (Cone NAT)", "Cone NAT"},
      {"Port Restricted Cone NAT", "Port Restricted NAT"},
      {"Restricted Cone", "Restricted NAT"},
      {"symmetric", "Symmetric NAT"},
      {"开放网络", "Open Internet"},
      {"Full Cone", "Full Cone NAT"},
      {" Double NAT ", " Double NAT "},
  };
  for (const auto& c : nat) EXPECT_EQ(NormalizeNATTypeName(c.in), c.want) << c.in;
  EXPECT_EQ(NormalizeReachability(" PUBLIC "), "Public");
  EXPECT_EQ(NormalizeReachability("nope"), "Unknown");
  EXPECT_EQ(InferReachability("Private", "Open Internet", "", false), "Private");  // the host wins
  EXPECT_EQ(InferReachability("", "Open Internet", "", false), "Public");
  EXPECT_EQ(InferReachability("", "Cone NAT", " 1.2.3.4 ", true), "Private");
  EXPECT_EQ(InferReachability("", "Cone NAT", "1.2.3.4", false), "Unknown");
}

TEST(NetworkProfileTest, FailedAndPendingProfiles) {
  ProfileInputs in = readyInputs();
  in.finalErr = Error::New("all stun servers failed");
  auto [failed, reason] = ComposeNetworkProfile(in, goodAssessment(), 0, kT0);
  EXPECT_EQ(reason, "all stun servers failed");
  EXPECT_EQ(failed.Status, "Failed");
  EXPECT_FALSE(failed.ExpiresAt);
  EXPECT_EQ(failed.TransportPriority, std::vector<std::string>{"PGRelay"});
  EXPECT_FALSE(failed.Flags.DirectTransferEnabled);
  EXPECT_EQ(failed.Network.PublicIP, "203.0.113.9");  // measurements stay
  EXPECT_NE(EncodeNetworkProfile(failed).find("\"expiresAt\": \"0001-01-01T00:00:00Z\""), std::string::npos);

  in.finalErr = {};
  in.natType = "Unknown";
  auto [unknown, why] = ComposeNetworkProfile(in, goodAssessment(), 0, kT0);
  EXPECT_EQ(why, "nat detection returned unknown");
  EXPECT_EQ(unknown.Network.LastDetectionMessage, "nat detection returned unknown");

  NetworkProfile pending = BuildPendingNetworkProfile("c", kT0);
  EXPECT_EQ(pending.TransportPriority, std::vector<std::string>{"PGRelay"});
  EXPECT_FALSE(pending.IsReady(kT0));

  auto ready = BuildNetworkProfile("c", "Cone NAT", "s", "m", kT0);
  EXPECT_TRUE(ready.IsReady(kT0 + 24h));
  EXPECT_FALSE(ready.IsReady(kT0 + 24h + 1s));
  ready.ExpiresAt.reset();
  EXPECT_TRUE(ready.IsReady(kT0 + 1000h));
  EXPECT_FALSE(IsProfileReady(nullptr, kT0));
}

TEST(NetworkProfileTest, PriorityIsNormalisedOnLoadAndSave) {
  TempDir dir;
  const auto path = dir / "runtime" / "config.json";
  NetworkProfile p = BuildNetworkProfile("c", "Cone NAT", "s", "m", kT0);
  p.TransportPriority = {"PGRelay", "DirectP2P", "PGRelay"};
  ASSERT_TRUE(SaveNetworkProfileToPath(path, &p));
  EXPECT_EQ(p.TransportPriority, (std::vector<std::string>{"PGRelay", "DirectP2P"}));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  std::string text = ReadText(path);
  text = replaceAll(text, R"("PGRelay",
    "DirectP2P")", R"("PeerRelay", "Teleport", "PeerRelay")");
  WriteText(path, text);
  auto loaded = LoadNetworkProfileFromPath(path);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->TransportPriority, (std::vector<std::string>{"PeerRelay", "PGRelay"}));
  EXPECT_EQ(loaded->GeneratedAt, kT0);

  EXPECT_EQ(SaveNetworkProfileToPath(path, nullptr).error().Message(), "network profile is nil");
  EXPECT_TRUE(errors::Is(LoadNetworkProfileFromPath(dir / "missing.json").error(), ErrNotExist));
  for (std::string_view bad : {"[]", R"({"status": 5})", R"({"generatedAt": "0200-01-01T00:00:00Z"})",
                               R"({"peer": {"listenAddrs": [1]}})", "{"})
    EXPECT_FALSE(DecodeNetworkProfile(bad)) << bad;
}

TEST(NetworkProfileTest, HandshakeTimeouts) {
  NetworkProfile p = BuildNetworkProfile("c", "Cone NAT", "s", "m", kT0);
  EXPECT_EQ(RecommendedP2PHandshakeTimeout(nullptr, 1), 5s);
  EXPECT_EQ(RecommendedP2PHandshakeTimeout(nullptr, 0), 8s);
  EXPECT_EQ(RecommendedP2PHandshakeTimeout(&p, 0), 8s);
  p.Network.AutoNATReachability = "public";
  EXPECT_EQ(RecommendedP2PHandshakeTimeout(&p, 3), 12s);
  p.Network.NATType = "symmetric";
  EXPECT_EQ(RecommendedP2PHandshakeTimeout(&p, 2), 4s);
  EXPECT_EQ(RecommendedP2PHandshakeTimeout(&p, 0), 6s);
}

}  // namespace
}  // namespace pelorvane::core
