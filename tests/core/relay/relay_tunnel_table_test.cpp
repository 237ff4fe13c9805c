#include "core/relay/relay_tunnel_table.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/tunnel/frame.h"
#include "core/tunnel/relay_tunnel.h"

namespace pelorvane::core::relaypath {
namespace {

const WallTime kNow = WallTime(std::chrono::seconds(1'700'000'000));

// A connection that only counts its closes.
class NullUnderlay : public tunnel::Underlay {
 public:
  std::atomic<int> closes{0};
  Status Close() override {
    closes++;
    return Ok();
  }
  std::string LocalAddr() const override { return ""; }
  std::string Protocol() const override { return "null"; }
  Result<tunnel::Frame> ReadMessage() override { return Fail("closed"); }
  std::string RemoteAddr() const override { return ""; }
  void SetReadDeadline(std::optional<TimePoint>) override {}
  void SetWriteDeadline(std::optional<TimePoint>) override {}
  Status WriteMessage(uint16_t, uint16_t, std::span<const uint8_t>) override { return Ok(); }
  Status WriteRaw(std::span<const uint8_t>) override { return Ok(); }
  Status WriteMessageParts(uint16_t, uint16_t, std::span<const uint8_t>, std::span<const uint8_t>) override {
    return Ok();
  }
};

TunnelRef newTunnel(uint64_t id) {
  return std::make_shared<tunnel::RelayTunnel>(id, "relay-node", std::make_shared<NullUnderlay>());
}

common::RelayTunnelAssignPayload assign(std::string relay, uint64_t sender, uint64_t recv, std::string addr = "") {
  common::RelayTunnelAssignPayload a;
  a.task_id = "t1";
  a.relay_client_id = std::move(relay);
  a.relay_addr = std::move(addr);
  a.sender_tunnel_id = sender;
  a.recv_tunnel_id = recv;
  return a;
}

TEST(RelayTunnelTable, KeysAndPeerIds) {
  EXPECT_EQ(RelayTunnelKey(assign(" r1 ", 1, 2, "1.2.3.4:5")), "r1");
  EXPECT_EQ(RelayTunnelKey(assign("  ", 1, 2, " 1.2.3.4:5 ")), "1.2.3.4:5");
  EXPECT_EQ(RelayTunnelKey(assign("", 11, 22)), "11:22");
  EXPECT_EQ(PeerTunnelIDFor(assign("r", 11, 22), 11), 22u);
  EXPECT_EQ(PeerTunnelIDFor(assign("r", 11, 22), 22), 11u);
}

TEST(RelayTunnelTable, ReplacingClosesOnlyASupersededTunnel) {
  RelayTunnelTable t;
  auto first = newTunnel(11), second = newTunnel(11);
  EXPECT_TRUE(t.Set("t1", first, 11, assign("r1", 11, 22), kNow).empty());
  EXPECT_TRUE(t.Set("t1", first, 11, assign("r1", 11, 22), kNow).empty());  // the same one again
  auto closing = t.Set("t1", second, 11, assign("r1", 11, 22), kNow);
  ASSERT_EQ(closing.size(), 1u);
  EXPECT_EQ(closing[0], first);
  EXPECT_EQ(t.TunnelCount("t1"), 1u);
  // An empty task id keeps nothing and hands the tunnel back.
  auto stray = newTunnel(5);
  EXPECT_EQ(t.Set("  ", stray, 5, assign("r1", 5, 6), kNow), std::vector<TunnelRef>{stray});
  // Without a tunnel the key's state goes, and the task with its last one.
  t.Set("t1", nullptr, 11, assign("r1", 11, 22), kNow);
  EXPECT_EQ(t.TunnelCount("t1"), 0u);
}

TEST(RelayTunnelTable, EndpointsReadyOnlyAndWeights) {
  RelayTunnelTable t;
  auto a = assign("r1", 11, 22);
  a.block_size = 4096;
  t.Set("t1", newTunnel(11), 11, a, kNow);
  t.Set("t1", newTunnel(13), 13, assign("r2", 13, 24), kNow);
  t.Set("t1", newTunnel(15), 15, assign("r3", 15, 0), kNow);  // no peer id: never an endpoint
  auto weight = [](std::string_view relay) { return relay == "r1" ? 3.5 : 1.0; };
  EXPECT_EQ(t.Endpoints("t1", false, weight).size(), 2u);
  EXPECT_TRUE(t.Endpoints("t1", true, weight).empty());
  t.NoteReady("t1", 11, kNow);  // own marks do not make a peer ready
  EXPECT_TRUE(t.Endpoints("t1", true, weight).empty());
  t.NoteReady("t1", 22, kNow);
  auto ready = t.Endpoints("t1", true, weight);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0].RelayClientID, "r1");
  EXPECT_EQ(ready[0].PeerTunnelID, 22u);
  EXPECT_DOUBLE_EQ(ready[0].ThroughputMBps, 3.5);
  EXPECT_EQ(t.BlockSize("t1"), 4096);
  EXPECT_TRUE(t.Endpoints("other", false, weight).empty());
}

TEST(RelayTunnelTable, TakeForgetsTheTaskAndHandsBackItsTunnels) {
  RelayTunnelTable t;
  t.Set("t1", newTunnel(11), 11, assign("r1", 11, 22), kNow);
  t.Set("t2", newTunnel(31), 31, assign("r1", 31, 32), kNow);
  t.NoteReady("t1", 22, kNow);
  EXPECT_TRUE(t.MarkReceiver("t1"));
  EXPECT_FALSE(t.MarkReceiver("t1"));
  EXPECT_EQ(t.Take("t1").size(), 1u);
  EXPECT_FALSE(t.IsReady("t1", 22));
  EXPECT_TRUE(t.MarkReceiver("t1"));  // the mark went with the task
  EXPECT_EQ(t.TunnelCount("t2"), 1u);
  EXPECT_EQ(t.TakeAll().size(), 1u);
  EXPECT_EQ(t.TunnelCount("t2"), 0u);
  EXPECT_EQ(t.ReadyEntries(), 0u);
}

TEST(RelayTunnelTable, AFloodOfReadyMarksStaysBounded) {
  RelayTunnelTable t;
  t.NoteReady("real", 7, kNow);
  for (uint64_t i = 1; i <= 20000; i++) t.NoteReady("made-up-" + std::to_string(i % 3000), i, kNow);
  for (uint64_t i = 1; i <= 3000; i++) t.NoteReady("same-task", i, kNow);
  EXPECT_EQ(t.ReadyEntries(), kRelayTunnelReadyLimit);
  EXPECT_FALSE(t.IsReady("real", 7));
  EXPECT_TRUE(t.IsReady("same-task", 3000));
  EXPECT_FALSE(t.IsReady("same-task", 1));
  t.NoteReady("", 9, kNow);
  t.NoteReady("t", 0, kNow);
  EXPECT_FALSE(t.IsReady("t", 0));
}

}  // namespace
}  // namespace pelorvane::core::relaypath
