#include "core/netinfo/network_profile_rebuild.h"

#include <gtest/gtest.h>

#include "core/netinfo/peer_host.h"
#include "support/temp_dir.h"

namespace pelorvane::core {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

const WallTime kT0 = WallTime(std::chrono::seconds(1700000000));

struct Rebuild {
  TempDir dir;
  std::vector<std::string> lines;  // every log, tagged
  std::vector<std::string> sent;
  std::string natType;
  std::optional<NetworkProfile> seenAtDetection;
  ProfileRebuildSteps steps;

  explicit Rebuild(NATProfileDetection d) {
    steps.clientID = "client-1";
    steps.now = [] { return kT0; };
    steps.ensureDir = [this] { return Result<std::filesystem::path>(dir.path()); };
    steps.profilePath = dir / "config.json";
    steps.detect = [this, d] {
      auto p = LoadNetworkProfileFromPath(dir / "config.json");
      if (p) seenAtDetection = *p;
      return d;
    };
    steps.prepare = [](const ProfileInputs& in) {
      NetworkAssessment a;
      a.PublicIP = "203.0.113.9";
      a.STUNReachable = true;
      a.UploadMbps = 12;
      a.DownloadMbps = 50;
      return ComposeNetworkProfile(in, a, 0, kT0);
    };
    steps.setNATType = [this](std::string_view t) { natType = t; };
    steps.sendNetworkModel = [this] { sent.push_back("network_model"); };
    steps.sendP2PAdvertise = [this] { sent.push_back("p2p_advertise"); };
    steps.stdLog = [this](std::string_view l) { lines.push_back("std: " + std::string(l)); };
    steps.windowLog = [this](std::string_view l) { lines.push_back("window: " + std::string(l)); };
    steps.writeLog = [this](std::string_view l) { lines.push_back("log: " + std::string(l)); };
  }
  NetworkProfile saved() { return LoadNetworkProfileFromPath(dir / "config.json").value(); }
};

TEST(NetworkProfileRebuildTest, FailedDetectionWritesPendingThenFailed) {
  Error e("all 3 attempts failed");
  Rebuild r({"Unknown", "", e, e});
  RebuildNetworkProfile(r.steps);
  ASSERT_TRUE(r.seenAtDetection);
  EXPECT_EQ(r.seenAtDetection->Status, "Pending");
  NetworkProfile p = r.saved();
  EXPECT_EQ(p.Status, "Failed");
  EXPECT_EQ(p.TransportPriority, std::vector<std::string>{"PGRelay"});
  EXPECT_EQ(p.Network.LastDetectionMessage, "all 3 attempts failed");
  EXPECT_EQ(r.sent, std::vector<std::string>{"p2p_advertise"});
  EXPECT_EQ(r.natType, "");
  EXPECT_EQ(r.lines, (std::vector<std::string>{"window: 🌐 正在初始化网络能力配置...", "log: 正在初始化网络能力配置...",
                                               "window: ⚠️ 网络能力配置已降级为 PG 模式: all 3 attempts failed",
                                               "log: 网络能力配置已降级为 PG 模式: all 3 attempts failed"}));
}

TEST(NetworkProfileRebuildTest, DetectedTypeWithHostGivesReadyProfileAndAnnounces) {
  Rebuild r({"Cone NAT", "stun.example.net:3478", {}, {}});
  LibP2PManager host(Context::Background());
  r.steps.host = [&host] { return &host; };
  RebuildNetworkProfile(r.steps);
  NetworkProfile p = r.saved();
  EXPECT_EQ(p.Status, "Ready");
  EXPECT_EQ(p.Peer.PeerID, host.PeerID());
  EXPECT_FALSE(p.Peer.ListenAddrs.empty());
  EXPECT_TRUE(p.Flags.DirectTransferEnabled);
  EXPECT_TRUE(p.Relay.CanRelay);
  EXPECT_EQ(r.natType, "Cone NAT");
  EXPECT_EQ(r.sent, (std::vector<std::string>{"network_model", "p2p_advertise"}));
  EXPECT_EQ(r.lines.back(), "log: 网络能力配置已写入: " + (r.dir / "config.json").string());
}

TEST(NetworkProfileRebuildTest, UnusableFolderStopsBeforeAnythingIsWritten) {
  Rebuild r({"Cone NAT", "s", {}, {}});
  r.steps.ensureDir = [] { return Result<std::filesystem::path>(Fail("read-only file system")); };
  RebuildNetworkProfile(r.steps);
  EXPECT_EQ(r.lines, std::vector<std::string>{"std: Failed to prepare runtime bin dir: read-only file system"});
  EXPECT_FALSE(r.seenAtDetection);
  EXPECT_TRUE(r.sent.empty());
}

}  // namespace
}  // namespace pelorvane::core
