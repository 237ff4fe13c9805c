#include "core/relay/relay_tunnel_lease.h"

#include <gtest/gtest.h>

#include <climits>

namespace pelorvane::core::relaypath {
namespace {

constexpr int64_t kNow = 1'700'000'000;

common::RelayTunnelAssignPayload assign(std::string token, std::string task, std::vector<int64_t> blocks,
                                        int64_t expireTs = 0, std::string relay = "me") {
  common::RelayTunnelAssignPayload a;
  a.task_id = std::move(task);
  a.relay_client_id = std::move(relay);
  a.relay_token = std::move(token);
  a.expire_ts = expireTs;
  for (int64_t b : blocks) a.blocks.push_back({b, b * 100, 100, "h"});
  return a;
}

TEST(RelayTunnelLeases, ExpiryRuleAndPurge) {
  RelayTunnelLeaseTable t;
  t.Record(assign("tok-default", "t1", {1}), kNow);
  ASSERT_NE(t.Find("tok-default"), nullptr);
  EXPECT_EQ(t.Find("tok-default")->ExpiresAt, kNow + 300);
  EXPECT_TRUE(t.Admits("tok-default", "t1", "me", kNow + 299));
  EXPECT_FALSE(t.Admits("tok-default", "t1", "me", kNow + 300));
  EXPECT_EQ(t.Size(), 0u);

  // A server expiry is the end itself; one in the past goes at the next access.
  t.Record(assign("tok-past", "t1", {1}, kNow - 5), kNow);
  EXPECT_NE(t.Find("tok-past"), nullptr);
  EXPECT_EQ(t.AllowedBlocks("t1", "me", kNow), std::nullopt);
  EXPECT_EQ(t.Find("tok-past"), nullptr);
  t.Record(assign("tok-max", "t1", {1}, INT64_MAX), kNow);
  EXPECT_TRUE(t.Admits("tok-max", "t1", "me", INT64_MAX - 1));
  EXPECT_EQ(RelayLeaseEnd(0, INT64_MAX - 10), INT64_MAX);
  EXPECT_EQ(RelayLeaseEnd(-7, kNow), kNow + 300);

  // Blank tokens record nothing; a token is replaced whole.
  t.Record(assign(" \t", "t1", {1}), kNow);
  t.Rotate("t1", "me", "  ", 0, kNow);
  EXPECT_EQ(t.Size(), 1u);
  t.Record(assign("tok-max", "t2", {7}, kNow + 60), kNow);
  EXPECT_EQ(t.Size(), 1u);
  EXPECT_FALSE(t.Admits("tok-max", "t1", "me", kNow));
  EXPECT_TRUE(t.Admits("tok-max", "t2", "me", kNow));
  t.Clear();
  EXPECT_EQ(t.Size(), 0u);
  EXPECT_EQ(t.AllowedBlocks("t2", "me", kNow), std::nullopt);
}

TEST(RelayTunnelLeases, RefreshMovesOrMakesALease) {
  RelayTunnelLeaseTable t;
  t.Record(assign("old", "t1", {3, 4}, kNow + 60), kNow);
  t.Rotate(" t1 ", " me ", "new", kNow + 600, kNow);
  EXPECT_EQ(t.Find("old"), nullptr);
  const RelayTunnelLease* l = t.Find("new");
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->RelayToken, "new");
  EXPECT_EQ(l->ExpireTs, kNow + 600);
  EXPECT_EQ(l->ExpiresAt, kNow + 600);
  EXPECT_EQ(l->Blocks, (std::vector<int64_t>{3, 4}));
  EXPECT_TRUE(t.Admits("new", "t1", "me", kNow + 300));

  // Without a live lease of the task and relay: a new one without blocks.
  t.Rotate("t9", "me", "fresh", 0, kNow);
  EXPECT_TRUE(t.Admits("fresh", "t9", "me", kNow + 299));
  EXPECT_EQ(t.AllowedBlocks("t9", "me", kNow), std::nullopt);
  EXPECT_EQ(t.Size(), 2u);

  // Only one lease of the task and relay moves per refresh.
  t.Record(assign("second", "t1", {5}, kNow + 60), kNow);
  t.Rotate("t1", "me", "third", kNow + 90, kNow);
  EXPECT_EQ(t.Size(), 3u);
  EXPECT_EQ(t.AllowedBlocks("t1", "me", kNow), (std::set<int64_t>{3, 4, 5}));
}

TEST(RelayTunnelLeases, AllowedBlocksAreTheUnionOfThisRelaysLeases) {
  RelayTunnelLeaseTable t;
  t.Record(assign("a", "t1", {0, 2}), kNow);
  t.Record(assign("b", "t1", {2, 5}), kNow);
  t.Record(assign("c", "t1", {9}, 0, "other"), kNow);
  t.Record(assign("d", "t2", {8}), kNow);
  t.Record(assign("e", "t1", {}), kNow);
  EXPECT_EQ(t.AllowedBlocks("t1", "me", kNow), (std::set<int64_t>{0, 2, 5}));
  EXPECT_EQ(t.AllowedBlocks(" t1", "me", kNow), std::nullopt);  // the task compared exactly
  EXPECT_EQ(t.AllowedBlocks("t3", "me", kNow), std::nullopt);
  EXPECT_EQ(t.AllowedBlocks("t1", "other", kNow), (std::set<int64_t>{9}));
}

TEST(RelayTunnelLeases, ANewLeasePastTheBoundReplacesTheOneEndingFirst) {
  RelayTunnelLeaseTable t(3);
  t.Record(assign("late", "t1", {1}, kNow + 900), kNow);
  t.Record(assign("first", "t1", {2}, kNow + 100), kNow);
  t.Record(assign("middle", "t1", {3}, kNow + 500), kNow);
  t.Rotate("t7", "me", "fourth", kNow + 700, kNow);
  EXPECT_EQ(t.Size(), 3u);
  EXPECT_EQ(t.Find("first"), nullptr);
  EXPECT_EQ(t.AllowedBlocks("t1", "me", kNow), (std::set<int64_t>{1, 3}));
  // Replacing a token's lease takes no other one's place.
  t.Record(assign("middle", "t1", {4}, kNow + 50), kNow);
  EXPECT_EQ(t.Size(), 3u);
  EXPECT_NE(t.Find("fourth"), nullptr);

  // The default bound, with every insertion past it.
  RelayTunnelLeaseTable big;
  for (int64_t i = 0; i < int64_t(kMaxRelayTunnelLeases) + 100; i++)
    big.Record(assign("tok-" + std::to_string(i), "t1", {i}, kNow + 1000 + i), kNow);
  EXPECT_EQ(big.Size(), kMaxRelayTunnelLeases);
  EXPECT_EQ(big.Find("tok-99"), nullptr);
  EXPECT_NE(big.Find("tok-100"), nullptr);
  EXPECT_EQ(big.AllowedBlocks("t1", "me", kNow)->size(), kMaxRelayTunnelLeases);
}

// A lease admits a tunnel only under its own two tunnel ids, one each,
// and keeps them across a refreshed token.
TEST(RelayTunnelLeases, ATunnelRegistersOnlyUnderItsLeasesIds) {
  RelayTunnelLeaseTable t;
  auto a = assign("tok-a", "t1", {1});
  a.sender_tunnel_id = 10;
  a.recv_tunnel_id = 11;
  t.Record(a, kNow);
  auto b = assign("tok-b", "t2", {1});
  b.sender_tunnel_id = 20;
  b.recv_tunnel_id = 21;
  t.Record(b, kNow);
  t.Record(assign("tok-none", "t3", {1}), kNow);  // no ids known: nothing registers
  struct Case {
    const char* token;
    const char* task;
    uint64_t own, peer;
    bool admitted;
  } cases[] = {
      {"tok-a", "t1", 10, 11, true},   {"tok-a", "t1", 11, 10, true},  {"tok-b", "t2", 21, 20, true},
      {"tok-b", "t2", 10, 11, false},  {"tok-b", "t2", 11, 10, false}, {"tok-b", "t2", 20, 11, false},
      {"tok-a", "t1", 10, 10, false},  {"tok-a", "t1", 10, 12, false}, {"tok-b", "t1", 10, 11, false},
      {"tok-none", "t3", 0, 0, false}, {"tok-none", "t3", 1, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.token) + " " + std::to_string(c.own) + "->" + std::to_string(c.peer));
    EXPECT_EQ(t.AdmitsTunnel(c.token, c.task, "me", c.own, c.peer, kNow), c.admitted);
  }
  EXPECT_FALSE(t.AdmitsTunnel("tok-a", "t1", "other", 10, 11, kNow));
  t.Rotate("t2", "me", "tok-b2", kNow + 600, kNow);
  EXPECT_TRUE(t.AdmitsTunnel("tok-b2", "t2", "me", 20, 21, kNow + 100));
  EXPECT_FALSE(t.AdmitsTunnel("tok-b2", "t2", "me", 10, 11, kNow + 100));
  EXPECT_FALSE(t.AdmitsTunnel("tok-a", "t1", "me", 10, 11, kNow + 300));
}

}  // namespace
}  // namespace pelorvane::core::relaypath
