// A node facing hostile connections keeps its paired tunnels forwarding,
// and what the hostile ones cost stays bounded and goes with them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "core/tunnel/bounds.h"
#include "core/tunnel/handshake.h"
#include "core/tunnel/relay_probe.h"
#include "tunnel_fixture.h"

namespace pelorvane::core::tunnel {
namespace {

using namespace testing;

constexpr size_t kMaxPending = 256;

RelayListenerOptions hostileOptions() {
  RelayListenerOptions o;
  o.handshakeTimeout = 2s;
  o.maxPendingHandshakes = kMaxPending;
  return o;
}

struct HostileNode : ::testing::Test {
  void SetUp() override {
    RaiseFdLimit(4096);
    threadsBefore = ThreadCount();
    residentBefore = ResidentBytes();
    s = std::make_unique<NodeServer>(4, std::vector<RelayNodeOption>{WithRelayWriteTimeout(10s)}, nullptr,
                                     hostileOptions());
    pair = std::make_unique<TunnelPair>(s->addr(), 101, 102);
    ASSERT_TRUE(pair->forwards("before"));
  }
  void TearDown() override {
    if (pair) {
      EXPECT_TRUE(pair->forwards("after"));
    }
    // Everything the hostile connections held goes with them.
    EXPECT_TRUE(Eventually([&] { return s->listener->PendingHandshakes() == 0; }));
    EXPECT_TRUE(Eventually([&] { return s->node->LiveTunnels() == 2; })) << s->node->LiveTunnels();
    EXPECT_LT(ResidentBytes(), residentBefore + (256u << 20));
    pair.reset();
    s.reset();
    EXPECT_TRUE(Eventually([&] { return ThreadCount() <= threadsBefore + 1; })) << ThreadCount();
  }
  std::unique_ptr<NodeServer> s;
  std::unique_ptr<TunnelPair> pair;
  size_t threadsBefore = 0, residentBefore = 0;
};

TEST_F(HostileNode, FourGibibyteAnnouncementsEndTheirConnectionAtOnce) {
  // As the first frame, and as relay data on a registered tunnel: the node
  // closes the connection after the header, without waiting for a body.
  RawConn first(s->addr());
  ASSERT_TRUE(first.send(0xFFFFFFFFu, 0, 0));
  EXPECT_TRUE(first.closedByPeer());

  auto t = DialRelayNode(s->addr(), TunnelReq(7, 8));
  ASSERT_TRUE(t.has_value()) << t.error();
  uint8_t h[kHeaderSize];
  EncodeHeader(Header{0xFFFFFFFFu, kMainData, kSubRelayData}, h);
  ASSERT_TRUE((*t)->Conn().WriteRaw(std::span<const uint8_t>(h, kHeaderSize)));
  auto end = (*t)->ReadDirectData(30s);
  ASSERT_FALSE(end.has_value());
  EXPECT_FALSE(end.error().Same(ErrRelayTunnelReadTimeout)) << "closed, not silent";
  EXPECT_TRUE(Eventually([&] { return s->log.has("[relay] tunnel 7 read error: "); }));
  EXPECT_TRUE(Eventually([&] { return s->node->LiveTunnels() == 2; }));

  // Just above each bound is refused the same way.
  RawConn big(s->addr());
  ASSERT_TRUE(big.send(uint32_t(kMaxHandshakeBody + 1), 0, 0));
  EXPECT_TRUE(big.closedByPeer());
  (*t)->Close();
}

TEST_F(HostileNode, SilentConnectionsAreClosedAfterTheHandshakeWait) {
  std::vector<std::unique_ptr<RawConn>> silent;
  for (int i = 0; i < 50; i++) silent.push_back(std::make_unique<RawConn>(s->addr()));
  EXPECT_TRUE(pair->forwards("while silent"));
  for (auto& c : silent) EXPECT_TRUE(c->closedByPeer(60s));
  // A header that stops half-way is no better.
  RawConn half(s->addr());
  ASSERT_TRUE(half.send(100, 0, 0, Bytes("{\"client_id\":")));
  EXPECT_TRUE(half.closedByPeer(60s));
}

TEST_F(HostileNode, AThousandHalfOpenHandshakesAreBounded) {
  std::vector<std::unique_ptr<RawConn>> conns;
  size_t mostPending = 0;
  const size_t threadsWithPair = ThreadCount();
  size_t mostThreads = 0;
  uint8_t partial[3] = {0x10, 0, 0};
  for (int i = 0; i < 1000; i++) {
    auto c = std::make_unique<RawConn>(s->addr());
    ASSERT_TRUE(c->conn);
    (void)c->conn->Write(partial);
    conns.push_back(std::move(c));
    if (i % 50 == 0) {
      mostPending = std::max(mostPending, s->listener->PendingHandshakes());
      mostThreads = std::max(mostThreads, ThreadCount());
      EXPECT_TRUE(pair->forwards("flood " + std::to_string(i)));
    }
  }
  EXPECT_LE(mostPending, kMaxPending);
  // A frame that is not whole holds no task: one waiter reads them all.
  EXPECT_LE(mostThreads, threadsWithPair + 8);
  // Every one of them ends: beyond the bound the oldest are pushed out for
  // the new ones, the others go after the first-frame wait.
  for (auto& c : conns) EXPECT_TRUE(c->closedByPeer(120s));
  EXPECT_GE(s->listener->RefusedHandshakes() + s->listener->DroppedIdleHandshakes(), 1u);
  // Their tasks end with them while the node serves on; only the paired
  // tunnels' tasks are left.
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= threadsWithPair; })) << ThreadCount();
  TunnelPair fresh(s->addr(), 301, 302);
  EXPECT_TRUE(fresh.forwards("after the flood"));
  EXPECT_LE(s->listener->ConnectionTasks(), 8u);
}

// Silent connections hold no task each, and cannot keep honest probes out
// of the handshake slots: 300 from one address (the probes' own), then 300
// more from 30 addresses. The pressure is logged.
TEST_F(HostileNode, SilentFloodsLeaveProbesAnswered) {
  const std::string addr = s->addr();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(uint16_t(std::stoi(addr.substr(addr.rfind(':') + 1))));
  std::vector<int> silent;
  auto openFrom = [&](int lastOctet, int n) {
    for (int i = 0; i < n; i++) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(fd, 0);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(0x7f000000u | uint32_t(lastOctet));
      ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
      ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0) << lastOctet << " " << i;
      silent.push_back(fd);
    }
  };
  auto answered = [&] { return ProbeAnswered(addr); };
  const size_t threadsWithPair = ThreadCount();
  openFrom(1, 300);
  for (int i = 0; i < 5; i++) EXPECT_TRUE(answered()) << "one address, probe " << i;
  for (int a = 2; a <= 31; a++) openFrom(a, 10);
  for (int i = 0; i < 5; i++) EXPECT_TRUE(answered()) << "30 addresses, probe " << i;
  // One waiter for all of them, no task each.
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= threadsWithPair + 1; })) << ThreadCount();
  EXPECT_LE(s->listener->PendingHandshakes(), 31u * 8);
  EXPECT_GE(s->listener->DroppedIdleHandshakes(), 300u - 8);
  EXPECT_TRUE(s->log.has("[relay] handshake slots full: "));
  for (int fd : silent) ::close(fd);
}

TEST_F(HostileNode, GarbageIsRefusedAndForgotten) {
  std::mt19937 rng(34);
  for (int i = 0; i < 40; i++) {
    RawConn c(s->addr());
    std::vector<uint8_t> junk(1 + rng() % 2000);
    for (auto& b : junk) b = uint8_t(rng());
    if (i % 2) junk[4] = junk[5] = 0;  // a handshake type with a junk body and length
    (void)c.conn->Write(junk);
    c.conn->SetWriteDeadline(std::chrono::steady_clock::now() + 1s);
    EXPECT_TRUE(c.closedByPeer(60s)) << i;
  }

  // Junk frames on a registered tunnel: relay data to others is dropped,
  // unknown frames are logged, and a frame above its bound ends it.
  auto t = DialRelayNode(s->addr(), TunnelReq(9, 10));
  ASSERT_TRUE(t.has_value()) << t.error();
  const int64_t dropsBefore = s->node->GetStats().DropCount;
  int relayed = 0;
  for (int i = 0; i < 2000; i++) {
    std::vector<uint8_t> body(rng() % 64);
    for (auto& b : body) b = uint8_t(rng());
    uint16_t mainType = uint16_t(rng() % 4), subType = uint16_t(rng() % 3);
    if (mainType == kMainKeepAlive) body.clear();
    if (mainType == kMainData && subType == kSubRelayData && body.size() >= 8) {
      StoreU64LE(101 + rng() % 2, body.data());  // the pair's ids, never the declared peer
      relayed++;
    }
    ASSERT_TRUE((*t)->Conn().WriteMessage(mainType, subType, body));
  }
  EXPECT_TRUE(Eventually([&] { return s->node->GetStats().DropCount - dropsBefore == relayed; }));
  EXPECT_TRUE(pair->forwards("between junk"));
  ASSERT_TRUE((*t)->Conn().WriteMessage(1, 0, Bytes("keep-alives are empty")));
  auto end = (*t)->ReadDirectData(30s);
  EXPECT_FALSE(end.has_value());
  EXPECT_TRUE(Eventually([&] { return s->node->LiveTunnels() == 2; }));
  (*t)->Close();
}

// Running out of descriptors makes accepting fail for a while; the node
// waits it out and serves on.
TEST_F(HostileNode, DescriptorExhaustionIsWaitedOut) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer runtimes open descriptors of their own to check memory.
  GTEST_SKIP() << "needs a process without sanitizers";
#endif
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  // Fill this process's descriptor table.
  std::vector<int> filler;
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    filler.push_back(fd);
  }
  const std::string addr = s->addr();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(uint16_t(std::stoi(addr.substr(addr.rfind(':') + 1))));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A process of its own connects, since this one has no descriptor left.
    // Plain system calls only: this is a fork of a process with threads.
    for (int fd : filler) ::close(fd);
    for (int i = 0; i < 5; i++) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd >= 0) (void)!::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    char b = 'x';
    (void)!::write(ready[1], &b, 1);
    (void)!::read(release[0], &b, 1);
    ::_exit(0);
  }
  char b;
  (void)!::read(ready[0], &b, 1);
  const bool sawAcceptError = Eventually([&] { return s->log.has("[relay] accept error: "); });
  for (int fd : filler) ::close(fd);
  (void)!::write(release[1], &b, 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
  EXPECT_TRUE(sawAcceptError);
  auto fresh = std::make_unique<TunnelPair>(addr, 201, 202);
  EXPECT_TRUE(fresh->forwards("after exhaustion"));
}

}  // namespace
}  // namespace pelorvane::core::tunnel
