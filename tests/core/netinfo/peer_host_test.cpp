#include "core/netinfo/peer_host.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "base/encoding.h"

namespace pelorvane::core {
namespace {

TEST(PeerHostTest, PeerIDIsTheKeysIdentityMultihash) {
  Ed25519PublicKey key{};
  for (size_t i = 0; i < key.size(); i++) key[i] = uint8_t(i);
  const std::string id = PeerIDFromEd25519(key);
  EXPECT_TRUE(id.starts_with("12D3KooW")) << id;
  auto raw = Base58Decode(id);
  ASSERT_TRUE(raw);
  EXPECT_EQ(Bytes(raw->begin(), raw->begin() + 6), (Bytes{0x00, 0x24, 0x08, 0x01, 0x12, 0x20}));
  EXPECT_EQ(Ed25519FromPeerID(id).value(), key);
  EXPECT_FALSE(Ed25519FromPeerID("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N"));  // a SHA-256 multihash
  EXPECT_FALSE(Ed25519FromPeerID("0OIl"));
}

TEST(PeerHostTest, StartRefreshAndStop) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  LibP2PManager m(ctx);
  EXPECT_TRUE(m.RefreshWithTURNConfig());  // no host: nothing happens
  EXPECT_FALSE(m.IsReady());
  EXPECT_EQ(m.PeerID(), "");
  EXPECT_EQ(m.Reachability(), "Unknown");

  ASSERT_TRUE(m.Start());
  ASSERT_TRUE(m.IsReady());
  const std::string first = m.PeerID();
  ASSERT_TRUE(Ed25519FromPeerID(first));
  auto addrs = m.ListenAddrs();
  EXPECT_TRUE(std::is_sorted(addrs.begin(), addrs.end()));
  auto has = [&](std::string_view prefix, std::string_view suffix) {
    return std::any_of(addrs.begin(), addrs.end(),
                       [&](const std::string& a) { return a.starts_with(prefix) && a.ends_with(suffix); });
  };
  EXPECT_TRUE(has("/ip4/127.0.0.1/tcp/", ""));
  EXPECT_TRUE(has("/ip4/127.0.0.1/udp/", "/quic-v1"));
  ASSERT_TRUE(m.Start());
  EXPECT_EQ(m.PeerID(), first);  // a running host stays

  ASSERT_TRUE(m.RefreshWithTURNConfig());
  EXPECT_TRUE(m.IsReady());
  EXPECT_NE(m.PeerID(), first);

  ASSERT_TRUE(m.Stop());
  EXPECT_FALSE(m.IsReady());
  EXPECT_TRUE(m.ListenAddrs().empty());
  EXPECT_FALSE(m.Start());  // the manager's context has ended
  cancel();
}

int tcpPortOf(const std::vector<std::string>& addrs) {
  for (const auto& a : addrs)
    if (a.starts_with("/ip4/127.0.0.1/tcp/")) return std::stoi(a.substr(std::string_view("/ip4/127.0.0.1/tcp/").size()));
  return 0;
}

bool connects(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(PeerHostTest, EndOfTheParentContextClosesTheHost) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  LibP2PManager m(ctx);
  ASSERT_TRUE(m.Start());
  const int port = tcpPortOf(m.ListenAddrs());
  ASSERT_GT(port, 0);
  EXPECT_TRUE(connects(port));
  cancel();
  EXPECT_FALSE(connects(port));
  EXPECT_TRUE(m.IsReady());  // the record stays until the next call
  EXPECT_TRUE(m.Stop());
}

}  // namespace
}  // namespace pelorvane::core
